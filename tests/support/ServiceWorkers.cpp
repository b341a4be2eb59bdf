/*
 * Sends DevTools commands through a browser tab that is already open. It picks the first target of
 * type "page", attaches a flattened session, enables the ServiceWorker domain, runs each command
 * in order in that session, and detaches. startExtensionWorkers builds one startWorker command per
 * extension id and hands them to serviceWorkerCommands.
 */
#include "support/ServiceWorkers.h"

#include "core/devtools/CDP.h"

#include <exception>
#include <optional>

namespace wendar::test {

QCoro::Task<> serviceWorkerCommands(QString browserUrl, QList<std::pair<QString, QJsonObject>> commands) {
    CDP cdp(browserUrl);
    // The error is kept and rethrown after close, so the connection is closed whether or not a
    // command failed.
    std::exception_ptr failure;
    try {
        QString page;
        const QList<QJsonObject> targets = co_await cdp.targets();
        // Only the first target of type "page" is used; later ones are passed over.
        for (const QJsonObject& t : targets)
            if (page.isEmpty() && t.value(QStringLiteral("type")).toString() == QLatin1String("page"))
                page = t.value(QStringLiteral("targetId")).toString();
        QJsonObject attach;
        attach.insert(QStringLiteral("targetId"), page);
        attach.insert(QStringLiteral("flatten"), true);
        const QJsonObject attached = co_await cdp.call(QStringLiteral("Target.attachToTarget"), attach);
        const std::optional<QString> session = attached.value(QStringLiteral("sessionId")).toString();
        co_await cdp.call(QStringLiteral("ServiceWorker.enable"), QJsonObject(), session);
        for (const auto& [method, params] : commands) co_await cdp.call(method, params, session);
        QJsonObject detach;
        detach.insert(QStringLiteral("sessionId"), *session);
        co_await cdp.call(QStringLiteral("Target.detachFromTarget"), detach);
    } catch (...) {
        failure = std::current_exception();
    }
    cdp.close();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> startExtensionWorkers(QString browserUrl, QStringList extensionIDs) {
    QList<std::pair<QString, QJsonObject>> commands;
    for (const QString& id : extensionIDs) {
        QJsonObject start;
        start.insert(QStringLiteral("scopeURL"), QStringLiteral("chrome-extension://") + id + QStringLiteral("/"));
        commands.append({QStringLiteral("ServiceWorker.startWorker"), start});
    }
    co_await serviceWorkerCommands(std::move(browserUrl), std::move(commands));
}

}  // namespace wendar::test
