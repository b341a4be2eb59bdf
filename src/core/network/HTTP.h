#pragma once

// The one HTTP client of the core library. Every request the system makes over HTTP goes through it:
// the Orv server's JSON calls, the browser's local API and its DevTools discovery, and the live-room page.
//
// Transfer rules, fixed for every request:
// - nothing is stored: no cookies, no cache, no credentials (an authentication challenge is never answered);
// - redirects are never followed: a 3xx answer is the answer, and fails as a status outside 200...299;
// - only the http and https schemes are sent at all;
// - an idle time-out (no byte for 15 s) and a whole-exchange time-out (30 s) bound every request;
// - every answer is size-capped while it streams in: an announced length above the cap is refused before
//   any of the body is read, and the body is abandoned as soon as it passes the cap;
// - requests to a loopback host never go through a proxy, so the browser key never reaches one;
// - a header name or value holding a control character is refused before anything is sent (Qt would
//   put CR LF inside a value on the wire verbatim).
//
// An HTTP object belongs to the thread that made it (Qt's network manager does), normally the main
// thread; owners keep it in a shared_ptr, and a request in flight keeps the network manager alive.
//
// Failures are WendarError with the system's texts ("接口返回 HTTP 404", "响应超过大小限制", ...) or, for
// transport failures and time-outs, PlatformError with the platform's description (TransferCutShort when
// the connection ended in the middle of an accepted answer).

#include "util/Errors.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace wendar {

// Header name to value. Names are sent as given.
using HttpHeaders = QMap<QString, QString>;

// The connection closed before the body of an answer with a 2xx status was complete. Carries the
// platform's description ("Connection closed") like any transport failure.
class TransferCutShort : public PlatformError {
public:
    using PlatformError::PlatformError;
};

// Time limits of one client. The defaults are the system's; tests pass shorter ones.
struct HttpTimeouts {
    std::chrono::milliseconds idle{15000};   // no byte received for this long ends the request
    std::chrono::milliseconds whole{30000};  // the whole exchange, from sending to the last byte
};

class LoopbackHttp;

// Which way requests to a loopback host over plain http go: straight over a socket in the caller's thread
// (what the system uses), or through Qt's network manager like every other request (tests compare the two).
enum class LoopbackRoute { Direct, ThroughManager };

class HTTP {
public:
    static constexpr qint64 kJsonMaxBytes = 33554432;  // 32 MiB, every JSON call

    explicit HTTP(HttpTimeouts timeouts = {}, LoopbackRoute route = LoopbackRoute::Direct);
    ~HTTP();
    HTTP(const HTTP&) = delete;
    HTTP& operator=(const HTTP&) = delete;

    const HttpTimeouts& timeouts() const { return m_timeouts; }

    // One request; returns the answer body. With a body, it is sent as sorted-key JSON with
    // "Content-Type: application/json" (replacing a Content-Type among `headers`). The request does not
    // depend on this object staying alive once started.
    QCoro::Task<QByteArray> data(QUrl url, QString method, std::optional<QJsonObject> body, HttpHeaders headers,
                                 qint64 maxBytes) const;

    // One GET whose answer body is handed to `sink` piece by piece as it arrives and never held whole; the
    // transfer rules and the cap are those of data(), and at most about 1 MiB of the answer waits in
    // memory for the sink. Returns the number of body bytes handed over. An exception from `sink` ends
    // the request with that exception.
    QCoro::Task<qint64> download(QUrl url, HttpHeaders headers, qint64 maxBytes,
                                 std::function<void(QByteArrayView)> sink) const;

    // One JSON call on base + path: every "/" is removed from both ends of `base`, then `path` (which
    // begins with "/") is appended unchanged. GET without a body, POST with one; answers are capped at
    // 32 MiB and must be a JSON object.
    QCoro::Task<QJsonObject> json(QString base, QString path, std::optional<QJsonObject> body,
                                  HttpHeaders headers) const;

    // Validates a base address a user or a configuration file supplies, on its raw text: it must parse
    // and have a host; no user, password, query or fragment; a path that is empty or "/". With `local`
    // (the browser's local API) only plain http on a loopback host passes ("比特 API 只允许连接本机");
    // otherwise https on any host, or plain http on a loopback host ("Orv 地址必须使用 HTTPS"). Shape
    // failures: "接口地址格式不正确". The scheme must be exactly "http"/"https" (no case folding); the host
    // is compared in lower case with "127.0.0.1", "localhost", "[::1]", "::1".
    static QUrl checkedBase(const QString& text, bool local);

    // The base as callers keep it: the checked address's text with every "/" trimmed from both ends.
    static QString baseText(const QUrl& checked);

    // True for the loopback host set, compared in lower case.
    static bool isLoopbackHost(const QString& host);

private:
    std::shared_ptr<QNetworkAccessManager> m_nam;
    std::shared_ptr<LoopbackHttp> m_loopback;  // null: loopback requests go through the manager too
    HttpTimeouts m_timeouts;
};

// Removes every occurrence of `c` from both ends of `text`.
QString trimmedOf(const QString& text, QChar c);

}  // namespace wendar
