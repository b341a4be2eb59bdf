#include "core/network/HTTP.h"

#include "core/network/HttpExchange.h"
#include "core/network/LoopbackHttp.h"

#include "util/Errors.h"
#include "util/Json.h"
#include "util/Text.h"

#include <QCoro/QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

namespace wendar {

namespace {

using namespace httpexchange;

const QString kBadAddress = QStringLiteral("接口地址格式不正确");
const QString kBadHeader = QStringLiteral("请求头含有非法字符，已拒绝发送");

// A jar that keeps nothing: no cookie is stored from an answer or sent with a request.
class NoCookies final : public QNetworkCookieJar {
public:
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// Loopback hosts are always reached directly; everything else as the system's proxy settings say.
class DirectForLoopback final : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        if (HTTP::isLoopbackHost(query.peerHostName()) || HTTP::isLoopbackHost(query.url().host()))
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        return systemProxyForQuery(query);
    }
};

void deleteLaterNam(QNetworkAccessManager* nam) {
    if (nam) nam->deleteLater();
}

bool isTokenChar(QChar c) {
    const char16_t u = c.unicode();
    if (u >= 0x80) return false;
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(static_cast<char>(u));
}

void checkHeader(const QString& name, const QString& value) {
    if (name.isEmpty() || !std::all_of(name.begin(), name.end(), isTokenChar) || text::hasControlCharacter(value))
        throw WendarError(kBadHeader);
}

// At most this much of a streamed answer waits in Qt's buffers for its sink.
constexpr qint64 kStreamBufferBytes = 1 << 20;

// The caller's headers as they go out, refused when a name is not a token or a value holds a control
// character; with a JSON body, its content type replaces the caller's (in any letter case).
QList<std::pair<QByteArray, QByteArray>> outgoingHeaders(const HttpHeaders& headers, bool jsonBody) {
    QList<std::pair<QByteArray, QByteArray>> out;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        checkHeader(it.key(), it.value());
        if (jsonBody && it.key().compare(QLatin1String("Content-Type"), Qt::CaseInsensitive) == 0) continue;
        // An empty value is still sent ("x-api-key" goes out even when the key is empty); Qt drops a
        // header whose value is a null byte array.
        QByteArray value = it.value().toUtf8();
        if (value.isNull()) value = QByteArray("");
        out.append({it.key().toUtf8(), value});
    }
    if (jsonBody) out.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
    return out;
}

// The request as the manager sends every one: no redirect followed, no cookie, stored credential or
// cache, the idle time-out and the headers.
QNetworkRequest makeRequest(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers,
                            std::chrono::milliseconds idle) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(static_cast<int>(idle.count()));
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    return request;
}

// Follows one reply as it arrives: the status and the announced length are checked once the headers are
// there, the body goes to the sink within the cap, and the waiting coroutine is woken once — when the
// reply finishes, when a handler finds the answer unacceptable, or at the whole-exchange time-out. The
// wake-up is queued, so the coroutine never resumes inside a handler of the reply.
struct ReplyReader {
    ReplyReader(QNetworkReply* reply, qint64 maxBytes, BodySink sink, BodyLength announced, ExchangeEnded* wake)
        : reply(reply), maxBytes(maxBytes), sink(std::move(sink)), announced(std::move(announced)), wake(wake) {}

