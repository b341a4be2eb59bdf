#include "core/network/LoopbackHttp.h"

#include "core/network/HttpExchange.h"
#include "util/Errors.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace wendar {

namespace {

using namespace httpexchange;

const QString kClosed = QStringLiteral("Connection closed");

constexpr qsizetype kMaxHead = 64 * 1024;  // status line and header fields of one answer
constexpr qsizetype kMaxChunkLine = 1024;  // a chunk's size line, extensions included

bool sameName(QByteArrayView a, QByteArrayView b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

QByteArray placeOf(const QUrl& url) {
    const QString host = url.host(QUrl::FullyEncoded);
    const QByteArray shown = host.contains(u':') ? '[' + host.toLatin1() + ']' : host.toLatin1();
    return url.port() < 0 ? shown : shown + ':' + QByteArray::number(url.port());
}

QByteArray requestBytes(const LoopbackHttp::Request& request) {
    QByteArray target = request.url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (request.url.hasQuery()) target += '?' + request.url.query(QUrl::FullyEncoded).toLatin1();

    QByteArray out;
    out.reserve(256 + (request.body ? request.body->size() : 0));
    out += request.method + ' ' + target + " HTTP/1.1\r\n";
    bool hostGiven = false;
    for (const auto& [name, value] : request.headers) {
        if (sameName(name, "Content-Length")) continue;  // the length sent is the body's own
        hostGiven = hostGiven || sameName(name, "Host");
        out += name + ": " + value + "\r\n";
    }
    if (!hostGiven) out += "Host: " + placeOf(request.url) + "\r\n";
    if (request.body) out += "Content-Length: " + QByteArray::number(request.body->size()) + "\r\n";
    out += "\r\n";
    if (request.body) out += *request.body;
    return out;
}

// Reads one answer from the bytes as they arrive: the head (an interim 1xx head is passed over), the
// status and announced length checked against the rules, then the body by its length, in chunks, or up to
// the end of the connection, handed to the sink within the cap.
class AnswerReader {
public:
    AnswerReader(qint64 maxBytes, BodySink sink)
        : m_maxBytes(maxBytes), m_sink(std::move(sink)) {}

    // Takes what arrived; returns true once the answer is complete or has failed.
    bool feed(const QByteArray& bytes) {
        if (finished()) return true;
        m_any = m_any || !bytes.isEmpty();
        m_in.append(bytes);
        try {
            while (!finished() && step()) {
            }
        } catch (...) {
            m_failure = std::current_exception();
        }
        // What was read is dropped once in a while, not on every step.
        if (m_pos > 0 && (m_pos == m_in.size() || m_pos > (1 << 16))) {
            m_in.remove(0, m_pos);
            m_pos = 0;
        }
        return finished();
    }

    // The connection ended (the peer closed it, or it failed with `platformText`).
    void closed(const QString& platformText) {
        if (finished()) return;
        if (m_stage == Stage::ToClose && platformText.isEmpty()) {
            m_complete = true;
            return;
        }
        if (m_accepted) m_failure = std::make_exception_ptr(TransferCutShort(kClosed));
        else m_failure = std::make_exception_ptr(PlatformError(platformText.isEmpty() ? kClosed : platformText));
    }

    bool finished() const { return m_complete || m_failure; }
    bool complete() const { return m_complete; }
    std::exception_ptr failure() const { return m_failure; }
    bool anyReceived() const { return m_any; }
    // The connection can carry another request: the answer was complete, its end known without the
    // connection closing, nothing beyond it arrived, and neither side asked to close.
    bool reusable() const { return m_complete && m_keepAlive && m_pos == m_in.size(); }
    qint64 received() const { return m_received; }

private:
    enum class Stage { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailers, ToClose };

    // One step; false when more bytes are needed.
    bool step() {
        switch (m_stage) {
        case Stage::Head: return head();
        case Stage::Length: return lengthBody();
        case Stage::ToClose: deliver(m_in.size() - m_pos); return false;
        case Stage::ChunkSize: return chunkSize();
        case Stage::ChunkData: return chunkData();
        case Stage::ChunkEnd: return chunkEnd();
        case Stage::Trailers: return trailers();
        }
        return false;
    }

    // The next line ending in CR LF, or nullopt while it is incomplete (failing past `limit` bytes).
    std::optional<QByteArrayView> line(qsizetype limit) {
        const qsizetype end = m_in.indexOf("\r\n", m_pos);
        if (end < 0) {
            if (m_in.size() - m_pos > limit) throw WendarError(kNotHttp);
            return std::nullopt;
        }
        if (end - m_pos > limit) throw WendarError(kNotHttp);
        const QByteArrayView text(m_in.constData() + m_pos, end - m_pos);
        m_pos = end + 2;
        return text;
    }

    bool head() {
        const qsizetype end = m_in.indexOf("\r\n\r\n", m_pos);
        if (end < 0) {
            if (m_in.size() - m_pos > kMaxHead) throw WendarError(kNotHttp);
            return false;
        }
        if (end - m_pos > kMaxHead) throw WendarError(kNotHttp);
        const QByteArrayView text(m_in.constData() + m_pos, end - m_pos);
        m_pos = end + 4;

        const QList<QByteArrayView> lines = splitLines(text);
        // "HTTP/1.x NNN reason"
        const QByteArrayView status = lines.front();
        if (status.size() < 12 || !status.startsWith("HTTP/1.") || status.at(8) != ' ' ||
            !std::all_of(status.begin() + 9, status.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
            (status.size() > 12 && status.at(12) != ' '))
            throw WendarError(kNotHttp);
        const int code = status.sliced(9, 3).toInt();
        const bool http10 = status.at(7) == '0';
        if (code >= 100 && code < 200) return true;  // an interim answer; the real one follows

        std::optional<qint64> length;
        bool chunked = false;
        m_keepAlive = !http10;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArrayView field = lines.at(i);
            const qsizetype colon = field.indexOf(':');
            if (colon <= 0) throw WendarError(kNotHttp);
            const QByteArrayView name = field.first(colon);
            const QByteArrayView value = field.sliced(colon + 1).trimmed();
            if (sameName(name, "Content-Length")) {
                bool ok = false;
                const qint64 n = value.toLongLong(&ok);
                if (!ok || n < 0 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                    (length && *length != n))
                    throw WendarError(kNotHttp);
                length = n;
            } else if (sameName(name, "Transfer-Encoding")) {
                const QByteArrayView last = value.sliced(value.lastIndexOf(',') + 1).trimmed();
                chunked = sameName(last, "chunked");
                if (!chunked) throw WendarError(kNotHttp);
            } else if (sameName(name, "Connection")) {
                for (const QByteArrayView option : QByteArray(value.data(), value.size()).split(',')) {
                    if (sameName(option.trimmed(), "close")) m_keepAlive = false;
                    if (sameName(option.trimmed(), "keep-alive")) m_keepAlive = true;
                }
            }
        }
        if (code < 200 || code > 299) throw statusError(code);
        if (length && *length > m_maxBytes) throw WendarError(kTooLarge);
        m_accepted = true;
        if (code == 204) {
            m_complete = true;
        } else if (chunked) {
            m_stage = Stage::ChunkSize;
        } else if (length) {
            m_left = *length;
            m_stage = Stage::Length;
            if (m_left == 0) m_complete = true;
        } else {
            m_stage = Stage::ToClose;
            m_keepAlive = false;
        }
        return true;
    }

    static QList<QByteArrayView> splitLines(QByteArrayView text) {
        QList<QByteArrayView> out;
        qsizetype from = 0;
        while (true) {
            const qsizetype end = text.indexOf(QByteArrayView("\r\n"), from);
            if (end < 0) {
                out.append(text.sliced(from));
                return out;
            }
            out.append(text.sliced(from, end - from));
            from = end + 2;
        }
    }

    bool lengthBody() {
        const qint64 n = std::min<qint64>(m_left, m_in.size() - m_pos);
        deliver(n);
        m_left -= n;
        if (m_left == 0) m_complete = true;
        return false;
    }

    bool chunkSize() {
        const std::optional<QByteArrayView> text = line(kMaxChunkLine);
        if (!text) return false;
        QByteArrayView digits = *text;
        if (const qsizetype semicolon = digits.indexOf(';'); semicolon >= 0) digits = digits.first(semicolon);
        digits = digits.trimmed();
        bool ok = false;
        const qint64 size = digits.toLongLong(&ok, 16);
        if (!ok || size < 0 || digits.size() > 15 || digits.startsWith('-') || digits.startsWith('+'))
            throw WendarError(kNotHttp);
        m_left = size;
        m_stage = size == 0 ? Stage::Trailers : Stage::ChunkData;
        return true;
    }

    bool chunkData() {
        const qint64 n = std::min<qint64>(m_left, m_in.size() - m_pos);
        deliver(n);
        m_left -= n;
        if (m_left > 0) return false;
        m_stage = Stage::ChunkEnd;
        return true;
    }

    bool chunkEnd() {
        const std::optional<QByteArrayView> text = line(0);
        if (!text) return false;
        m_stage = Stage::ChunkSize;
        return true;
    }

    bool trailers() {
        const std::optional<QByteArrayView> text = line(kMaxHead);
        if (!text) return false;
        if (text->isEmpty()) m_complete = true;
        return true;
    }

    void deliver(qint64 n) {
        if (n <= 0) return;
        if (m_received + n > m_maxBytes) throw WendarError(kTooLarge);
        m_received += n;
        const QByteArrayView piece(m_in.constData() + m_pos, n);
        m_pos += n;
        m_sink(piece);
    }

    const qint64 m_maxBytes;
    const BodySink m_sink;
    QByteArray m_in;
    qsizetype m_pos = 0;
    Stage m_stage = Stage::Head;
    qint64 m_left = 0;
    qint64 m_received = 0;
    bool m_any = false;
    bool m_accepted = false;  // a 2xx head within the cap was read
    bool m_keepAlive = false;
    bool m_complete = false;
    std::exception_ptr m_failure;
};

// One attempt over one connection. The handlers only read and note; the waiting coroutine is woken once,
// queued, so it never resumes inside a handler of the socket.
struct Attempt {
    Attempt(QTcpSocket* socket, const LoopbackHttp::Request& request)
        : socket(socket), reader(request.maxBytes, request.sink), idle(request.timeouts.idle.count()),
          whole(request.timeouts.whole.count()) {}

    void end() {
        if (ended) return;
        ended = true;
        timer.stop();
        QMetaObject::invokeMethod(&done, &ExchangeEnded::ended, Qt::QueuedConnection);
    }
    void read() {
        lastByte = clock.elapsed();
        if (reader.feed(socket->readAll())) end();
    }
    void closed(const QString& platformText) {
        if (ended) return;
        read();
        reader.closed(platformText);
        end();
    }
    // The timer runs to the nearer of the two limits and is set again while bytes keep arriving.
    void checkTime() {
        if (ended) return;
        const qint64 now = clock.elapsed();
        const qint64 wholeLeft = whole - now;
        const qint64 idleLeft = idle - (now - lastByte);
        if (wholeLeft <= 0 || idleLeft <= 0) {
            timedOut = true;
            end();
            return;
        }
        timer.start(static_cast<int>(std::min(wholeLeft, idleLeft)));
    }

    QTcpSocket* const socket;
    AnswerReader reader;
    const qint64 idle;
    const qint64 whole;
    ExchangeEnded done;  // context of every handler: they go with it
    QTimer timer;
    QElapsedTimer clock;
    qint64 lastByte = 0;
    bool ended = false;
    bool timedOut = false;
};

void discard(QTcpSocket* socket) {
    if (!socket) return;
    socket->abort();
    socket->deleteLater();
}

}  // namespace

LoopbackHttp::~LoopbackHttp() {
    for (const QList<QPointer<QTcpSocket>>& sockets : std::as_const(m_kept))
        for (const QPointer<QTcpSocket>& s : sockets) discard(s.data());
}

qsizetype LoopbackHttp::keptConnections() const {
    qsizetype n = 0;
    for (const QList<QPointer<QTcpSocket>>& sockets : m_kept) n += sockets.size();
    return n;
}

QTcpSocket* LoopbackHttp::takeKept(const QString& place) {
    const auto it = m_kept.find(place);
    if (it == m_kept.end()) return nullptr;
    while (!it->isEmpty()) {
        QTcpSocket* s = it->takeLast().data();
        // Closed by the peer while it waited, or holding bytes nobody asked for: not to be used.
        if (s && s->state() == QAbstractSocket::ConnectedState && s->bytesAvailable() == 0) return s;
        discard(s);
    }
    return nullptr;
}

void LoopbackHttp::keep(const QString& place, QTcpSocket* socket) {
    QList<QPointer<QTcpSocket>>& sockets = m_kept[place];
    if (sockets.size() >= kKeptPerPlace) {
        discard(socket);
        return;
    }
    sockets.append(socket);
}

QCoro::Task<qint64> LoopbackHttp::exchange(std::shared_ptr<LoopbackHttp> self, Request request) {
    const QString place = request.url.host() + u':' + QString::number(request.url.port(80));
    const QByteArray wire = requestBytes(request);
    // A kept connection that the peer closed as the request went out fails before any answer: the request
    // goes once more over a new connection.
    for (bool reused = true;;) {
        QTcpSocket* socket = reused ? self->takeKept(place) : nullptr;
        reused = socket != nullptr;
        if (!socket) {
            socket = new QTcpSocket;
            // Never through a proxy: a loopback request carries the browser key.
            socket->setProxy(QNetworkProxy::NoProxy);
            const QHostAddress address(request.url.host());
            // The request goes out in one write; the option only keeps a kept connection's next one from
            // waiting on the acknowledgement of this one.
            QObject::connect(socket, &QAbstractSocket::connected, socket,
                             [socket] { socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
            if (address.isNull()) socket->connectToHost(request.url.host(), static_cast<quint16>(request.url.port(80)));
            else socket->connectToHost(address, static_cast<quint16>(request.url.port(80)));
        }
        std::unique_ptr<QTcpSocket, void (*)(QTcpSocket*)> owned(socket, &discard);
        auto attempt = std::make_unique<Attempt>(socket, request);
        Attempt* a = attempt.get();
        QObject::connect(socket, &QIODevice::readyRead, &a->done, [a] { a->read(); });
        QObject::connect(socket, &QAbstractSocket::disconnected, &a->done, [a] { a->closed(QString()); });
        QObject::connect(socket, &QAbstractSocket::errorOccurred, &a->done, [a](QAbstractSocket::SocketError error) {
            // The peer closing is the end of the connection, not a failure of its own.
            a->closed(error == QAbstractSocket::RemoteHostClosedError ? QString() : a->socket->errorString());
        });
        a->timer.setSingleShot(true);
        QObject::connect(&a->timer, &QTimer::timeout, &a->done, [a] { a->checkTime(); });
        a->clock.start();
        a->timer.start(static_cast<int>(std::min(a->idle, a->whole)));
        // Written once connected: Qt warns about bytes it tries to send on a connection that failed.
        if (socket->state() == QAbstractSocket::ConnectedState)
            socket->write(wire);
        else
            QObject::connect(socket, &QAbstractSocket::connected, &a->done, [socket, &wire] { socket->write(wire); });

        co_await qCoro(&a->done, &ExchangeEnded::ended);

        if (a->timedOut) throw PlatformError(kTimedOut);
        if (const std::exception_ptr failure = a->reader.failure()) {
            if (reused && !a->reader.anyReceived()) continue;
            std::rethrow_exception(failure);
        }
        const qint64 received = a->reader.received();
        const bool reusable = a->reader.reusable() && socket->state() == QAbstractSocket::ConnectedState &&
                              socket->bytesAvailable() == 0;
        attempt.reset();  // its handlers go with it
        if (reusable) self->keep(place, owned.release());
        co_return received;
    }
}

}  // namespace wendar

