#include "core/devtools/CDP.h"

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
    if (m_inFlight) throw WendarError(kBusy);
    m_inFlight = true;
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{m_inFlight};

    const qint64 id = ++m_nextID;
    QJsonObject command;
    command.insert(QStringLiteral("id"), id);
    command.insert(QStringLiteral("method"), method);
    command.insert(QStringLiteral("params"), params);
    if (session) command.insert(QStringLiteral("sessionId"), *session);
    const QByteArray text = json::write(command);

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
    QJsonObject attach;
    attach.insert(QStringLiteral("targetId"), target);
    attach.insert(QStringLiteral("flatten"), true);
    const QJsonObject attached = co_await call(QStringLiteral("Target.attachToTarget"), attach);
    const QJsonValue sessionValue = attached.value(QStringLiteral("sessionId"));
    if (!sessionValue.isString()) throw WendarError(kNoSession);
    const QString session = sessionValue.toString();

    QJsonObject detach;
    detach.insert(QStringLiteral("sessionId"), session);

    QJsonValue value;
    std::exception_ptr failure;
    try {
        QJsonObject params;
        params.insert(QStringLiteral("expression"), expression);
        params.insert(QStringLiteral("awaitPromise"), true);
        params.insert(QStringLiteral("returnByValue"), true);
        params.insert(QStringLiteral("userGesture"), userGesture);
        const std::optional<QString> into = session;
        const QJsonObject evaluated = co_await call(QStringLiteral("Runtime.evaluate"), params, into);
        const QJsonValue result = evaluated.value(QStringLiteral("result"));
        if (evaluated.contains(QStringLiteral("exceptionDetails")) || !result.isObject() ||
            !result.toObject().contains(QStringLiteral("value")))
            throw WendarError(kNoValue);
        value = result.toObject().value(QStringLiteral("value"));
        co_await call(QStringLiteral("Target.detachFromTarget"), detach);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await call(QStringLiteral("Target.detachFromTarget"), detach);
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    co_return value;
}

}  // namespace wendar