    void end() {
        if (ended) return;
        ended = true;
        QMetaObject::invokeMethod(wake, &ExchangeEnded::ended, Qt::QueuedConnection);
    }
    void fail(std::exception_ptr error) {
        if (!failure) failure = error;
        end();
    }
    void timeOut() {
        if (ended) return;
        timedOut = true;
        end();
    }
    void checkHeaders() {
        if (headersChecked || failure) return;
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!code.isValid()) return;
        headersChecked = true;
        const int status = code.toInt();
        if (status < 200 || status > 299) {
            fail(std::make_exception_ptr(statusError(status)));
            return;
        }
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!length.isValid()) return;
        if (length.toLongLong() > maxBytes) {
            fail(std::make_exception_ptr(WendarError(kTooLarge)));
            return;
        }
        try {
            if (announced) announced(length.toLongLong());
        } catch (...) {
            fail(std::current_exception());
        }
    }
    void drain() {
        // Nothing more is read once the exchange has failed; a reply that Qt ended itself (the idle
        // time-out) is closed.
        if (failure || !reply->isOpen()) return;
        const QByteArray chunk = reply->readAll();
        if (received + chunk.size() > maxBytes) {
            fail(std::make_exception_ptr(WendarError(kTooLarge)));
            return;
        }
        received += chunk.size();
        try {
            if (!chunk.isEmpty()) sink(chunk);
        } catch (...) {
            fail(std::current_exception());
        }
    }

    QNetworkReply* const reply;
    const qint64 maxBytes;
    const BodySink sink;
    const BodyLength announced;
    ExchangeEnded* const wake;
    qint64 received = 0;
    std::exception_ptr failure;
    bool timedOut = false;
    bool headersChecked = false;
    bool ended = false;  // the awaiting coroutine has been woken (or is about to be)
};

// The outcome of a reply that finished with its answer accepted so far: the number of body bytes, or the
// failure of its transfer.
qint64 outcomeOf(const ReplyReader& reader) {
    const QNetworkReply& r = *reader.reply;
    const bool isHttp = r.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (r.error() != QNetworkReply::NoError) {
        // The idle time-out ends a transfer as a cancellation.
        if (r.error() == QNetworkReply::OperationCanceledError) throw PlatformError(kTimedOut);
        // The status was accepted, so what ended is the body.
        if (r.error() == QNetworkReply::RemoteHostClosedError && reader.headersChecked)
            throw TransferCutShort(r.errorString());
        throw PlatformError(r.errorString());
    }
    if (!isHttp) throw WendarError(kNotHttp);
    return reader.received;
}

// One request; the body of the answer goes to `sink` as it arrives (with `streamed`, through a bounded
// buffer). Returns the number of body bytes.
QCoro::Task<qint64> exchange(std::shared_ptr<QNetworkAccessManager> nam, std::shared_ptr<LoopbackHttp> loopback,
                             HttpTimeouts timeouts, QUrl url, QString method, std::optional<QJsonObject> body,
                             HttpHeaders headers, qint64 maxBytes, BodySink sink, BodyLength announced,
                             bool streamed) {
    // Only http and https: Qt reads file:, qrc: and data: URLs as readily.
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) throw WendarError(kNotHttp);
    const QList<std::pair<QByteArray, QByteArray>> outgoing = outgoingHeaders(headers, body.has_value());
    const std::optional<QByteArray> payload = body ? std::optional<QByteArray>(json::write(*body)) : std::nullopt;

    if (loopback && scheme == QLatin1String("http") && HTTP::isLoopbackHost(url.host())) {
        LoopbackHttp::Request direct;
        direct.url = url;
        direct.method = method.toUtf8();
        direct.headers = outgoing;
        direct.body = payload;
        direct.maxBytes = maxBytes;
        direct.sink = std::move(sink);
        direct.announced = std::move(announced);
        direct.timeouts = timeouts;
        const qint64 received = co_await LoopbackHttp::exchange(std::move(loopback), std::move(direct));
        co_return received;
    }

    const QNetworkRequest request = makeRequest(url, outgoing, timeouts.idle);
    std::unique_ptr<QNetworkReply, QScopedPointerDeleteLater> reply(
        payload ? nam->sendCustomRequest(request, method.toUtf8(), *payload)
                : nam->sendCustomRequest(request, method.toUtf8()));
    // Qt's network thread stops reading from the socket while this much waits unread.
    if (streamed) reply->setReadBufferSize(kStreamBufferBytes);

    // A reply that has not finished is never aborted: dropping it (deleteLater) ends its transfer quietly,
    // while an abort races with the error Qt itself may be delivering (an HTTP error status) and would
    // report a second one.
    auto ended = std::make_unique<ExchangeEnded>();
    auto reader = std::make_shared<ReplyReader>(reply.get(), maxBytes, std::move(sink), std::move(announced), ended.get());
    QNetworkReply* r = reply.get();
    const auto onMeta = QObject::connect(r, &QNetworkReply::metaDataChanged, r, [reader] { reader->checkHeaders(); });
    const auto onRead = QObject::connect(r, &QNetworkReply::readyRead, r, [reader] {
        reader->checkHeaders();
        reader->drain();
    });
    const auto onFinished = QObject::connect(r, &QNetworkReply::finished, r, [reader] { reader->end(); });

    QTimer whole;
    whole.setSingleShot(true);
    whole.setTimerType(Qt::PreciseTimer);
    QObject::connect(&whole, &QTimer::timeout, ended.get(), [reader] { reader->timeOut(); });
    whole.start(timeouts.whole);

    co_await qCoro(ended.get(), &ExchangeEnded::ended);
    whole.stop();
    QObject::disconnect(onFinished);
    // Finished: the last of the answer may not have been announced by readyRead yet.
    if (!reader->failure && !reader->timedOut) {
        reader->checkHeaders();
        reader->drain();
    }
    QObject::disconnect(onMeta);
    QObject::disconnect(onRead);
    if (reader->failure) std::rethrow_exception(reader->failure);
    if (reader->timedOut) throw PlatformError(kTimedOut);
    co_return outcomeOf(*reader);
}

