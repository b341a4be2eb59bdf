#include "core/devtools/CDP.h"

#include "core/util/Errors.h"
#include "core/util/Json.h"

#include <QCoro/QCoroSignal>
#include <QJsonArray>
#include <QNetworkProxy>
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

Sleeper& systemSleeper() {
    static SystemSleeper sleeper;
    return sleeper;
}

// The watchdog of one wait: unless the wait ends first, it ends the connection when its time is up. Its
// timer goes with it, so a connection that answers quickly keeps no timers behind. It holds only the
// socket (weakly), so it may outlive the connection object harmlessly.
std::unique_ptr<Alarm> watchdog(Sleeper& sleeper, std::chrono::milliseconds after, QWebSocket* socket) {
    QPointer<QWebSocket> watched(socket);
    return sleeper.alarm(after, [watched] {
        if (!watched) return;
        if (watched->state() == QAbstractSocket::ConnectedState)
            watched->close(QWebSocketProtocol::CloseCodeGoingAway);
        else
            watched->abort();
    });
}

bool isInteger(const QJsonValue& v) {
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    return std::isfinite(d) && std::floor(d) == d;
}

}  // namespace

CDP::CDP(const QString& url) : CDP(url, systemSleeper()) {}

CDP::CDP(const QString& url, Sleeper& sleeper) : m_sleeper(sleeper) {
    if (!acceptsAddress(url)) throw WendarError(kRefusedAddress);
    // The endpoint is on this machine: no proxy ever sees the connection.
    m_socket.setProxy(QNetworkProxy::NoProxy);
    m_socket.setMaxAllowedIncomingMessageSize(static_cast<quint64>(kMaxMessageBytes));
    // No single frame may be larger than a whole message: the cap holds before a frame is buffered.
    m_socket.setMaxAllowedIncomingFrameSize(static_cast<quint64>(kMaxMessageBytes));
    connect(&m_socket, &QWebSocket::stateChanged, this, &CDP::onStateChanged);
    connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, &CDP::onError);
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &CDP::onText);
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this, &CDP::onBinary);
    m_socket.open(QUrl(url, QUrl::StrictMode));
}

CDP::~CDP() {
    close();
    // QWebSocket signals from its own destructor; none of that may reach this half-destroyed object.
    disconnect(&m_socket, nullptr, this, nullptr);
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
    switch (m_socket.state()) {
    case QAbstractSocket::ConnectedState:
        m_socket.close(QWebSocketProtocol::CloseCodeNormal);
        break;
    case QAbstractSocket::UnconnectedState:
    case QAbstractSocket::ClosingState:
        break;
    default:
        m_socket.abort();
        break;
    }
}

void CDP::wakeWaiter() {
    if (cdp_detail::Wake* w = m_wake) {
        m_wake = nullptr;
        Q_EMIT w->fired();
    }
}

void CDP::onStateChanged(QAbstractSocket::SocketState state) {
    if (state == QAbstractSocket::UnconnectedState) {
        m_closed = true;
        if (m_failure.isEmpty()) {
            m_failure = m_socket.closeReason().isEmpty()
                            ? QStringLiteral("The DevTools connection is closed (close code %1)")
                                  .arg(static_cast<int>(m_socket.closeCode()))
                            : m_socket.closeReason();
        }
    }
    wakeWaiter();
}

void CDP::onError(QAbstractSocket::SocketError) {
    if (m_failure.isEmpty()) m_failure = m_socket.errorString();
    wakeWaiter();
}

void CDP::onText(const QString& message) {
    m_inbox.push_back(message.toUtf8());
    wakeWaiter();
}

void CDP::onBinary(const QByteArray& message) {
    m_inbox.push_back(message);
    wakeWaiter();
}

void CDP::throwClosed() const {
    throw PlatformError(m_failure.isEmpty() ? QStringLiteral("The DevTools connection is closed") : m_failure);
}

QCoro::Task<> CDP::nextWake() {
    auto wake = std::make_unique<cdp_detail::Wake>();
    m_wake = wake.get();
    co_await qCoro(wake.get(), &cdp_detail::Wake::fired);
}

QCoro::Task<> CDP::waitUntilOpen() {
    if (m_socket.state() == QAbstractSocket::ConnectedState) co_return;
    if (m_closed || m_closeRequested) throwClosed();
    const std::unique_ptr<Alarm> bound = watchdog(m_sleeper, kAnswerTimeout, &m_socket);
    while (m_socket.state() != QAbstractSocket::ConnectedState) {
        if (m_closed) throwClosed();
        co_await nextWake();
    }
}

QCoro::Task<QByteArray> CDP::nextMessage() {
    for (;;) {
        if (!m_inbox.empty()) {
            QByteArray bytes = std::move(m_inbox.front());
            m_inbox.pop_front();
            co_return bytes;
        }
        if (m_closed) throwClosed();
        co_await nextWake();
    }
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

    co_await waitUntilOpen();
    // The watchdog covers the send as well: Qt only queues the frame here and writes it from the loop.
    const std::unique_ptr<Alarm> bound = watchdog(m_sleeper, kAnswerTimeout, &m_socket);
    if (m_socket.sendTextMessage(QString::fromUtf8(text)) != text.size()) {
        if (m_closed) throwClosed();
        throw PlatformError(m_socket.errorString());
    }
    // Written now rather than on the next pass of the event loop: the answer cannot come any sooner.
    m_socket.flush();

    for (;;) {
        const QByteArray bytes = co_await nextMessage();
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
