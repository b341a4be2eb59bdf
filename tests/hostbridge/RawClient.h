#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

namespace wendar::test {

// A bare client of the service's socket for tests that send what a real client never would.
class RawClient {
public:
    // `nonBlocking`: the connection attempt gives up at once when the service's queue is full.
    explicit RawClient(const QString& socketPath, bool nonBlocking = false);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    // The accept byte; false when the service closed without sending it.
    bool accepted(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void send(const QByteArray& bytes);
    struct Reply {
        unsigned char kind = 0;
        QByteArray payload;
    };
    // Whether the service closes the connection within the time-out (bytes it sends meanwhile are dropped).
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // One reply frame; nothing when the connection closed or the time-out passed.
    std::optional<Reply> reply(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    bool readExact(char* into, qsizetype size, std::chrono::milliseconds timeout);
    int m_fd = -1;
};

}  // namespace wendar::test
