/*
 * A bare Unix-socket client that speaks the service's framing by hand. It connects in the
 * constructor, reads the single accept byte, sends raw bytes, and reads one reply frame made of a
 * kind byte and a big-endian 32-bit length followed by the payload. A failed socket or connect
 * leaves m_fd at -1, after which every method reports failure or does nothing. Reads wait through
 * poll against a deadline, so a silent peer ends in a time-out instead of a hang.
 */
#include "RawClient.h"

#include "core/hostbridge/HostTransport.h"

#include <QFile>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace wendar::test {

RawClient::RawClient(const QString& socketPath, bool nonBlocking) {
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was value-initialised to zeros, so the copied path needs no terminator of its
    // own.
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

RawClient::~RawClient() {
    if (m_fd >= 0) ::close(m_fd);
}

bool RawClient::readExact(char* into, qsizetype size, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    qsizetype have = 0;
    while (have < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // One deadline covers every read in the loop. For example, a 5-byte header that arrives as
        // 2 and then 3 bytes shares a single budget. recv returning 0 means the peer closed, which
        // also counts as failure.
        if (left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = ::recv(m_fd, into + have, static_cast<size_t>(size - have), 0);
        if (n <= 0) return false;
        have += n;
    }
    return true;
}

bool RawClient::closedByPeer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (m_fd < 0 || left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        // Received data is thrown away; only an end of stream or a receive error counts as closed,
        // while a poll time-out returns false.
        if (::recv(m_fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
}

bool RawClient::accepted(std::chrono::milliseconds timeout) {
    char b = 0;
    return m_fd >= 0 && readExact(&b, 1, timeout) && b == transport::kAcceptByte;
}

void RawClient::send(const QByteArray& bytes) {
    qsizetype sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A failed send just stops and
        // leaves the rest unsent.
        const ssize_t n = ::send(m_fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += n;
    }
}

std::optional<RawClient::Reply> RawClient::reply(std::chrono::milliseconds timeout) {
    char header[transport::kReplyHeaderBytes];
    if (m_fd < 0 || !readExact(header, sizeof header, timeout)) return std::nullopt;
    Reply r;
    r.kind = static_cast<unsigned char>(header[0]);
    r.payload.resize(transport::readBigEndian32(header + 1));
    // The header and the payload each get the full timeout, so a reply can take up to twice that
    // long. An announced length of 0 skips the second read and yields an empty payload.
    if (!r.payload.isEmpty() && !readExact(r.payload.data(), r.payload.size(), timeout)) return std::nullopt;
    return r;
}

}  // namespace wendar::test
