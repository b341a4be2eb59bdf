#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <memory>

namespace wendar {

// The WebSocket client side (plain ws, no extensions) of one connection to a browser's DevTools endpoint on
// this machine, driven by the event loop of the thread it was made in.
//
// It is small on purpose: a DevTools client sends one command and waits for its answer thousands of times
// on one connection, so every pass costs one write, one wake-up and one read. Whole messages go to `inbox()`
// as they arrive; after each batch of work started by the event loop the listener is told, and that call is
// the last thing the socket does in that pass, so the listener may destroy the socket from inside it.
// Nothing is reported for what the owner itself calls (`open`, `send`, `close`, `abort`): the owner reads
// `state()` and `failure()` afterwards.
class DevToolsSocket {
public:
    enum class State { Connecting, Open, Closed };

    class Listener {
    public:
        virtual void socketActivity() = 0;

    protected:
        ~Listener() = default;
    };

    // Messages (text or binary) larger than `maxMessageBytes` end the connection with close code 1009,
    // checked before a frame is buffered.
    DevToolsSocket(std::uint64_t maxMessageBytes, Listener& listener);
    ~DevToolsSocket();

    DevToolsSocket(const DevToolsSocket&) = delete;
    DevToolsSocket& operator=(const DevToolsSocket&) = delete;

    // Starts connecting to `host` ("127.0.0.1", or "localhost": 127.0.0.1, then ::1) and upgrading the
    // connection for `resource` (path and query). A failure that is known at once leaves the socket closed.
    void open(const QString& host, quint16 port, const QByteArray& resource);

    State state() const { return m_state; }
    // Why the connection ended, in the platform's words; empty while it lives.
    const QString& failure() const { return m_failure; }
    // The close code of the closing frame that ended the connection (sent or received), 1006 when none was.
    quint16 closeCode() const { return m_closeCode; }

    std::deque<QByteArray>& inbox() { return m_inbox; }

    // Sends one text message. False when the connection is not open or fails while writing (then closed).
    bool sendText(const QByteArray& text);

    // Sends a closing frame with `code` and ends the connection without waiting for the browser's own
    // closing frame. Before the connection is open it only drops it. A second call does nothing.
    void close(quint16 code);
    // Drops the connection without a closing frame.
    void abort();

private:
    class Notifier;

    void connectNext();
    bool connectionSettled();
    void startHandshake();
    void onReadable();
    void onWritable();
    void readAvailable();
    void parseHandshake();
    void parseFrames();
    bool flushOut();
    bool writeFrame(int opcode, const char* payload, std::size_t size);
    void fail(const QString& why, quint16 code = 0);
    void finish(const QString& why);
    void shutDown();
    void tell();

    std::uint64_t m_max;
    Listener& m_listener;
    State m_state = State::Closed;
    QString m_failure;
    quint16 m_closeCode = 1006;
    bool m_closeSent = false;

    bool m_changed = false;  // something the listener has not been told of yet

    int m_fd = -1;
    bool m_tcpConnected = false;
    bool m_writeWanted = false;
    std::unique_ptr<Notifier> m_readNotifier;
    std::unique_ptr<Notifier> m_writeNotifier;
    QByteArray m_host;
    quint16 m_port = 0;
    QByteArray m_resource;
    int m_nextAddress = 0;
    QByteArray m_accept;  // the Sec-WebSocket-Accept the browser must answer with
    bool m_upgraded = false;

    QByteArray m_in;     // bytes read and not yet taken apart
    qsizetype m_wanted = 0;  // bytes still missing from the frame at the start of m_in
    QByteArray m_out;    // bytes the socket did not take yet
    QByteArray m_message;  // the fragments of a message still arriving
    bool m_inMessage = false;
    std::deque<QByteArray> m_inbox;
};

}  // namespace wendar
