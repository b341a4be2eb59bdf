#include "core/network/LoopbackHttp.h"

#include "core/network/HttpAnswerReader.h"
#include "core/network/HttpExchange.h"
#include "util/Errors.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTimer>

#include <algorithm>

#include <cerrno>
#include <sys/socket.h>

namespace wendar {

namespace {

using namespace httpexchange;

// An answer is read from a connection's buffer in pieces of kReadPiece, and Qt's buffer holds at most
// kReadBuffer of it unread: the reading keeps pace with the sink (past that the kernel's window holds the
// peer back), nothing of a body accumulates, and no event of one connection holds the thread for long.
constexpr qint64 kReadPiece = 64 * 1024;
constexpr qint64 kReadBuffer = 4 * kReadPiece;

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
        if (ended) return;
        lastByte = clock.elapsed();
        char piece[kReadPiece];
        for (qint64 n; (n = socket->read(piece, sizeof piece)) > 0;) {
            if (reader.feed(QByteArrayView(piece, n))) {
                end();
                return;
            }
        }
        // Bytes that keep coming do not stretch the whole exchange, even before its timer gets its turn.
        if (lastByte >= whole) {
            timedOut = true;
            end();
        }
    }
    void closed(const QString& platformText) {
        if (ended) return;
        read();
        if (ended) return;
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

// A connection can carry the next request only while it is open, nothing unread waits on it (in Qt's
// buffer or the kernel's: an answer nobody asked for, a stray line break) and the peer has not closed it.
bool idle(QTcpSocket* socket) {
    if (!socket || socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0) return false;
    char byte = 0;
    ssize_t n = 0;
    do {
        n = ::recv(static_cast<int>(socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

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
        if (idle(s)) return s;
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
    // The request goes out once. A kept connection is taken only when it is seen open and idle before
    // writing; once written, the request may have reached the peer (which may have acted on it), so a
    // connection that ends before the answer fails the call: it is never sent again.
    QTcpSocket* socket = self->takeKept(place);
    if (!socket) {
        socket = new QTcpSocket;
        // Never through a proxy: a loopback request carries the browser key.
        socket->setProxy(QNetworkProxy::NoProxy);
        socket->setReadBufferSize(kReadBuffer);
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
    if (const std::exception_ptr failure = a->reader.failure()) std::rethrow_exception(failure);
    const qint64 received = a->reader.received();
    const bool reusable = a->reader.reusable() && idle(socket);
    attempt.reset();  // its handlers go with it
    if (reusable) self->keep(place, owned.release());
    co_return received;
}

}  // namespace wendar
