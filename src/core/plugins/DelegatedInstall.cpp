#include "core/plugins/DelegatedInstall.h"

#include "core/hostbridge/CredentialWorker.h"
#include "core/hostbridge/HostBridge.h"
#include "util/Clock.h"
#include "util/Errors.h"

#include <QDir>
#include <QFuture>
#include <QPromise>
#include <QCoro/QCoroFuture>

#include <exception>
#include <optional>
#include <thread>

namespace wendar {

namespace {

using namespace std::chrono_literals;

const QString kOperation = QStringLiteral("operation");

struct Answer {
    std::optional<QJsonObject> reply;
    std::exception_ptr error;
};

// One blocking request on a thread of its own, awaited without holding the main thread.
QCoro::Task<Answer> requestAside(std::function<QJsonObject(const QJsonObject&, std::chrono::milliseconds)> request,
                                 QJsonObject body, std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<QPromise<Answer>>();
    QFuture<Answer> future = promise->future();
    promise->start();
    std::thread worker([promise, request = std::move(request), body = std::move(body), timeout] {
        Answer answer;
        try {
            answer.reply = request(body, timeout);
        } catch (...) {
            answer.error = std::current_exception();
        }
        promise->addResult(std::move(answer));
        promise->finish();
    });
    worker.detach();
    co_await future;
    co_return future.result();
}

QJsonObject operation(const char* name) {
    QJsonObject body;
    body.insert(kOperation, QLatin1String(name));
    return body;
}

}  // namespace

DelegatedInstall::Link DelegatedInstall::linkOf(std::shared_ptr<const HostBridge> bridge) {
    Link link;
    link.enabled = [bridge] { return bridge->enabled(); };
    link.qa = [bridge] { return bridge->qa(); };
    link.request = [bridge](const QJsonObject& body, std::chrono::milliseconds timeout) { return bridge->request(body, timeout); };
    return link;
}

DelegatedInstall::DelegatedInstall(Link link, std::shared_ptr<const Clock> clock, std::shared_ptr<Sleeper> sleeper)
    : m_link(std::move(link)), m_clock(std::move(clock)), m_sleeper(std::move(sleeper)) {}

bool DelegatedInstall::authorized() const {
    try {
        const QJsonValue trusted = m_link.request(operation("status"), HostBridge::kStatusTimeout).value(QStringLiteral("accessibility"));
        return trusted.isBool() && trusted.toBool();
    } catch (...) {
        return false;  // a service that does not answer has not been granted the permission
    }
}

void DelegatedInstall::requestAccess() const {
    try {
        m_link.request(operation("request-access"), HostBridge::kStatusTimeout);
    } catch (...) {
        // The service shows its own prompt; that it could not be asked is not reported.
    }
}

QCoro::Task<QString> DelegatedInstall::install(QString directory, std::function<bool()> cancelled) {
    // Only a run folder exactly two levels below the current data folder's "Plugins": the service derives
    // the folder again from the two ids and trusts nothing else of the request.
    const QString plugins = QDir::cleanPath(HostBridge::root(m_link.qa()) + QStringLiteral("/Plugins"));
    const QString folder = QDir::cleanPath(directory);
    const QString plugin = folder.section(QLatin1Char('/'), -1);
    const QString profile = folder.section(QLatin1Char('/'), -2, -2);
    if (plugin.isEmpty() || profile.isEmpty() || folder != plugins + QLatin1Char('/') + profile + QLatin1Char('/') + plugin)
        throw WendarError(QStringLiteral("插件不在设备服务托管目录中"));

    QJsonObject body = operation("install");
    body.insert(QStringLiteral("profile"), profile);
    body.insert(QStringLiteral("plugin"), plugin);
    const Answer answer = co_await requestAside(m_link.request, body, HostBridge::kInstallTimeout);
    if (answer.reply) {
        const QJsonValue id = answer.reply->value(QStringLiteral("extension_id"));
        if (!id.isString()) throw WendarError(QStringLiteral("固定设备服务未返回安装回执"));
        co_return id.toString();
    }

    // The request failed (the service's error, or the client's own time-out while the service may still be
    // installing): its error reaches the caller only once the service says no install runs, or after the
    // bounded wait, so that the caller never starts another install into a browser still being driven.
    const double deadline = m_clock->now() + double(kFinishWait.count());
    for (;;) {
        if (cancelled && cancelled()) throw CancellationError();
        const Answer status = co_await requestAside(m_link.request, operation("status"), HostBridge::kStatusTimeout);
        if (status.reply) {
            const QJsonValue installing = status.reply->value(QStringLiteral("installing"));
            if (installing.isBool() && !installing.toBool()) break;
        }
        if (m_clock->now() >= deadline) break;
        co_await m_sleeper->sleep(1s);
        if (cancelled && cancelled()) throw CancellationError();
    }
    std::rethrow_exception(answer.error);
}

}  // namespace wendar
