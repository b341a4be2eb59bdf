/*
 * Relays X11 connections: it listens on the socket of a free local display number and copies each
 * accepted client's bytes to and from a fresh connection to the target display's socket, on a
 * thread of its own. The constructor claims the number with a lock file and a listening socket,
 * then starts run(). run() polls a wake pipe, the listener and every live pair, and logs each
 * client request's opcodes. fail(), restore() and the destructor set atomics and then write one
 * byte to the pipe, so that poll returns and the loop sees them. requests() and closed() read the
 * log and the set of ended connections under m_requestsLock, which run() also takes.
 */
#include "DisplayRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wendar::test {

namespace {

std::string socketPath(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }
std::string lockPath(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

// The length counts the terminating NUL. The path plus its NUL must fit in sun_path;
// "/tmp/.X11-unix/X700" takes 20 bytes.
sockaddr_un address(const std::string& path, socklen_t& length) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return a;
}

// MSG_NOSIGNAL makes a closed peer an error instead of SIGPIPE. A return of 0 or any error other
// than EINTR gives false.
bool sendAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

// One accepted client and its connection to the target. index is the 1-based connection number
// that keys m_requests. Frozen pairs are left out of poll but kept open.
struct Pair {
    int client = -1;
    int server = -1;
    int index = 0;
    bool greeted = false;
    bool frozen = false;
    std::string sent;       // what the client sent that does not make up a whole request yet
    bool setUp = false;     // its connection setup is past
};

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Takes the whole requests off the front of `p.sent` (the connection setup first), in the client's byte
// order, and hands each one's opcodes to `take`.
template <typename Take>
void readRequests(Pair& p, Take take) {
    const auto* data = reinterpret_cast<const unsigned char*>(p.sent.data());
    // The setup's first byte is 'B' for most significant byte first; anything else is read as
    // least significant first.
    const bool big = !p.sent.empty() && p.sent[0] == 'B';
    const auto card16 = [&](std::size_t at) { return big ? unsigned(data[at] << 8 | data[at + 1]) : unsigned(data[at + 1] << 8 | data[at]); };
    const auto card32 = [&](std::size_t at) {
        return big ? std::uint32_t(card16(at)) << 16 | card16(at + 2) : std::uint32_t(card16(at + 2)) << 16 | card16(at);
    };
    std::size_t at = 0;
    for (;;) {
        const std::size_t left = p.sent.size() - at;
        std::size_t size = 0;
        if (!p.setUp) {
            if (left < 12) break;
            // The setup has a 12-byte header, with the authorisation name's length at byte 6 and
            // the data's length at byte 8, each padded. Example: 18 and 16 give 12 + 20 + 16 = 48.
            size = 12 + padded(card16(at + 6)) + padded(card16(at + 8));
        } else {
            if (left < 4) break;
            // The length is in 4-byte units and includes the header, so 3 means 12 bytes.
            size = std::size_t(card16(at + 2)) * 4;
            if (size == 0) {  // BIG-REQUESTS: the length follows in 32 bits
                if (left < 8) break;
                size = std::size_t(card32(at + 4)) * 4;
            }
        }
        if (left < size) break;
        // The setup itself is not logged. Byte 0 is the major opcode and byte 1 the minor one.
        if (p.setUp) take(data[at], data[at + 1]);
        p.setUp = true;
        at += size;
    }
    // A partial request stays at the front until the next recv completes it.
    p.sent.erase(0, at);
}

// client < 0 marks the pair as ended, so run() records it in m_closed and removes it.
void closePair(Pair& p) {
    if (p.client >= 0) ::close(p.client);
    if (p.server >= 0) ::close(p.server);
    p.client = p.server = -1;
}

}  // namespace

DisplayRelay::DisplayRelay(const QString& display) : m_target(display) {
    if (!display.startsWith(QLatin1Char(':'))) throw std::runtime_error("the relay carries only to a local display");
    // O_EXCL makes taking the lock atomic, so two relays or a server cannot claim the same number.
    for (int n = 700; n < 800 && m_number < 0; ++n) {
        const int lock = ::open(lockPath(n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (lock < 0) continue;
        const std::string pid = std::to_string(::getpid());
        // The pid is right-aligned in 10 columns: pid 4321 gives six spaces, then "4321\n".
        const std::string text = std::string(10 - std::min<std::size_t>(10, pid.size()), ' ') + pid + "\n";
        const bool written = ::write(lock, text.data(), text.size()) == ssize_t(text.size());
        ::close(lock);
        ::unlink(socketPath(n).c_str());  // a socket left by a relay that was killed; the lock was ours to take
        socklen_t length = 0;
        const sockaddr_un a = address(socketPath(n), length);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // On any failure the socket is closed and the lock removed, and the next number is tried.
        if (written && fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), length) == 0 && ::listen(fd, 64) == 0) {
            m_listener = fd;
            m_number = n;
            break;
        }
        if (fd >= 0) ::close(fd);
        ::unlink(lockPath(n).c_str());
    }
    if (m_number < 0) throw std::runtime_error("no free display number for the relay");
    if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, so run() sees the listener and the pipe already set.
    m_thread = std::thread([this] { run(); });
}

DisplayRelay::~DisplayRelay() {
    // m_stop is set before the wake byte, and the thread is joined before the descriptors it polls
    // are closed.
    m_stop = true;
    command('q');
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    ::unlink(socketPath(m_number).c_str());
    ::unlink(lockPath(m_number).c_str());
}

// Returns a copy, since run() keeps appending to the stored vector. An unknown connection gives an
// empty vector.
std::vector<DisplayRelay::Request> DisplayRelay::requests(int connection) const {
    const std::lock_guard<std::mutex> lock(m_requestsLock);
    const auto found = m_requests.find(connection);
    return found == m_requests.end() ? std::vector<Request>{} : found->second;
}

