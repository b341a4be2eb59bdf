/*
 * Stands up a Unix-socket service on its own thread and a code-identity check, both driven by
 * tests. The constructor binds and listens at the transport's socket path and then starts loop(),
 * which accepts one connection at a time and hands it to serve(). serve() copies the mode, reply
 * and delay under the mutex, sends the accept byte unless refusing, reads one length-prefixed
 * request, records it, and then stays silent or sends the raw reply. The destructor signals an
 * eventfd that both loop() and serve() poll, so it can join the thread before closing the sockets.
 */
#include "StubService.h"

#include "core/hostbridge/HostTransport.h"
#include "platform/CodeIdentityError.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace wendar::test {

StubService::StubService(const QString& folder) {
    transport::makePrivateFolder(folder);
    m_path = QFile::encodeName(transport::socketPath(folder));
    // The path is unlinked first so that a socket file left by an earlier run doesn't make bind
    // fail.
    const QByteArray& path = m_path;
    ::unlink(path.constData());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Only the path bytes are copied; the zero-initialised address supplies the terminating zero.
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 16) != 0)
        throw std::runtime_error("stub service cannot listen");
    // This eventfd is the stop signal: loop() and serve() poll it next to their sockets.
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    // The thread starts last because loop() polls both descriptors made above.
    m_thread = std::thread([this] { loop(); });
}

StubService::~StubService() {
    const uint64_t one = 1;
    // Writing 1 makes the eventfd readable, which ends loop() and any wait in serve(); join comes
    // before the closes so the thread never polls a closed descriptor.
    [[maybe_unused]] auto n = ::write(m_stopFd, &one, sizeof one);
    m_thread.join();
    ::close(m_listenFd);
    ::unlink(m_path.constData());
    ::close(m_stopFd);
}

void StubService::refuse() {
    std::lock_guard lock(m_mutex);
    m_mode = Mode::Refuse;
}

void StubService::silent() {
    std::lock_guard lock(m_mutex);
    m_mode = Mode::Silent;
}

void StubService::answer(QByteArray rawReply, std::chrono::milliseconds delay) {
    std::lock_guard lock(m_mutex);
    m_mode = Mode::Answer;
    m_reply = std::move(rawReply);
    m_delay = delay;
}

QByteArray StubService::received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

void StubService::loop() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        // A failed poll, such as one cut short by a signal, is simply retried.
        if (::poll(fds, 2, -1) < 0) continue;
        // Stop wins over a pending connection, so shutdown never waits for one more client.
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Every accepted connection is counted, refused ones included. Clients are served
                // one after another, so a second client waits in the backlog until the first is
                // closed.
                ++m_connections;
                serve(fd);
                ::close(fd);
            }
        }
    }
}

void StubService::serve(int fd) {
    Mode mode;
    QByteArray reply;
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(m_mutex);
        mode = m_mode;
        reply = m_reply;
        delay = m_delay;
    }
    // Refusing means closing without the accept byte; loop() does the close.
    if (mode == Mode::Refuse) return;
    const char accept = transport::kAcceptByte;
    // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in the test process.
    if (::send(fd, &accept, 1, MSG_NOSIGNAL) != 1) return;

    // Reads one request frame, or whatever arrives until the client closes.
    QByteArray got;
    // `want` stays -1 until the header is in; after that it is header plus announced length. If
    // the length reads 7, for example, the loop ends once at least header+7 bytes have arrived.
    qsizetype want = -1;
    for (;;) {
        if (want >= 0 && got.size() >= want) break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        // Reading ends on stop, or when 5 s pass with no data.
        if (::poll(fds, 2, 5000) <= 0 || fds[1].revents) break;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the client closed. Bytes past `want` that arrive in the same recv are kept
        // too.
        if (n <= 0) break;
        got.append(buffer, n);
        if (want < 0 && got.size() >= transport::kRequestHeaderBytes)
            want = transport::kRequestHeaderBytes + transport::readBigEndian32(got.constData());
    }
    {
        std::lock_guard lock(m_mutex);
        // Even a partial request is recorded, so a test can see what came before the client
        // closed.
        m_received = got;
    }
    if (want < 0 || got.size() < want) return;  // the client never sent a whole request
    // Waits up to 10 s, or until the client sends more, closes, or stop is signalled.
    if (mode == Mode::Silent) {
        // Keep the connection open until the client gives up.
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        ::poll(fds, 2, 10000);
        return;
    }
    // The delay is a poll on the stop fd, so the destructor can cut it short.
    if (delay.count() > 0) {
        pollfd stop{m_stopFd, POLLIN, 0};
        ::poll(&stop, 1, static_cast<int>(delay.count()));
    }
    // The reply goes out as raw bytes with no framing added, so a test can send malformed frames.
    [[maybe_unused]] auto n = ::send(fd, reply.constData(), static_cast<size_t>(reply.size()), MSG_NOSIGNAL);
}

FakeCodeIdentity::FakeCodeIdentity(pid_t trusted, QString requirement)
    : m_trusted(trusted), m_requirement(std::move(requirement)) {}

// Only the requirement text is compared here; every call counts, thrown or not.
platform::SignedIdentity FakeCodeIdentity::checkBundle(const QString&, const QString& requirement) const {
    ++m_calls;
    if (requirement != m_requirement) throw platform::CodeIdentityError(QStringLiteral("requirement not satisfied"));
    return {};
}

// Both the pid and the requirement must match, otherwise this throws.
platform::ProcessCode FakeCodeIdentity::checkProcess(pid_t pid, const QString& requirement) const {
    ++m_calls;
    if (pid != m_trusted || requirement != m_requirement)
        throw platform::CodeIdentityError(QStringLiteral("requirement not satisfied"));
    struct stat st {};
    // stat follows /proc/<pid>/exe to the file the process runs; its device and inode identify
    // that executable.
    const QByteArray exe = "/proc/" + QByteArray::number(pid) + "/exe";
    if (::stat(exe.constData(), &st) != 0) throw platform::CodeIdentityError(QStringLiteral("no such process"));
    platform::ProcessCode code;
    code.pid = pid;
    code.device = st.st_dev;
    code.inode = st.st_ino;
    return code;
}

}  // namespace wendar::test
