#include "AgentKeeper.h"

#include "SessionEnd.h"

#include "platform/DetachedProcess.h"
#include "platform/ProcessTable.h"
#include "util/Errors.h"
#include "util/Json.h"

#include <QPair>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wendar::standin {

namespace {

constexpr int kStopGraceMs = 5000;
// A program that ends is started again by the next connection, but not sooner than this after its last
// start: one that cannot run does not turn the keeper into a busy loop.
constexpr auto kRestartInterval = std::chrono::seconds(1);
constexpr qsizetype kMaxRecordBytes = 1 << 20;

int g_signals[2] = {-1, -1};

void onSignal(int) {
    const char b = 1;
    [[maybe_unused]] const auto n = ::write(g_signals[1], &b, 1);
}

void answer(int channel, const QString& text) {
    const QByteArray bytes = text.toUtf8() + '\n';
    [[maybe_unused]] const auto n = ::send(channel, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL);
    ::close(channel);
}

// What the channel carries up to the end of its other side.
QByteArray readToEnd(int channel) {
    QByteArray bytes;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(channel, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno(QStringLiteral("read the agent"), errno);
        if (n == 0) return bytes;
        bytes.append(buffer, n);
        if (bytes.size() > kMaxRecordBytes) throw PlatformError(QStringLiteral("the agent's description is too large"));
    }
}

// Waits up to `ms` for the process behind `pidfd` to end.
bool awaitEnd(int pidfd, int ms) {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, ms);
        if (r >= 0 || errno != EINTR) return r > 0;
    }
}

}  // namespace

int AgentKeeper::openPidfd(pid_t pid) {
    // (Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.)
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int AgentKeeper::run(int channel, const QString& registryFolder, uid_t uid, const platform::ProcessTable& processes,
                     OpenPidfd pidfd) {
    std::signal(SIGPIPE, SIG_IGN);
    AgentRecord record;
    try {
        record = AgentRecord::fromJson(json::parseObject(readToEnd(channel)), QStringLiteral("the agent to load"));
        if (::pipe2(g_signals, O_CLOEXEC | O_NONBLOCK) != 0) throwErrno(QStringLiteral("pipe"), errno);
    } catch (const std::exception& e) {
        answer(channel, QStringLiteral("failed ") + describe(e));
        return 1;
    }
    // Unloading ends the keeper with one of these; they are taken before anything is started.
    struct sigaction onStop {};
    onStop.sa_handler = onSignal;
    sigemptyset(&onStop.sa_mask);
    for (const int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &onStop, nullptr);

    AgentKeeper keeper(std::move(record), registryFolder, uid, processes, pidfd);
    try {
        keeper.load();
    } catch (const std::exception& e) {
        keeper.stopProgram();
        keeper.closeSockets();
        answer(channel, QStringLiteral("failed ") + describe(e));
        return 1;
    }
    answer(channel, QStringLiteral("ready"));
    return keeper.serve();
}

AgentKeeper::AgentKeeper(AgentRecord record, const QString& registryFolder, uid_t uid,
                         const platform::ProcessTable& processes, OpenPidfd pidfd)
    : m_record(std::move(record)), m_registry(registryFolder, uid), m_processes(processes), m_openPidfd(pidfd) {}

AgentKeeper::~AgentKeeper() {
    if (m_childFd >= 0) ::close(m_childFd);
}

void AgentKeeper::load() {
    m_record.keeper = ::getpid();
    m_record.keeperStart = m_processes.startTime(::getpid()).value_or(0);
    m_record.pid = 0;
    m_record.startTime = 0;
    m_record.lastError.clear();
    if (!m_record.machServices.isEmpty()) {
        const QString folder = platform::servicesocket::folder();
        platform::servicesocket::makePrivateFolder(folder);
        for (const QString& name : std::as_const(m_record.machServices)) {
            m_sockets.append(platform::servicesocket::listenAt(platform::servicesocket::path(folder, name)));
            // The program gets the socket blocking, as it would make one itself (the keeper never accepts).
            const int fd = m_sockets.last().fd;
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throwErrno(QStringLiteral("fcntl"), errno);
        }
    }
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus.isEmpty()) m_session = std::make_unique<SessionEnd>(bus.toStdString());
    if (m_record.startAtLoad) start();
    m_registry.write(m_record);
}

