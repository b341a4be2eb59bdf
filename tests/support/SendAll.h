#pragma once

#include <QByteArray>

#include <cerrno>
#include <sys/socket.h>
#include <sys/types.h>

namespace wendar::test {

// Sends all of bytes on a blocking socket, through interruptions; false when the peer has gone (no SIGPIPE).
inline bool sendAll(int fd, const QByteArray& bytes) {
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += n;
    }
    return true;
}

}  // namespace wendar::test
