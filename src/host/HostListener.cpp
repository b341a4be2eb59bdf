#include "host/HostListener.h"

#include "util/Errors.h"
#include "host/HostConnection.h"

#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wendar::host {

HostListener::HostListener(HostOperations& operations, std::shared_ptr<const platform::CodeIdentity> identity,
                           std::shared_ptr<const platform::ProcessTable> processes, Requirement requirement,
                           ConnectionLimits limits, QObject* parent)
    : QObject(parent),
      m_operations(operations),
      m_identity(std::move(identity)),
      m_requirement(std::move(requirement)),
      m_limits(limits),
      m_uid(::getuid()),
      m_watch(std::make_shared<ConnectionWatch>()),
      m_verified(std::make_shared<transport::VerifiedPeers>(std::move(processes))) {
    m_checks.setMaxThreadCount(4);
    // Idle connections are looked for a few times per time-out, while any are held: a connection is closed
    // between one and one and a quarter time-outs after it fell idle.
    m_idleCheck.setInterval(std::max<std::chrono::milliseconds>(m_limits.idleTimeout / 4, std::chrono::milliseconds(10)));
    connect(&m_idleCheck, &QTimer::timeout, this, &HostListener::closeIdle);
}

HostListener::~HostListener() {
    close();
    // A check still running posts its verdict to this object: wait for it; the posted verdicts die with us.
    m_checks.waitForDone();
    for (const QList<int>& fds : std::as_const(m_checking))
        for (const int fd : fds) ::close(fd);
}

void HostListener::listen(const QString& socketPath) {
    m_placed = platform::servicesocket::listenAt(socketPath);
    watch(m_placed.fd);
}

void HostListener::adopt(int fd) {
    // Listening again makes this process the one whose credentials the kernel gives the clients that connect
    // from now on (those that came while the socket's holder listened see the holder, and check the process
    // that accepts them instead).
    if (::listen(fd, SOMAXCONN) != 0) throwErrno(QStringLiteral("listen"), errno);
    m_placed = platform::servicesocket::PlacedSocket{fd, {}, 0, 0};
    watch(fd);
}

void HostListener::watch(int fd) {
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &HostListener::onReadable);
}

void HostListener::close() {
    if (m_placed.fd < 0) return;
    delete m_notifier;
    m_notifier = nullptr;
    platform::servicesocket::close(m_placed);
}

int HostListener::heldConnections() const {
    return static_cast<int>(std::count_if(m_connections.begin(), m_connections.end(),
                                          [](const QPointer<HostConnection>& c) { return !c.isNull(); }));
}

void HostListener::onReadable() {
    // One connection per wake-up: the socket stays readable while more are pending, and the connections
    // accepted meanwhile get their requests read before later arrivals could take their places.
    for (;;) {
        const int fd = ::accept4(m_placed.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            handle(fd);
            return;
        }
        if (errno != EINTR && errno != ECONNABORTED) return;  // EAGAIN, or try again on the next wake-up
    }
}

void HostListener::closeIdle() {
    const auto now = std::chrono::steady_clock::now();
    const QList<QPointer<HostConnection>> held = m_connections;
    for (const QPointer<HostConnection>& connection : held) {
        if (connection && !connection->busy() && now - connection->idleSince() >= m_limits.idleTimeout)
            connection->abort();
    }
    m_connections.removeAll(QPointer<HostConnection>());
    if (m_connections.isEmpty()) m_idleCheck.stop();
}

void HostListener::handle(int fd) {
    const auto peer = transport::peerCredentials(fd);
    const QString requirement = m_requirement ? m_requirement() : QString();
    const uid_t uid = m_uid;
    // What costs nothing is decided here: another user, no requirement, no identity to check with.
    if (!peer || !m_identity || peer->uid != uid || requirement.isEmpty()) {
        refuse(fd);
        return;
    }
    if (m_verified->remembered(*peer, uid, requirement)) {
        acceptIfRoom(fd);
        return;
    }
    qsizetype waiting = 0;
    for (const QList<int>& fds : std::as_const(m_checking)) waiting += fds.size();
    if (waiting >= kMaxWaitingForCheck) {
        refuse(fd);
        return;
    }
    // One check per peer process at a time: its other connections wait for that verdict.
    const bool running = m_checking.contains(peer->pid);
    m_checking[peer->pid].append(fd);
    if (running) return;
    // The listener outlives every check: it waits for them before it goes, and a verdict posted meanwhile
    // is dropped with it (the descriptors still waiting are closed then).
    HostListener* listener = this;
    auto check = [listener, peer = *peer, uid, requirement, identity = m_identity, verified = m_verified] {
        const bool accepted = verified->check(peer, uid, requirement, *identity) == transport::PeerVerdict::Accepted;
        auto decide = [listener, pid = peer.pid, uid, requirement, accepted] {
            const QList<int> fds = listener->m_checking.take(pid);
            for (qsizetype i = 0; i < fds.size(); ++i) {
                // The checked connection takes the verdict; the others only while the process is the one checked.
                const auto other = transport::peerCredentials(fds.at(i));
                const bool passes = i == 0 ? accepted
                                           : other && listener->m_verified->remembered(*other, uid, requirement);
                if (passes) listener->acceptIfRoom(fds.at(i));
                else listener->refuse(fds.at(i));
            }
        };
        QMetaObject::invokeMethod(listener, std::move(decide), Qt::QueuedConnection);
    };
    m_checks.start(std::move(check));
}

bool HostListener::makeRoom() {
    m_connections.removeAll(QPointer<HostConnection>());
    if (m_connections.size() < m_limits.maxConnections) return true;
    for (qsizetype i = 0; i < m_connections.size(); ++i) {
        HostConnection* held = m_connections.at(i);
        if (held->busy()) continue;
        m_connections.removeAt(i);
        held->abort();
        return true;
    }
    return false;
}

void HostListener::acceptIfRoom(int fd) {
    if (makeRoom()) accept(fd);
    else refuse(fd);
}

void HostListener::refuse(int fd) {
    ++m_refused;
    ::close(fd);  // refused before a byte is exchanged; nothing is logged
}

void HostListener::accept(int fd) {
    // The connection sends the accept byte itself, together with the reply when that is ready at once.
    ++m_accepted;
    m_connections.append(new HostConnection(fd, m_operations, m_watch, m_limits, this));
    if (!m_idleCheck.isActive()) m_idleCheck.start();
}

}  // namespace wendar::host
