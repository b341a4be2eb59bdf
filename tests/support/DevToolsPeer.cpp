/*
 * A scripted DevTools WebSocket server that keeps all its state in memory. The constructor listens
 * on a free local port, and onConnection takes each new socket as the current client. onMessage
 * turns each text message into a PeerCommand, records it, emits commandReceived and offers it to
 * the hook; if the hook does not take it, handleDefault answers. handleDefault keeps tab and
 * session maps, and evaluate answers from the expression table. Every answer goes through sendText
 * to m_client, so with concurrent clients onMessage first points m_client at the sending socket.
 */
#include "support/DevToolsPeer.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <stdexcept>

namespace wendar::test {

// Port 0 lets the system pick a free port, which port() reads back. If listening fails, the
// constructor throws, so no peer exists without a port.
DevToolsPeer::DevToolsPeer() : m_server(QStringLiteral("scripted-devtools"), QWebSocketServer::NonSecureMode) {
    if (!m_server.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("scripted DevTools peer: listen failed");
    connect(&m_server, &QWebSocketServer::newConnection, this, &DevToolsPeer::onConnection);
}

// m_client may also be in m_clients, so the loop skips it and it is deleted once below. Each
// socket is disconnected before abort so that onClientGone cannot run for a socket deleted here.
DevToolsPeer::~DevToolsPeer() {
    for (QWebSocket* socket : m_clients)
        if (socket != m_client) {
            disconnect(socket, nullptr, this, nullptr);
            socket->abort();
            delete socket;
        }
    if (m_client) {
        disconnect(m_client, nullptr, this, nullptr);
        m_client->abort();
        delete m_client;
    }
    // Disconnecting first keeps a late newConnection from reaching an object that is being
    // destroyed.
    disconnect(&m_server, nullptr, this, nullptr);
    m_server.close();
}

quint16 DevToolsPeer::port() const { return m_server.serverPort(); }

QString DevToolsPeer::url() const {
    return QStringLiteral("ws://127.0.0.1:%1/devtools/browser/scripted").arg(port());
}

// A second call with the same expression and target replaces the first entry. The empty target is
// the fallback that evaluate falls back to.
void DevToolsPeer::setEvaluation(const QString& expression, const Evaluation& evaluation, const QString& target) {
    m_evaluations[target].insert(expression, evaluation);
}

QStringList DevToolsPeer::methods() const {
    QStringList out;
    for (const PeerCommand& c : m_commands) out.append(c.method);
    return out;
}

void DevToolsPeer::onConnection() {
    // The loop drains every pending socket. Without concurrent clients, the previous client is
    // unhooked and deleted later, so its end never reaches onClientGone. With concurrent clients,
    // the newest socket becomes m_client.
    while (QWebSocket* socket = m_server.nextPendingConnection()) {
        if (m_concurrent) {
            m_clients.append(socket);
        } else if (m_client) {
            disconnect(m_client, nullptr, this, nullptr);
            m_client->deleteLater();
        }
        m_client = socket;
        ++m_connections;
        // A new connection clears the close code, so closeCode() only speaks of the current
        // connection.
        m_closeCode.reset();
        connect(socket, &QWebSocket::textMessageReceived, this, &DevToolsPeer::onMessage);
        connect(socket, &QWebSocket::disconnected, this, &DevToolsPeer::onClientGone);
    }
}

void DevToolsPeer::onClientGone() {
    auto* socket = qobject_cast<QWebSocket*>(sender());
    // This branch handles a concurrent socket that is not the current client. It is dropped
    // quietly: no close code is kept and no clientClosed is emitted.
    if (socket && m_clients.removeOne(socket) && socket != m_client) {
        disconnect(socket, nullptr, this, nullptr);
        socket->deleteLater();
        return;
    }
    if (!socket || socket != m_client) return;
    m_closeCode = static_cast<int>(socket->closeCode());
    disconnect(socket, nullptr, this, nullptr);
    socket->deleteLater();
    // removeOne has already taken the current socket out of m_clients, so last() is another live
    // connection. Without concurrent clients the list is empty and the peer is left with no
    // client.
    m_client = m_clients.isEmpty() ? nullptr : m_clients.last();
    Q_EMIT clientClosed();
}

// An id of -1, meaning the command had no integer id, is sent as it is.
void DevToolsPeer::answer(qint64 id, const QJsonObject& result) {
    QJsonObject message;
    message.insert(QStringLiteral("id"), id);
    message.insert(QStringLiteral("result"), result);
    sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void DevToolsPeer::answerError(qint64 id, int code, const QString& text) {
    QJsonObject error;
    error.insert(QStringLiteral("code"), code);
    error.insert(QStringLiteral("message"), text);
    QJsonObject message;
    message.insert(QStringLiteral("id"), id);
    message.insert(QStringLiteral("error"), error);
    sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

// With no client connected, the text is dropped without any error.
void DevToolsPeer::sendText(const QString& text) {
    if (m_client) m_client->sendTextMessage(text);
}

void DevToolsPeer::sendBinary(const QByteArray& bytes) {
    if (m_client) m_client->sendBinaryMessage(bytes);
}

// abort closes the socket without a closing handshake.
void DevToolsPeer::disconnectClient() {
    if (m_client) m_client->abort();
}

void DevToolsPeer::onMessage(const QString& text) {
    if (m_concurrent)
        if (auto* socket = qobject_cast<QWebSocket*>(sender())) m_client = socket;
    PeerCommand command;
    command.text = text;
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    const QJsonValue id = object.value(QStringLiteral("id"));
    // The id is kept only if it is a JSON number with no fraction. For example, "id":3 gives 3,
    // while "id":3.5 or "id":"3" leaves -1. A message that is not JSON gives an empty object, so
    // its method is empty and handleDefault answers it with a not-found error.
    if (id.isDouble() && std::floor(id.toDouble()) == id.toDouble()) command.id = id.toInteger();
    command.method = object.value(QStringLiteral("method")).toString();
    command.params = object.value(QStringLiteral("params")).toObject();
    if (object.value(QStringLiteral("sessionId")).isString()) {
        command.session = object.value(QStringLiteral("sessionId")).toString();
        // A session id the peer never handed out leaves target empty.
        command.target = m_sessions.value(*command.session);
    }
    // The command is recorded and signalled before the hook runs, so commands() also lists the
    // commands a hook answers.
    m_commands.append(command);
    Q_EMIT commandReceived(command.id, command.method);
    if (m_hook && m_hook(command)) return;
    handleDefault(command);
}

void DevToolsPeer::handleDefault(const PeerCommand& c) {
    const QString& m = c.method;
    if (m == QLatin1String("Target.getTargets")) {
        QJsonArray infos;
        // Entries from setTargets come first, then the tabs as pages. QMap orders the tabs by
        // string, so "tab-10" comes before "tab-2".
        for (const QJsonObject& t : m_targets) infos.append(t);
        for (auto it = m_tabs.begin(); it != m_tabs.end(); ++it) {
            QJsonObject tab;
            tab.insert(QStringLiteral("targetId"), it.key());
            tab.insert(QStringLiteral("type"), QStringLiteral("page"));
            tab.insert(QStringLiteral("url"), it.value());
            infos.append(tab);
        }
        QJsonObject result;
        result.insert(QStringLiteral("targetInfos"), infos);
        answer(c.id, result);
    } else if (m == QLatin1String("Target.createTarget")) {
        // Tab ids count up from tab-1 and are never reused after a tab is closed.
        const QString id = QStringLiteral("tab-%1").arg(++m_nextTab);
        m_tabs.insert(id, c.params.value(QStringLiteral("url")).toString());
        QJsonObject result;
        result.insert(QStringLiteral("targetId"), id);
        answer(c.id, result);
    } else if (m == QLatin1String("Target.closeTarget")) {
        if (m_tabs.remove(c.params.value(QStringLiteral("targetId")).toString()) == 0) {
            answerError(c.id, -32602, QStringLiteral("No target with given id found"));
            return;
        }
        QJsonObject result;
        result.insert(QStringLiteral("success"), true);
        answer(c.id, result);
    } else if (m == QLatin1String("Target.attachToTarget")) {
        const QString target = c.params.value(QStringLiteral("targetId")).toString();
        bool known = m_tabs.contains(target);
        // A target is known if it is an open tab or if any scripted target carries that targetId.
        for (const QJsonObject& t : m_targets) known = known || t.value(QStringLiteral("targetId")).toString() == target;
        if (!known) {
            answerError(c.id, -32602, QStringLiteral("No target with given id found"));
            return;
        }
        // Session ids count up from session-1. A session stays valid until Target.detachFromTarget
        // removes it, even after its tab is closed.
        const QString session = QStringLiteral("session-%1").arg(++m_nextSession);
        m_sessions.insert(session, target);
        QJsonObject result;
        result.insert(QStringLiteral("sessionId"), session);
        answer(c.id, result);
    } else if (m == QLatin1String("Target.detachFromTarget")) {
        if (m_sessions.remove(c.params.value(QStringLiteral("sessionId")).toString()) == 0) {
            answerError(c.id, -32602, QStringLiteral("No session with given id"));
            return;
        }
        answer(c.id, QJsonObject());
    } else if (m == QLatin1String("Runtime.evaluate")) {
        evaluate(c);
    } else if (m == QLatin1String("ServiceWorker.enable") || m == QLatin1String("ServiceWorker.startWorker")) {
        // These two methods succeed only when sent over a session. At the browser level they get
        // the same -32601 error as an unknown method.
        if (!c.session) {
            answerError(c.id, -32601, QStringLiteral("'%1' wasn't found").arg(m));
            return;
        }
        answer(c.id, QJsonObject());
    } else {
        answerError(c.id, -32601, QStringLiteral("'%1' wasn't found").arg(m));
    }
}

void DevToolsPeer::evaluate(const PeerCommand& c) {
    // An expression sent without a session, or over a session already detached, gets a -32001
    // error, not an evaluation.
    if (!c.session || !m_sessions.contains(*c.session)) {
        answerError(c.id, -32001, QStringLiteral("Session with given id not found."));
        return;
    }
    const QString expression = c.params.value(QStringLiteral("expression")).toString();
    std::optional<Evaluation> found;
    // The target's own entry comes first, then the entry for every target. If "x" is set both for
    // "" and for "tab-1", a session on tab-1 gets tab-1's outcome and a session on tab-2 gets the
    // general one.
    if (m_evaluations.value(c.target).contains(expression))
        found = m_evaluations.value(c.target).value(expression);
    else if (m_evaluations.value(QString()).contains(expression))
        found = m_evaluations.value(QString()).value(expression);

    QJsonObject result;
    QJsonObject remote;
    // An expression with no entry is answered as if it had thrown: an error object plus
    // exceptionDetails.
    if (!found || found->kind == Evaluation::Kind::Throw) {
        remote.insert(QStringLiteral("type"), QStringLiteral("object"));
        remote.insert(QStringLiteral("subtype"), QStringLiteral("error"));
        QJsonObject details;
        details.insert(QStringLiteral("exceptionId"), 1);
        details.insert(QStringLiteral("text"), QStringLiteral("Uncaught"));
        result.insert(QStringLiteral("exceptionDetails"), details);
    } else if (found->kind == Evaluation::Kind::Silent) {
        // Silent records the command but never answers it.
        return;
    } else if (found->kind == Evaluation::Kind::Error) {
        // Error uses the default code -32000 and the default message.
        answerError(c.id);
        return;
    } else if (found->kind == Evaluation::Kind::Undefined) {
        remote.insert(QStringLiteral("type"), QStringLiteral("undefined"));
    } else {
        // The type is "object" whatever kind of JSON the value is.
        remote.insert(QStringLiteral("type"), QStringLiteral("object"));
        remote.insert(QStringLiteral("value"), found->value);
    }
    result.insert(QStringLiteral("result"), remote);
    answer(c.id, result);
}

}  // namespace wendar::test
