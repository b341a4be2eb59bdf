#include "core/engine/CreationJobs.h"

#include "core/network/BitClient.h"
#include "core/plugins/ExtensionInstaller.h"
#include "core/plugins/PluginInstall.h"
#include "core/plugins/PluginOperations.h"
#include "core/state/BrowserSession.h"
#include "core/state/EventLog.h"
#include "core/state/WindowBook.h"
#include "util/Errors.h"
#include "util/Text.h"

#include <QJsonValue>

#include <exception>

namespace wendar {

namespace {

const QString kAddPath = QStringLiteral("/browser/add");
const QString kCreating = QStringLiteral("创建中");
const QString kRegistering = QStringLiteral("登记与安装");
const QString kUnconfirmed = QStringLiteral("待确认");
const QString kInfo = QStringLiteral("info");

WendarError jobGone() { return WendarError(QStringLiteral("任务不存在")); }

// The settings a new window copies from its template window's detail, in this order.
const QStringList& templateKeys() {
    static const QStringList keys = {
        QStringLiteral("proxyMethod"),  QStringLiteral("proxyType"),         QStringLiteral("host"),
        QStringLiteral("port"),         QStringLiteral("proxyUserName"),     QStringLiteral("proxyPassword"),
        QStringLiteral("dynamicIpUrl"), QStringLiteral("dynamicIpChannel"),  QStringLiteral("isDynamicIpChangeIp"),
        QStringLiteral("duplicateCheck"), QStringLiteral("isGlobalProxyInfo"),
    };
    return keys;
}

}  // namespace

QCoro::Task<> CreationJobs::create(QString name, QList<Plugin> plugins, std::optional<QString> templateID) {
    if (name.trimmed().isEmpty() || plugins.isEmpty())
        throw WendarError(QStringLiteral("请填写窗口名称并选择插件"));
    const std::shared_ptr<ExtensionInstaller> installer = m_engine.installer();
    if (!installer || !installer->authorized())
        throw WendarError(PluginInstall::accessibilityRequired());

    CreationJob job;
    // The name as typed, blanks kept: it becomes the window's name.
    job.name = text::graphemePrefix(name, kNameCharacters);
    job.plugins = plugins;
    job.templateID = templateID;
    m_parts.book.addJob(job);
    m_engine.persist();
    co_await resume(job.id);
}

QCoro::Task<> CreationJobs::resume(QString id) {
    current(id);
    const std::shared_ptr<BitClient> bit = m_parts.browser.client();

    std::exception_ptr failure;
    try {
        co_await run(id, bit);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) recordFailure(id, failure);
}

QCoro::Task<> CreationJobs::run(QString id, std::shared_ptr<BitClient> bit) {
    const QString windowID = co_await findOrCreateWindow(id, bit);
    registerWindow(current(id), windowID);
    co_await m_engine.heartbeat();
    current(id);
    co_await m_parts.operations.installProfile(windowID);
    complete(id, windowID);
}

QCoro::Task<QString> CreationJobs::findOrCreateWindow(QString id, std::shared_ptr<BitClient> bit) {
    if (const std::optional<QString> known = current(id).profileID) co_return *known;

    const QList<QJsonObject> rows = co_await bit->profiles();
    const QString marker = current(id).marker();
    QList<QJsonObject> tagged;
    for (const QJsonObject& row : rows) {
        const QJsonValue remark = row.value(QStringLiteral("remark"));
        // Exactly the marker: a remark that only contains it belongs to someone else.
        if (remark.isString() && remark.toString() == marker) tagged.append(row);
    }
    if (tagged.size() > 1)
        throw WendarError(QStringLiteral("发现多个同任务窗口，已停止自动创建，请在窗口清单核对"));
    const QJsonValue found = tagged.isEmpty() ? QJsonValue() : tagged.first().value(QStringLiteral("id"));
    if (found.isString()) {
        // The window of an earlier run, whether or not its create request was known to have gone out.
        const QString windowID = found.toString();
        change(id, [&windowID](CreationJob& j) { j.profileID = windowID; });
        m_engine.persist();
        co_return windowID;
    }
    if (current(id).submitted)
        throw WendarError(QStringLiteral("上次创建结果尚无法确认；不会重复创建，请刷新比特后重试核对"));
    QString created = co_await createWindow(id, bit);
    co_return created;
}

QCoro::Task<QString> CreationJobs::createWindow(QString id, std::shared_ptr<BitClient> bit) {
    QJsonObject body = co_await windowSettings(current(id), bit);

    // Saved before the request goes out: from here on a second request could create a second window.
    const CreationJob before = current(id);
    change(id, [](CreationJob& j) {
        j.submitted = true;
        j.phase = kCreating;
    });
    try {
        m_engine.persist();
    } catch (...) {
        // Nothing was sent: a job marked as sent would refuse every later run for a window that does not
        // exist.
        m_parts.book.updateJob(id, [&before](CreationJob& j) {
            j.submitted = before.submitted;
            j.phase = before.phase;
        });
        throw;
    }

    // The body may carry the template's proxy password: it goes to the loopback API and is kept nowhere.
    const QJsonObject reply = co_await bit->call(kAddPath, std::move(body));
    const QJsonValue data = reply.value(QStringLiteral("data"));
    const QJsonValue windowID = data.isObject() ? data.toObject().value(QStringLiteral("id")) : QJsonValue();
    if (!windowID.isString()) throw WendarError(QStringLiteral("创建响应缺少窗口标识，等待重新核对"));
    const QString created = windowID.toString();
    change(id, [&created](CreationJob& j) { j.profileID = created; });
    m_engine.persist();
    co_return created;
}

QCoro::Task<QJsonObject> CreationJobs::windowSettings(CreationJob job, std::shared_ptr<BitClient> bit) {
    QJsonObject body = BrowserSession::newWindow(job.name, job.marker());
    if (!job.templateID) co_return body;
    const QJsonObject detail = co_await bit->detail(*job.templateID);
    // Copied as the template has them, whatever their type (null included).
    for (const QString& key : templateKeys())
        if (detail.contains(key)) body.insert(key, detail.value(key));
    co_return body;
}

void CreationJobs::registerWindow(const CreationJob& job, const QString& windowID) {
    if (!m_parts.book.find(windowID)) {
        m_parts.book.addWindow(ManagedProfile(windowID, job.name, job.plugins));
        m_parts.book.enrol(windowID);
        m_engine.persist();
    }
    change(job.id, [](CreationJob& j) { j.phase = kRegistering; });
    m_engine.persist();
}

void CreationJobs::complete(const QString& id, const QString& windowID) {
    const std::optional<ManagedProfile> window = m_parts.book.find(windowID);
    const QString phase = window ? window->status : kUnconfirmed;
    change(id, [&phase](CreationJob& j) {
        j.phase = phase;
        j.error.clear();
    });
    m_engine.persist();
    m_engine.log(QStringLiteral("新建窗口流程：") + phase, kInfo, windowID, id);
}

void CreationJobs::recordFailure(const QString& id, std::exception_ptr failure) {
    // A job that is gone cannot hold its failure.
    if (!m_parts.book.findJob(id)) std::rethrow_exception(failure);
    const QString shown = m_parts.log.redact(describe(failure));
    change(id, [&shown](CreationJob& j) { j.error = shown; });
    m_engine.persist();  // its own failure replaces the first
    std::rethrow_exception(failure);
}

CreationJob CreationJobs::current(const QString& id) const {
    std::optional<CreationJob> job = m_parts.book.findJob(id);
    if (!job) throw jobGone();
    return *job;
}

void CreationJobs::change(const QString& id, const std::function<void(CreationJob&)>& edit) {
    if (!m_parts.book.updateJob(id, edit)) throw jobGone();
}

QCoro::Task<> Engine::create(QString name, QList<Plugin> plugins, std::optional<QString> templateID) {
    CreationJobs jobs(*this);
    co_await jobs.create(std::move(name), std::move(plugins), std::move(templateID));
}

QCoro::Task<> Engine::resume(QString id) {
    CreationJobs jobs(*this);
    co_await jobs.resume(std::move(id));
}

}  // namespace wendar
