#pragma once

#include "core/hostbridge/HostTransport.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <memory>

class QLocalSocket;

namespace wendar::host {

class HostOperations;
class HostService;

// What one peer may hold of the service.
struct ConnectionLimits {
    // Connections held at once, those still being checked included. A new connection beyond it takes the
    // place of the oldest one that has no request running; when every one has, the new one is refused.
    int maxConnections = 256;
    // How long a connection may wait for its request, and then for the peer to take the reply.
    std::chrono::milliseconds idleTimeout{10000};
    // Reply bytes queued for a peer that does not read; reading stops until they drain.
    qint64 maxQueuedBytes = 64 * 1024;
};

// One accepted connection: reads request frames, hands them to the connection's HostService and writes
// one reply frame per request. A frame announced larger than the limit is refused as soon as its length
// is read and its body is skipped unread. A connection carries one request: one further frame still gets
// its refusal, then nothing more is read, and the connection closes once its replies are out. Idle longer
// than the time-out, it is closed. Deletes itself when closed; closing invalidates the HostService and
// cancels its running request.
class HostConnection : public QObject {
public:
    // Takes over a connected socket descriptor.
    HostConnection(int fd, HostOperations& operations, ConnectionLimits limits, QObject* parent = nullptr);
    ~HostConnection() override;

    // A request of this connection is running.
    bool busy() const { return m_busy; }
    // Closes at once; the running request, if any, is cancelled.
    void abort();

private:
    // Reads what the peer has sent so far without waiting, runs it, and sends what is ready to go.
    void answerArrived(int fd);
    void onReadyRead();
    void onFrame(transport::RequestReader::Event event);
    void onDisconnected();
    void sendReply(const QByteArray& frame);
    void closeWhenDone();

    static constexpr qsizetype kReadBufferBytes = 64 * 1024;

    QPointer<QLocalSocket> m_socket;
    QByteArray m_unsent;  // the accept byte and replies made before the socket object exists
    std::shared_ptr<HostService> m_service;
    transport::RequestReader m_reader;
    ConnectionLimits m_limits;
    QTimer m_idle;
    bool m_claimed = false;  // the connection's one request was taken
    bool m_busy = false;     // ... and runs
    bool m_reading = true;   // frames are still read
    bool m_inRead = false;   // onReadyRead is running (a reply written inside it must not re-enter it)
};

}  // namespace wendar::host