bool DisplayRelay::closed(int connection) const {
    const std::lock_guard<std::mutex> lock(m_requestsLock);
    return m_closed.count(connection) > 0;
}

QString DisplayRelay::name() const { return QStringLiteral(":") + QString::number(m_number); }

void DisplayRelay::fail(Fault fault, int connection) {
    // m_from is stored before m_fault. Once run() sees a fault, it also sees the new connection
    // number.
    m_from = connection;
    m_struck = false;
    m_fault = int(fault);
    command('f');
}

// A later call replaces an action not yet run. run() takes the action out with exchange, so it
// runs at most once.
void DisplayRelay::onConnection(int connection, std::function<void()> action) {
    const std::lock_guard lock(m_actionLock);
    m_actionAt = connection;
    m_action = std::move(action);
}

// Cut pairs are already closed; on 'r', run() closes the frozen ones. With m_fault at -1, new
// connections are carried again.
void DisplayRelay::restore() {
    m_fault = -1;
    m_struck = false;
    command('r');
}

void DisplayRelay::command(char c) {
    while (::write(m_wake[1], &c, 1) < 0 && errno == EINTR) {
    }
}

void DisplayRelay::run() {
    std::vector<Pair> pairs;
    // ":99.0" becomes "/tmp/.X11-unix/X99".
    const std::string target = socketPath(m_target.mid(1).section(QLatin1Char('.'), 0, 0).toInt());
    // The fault strikes connection `p` when it asks for something after its greeting.
    const auto strikes = [&](const Pair& p) { return m_fault.load() >= 0 && !m_struck.load() && p.greeted && p.index >= m_from.load(); };
    // The data that triggers the fault is never forwarded, because the caller skips it afterwards.
    const auto strike = [&] {
        m_struck = true;
        if (m_fault.load() == int(Fault::Cut)) {
            for (Pair& q : pairs) closePair(q);
        } else {
            for (Pair& q : pairs) q.frozen = true;
        }
    };
    char buffer[65536];
    while (!m_stop.load()) {
        // fds[0] is the wake pipe and fds[1] the listener. Entry k + 2 belongs to owners[k].
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
        std::vector<std::pair<std::size_t, bool>> owners;  // pair, from the client
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (pairs[i].client < 0 || pairs[i].frozen) continue;
            fds.push_back({pairs[i].client, POLLIN, 0});
            owners.emplace_back(i, true);
            fds.push_back({pairs[i].server, POLLIN, 0});
            owners.emplace_back(i, false);
        }
        // Any poll error, such as EINTR, restarts the pass with a rebuilt descriptor set.
        if (::poll(fds.data(), nfds_t(fds.size()), -1) < 0) continue;
        // One byte is read per wakeup. Only 'r' has an effect of its own; the other bytes merely
        // wake poll.
        if (fds[0].revents) {
            char c = 0;
            (void)::read(m_wake[0], &c, 1);
            if (c == 'r') {
                for (Pair& p : pairs)
                    if (p.frozen) closePair(p);
            }
        }
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                Pair p;
                p.client = client;
                // The first connection gets 1.
                p.index = ++m_connections;
                std::function<void()> action;
                {
                    const std::lock_guard lock(m_actionLock);
                    if (m_action && p.index == m_actionAt) action = std::exchange(m_action, nullptr);
                }
                // The action runs before the target is connected, so the client's setup waits
                // unread in the relay's socket.
                if (action) action();
                // A fault that has struck also takes each new connection: Cut closes it at once,
                // and Freeze connects it but never carries it.
                const bool failed = m_struck.load() && m_fault.load() >= 0;
                if (failed && m_fault.load() == int(Fault::Cut)) {
                    ::close(client);
                } else {
                    socklen_t length = 0;
                    const sockaddr_un a = address(target, length);
                    p.server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (p.server < 0 || ::connect(p.server, reinterpret_cast<const sockaddr*>(&a), length) != 0) {
                        closePair(p);
                    } else {
                        p.frozen = failed;
                        pairs.push_back(p);
                    }
                }
            }
        }
        for (std::size_t k = 0; k < owners.size(); ++k) {
            const short revents = fds[k + 2].revents;
            if (!revents) continue;
            Pair& p = pairs[owners[k].first];
            // Another entry may have closed or frozen this pair earlier in the same pass.
            if (p.client < 0 || p.frozen) continue;
            const bool fromClient = owners[k].second;
            const int from = fromClient ? p.client : p.server;
            const ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // 0 means the peer closed.
            if (n <= 0) {
                closePair(p);
                continue;
            }
            if (fromClient && strikes(p)) {
                strike();
                continue;
            }
            if (!fromClient) p.greeted = true;
            if (fromClient) {
                p.sent.append(buffer, std::size_t(n));
                const std::lock_guard<std::mutex> lock(m_requestsLock);
                std::vector<Request>& log = m_requests[p.index];
                // The lock is held while logging. A connection gets a log entry even before any
                // whole request arrives.
                readRequests(p, [&](std::uint8_t major, std::uint8_t minor) { log.push_back(Request{major, minor}); });
            }
            if (!sendAll(fromClient ? p.server : p.client, buffer, n)) closePair(p);
        }
        {
            const std::lock_guard<std::mutex> lock(m_requestsLock);
            // A connection is added to m_closed only after its requests are logged, so closed()
            // being true means the log for it is complete.
            for (const Pair& p : pairs)
                if (p.client < 0) m_closed.insert(p.index);
        }
        // Pairs are erased only after the pass, which keeps the indices stored in owners valid
        // during it.
        std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
    }
    for (Pair& p : pairs) closePair(p);
}

}  // namespace wendar::test
