#pragma once

// A scripted DevTools endpoint for what a real browser will not do on demand: an answer that never
// comes, an error answer, malformed or oversized messages, events and stale answers before the real
// one, a reload that never settles. It listens on 127.0.0.1 (any free port) in the test's own thread.
//
// By default it behaves like a small browser: tabs are created and closed, targets can be attached to
// and detached from, and "Runtime.evaluate" answers from a table of expressions (per target, or for
// every target). A hook sees every command first and may answer it itself.

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <optional>

namespace wendar::test {

struct PeerCommand {
    qint64 id = -1;  // -1 when the message carried no integer id
    QString method;
    QJsonObject params;
    std::optional<QString> session;
    QString target;  // the target that `session` is attached to; empty at the browser level
    QString text;    // the message exactly as received
};

// How the peer answers one evaluated expression.
struct Evaluation {
    enum class Kind { Value, Throw, Undefined, Silent, Error };
    Kind kind = Kind::Value;
    QJsonValue value;

    static Evaluation of(const QJsonValue& v) { return {Kind::Value, v}; }
    static Evaluation throws() { return {Kind::Throw, {}}; }
    static Evaluation undefined() { return {Kind::Undefined, {}}; }
    static Evaluation silent() { return {Kind::Silent, {}}; }        // never answered
    static Evaluation protocolError() { return {Kind::Error, {}}; }  // an "error" answer
};

class DevToolsPeer : public QObject {
    Q_OBJECT
public:
    DevToolsPeer();
    ~DevToolsPeer() override;

    quint16 port() const;
    // "ws://127.0.0.1:<port>/devtools/browser/scripted"
    QString url() const;

    // Runs before the default behaviour; returns true when it has dealt with the command.
    using Hook = std::function<bool(const PeerCommand&)>;
    void setHook(Hook hook) { m_hook = std::move(hook); }
    const Hook& hook() const { return m_hook; }

    // Targets reported by "Target.getTargets" besides the open tabs (which are listed as pages).
    void setTargets(const QList<QJsonObject>& targets) { m_targets = targets; }
    void addTarget(const QJsonObject& target) { m_targets.append(target); }
    // An empty `target` applies to every target without an entry of its own.
    void setEvaluation(const QString& expression, const Evaluation& evaluation, const QString& target = {});

    void answer(qint64 id, const QJsonObject& result);
    void answerError(qint64 id, int code = -32000, const QString& message = QStringLiteral("scripted failure"));
    void sendText(const QString& text);
    void sendBinary(const QByteArray& bytes);
    // Ends the client's connection from the browser's side.
    void disconnectClient();

    const QList<PeerCommand>& commands() const { return m_commands; }
    QStringList methods() const;
    QStringList openTabs() const { return m_tabs.keys(); }
    // The close code the client sent (known once its connection has ended).
    std::optional<int> closeCode() const { return m_closeCode; }
    bool clientConnected() const { return m_client != nullptr; }
    // Like a real browser, keeps earlier connections open when another client connects; each command is
    // answered on the connection that sent it. Off by default: a new client replaces the previous one.
    void setConcurrentClients(bool on) { m_concurrent = on; }
    int connectionCount() const { return m_connections; }

Q_SIGNALS:
    void commandReceived(qint64 id, const QString& method);
    void clientClosed();

private:
    void onConnection();
    void onMessage(const QString& text);
    void onClientGone();
    void handleDefault(const PeerCommand& command);
    void evaluate(const PeerCommand& command);

    QWebSocketServer m_server;
    QWebSocket* m_client = nullptr;
    bool m_concurrent = false;
    QList<QWebSocket*> m_clients;  // every open connection while concurrent clients are on
    int m_connections = 0;
    Hook m_hook;
    QList<QJsonObject> m_targets;
    QMap<QString, QString> m_tabs;      // target id -> url
    QMap<QString, QString> m_sessions;  // session id -> target id
    QMap<QString, QMap<QString, Evaluation>> m_evaluations;  // target ("" = any) -> expression -> outcome
    QList<PeerCommand> m_commands;
    std::optional<int> m_closeCode;
    int m_nextTab = 0;
    int m_nextSession = 0;
};

}  // namespace wendar::test
