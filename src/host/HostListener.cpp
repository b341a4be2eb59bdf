#include "host/HostListener.h"

#include "core/util/Errors.h"
#include "host/HostConnection.h"

#include <QFile>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wendar::host {

HostListener::HostListener(HostOperations& operations, std::shared_ptr<const platform::CodeIdentity> identity,
                           Requirement requirement, QObject* parent)
    : QObject(parent),
      m_operations(operations),
      m_identity(std::move(identity)),
      m_requirement(std::move(requirement)) {}

HostListener::~HostListener() { close(); }

void HostListener::listen(const QString& socketPath) {
    if (!transport::fitsSocketAddress(socketPath + QStringLiteral(".new")))
        throw PlatformError(QStringLiteral("socket path too long: ") + socketPath);
    // Bound and listening under a temporary name, then renamed into place: a socket file at the service's
    // path always takes connections.
    const QString temporary = socketPath + QStringLiteral(".new");
    const QByteArray encoded = QFile::encodeName(socketPath);
    const QByteArray encodedTemporary = QFile::encodeName(temporary);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encodedTemporary.constData(), static_cast<size_t>(encodedTemporary.size()));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throwErrno(QStringLiteral("socket"), errno);
    // Only the holder of the single-instance lock gets here, so files left behind are stale.
    ::unlink(encodedTemporary.constData());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(encodedTemporary.constData(), 0600) != 0 || ::listen(fd, 64) != 0 ||
        ::rename(encodedTemporary.constData(), encoded.constData()) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(encodedTemporary.constData());
        throwErrno(QStringLiteral("listen ") + socketPath, e);
    }
    m_fd = fd;
    m_path = socketPath;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &HostListener::onReadable);
}

void HostListener::close() {
    if (m_fd < 0) return;
    delete m_notifier;
    m_notifier = nullptr;
    ::close(m_fd);
    m_fd = -1;
    ::unlink(QFile::encodeName(m_path).constData());
}

transport::PeerVerdict HostListener::acceptRule(const transport::PeerCredentials& peer, uid_t serviceUid,
                                                const QString& requirement, const platform::CodeIdentity& identity) {
    return transport::checkPeer(peer, serviceUid, requirement, identity);
}

void HostListener::onReadable() {
    for (;;) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN: nothing more pending; other errors: try again on the next wake-up
        }
        handle(fd);
    }
}

void HostListener::handle(int fd) {
    const auto peer = transport::peerCredentials(fd);
    const QString requirement = m_requirement ? m_requirement() : QString();
    const bool accepted = peer && m_identity &&
                          acceptRule(*peer, ::getuid(), requirement, *m_identity) == transport::PeerVerdict::Accepted;
    if (!accepted) {
        ++m_refused;
        ::close(fd);  // refused before a byte is exchanged; nothing is logged
        return;
    }
    const char accept = transport::kAcceptByte;
    if (::send(fd, &accept, 1, MSG_NOSIGNAL) != 1) {
        ::close(fd);
        return;
    }
    ++m_accepted;
    new HostConnection(fd, m_operations, this);
}

}  // namespace wendar::host
