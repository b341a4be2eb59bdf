#pragma once

#include "core/devtools/DevToolsSocket.h"
#include "util/Clock.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>

namespace wendar {

// One extension of a window as the browser's extensions page reports it: "id", "path", "state".
using ExtensionRow = QMap<QString, QString>;

// The running background service worker of one extension: its target and what the extension itself
// reports about its identity ("name", "version", "id").
struct RuntimeReport {
    QString target;
    QJsonObject info;
};

// One DevTools WebSocket connection to the browser-level endpoint of one running browser window.
//
// A connection belongs to one operation: the caller sends one command at a time (each command reads
// the socket until its own answer arrives and discards everything else) and closes the connection
// with code 1000 on every way out; the destructor closes it too. A command whose answer does not come
// within 12 s closes the connection with code 1001, after which every command on it fails.
//
// Command parameters carry scripts and tokens: nothing here logs them.
class CDP : public QObject, private DevToolsSocket::Listener {
    Q_OBJECT
public:
    static constexpr qint64 kMaxMessageBytes = 8388608;
    static constexpr std::chrono::milliseconds kAnswerTimeout{12000};

    // Checks the address and starts connecting. Only ws on 127.0.0.1 or localhost, without user or
    // password, is accepted (checked on the text as given); anything else fails with
    // "拒绝非本机浏览器调试地址" and nothing is opened. The sleeper times the watchdog and the pauses
    // of the extension operations; without one the system's own sleeper is used.
    explicit CDP(const QString& url);
    CDP(const QString& url, Sleeper& sleeper);
    ~CDP() override;

    CDP(const CDP&) = delete;
    CDP& operator=(const CDP&) = delete;

    // True when `url` is a DevTools address this client connects to.
    static bool acceptsAddress(const QString& url);

    // The parameters of "Target.createTarget" for a tab on `url` that opens behind the window's current
    // tab: a bare address opens in the foreground, which raises the browser's window and takes the
    // keyboard from whatever the person at the desk is typing into. The agent's working tabs (the extension
    // page, the wake-up tab, the blank tab that keeps a window open) open this way; such a tab is a hidden
    // page until someone shows it, so the managed live page, which must run as a shown page, does not.
    static QJsonObject backgroundTab(const QString& url);

    // Closes with code 1000 and no reason. Never fails; a second call does nothing.
    void close();
    // False once the connection has ended (closed here, by the browser, or by a command's watchdog):
    // every later command fails, and the caller opens a new connection.
    bool usable() const;

    // Sends one command (into the target attachment `session` when given) and returns its "result"
    // object, or an empty object when the answer has none.
    QCoro::Task<QJsonObject> call(QString method, QJsonObject params, std::optional<QString> session = std::nullopt);
    // "Target.getTargets": the target descriptions, or an empty list when "targetInfos" is not an array
    // of objects.
    QCoro::Task<QList<QJsonObject>> targets();
    // Runs a JavaScript expression in a target (attach, evaluate with the promise awaited and the
    // value returned by value, detach) and returns its JSON value.
    QCoro::Task<QJsonValue> evaluate(QString target, QString expression, bool userGesture);

    // Extension operations, each on a temporary tab that is closed again on every way out.
    QCoro::Task<QList<ExtensionRow>> extensionInventory(QString name);
    QCoro::Task<> extensionControl(QString id, QString action);
    QCoro::Task<RuntimeReport> runtime(QString name, std::optional<QString> extensionID);

private:
    // `call` with the parameters given as text instead (a null text: `params` written), so that the
    // commands sent most often skip building and writing an object.
    QCoro::Task<QJsonObject> exchange(QString method, QJsonObject params, QByteArray paramsText,
                                      std::optional<QString> session);
    QCoro::Task<> wakeExtension(QString id);
    QCoro::Task<> waitUntilReady(QString tab);
    // A new tab on `url`; fails with `unavailable` when the browser gives no target id.
    QCoro::Task<QString> openTab(QString url, QString unavailable);
    QCoro::Task<> closeTab(QString tab);
    QCoro::Task<> closeTabQuietly(QString tab);

    class Wake;
    // The watchdog of one wait: unless the wait ends first, it ends the connection when its time is up.
    std::unique_ptr<Alarm> watchdog();
    void expire();
    QCoro::Task<> waitUntilOpen();
    void socketActivity() override;
    void wakeWaiter();
    [[noreturn]] void throwClosed() const;

    Sleeper& m_sleeper;
    DevToolsSocket m_socket;
    qint64 m_nextID = 0;
    bool m_inFlight = false;
    bool m_closeRequested = false;
    // The one coroutine waiting for the connection to change; resumed directly from the socket's event.
    std::coroutine_handle<> m_waiter;
};

}  // namespace wendar
