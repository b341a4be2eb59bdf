#include "core/plugins/UpdateRecovery.h"

#include "core/devtools/CDP.h"
#include "core/network/BitClient.h"
#include "core/plugins/ExtensionContract.h"
#include "core/plugins/LiveUpdate.h"
#include "core/plugins/OperationRecords.h"
#include "core/plugins/PackageManager.h"
#include "core/plugins/PluginOperations.h"
#include "core/state/BrowserSession.h"
#include "core/state/EventLog.h"
#include "core/state/WindowBook.h"
#include "util/Clock.h"
#include "util/Errors.h"

#include <exception>

namespace wendar {

namespace {

using namespace std::chrono_literals;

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

QCoro::Task<> UpdateRecovery::rollback(Plugin plugin, QString profile) {
    const std::shared_ptr<BitClient> bit = m_parts.browser.client();
    const QMap<QString, qint64> ports = co_await bit->ports();
    if (ports.contains(profile)) throw WendarError(kWindowOpen);

    const QString rejected = m_parts.packages.installedVersion(profile, plugin.id).value_or(QString());
    m_parts.packages.rollback(profile, plugin.id);
    OperationRecords(m_parts.store).saveUpdate(profile, plugin.id, UpdateRecord::rolledBack(rejected));
    // The window's record names the version now installed again (the hello reports it).
    if (const std::optional<QString> restored = m_parts.packages.installedVersion(profile, plugin.id))
        m_parts.book.update(profile, [&plugin, &restored](ManagedProfile& w) {
            for (Plugin& p : w.plugins)
                if (p.id == plugin.id) p.version = *restored;
        });
    // Opened and verified as the console opens a window.
    co_await BrowserSession::open(m_parts.browser.client(), profile);
    co_await m_parts.operations.verifyRuntime(profile);
    m_parts.log.record(kRolledBackEvent + plugin.name, QStringLiteral("info"), profile, QString());
}

QCoro::Task<> UpdateRecovery::recover() {
    QStringList windows;
    for (const ManagedProfile& w : m_parts.book.windows()) windows.append(w.id);
    for (const QString& window : windows) co_await m_parts.journal.recover(window);

    const QList<ManagedProfile> fixed = m_parts.book.windows();
    for (const ManagedProfile& window : fixed) {
        for (const Plugin& plugin : window.plugins) {
            const std::optional<UpdateRecord> record = OperationRecords(m_parts.store).update(window.id, plugin.id);
            if (!record || !record->isApplying()) continue;
            co_await restore(plugin, window.id, record->fields);
        }
    }
}

QCoro::Task<> UpdateRecovery::restore(Plugin plugin, QString profile, QMap<QString, QString> transaction) {
    // Preparation: nothing is changed until the way is known and the extension is held still.
    const QString previous = transaction.value(kPrevious);
    if (previous.isEmpty() || !transaction.contains(kOwner)) throw WendarError(kIncomplete);
    const QString owner = transaction.value(kOwner);

    const std::shared_ptr<BitClient> bit = m_parts.browser.client();
    const QMap<QString, qint64> ports = co_await bit->ports();

    Way way = Way::Closed;
    std::unique_ptr<CDP> cdp;
    QString worker;      // way B: the service worker's target
    QString extension;   // way C: the stored extension id
    if (ports.contains(profile)) {
        cdp = co_await bit->cdp(profile, &m_parts.sleeper);
        std::exception_ptr failure;
        try {
            try {
                const std::optional<QString> id = OperationRecords(m_parts.store).extensionID(profile, plugin.id);
                if (id) {
                    const RuntimeReport found = co_await cdp->runtime(plugin.name, *id);
                    worker = found.target;
                }
            } catch (...) {
                worker.clear();  // not running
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
                const std::optional<QString> id = OperationRecords(m_parts.store).extensionID(profile, plugin.id);
                if (!id) throw WendarError(kNoVerifiedID);
                extension = *id;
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
        m_parts.packages.recover(profile, plugin.id);
        if (m_parts.packages.installedVersion(profile, plugin.id) != previous) m_parts.packages.rollback(profile, plugin.id);
        if (m_parts.packages.installedVersion(profile, plugin.id) != previous) throw WendarError(kOldPackage);

        if (way == Way::Stopped) {
            co_await cdp->extensionControl(extension, QStringLiteral("reload"));
            co_await cdp->extensionControl(extension, QStringLiteral("enable"));
            co_await m_parts.sleeper.sleep(kSettle);
            co_await m_parts.operations.verifyRuntime(profile);
            const RuntimeReport running = co_await LiveUpdate::managedWorker(&m_parts.store, cdp.get(), plugin, profile);
            co_await OperationRecords::releaseLease(cdp.get(), running.target, owner);
            cdp->close();
        } else if (way == Way::Running) {
            const QString reload = contract::reload();
            co_await cdp->evaluate(worker, reload, false);
            cdp->close();
            co_await m_parts.sleeper.sleep(kSettle);
            co_await m_parts.operations.verifyRuntime(profile);
            fresh = co_await bit->cdp(profile, &m_parts.sleeper);
            const RuntimeReport running = co_await LiveUpdate::managedWorker(&m_parts.store, fresh.get(), plugin, profile);
            const QJsonValue version = running.info.value(kVersion);
            if (!(version.isString() && version.toString() == previous)) throw WendarError(kOldRuntime);
            co_await OperationRecords::releaseLease(fresh.get(), running.target, owner);
            fresh->close();
        } else {
            OperationRecords(m_parts.store).saveResume(profile, plugin.id, ResumeRecord::pending(owner, previous));
        }

        OperationRecords(m_parts.store).saveUpdate(profile, plugin.id, UpdateRecord::restored(previous, transaction.value(kVersion)));
        m_parts.log.record(kRestoredEvent + plugin.name + u' ' + previous, QStringLiteral("info"), profile, QString());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;

    if (way == Way::Stopped) {
        try {
            co_await cdp->extensionControl(extension, QStringLiteral("disable"));
        } catch (...) {
            // The failure that brought us here is the one to report.
        }
    }
    if (cdp) cdp->close();
    if (fresh) fresh->close();
    std::rethrow_exception(failure);
}

}  // namespace wendar
