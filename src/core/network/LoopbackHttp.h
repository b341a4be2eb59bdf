#pragma once

// HTTP/1.1 over plain TCP to a loopback host, in the thread that asks: the browser's local API, and
// whatever else listens on this machine. Qt's network manager carries every request over a thread of its
// own and posts each step back, which costs several times the exchange itself on a loopback socket; here
// the request is written and the answer read on the caller's own event loop, over connections kept for
// the next request.
//
// A kept connection carries the next request only when it is seen open with nothing unread on it (in Qt's
// buffer or the kernel's) just before the request is written; otherwise it is dropped and a new one made.
// Every request goes out once: a connection that ends after the request was written and before the answer
// fails the call, since the peer may have read it and acted on it. The answer is read with
// httpexchange::AnswerReader as it arrives, in pieces of bounded size, and its body goes straight to the
// sink: a download is never held in memory, and the peer is held back by the kernel's window while the
// sink is busy.
//
// The transfer rules are those of HTTP (see HTTP.h), which routes loopback http requests here: no
// redirect followed, nothing stored, the idle and whole-exchange time-outs, the size cap while the answer
// streams in, and the same failures: WendarError for a status outside 200...299, an oversize answer or
// an answer that is not HTTP; PlatformError for transport failures ("Connection refused", "Connection
// closed", "The request timed out."); TransferCutShort when the connection ends inside an accepted body.

#include "core/network/HTTP.h"
#include "core/network/HttpExchange.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QTcpSocket>

#include <memory>
#include <optional>

namespace wendar {

class LoopbackHttp {
public:
    // A request as it goes out. `headers` are checked already; `body` is sent with its length.
    struct Request {
        QUrl url;
        QByteArray method;
        QList<std::pair<QByteArray, QByteArray>> headers;
        std::optional<QByteArray> body;
        qint64 maxBytes = 0;
        httpexchange::BodySink sink;
        HttpTimeouts timeouts;
    };

    LoopbackHttp() = default;
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    // One exchange; returns the number of body bytes handed to the sink. `self` keeps the kept connections
    // alive while the request runs.
    static QCoro::Task<qint64> exchange(std::shared_ptr<LoopbackHttp> self, Request request);

    // Connections kept open for another request, per host and port.
    qsizetype keptConnections() const;

private:
    // A connection that ended an exchange cleanly, for the next request to the same place.
    QTcpSocket* takeKept(const QString& place);
    void keep(const QString& place, QTcpSocket* socket);

    static constexpr qsizetype kKeptPerPlace = 4;
    QHash<QString, QList<QPointer<QTcpSocket>>> m_kept;
};

}  // namespace wendar