int AgentKeeper::serve() {
    // A start that waits for the restart interval, and when it is due.
    bool delayed = false;
    std::chrono::steady_clock::time_point startAt;
    for (;;) {
        QList<pollfd> fds{{g_signals[0], POLLIN, 0}};
        if (m_session) fds.append({m_session->fd(), POLLIN, 0});
        if (m_childFd >= 0) fds.append({m_childFd, POLLIN, 0});
        // While the program does not run, a connection waiting in a socket is what starts it.
        const qsizetype firstSocket = fds.size();
        if (m_child == 0 && !delayed)
            for (const auto& socket : std::as_const(m_sockets)) fds.append({socket.fd, POLLIN, 0});
        int timeout = -1;
        if (delayed) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(startAt - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<qint64>(0, left.count()));
        }
        if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout) < 0 && errno != EINTR) return 1;

        char drained[16];
        if (fds[0].revents) {
            while (::read(g_signals[0], drained, sizeof drained) > 0) {
            }
            stopProgram();
            closeSockets();
            return 0;
        }
        if (m_session && fds[1].revents) {
            // The session has ended: its agents go with it.
            stopProgram();
            closeSockets();
            dropRecord();
            return 0;
        }
        if (m_childFd >= 0 && fds[m_session ? 2 : 1].revents) reap();

        const auto now = std::chrono::steady_clock::now();
        bool waiting = delayed && now >= startAt;
        for (qsizetype i = firstSocket; i < fds.size(); ++i) waiting = waiting || (fds[i].revents & POLLIN);
        if (!waiting || m_child != 0) continue;
        if (m_started && now < m_lastStart + kRestartInterval) {
            delayed = true;
            startAt = m_lastStart + kRestartInterval;
            continue;
        }
        delayed = false;
        start();
        try {
            m_registry.write(m_record);
        } catch (const std::exception&) {
            // The record is for `launchctl print`; the agent is served all the same.
        }
    }
}

void AgentKeeper::start() {
    m_started = true;
    m_lastStart = std::chrono::steady_clock::now();
    platform::DetachedOptions options;
    QList<QPair<QString, int>> services;
    for (qsizetype i = 0; i < m_sockets.size(); ++i) {
        options.descriptors.append(m_sockets[i].fd);
        services.append({m_record.machServices[i], static_cast<int>(3 + i)});
    }
    if (!services.isEmpty())
        options.environment.append(QLatin1String(platform::servicesocket::kInheritedVariable) + QLatin1Char('=') +
                                   platform::servicesocket::inheritedEntry(services));
    try {
        const pid_t pid = platform::startDetached(m_record.program, m_record.arguments, options);
        m_childFd = m_openPidfd(pid);
        if (m_childFd < 0) {
            // Without its pidfd the keeper would not see the program end: it is ended and reaped at once, and
            // counts as not started (the next connection starts it again).
            const int error = errno;
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            throwErrno(QStringLiteral("pidfd_open"), error);
        }
        m_child = pid;
        // A program that ended at once has no start time: it counts as not running.
        m_record.startTime = m_processes.startTime(pid).value_or(0);
        m_record.pid = m_record.startTime ? pid : 0;
        m_record.lastError.clear();
    } catch (const std::exception& e) {
        m_record.pid = 0;
        m_record.startTime = 0;
        m_record.lastError = describe(e);
        refuseWaiting();
    }
}

void AgentKeeper::refuseWaiting() {
    for (const auto& socket : std::as_const(m_sockets)) {
        // Non-blocking while it is emptied: nobody else takes from it now.
        const int flags = ::fcntl(socket.fd, F_GETFL);
        if (flags < 0 || ::fcntl(socket.fd, F_SETFL, flags | O_NONBLOCK) != 0) continue;
        for (int fd; (fd = ::accept4(socket.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0 || errno == EINTR;)
            if (fd >= 0) ::close(fd);
        ::fcntl(socket.fd, F_SETFL, flags);
    }
}

void AgentKeeper::reap() {
    if (m_child == 0 || ::waitpid(m_child, nullptr, WNOHANG) != m_child) return;
    ::close(m_childFd);
    m_childFd = -1;
    m_child = 0;
    m_record.pid = 0;
    m_record.startTime = 0;
    // Clients that connect from now on see the keeper listening, not the program that did.
    for (const auto& socket : std::as_const(m_sockets)) ::listen(socket.fd, SOMAXCONN);
    // A program that ended within the restart interval did not get to serve: those waiting are refused rather
    // than kept for a program that cannot run (which a connection left behind would start again and again).
    if (std::chrono::steady_clock::now() < m_lastStart + kRestartInterval) refuseWaiting();
    try {
        m_registry.write(m_record);
    } catch (const std::exception&) {
        // As in serve().
    }
}

void AgentKeeper::stopProgram() {
    if (m_child == 0) return;
    ::kill(m_child, SIGTERM);
    if (!awaitEnd(m_childFd, kStopGraceMs)) {
        ::kill(m_child, SIGKILL);
        awaitEnd(m_childFd, 1000);
    }
    reap();
}

void AgentKeeper::closeSockets() {
    for (auto& socket : m_sockets) platform::servicesocket::close(socket);
    m_sockets.clear();
}

void AgentKeeper::dropRecord() {
    // Taken without waiting long: an unload that holds the registry meanwhile removes the record itself.
    try {
        if (!m_registry.lock(std::chrono::milliseconds(kStopGraceMs))) return;
        AgentRecord current;
        if (m_registry.read(m_record.label, &current) && current.keeper == m_record.keeper &&
            current.keeperStart == m_record.keeperStart)
            m_registry.remove(m_record.label);
    } catch (const std::exception&) {
        // A record left behind names a keeper that has ended: it loads nothing (AgentRecord::held).
    }
    m_registry.unlock();
}

}  // namespace wendar::standin
