#pragma once

#include "core/hostbridge/HostTransport.h"

#include <QByteArray>
#include <QHash>
#include <QObject>

#include <chrono>
#include <memory>

class QSocketNotifier;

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

class HostConnection;

// The sockets of one thread's connections, watched together on one epoll descriptor that a single notifier
// of the event loop watches. A connection that comes or goes changes nothing in the event loop's own set of
// descriptors, which GLib's loop (the service runs it for the desktop's accessibility events) would
// otherwise wake itself up for at every change. Shared by the connections it watches.
class ConnectionWatch {
public:
    ConnectionWatch();
    ~ConnectionWatch();
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

private:
    friend class HostConnection;
    struct Watched {
        HostConnection* connection;
        quint32 serial;  // tells a later socket under the same number from this one
        quint32 events;
    };
    // Watches `fd` for reading and/or writing, or for nothing (both false); false when the kernel refuses.
    bool watch(int fd, HostConnection* connection, bool read, bool write);
    // Forgets `fd` before it is closed.
    void forget(int fd);
    // Hands what the sockets are ready for to their connections.
    void dispatch();

    int m_epoll = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QHash<int, Watched> m_watched;
    quint32 m_serial = 0;
};

// One accepted connection: reads request frames, hands them to the connection's HostService and writes
// one reply frame per request. A frame announced larger than the limit is refused as soon as its length
// is read and its body is skipped unread. A connection carries one request: one further frame still gets
// its refusal, then nothing more is read, and the connection closes once its replies are out. Closes when
// the peer closes or breaks the connection; closing invalidates the HostService and cancels its running
// request. Deletes itself once closed. Its listener closes it when it stays idle too long (idleSince).
//
// The socket is driven with plain system calls: what has arrived with the connection is answered at once
// and the accept byte leaves with that reply, and the watch tells of what comes later (the peer's close, a
// further frame, room for queued reply bytes).
class HostConnection : public QObject {
public:
    // Takes over a connected, non-blocking socket descriptor.
    HostConnection(int fd, HostOperations& operations, std::shared_ptr<ConnectionWatch> watch,
                   ConnectionLimits limits, QObject* parent = nullptr);
    ~HostConnection() override;

    // A request of this connection is running.
    bool busy() const { return m_busy; }
    // Since when the connection waits for its request, or for its peer after its reply.
    std::chrono::steady_clock::time_point idleSince() const { return m_idleSince; }
    // Closes at once; the running request, if any, is cancelled. The object is gone afterwards.
    void abort();

private:
    friend class ConnectionWatch;
    class Entry;

    void onReadable();
    void onWritable();
    void onFinished(const QByteArray& frame);
    void readAvailable();
    void onFrame(transport::RequestReader::Event event);
    void sendReply(const QByteArray& frame);
    void flush();
    void closeWhenDone();
    void close();
    // Watches the socket for what the connection waits for next.
    void watchSocket();

    int m_fd;
    std::shared_ptr<HostService> m_service;
    transport::RequestReader m_reader;
    ConnectionLimits m_limits;
    QByteArray m_unsent;  // the accept byte and reply bytes the socket has not taken yet
    std::shared_ptr<ConnectionWatch> m_watch;
    bool m_watchRead = false;   // what the watch looks for now
    bool m_watchWrite = false;
    std::chrono::steady_clock::time_point m_idleSince;
    int m_depth = 0;           // entry points running (Entry)
    bool m_started = false;    // the constructor has returned
    bool m_closed = false;
    bool m_claimed = false;    // the connection's one request was taken
    bool m_busy = false;       // ... and runs
    bool m_reading = true;     // frames are still read
};

}  // namespace wendar::host
