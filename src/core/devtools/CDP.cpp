#include "core/devtools/CDP.h"

#include "core/devtools/MessageGlance.h"
#include "util/Errors.h"
#include "util/Json.h"

#include <QJsonArray>
#include <QPointer>
#include <QUrl>

#include <cmath>
#include <exception>

namespace wendar {

namespace {

const QString kRefusedAddress = QStringLiteral("拒绝非本机浏览器调试地址");
const QString kCommandFailed = QStringLiteral("浏览器不支持或未完成操作：");
const QString kNoSession = QStringLiteral("插件后台连接失败");
const QString kNoValue = QStringLiteral("插件未正常应答");
// Two commands in flight would steal each other's answers; a second one is refused, never queued.
const QString kBusy = QStringLiteral("浏览器调试连接上一条命令尚未完成");

constexpr quint16 kCloseNormal = 1000;
constexpr quint16 kCloseGoingAway = 1001;

Sleeper& systemSleeper() {
    static SystemSleeper sleeper;
    return sleeper;
}

bool isInteger(const QJsonValue& v) {
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    return std::isfinite(d) && std::floor(d) == d;
}

// A text as the JSON writer writes it. Method names and session ids are plain ASCII and go in as they
// are; anything else takes the writer's own escaping.
void appendString(QByteArray& out, const QString& text) {
    const qsizetype start = out.size();
    out.resize(start + text.size() + 2);
    char* p = out.data() + start;
    *p++ = '"';
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u > 0x7e || u == u'"' || u == u'\\') {
            out.resize(start);
            out += json::writeFragment(QJsonValue(text));
            return;
        }
        *p++ = static_cast<char>(u);
    }
    *p = '"';
}

// {"id":…,"method":…,"params":…,"sessionId":…}: the bytes json::write gives for that object (its keys
// sorted, compact), without building the object first. `params` is already written.
QByteArray commandText(qint64 id, const QString& method, const QByteArray& params,
                       const std::optional<QString>& session) {
    QByteArray text;
    text.reserve(params.size() + method.size() + (session ? session->size() : 0) + 64);
    text += "{\"id\":";
    text += QByteArray::number(id);
    text += ",\"method\":";
    appendString(text, method);
    text += ",\"params\":";
    text += params;
    if (session) {
        text += ",\"sessionId\":";
        appendString(text, *session);
    }
    text += '}';
    return text;
}

}  // namespace

CDP::CDP(const QString& url) : CDP(url, systemSleeper()) {}

CDP::CDP(const QString& url, Sleeper& sleeper) : m_sleeper(sleeper), m_socket(kMaxMessageBytes, *this) {
    if (!acceptsAddress(url)) throw WendarError(kRefusedAddress);
    // The endpoint is on this machine: the connection goes straight to it, never through a proxy.
    const QUrl parsed(url, QUrl::StrictMode);
    QByteArray resource = parsed.path(QUrl::FullyEncoded).toLatin1();
    if (parsed.hasQuery()) resource += '?' + parsed.query(QUrl::FullyEncoded).toLatin1();
    m_socket.open(parsed.host(), static_cast<quint16>(parsed.port(80)), resource);
}

CDP::~CDP() { close(); }

QJsonObject CDP::backgroundTab(const QString& url) {
    QJsonObject params;
    params.insert(QStringLiteral("url"), url);
    params.insert(QStringLiteral("background"), true);
    return params;
}

bool CDP::acceptsAddress(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid()) return false;
    // Scheme and host are compared on the text as given: the parsed form folds their case.
    if (!url.startsWith(QLatin1String("ws://"))) return false;
    const qsizetype start = 5;
    qsizetype end = start;
    while (end < url.size() && url[end] != u'/' && url[end] != u'?' && url[end] != u'#') ++end;
    const QString authority = url.mid(start, end - start);
    if (authority.contains(u'@')) return false;
    const qsizetype portColon = authority.lastIndexOf(u':');
    const QString host = portColon < 0 ? authority : authority.left(portColon);
    if (host != QLatin1String("127.0.0.1") && host != QLatin1String("localhost")) return false;
    // The parsed address must agree with the text, so the connection goes where the check looked.
    return parsed.scheme() == QLatin1String("ws") && parsed.host() == host && parsed.userName().isEmpty() &&
           parsed.password().isEmpty();
}

void CDP::close() {
    if (m_closeRequested) return;
    m_closeRequested = true;
    m_socket.close(kCloseNormal);
}

// Waits for the next change of the connection: a message, the handshake done, the end. One waiter at a
// time (commands never overlap); if its coroutine is destroyed while waiting, the waiter goes with it.
class CDP::Wake {
public:
    explicit Wake(CDP* cdp) : m_cdp(cdp) {}
    ~Wake() {
        if (m_cdp && m_handle && m_cdp->m_waiter == m_handle) m_cdp->m_waiter = nullptr;
    }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept {
        m_handle = handle;
        m_cdp->m_waiter = handle;
    }
    void await_resume() const noexcept {}

private:
    QPointer<CDP> m_cdp;
    std::coroutine_handle<> m_handle;
};

void CDP::socketActivity() { wakeWaiter(); }

void CDP::wakeWaiter() {
    if (const std::coroutine_handle<> waiter = std::exchange(m_waiter, nullptr)) waiter.resume();
}

std::unique_ptr<Alarm> CDP::watchdog() {
    // Holds the connection weakly: an alarm that outlives it does nothing.
    const QPointer<CDP> self(this);
    return m_sleeper.alarm(kAnswerTimeout, [self] {
        if (self) self->expire();
    });
}

