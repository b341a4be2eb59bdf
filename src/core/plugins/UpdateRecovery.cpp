#include "core/plugins/UpdateRecovery.h"

#include "core/devtools/CDP.h"
#include "core/engine/Engine.h"
#include "core/network/BitClient.h"
#include "core/plugins/ExtensionContract.h"
#include "core/plugins/LiveUpdate.h"
#include "core/plugins/OperationRecords.h"
#include "util/Errors.h"

#include <exception>

namespace wendar {

namespace {

using namespace std::chrono_literals;

const QString kNotConnected = QStringLiteral("请先连接比特");
const QString kWindowOpen = QStringLiteral("请先关闭该窗口，再恢复上一版插件");
const QString kRolledBackEvent = QStringLiteral("已恢复并验证上一版插件：");
const QString kIncomplete = QStringLiteral("更新恢复记录不完整，需要人工检查；已暂停自动操作");
const QString kWaitIdle = QStringLiteral("更新恢复等待插件空闲，仍保持暂停");
const QString kNoVerifiedID = QStringLiteral("缺少已验证插件标识，无法自动恢复");
const QString kOldPackage = QStringLiteral("旧包版本核验失败，仍保持暂停");
const QString kOldRuntime = QStringLiteral("旧插件运行版本未恢复，仍保持暂停");
const QString kRestoredEvent = QStringLiteral("更新已恢复上一版：");

const QString kVersion = QStringLiteral("version");
const QString kPrevious = QStringLiteral("previous");
const QString kOwner = QStringLiteral("owner");

constexpr std::chrono::milliseconds kSettle = 500ms;

enum class Way { Closed, Running, Stopped };

}  // namespace

QCoro::Task<> UpdateRecovery::rollback(Engine* engine, Plugin plugin, QString profile) {
    const std::shared_ptr<BitClient> bit = engine->bit();
    if (!bit) throw WendarError(kNotConnected);
    const QMap<QString, qint64> ports = co_await bit->ports();
    if (ports.contains(profile)) throw WendarError(kWindowOpen);

    const QString rejected = engine->packages().installedVersion(profile, plugin.id).value_or(QString());
    engine->packages().rollback(profile, plugin.id);
    OperationRecords(engine->store()).saveUpdate(profile, plugin.id, UpdateRecord::rolledBack(rejected));
    // The window's record names the version now installed again (the hello reports it).
    if (const std::optional<QString> restored = engine->packages().installedVersion(profile, plugin.id))
        engine->updateProfile(profile, [&plugin, &restored](ManagedProfile& w) {
            for (Plugin& p : w.plugins)
                if (p.id == plugin.id) p.version = *restored;
        });
    co_await engine->openProfile(profile);
    engine->log(kRolledBackEvent + plugin.name, QStringLiteral("info"), profile, QString());
}

QCoro::Task<> UpdateRecovery::recover(Engine* engine) {
    QStringList windows;
    for (const ManagedProfile& w : engine->profiles()) windows.append(w.id);
    for (const QString& window : windows) co_await engine->recoverMigration(window);

    const QList<ManagedProfile> fixed = engine->profiles();
    for (const ManagedProfile& window : fixed) {
        for (const Plugin& plugin : window.plugins) {
            const std::optional<UpdateRecord> record = OperationRecords(engine->store()).update(window.id, plugin.id);
            if (!record || !record->isApplying()) continue;
            co_await engine->restoreUpdate(plugin, window.id, record->fields);
        }
    }
}

QCoro::Task<> UpdateRecovery::restore(Engine* engine, Plugin plugin, QString profile, QMap<QString, QString> transaction) {
    // Preparation: nothing is changed until the way is known and the extension is held still.
    const QString previous = transaction.value(kPrevious);
    if (previous.isEmpty() || !transaction.contains(kOwner)) throw WendarError(kIncomplete);
    const QString owner = transaction.value(kOwner);

    const std::shared_ptr<BitClient> bit = engine->bit();
    if (!bit) throw WendarError(kNotConnected);
    const QMap<QString, qint64> ports = co_await bit->ports();

    Way way = Way::Closed;
    std::unique_ptr<CDP> cdp;
    QString worker;      // way B: the service worker's target
    QString extension;   // way C: the stored extension id
    if (ports.contains(profile)) {
        cdp = co_await bit->cdp(profile, &engine->sleeper());
        std::exception_ptr failure;
        try {
            bool lookupFailed = false;
            try {
                const std::optional<QString> id = OperationRecords(engine->store()).extensionID(profile, plugin.id);
                if (id) {
                    const RuntimeReport found = co_await cdp->runtime(plugin.name, *id);
                    worker = found.target;
                }
            } catch (...) {
                worker.clear();  // not running
                lookupFailed = true;
            }
            if (!worker.isEmpty()) {
                way = Way::Running;
                const QString pause = contract::pauseLease(owner);
                co_await cdp->evaluate(worker, pause, false);
                const QString idleCheck = contract::idleCheck();
                const QJsonValue idle = co_await cdp->evaluate(worker, idleCheck, false);
                if (!(idle.isBool() && idle.toBool())) throw WendarError(kWaitIdle);
            } else {
                way = Way::Stopped;
                const std::optional<QString> id = OperationRecords(engine->store()).extensionID(profile, plugin.id);
                if (!id) throw WendarError(kNoVerifiedID);
                extension = *id;
                if (lookupFailed) {
                    // The failed lookup may have cost the connection: a worker on its way out (just switched
                    // off) can leave a command unanswered until the watchdog ends the connection.
                    cdp->close();
                    cdp = co_await bit->cdp(profile, &engine->sleeper());
                }
                co_await cdp->extensionControl(extension, QStringLiteral("disable"));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            cdp->close();
            std::rethrow_exception(failure);
        }
    }

    std::unique_ptr<CDP> fresh;
    std::exception_ptr failure;
    try {
        // Disk: an interrupted swap is repaired first; a newer copy gives way to the kept one once.
        engine->packages().recover(profile, plugin.id);
        if (engine->packages().installedVersion(profile, plugin.id) != previous) engine->packages().rollback(profile, plugin.id);
        if (engine->packages().installedVersion(profile, plugin.id) != previous) throw WendarError(kOldPackage);

        if (way == Way::Stopped) {
            // Switched on before it is reloaded: the browser never settles a reload of a switched-off
            // extension. Switched on, it runs what it loaded last; the reload brings up the restored files.
            co_await cdp->extensionControl(extension, QStringLiteral("enable"));
            co_await cdp->extensionControl(extension, QStringLiteral("reload"));
            co_await engine->sleeper().sleep(kSettle);
            co_await engine->verifyRuntime(profile);
            const RuntimeReport running = co_await LiveUpdate::managedWorker(engine, cdp.get(), plugin, profile);
            co_await OperationRecords::releaseLease(cdp.get(), running.target, owner);
            cdp->close();
        } else if (way == Way::Running) {
            const QString reload = contract::reload();
            co_await cdp->evaluate(worker, reload, false);
            cdp->close();
            co_await engine->sleeper().sleep(kSettle);
            co_await engine->verifyRuntime(profile);
            fresh = co_await bit->cdp(profile, &engine->sleeper());
            const RuntimeReport running = co_await LiveUpdate::managedWorker(engine, fresh.get(), plugin, profile);
            const QJsonValue version = running.info.value(kVersion);
            if (!(version.isString() && version.toString() == previous)) throw WendarError(kOldRuntime);
            co_await OperationRecords::releaseLease(fresh.get(), running.target, owner);
            fresh->close();
        } else {
            OperationRecords(engine->store()).saveResume(profile, plugin.id, ResumeRecord::pending(owner, previous));
        }

        OperationRecords(engine->store()).saveUpdate(profile, plugin.id, UpdateRecord::restored(previous, transaction.value(kVersion)));
        engine->log(kRestoredEvent + plugin.name + u' ' + previous, QStringLiteral("info"), profile, QString());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;

    if (cdp) cdp->close();
    if (fresh) fresh->close();
    if (way == Way::Stopped) {
        // Switched off again on a connection of its own: the one in use may already be closed, by the
        // restore itself or by its watchdog when the browser left a command unanswered.
        try {
            const std::unique_ptr<CDP> control = co_await bit->cdp(profile, &engine->sleeper());
            co_await control->extensionControl(extension, QStringLiteral("disable"));
            control->close();
        } catch (...) {
            // The failure that brought us here is the one to report.
        }
    }
    std::rethrow_exception(failure);
}

}  // namespace wendar