QCoro::Task<QByteArray> collect(std::shared_ptr<QNetworkAccessManager> nam, std::shared_ptr<LoopbackHttp> loopback,
                                HttpTimeouts timeouts, QUrl url,
                                QString method, std::optional<QJsonObject> body, HttpHeaders headers, qint64 maxBytes) {
    // A body of announced length is held in one buffer of that length, made before the first piece: no
    // buffer is grown and copied, and none is larger than the body.
    auto collected = std::make_shared<QByteArray>();
    BodySink sink = [collected](QByteArrayView chunk) { collected->append(chunk); };
    BodyLength announced = [collected](qint64 length) { collected->reserve(length); };
    co_await exchange(std::move(nam), std::move(loopback), timeouts, std::move(url), std::move(method), std::move(body), std::move(headers),
                      maxBytes, std::move(sink), std::move(announced), false);
    QByteArray result = std::move(*collected);
    co_return result;
}

QCoro::Task<QJsonObject> jsonExchange(std::shared_ptr<QNetworkAccessManager> nam,
                                      std::shared_ptr<LoopbackHttp> loopback, HttpTimeouts timeouts,
                                      QString base, QString path, std::optional<QJsonObject> body,
                                      HttpHeaders headers) {
    const QUrl url(trimmedOf(base, QLatin1Char('/')) + path, QUrl::StrictMode);
    if (!url.isValid()) throw WendarError(kBadAddress);
    const QString method = body ? QStringLiteral("POST") : QStringLiteral("GET");
    const QByteArray bytes =
        co_await collect(std::move(nam), std::move(loopback), timeouts, url, method, std::move(body), std::move(headers), HTTP::kJsonMaxBytes);
    QJsonObject object = jsonObject(bytes);
    co_return object;
}

}  // namespace

QString trimmedOf(const QString& text, QChar c) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == c) ++begin;
    while (end > begin && text.at(end - 1) == c) --end;
    return text.mid(begin, end - begin);
}

WendarError httpexchange::statusError(int status) {
    QString message = QStringLiteral("接口返回 HTTP ") + QString::number(status);
    if (status == 401 || status == 403) message += QStringLiteral("，连接身份已失效或权限不足");
    return WendarError(message);
}