void CDP::expire() {
    if (m_socket.state() == DevToolsSocket::State::Open)
        m_socket.close(kCloseGoingAway);
    else
        m_socket.abort();
    // The waiting command learns of it from the event loop, after the alarm has rung out.
    QMetaObject::invokeMethod(this, &CDP::wakeWaiter, Qt::QueuedConnection);
}

void CDP::throwClosed() const {
    const QString& failure = m_socket.failure();
    throw PlatformError(failure.isEmpty() ? QStringLiteral("The DevTools connection is closed") : failure);
}

QCoro::Task<> CDP::waitUntilOpen() {
    if (m_closeRequested) throwClosed();
    const std::unique_ptr<Alarm> bound = watchdog();
    while (m_socket.state() == DevToolsSocket::State::Connecting) co_await Wake(this);
    if (m_socket.state() != DevToolsSocket::State::Open) throwClosed();
}

QCoro::Task<QJsonObject> CDP::call(QString method, QJsonObject params, std::optional<QString> session) {
    return exchange(std::move(method), std::move(params), QByteArray(), std::move(session));
}

QCoro::Task<QJsonObject> CDP::exchange(QString method, QJsonObject params, QByteArray paramsText,
                                       std::optional<QString> session) {
    if (m_inFlight) throw WendarError(kBusy);
    m_inFlight = true;
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{m_inFlight};

    const qint64 id = ++m_nextID;
    if (paramsText.isNull()) paramsText = json::write(params);
    const QByteArray text = commandText(id, method, paramsText, session);

    if (m_closeRequested || m_socket.state() != DevToolsSocket::State::Open) co_await waitUntilOpen();
    // The watchdog covers the send as well: what the socket does not take at once is written from the loop.
    const std::unique_ptr<Alarm> bound = watchdog();
    if (!m_socket.sendText(text)) throwClosed();

    std::deque<QByteArray>& inbox = m_socket.inbox();
    for (;;) {
        while (inbox.empty()) {
            if (m_socket.state() == DevToolsSocket::State::Closed) throwClosed();
            co_await Wake(this);
        }
        const QByteArray bytes = std::move(inbox.front());
        inbox.pop_front();
        // Every other message only has to be a JSON object; the glance spares most of them the parser.
        const MessageGlance glance = MessageGlance::of(bytes);
        if (glance.kind == MessageGlance::Kind::Object ||
            (glance.kind == MessageGlance::Kind::Numbered && glance.id != id))
            continue;
        if (glance.kind == MessageGlance::Kind::Numbered) {
            // The answer is sound as a whole: only its result is parsed.
            if (glance.error) throw WendarError(kCommandFailed + method);
            QJsonObject out;
            if (glance.resultSize > 0)
                out = jsonObject(QByteArray::fromRawData(bytes.constData() + glance.resultStart, glance.resultSize));
            co_return out;
        }
        const QJsonObject answer = jsonObject(bytes);
        const QJsonValue answerID = answer.value(QStringLiteral("id"));
        if (!isInteger(answerID) || answerID.toInteger() != id) continue;
        if (answer.contains(QStringLiteral("error"))) throw WendarError(kCommandFailed + method);
        const QJsonValue result = answer.value(QStringLiteral("result"));
        QJsonObject out = result.isObject() ? result.toObject() : QJsonObject();
        co_return out;
    }
}

QCoro::Task<QList<QJsonObject>> CDP::targets() {
    const QJsonObject result = co_await call(QStringLiteral("Target.getTargets"), QJsonObject());
    QList<QJsonObject> out;
    const QJsonValue infos = result.value(QStringLiteral("targetInfos"));
    if (!infos.isArray()) co_return out;
    for (const QJsonValue& info : infos.toArray()) {
        if (!info.isObject()) {
            out.clear();
            co_return out;
        }
        out.append(info.toObject());
    }
    co_return out;
}

QCoro::Task<QJsonValue> CDP::evaluate(QString target, QString expression, bool userGesture) {
    // The parameters are written straight to text: the same bytes as the objects would give.
    QByteArray attach = QByteArrayLiteral("{\"flatten\":true,\"targetId\":");
    appendString(attach, target);
    attach += '}';
    const QJsonObject attached =
        co_await exchange(QStringLiteral("Target.attachToTarget"), QJsonObject(), attach, std::nullopt);
    const QJsonValue sessionValue = attached.value(QStringLiteral("sessionId"));
    if (!sessionValue.isString()) throw WendarError(kNoSession);
    const QString session = sessionValue.toString();

    QByteArray detach = QByteArrayLiteral("{\"sessionId\":");
    appendString(detach, session);
    detach += '}';

    QJsonValue value;
    std::exception_ptr failure;
    try {
        QByteArray params = QByteArrayLiteral("{\"awaitPromise\":true,\"expression\":");
        appendString(params, expression);
        params += userGesture ? QByteArrayLiteral(",\"returnByValue\":true,\"userGesture\":true}")
                              : QByteArrayLiteral(",\"returnByValue\":true,\"userGesture\":false}");
        const std::optional<QString> into = session;
        const QJsonObject evaluated =
            co_await exchange(QStringLiteral("Runtime.evaluate"), QJsonObject(), params, into);
        const QJsonValue result = evaluated.value(QStringLiteral("result"));
        if (evaluated.contains(QStringLiteral("exceptionDetails")) || !result.isObject() ||
            !result.toObject().contains(QStringLiteral("value")))
            throw WendarError(kNoValue);
        value = result.toObject().value(QStringLiteral("value"));
        co_await exchange(QStringLiteral("Target.detachFromTarget"), QJsonObject(), detach, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await exchange(QStringLiteral("Target.detachFromTarget"), QJsonObject(), detach, std::nullopt);
        } catch (...) {
            // Quiet on purpose: the first failure is the one reported.
        }
        std::rethrow_exception(failure);
    }
    co_return value;
}

}  // namespace wendar