HTTP::HTTP(HttpTimeouts timeouts, LoopbackRoute route)
    : m_nam(new QNetworkAccessManager, &deleteLaterNam),
      m_loopback(route == LoopbackRoute::Direct ? std::make_shared<LoopbackHttp>() : nullptr),
      m_timeouts(timeouts) {
    m_nam->setCookieJar(new NoCookies);
    m_nam->setProxyFactory(new DirectForLoopback);
    m_nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_nam->setStrictTransportSecurityEnabled(false);
    m_nam->setAutoDeleteReplies(false);
}

HTTP::~HTTP() = default;

QCoro::Task<QByteArray> HTTP::data(QUrl url, QString method, std::optional<QJsonObject> body, HttpHeaders headers,
                                   qint64 maxBytes) const {
    return collect(m_nam, m_loopback, m_timeouts, std::move(url), std::move(method), std::move(body), std::move(headers), maxBytes);
}

QCoro::Task<qint64> HTTP::download(QUrl url, HttpHeaders headers, qint64 maxBytes,
                                   std::function<void(QByteArrayView)> sink) const {
    return exchange(m_nam, m_loopback, m_timeouts, std::move(url), QStringLiteral("GET"), std::nullopt, std::move(headers), maxBytes,
                    std::move(sink), {}, true);
}

QCoro::Task<QJsonObject> HTTP::json(QString base, QString path, std::optional<QJsonObject> body,
                                    HttpHeaders headers) const {
    return jsonExchange(m_nam, m_loopback, m_timeouts, std::move(base), std::move(path), std::move(body), std::move(headers));
}

bool HTTP::isLoopbackHost(const QString& host) {
    const QString h = host.toLower();
    return h == QLatin1String("127.0.0.1") || h == QLatin1String("localhost") || h == QLatin1String("[::1]") ||
           h == QLatin1String("::1");
}

QUrl HTTP::checkedBase(const QString& text, bool local) {
    // The rules hold for the text as written: QUrl lower-cases the scheme and the host and normalises
    // addresses, so the scheme, the authority and the path are read from the raw text.
    for (const QChar c : text)
        if (c.isSpace() || text::hasControlCharacter(QString(c))) throw WendarError(kBadAddress);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) throw WendarError(kBadAddress);

    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0 || text.mid(colon + 1, 2) != QLatin1String("//")) throw WendarError(kBadAddress);
    const QString scheme = text.left(colon);
    const qsizetype authorityStart = colon + 3;
    qsizetype authorityEnd = authorityStart;
    while (authorityEnd < text.size() && text.at(authorityEnd) != QLatin1Char('/') &&
           text.at(authorityEnd) != QLatin1Char('?') && text.at(authorityEnd) != QLatin1Char('#'))
        ++authorityEnd;
    const QString authority = text.mid(authorityStart, authorityEnd - authorityStart);
    const QString rest = text.mid(authorityEnd);
    if (authority.contains(QLatin1Char('@')) || !url.userName().isEmpty() || !url.password().isEmpty())
        throw WendarError(kBadAddress);
    if (rest.contains(QLatin1Char('?')) || rest.contains(QLatin1Char('#')) || url.hasQuery() || url.hasFragment())
        throw WendarError(kBadAddress);
    if (!rest.isEmpty() && rest != QLatin1String("/")) throw WendarError(kBadAddress);

    QString host;
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        if (close < 0) throw WendarError(kBadAddress);
        host = authority.left(close + 1);
    } else {
        host = authority.section(QLatin1Char(':'), 0, 0);
    }
    if (host.isEmpty()) throw WendarError(kBadAddress);

    const bool loopback = isLoopbackHost(host);
    if (local) {
        if (!(loopback && scheme == QLatin1String("http")))
            throw WendarError(QStringLiteral("比特 API 只允许连接本机"));
    } else if (!(scheme == QLatin1String("https") || (loopback && scheme == QLatin1String("http")))) {
        throw WendarError(QStringLiteral("Orv 地址必须使用 HTTPS"));
    }
    return url;
}

QString HTTP::baseText(const QUrl& checked) { return trimmedOf(checked.toString(), QLatin1Char('/')); }

}  // namespace wendar

