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

#include <QJsonObject>
#include <QStringList>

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
// How often and how long a restore looks for the worker a reload replaces: 12 s, as long as the browser
// is given to answer any one command.
constexpr std::chrono::milliseconds kReplacedPause = 200ms;
constexpr int kReplacedLooks = 60;

// The service-worker targets of the extension that the browser lists now.
QCoro::Task<QStringList> workersOf(CDP* cdp, QString extensionID) {
    const QString scope = QStringLiteral("chrome-extension://") + extensionID + u'/';
    const QList<QJsonObject> targets = co_await cdp->targets();
    QStringList workers;
    for (const QJsonObject& target : targets)
        if (target.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("service_worker")) &&
            target.value(QStringLiteral("url")).toString().startsWith(scope))
            workers.append(target.value(QStringLiteral("targetId")).toString());
    co_return workers;
}

// Returns once none of `replaced` is listed any more, or when the looks are used up (the verification
// that follows then tells what runs).
QCoro::Task<> untilReplaced(CDP* cdp, QString extensionID, QStringList replaced, Sleeper* sleeper) {
    for (int look = 0; look < kReplacedLooks && !replaced.isEmpty(); ++look) {
        const QStringList listed = co_await workersOf(cdp, extensionID);
        bool stillThere = false;
        for (const QString& worker : replaced) stillThere = stillThere || listed.contains(worker);
        if (!stillThere) co_return;
        co_await sleeper->sleep(kReplacedPause);
    }
}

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

// What a restore found when it started, and what it holds until it ends.
struct UpdateRecovery::Hold {
    Way way = Way::Closed;
    std::shared_ptr<BitClient> bit;
    std::unique_ptr<CDP> cdp;    // open window: the session that held the extension still
    std::unique_ptr<CDP> fresh;  // Running: the session after the reload
    QString worker;              // Running: the service worker's target
    QString extension;           // Stopped: the stored extension id
};

QCoro::Task<> UpdateRecovery::restore(Plugin plugin, QString profile, QMap<QString, QString> transaction) {
    // Preparation: nothing is changed until the way is known and the extension is held still.
    const QString previous = transaction.value(kPrevious);
    if (previous.isEmpty() || !transaction.contains(kOwner)) throw WendarError(kIncomplete);
    const QString owner = transaction.value(kOwner);
    Hold hold;
    co_await holdStill(&hold, plugin, profile, owner);

    std::exception_ptr failure;
    try {
        restoreFiles(profile, plugin.id, previous);
        if (hold.way == Way::Stopped)
            co_await restartStopped(&hold, plugin, profile, owner);
        else if (hold.way == Way::Running)
            co_await restartRunning(&hold, plugin, profile, previous, owner);
        else
            OperationRecords(m_parts.store).saveResume(profile, plugin.id, ResumeRecord::pending(owner, previous));

        OperationRecords(m_parts.store).saveUpdate(profile, plugin.id, UpdateRecord::restored(previous, transaction.value(kVersion)));
        m_parts.log.record(kRestoredEvent + plugin.name + u' ' + previous, QStringLiteral("info"), profile, QString());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;

    if (hold.cdp) hold.cdp->close();
    if (hold.fresh) hold.fresh->close();
    if (hold.way == Way::Stopped) {
        // Switched off again on a connection of its own: the one in use may already be closed, by the
        // restore itself or by its watchdog when the browser left a command unanswered.
        try {
            const std::unique_ptr<CDP> control = co_await hold.bit->cdp(profile, &m_parts.sleeper);
            co_await control->extensionControl(hold.extension, QStringLiteral("disable"));
            control->close();
        } catch (...) {
            // The failure that brought us here is the one to report.
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<> UpdateRecovery::holdStill(Hold* hold, Plugin plugin, QString profile, QString owner) {
    hold->bit = m_parts.browser.client();
    const QMap<QString, qint64> ports = co_await hold->bit->ports();
    if (!ports.contains(profile)) co_return;

    hold->cdp = co_await hold->bit->cdp(profile, &m_parts.sleeper);
    CDP* cdp = hold->cdp.get();
    std::exception_ptr failure;
    try {
        const std::optional<QString> found = co_await runningWorker(cdp, plugin, profile);
        hold->worker = found.value_or(QString());
        if (!hold->worker.isEmpty()) {
            hold->way = Way::Running;
            const QString pause = contract::pauseLease(owner);
            co_await cdp->evaluate(hold->worker, pause, false);
            const QString idleCheck = contract::idleCheck();
            const QJsonValue idle = co_await cdp->evaluate(hold->worker, idleCheck, false);
            if (!(idle.isBool() && idle.toBool())) throw WendarError(kWaitIdle);
        } else {
            hold->way = Way::Stopped;
            const std::optional<QString> id = OperationRecords(m_parts.store).extensionID(profile, plugin.id);
            if (!id) throw WendarError(kNoVerifiedID);
            hold->extension = *id;
            if (!found) {
                // The failed lookup may have cost the connection: a worker on its way out (just switched
                // off) can leave a command unanswered until the watchdog ends the connection.
                hold->cdp->close();
                hold->cdp = co_await hold->bit->cdp(profile, &m_parts.sleeper);
                cdp = hold->cdp.get();
            }
            co_await cdp->extensionControl(hold->extension, QStringLiteral("disable"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        hold->cdp->close();
        std::rethrow_exception(failure);
    }
}

QCoro::Task<std::optional<QString>> UpdateRecovery::runningWorker(CDP* cdp, Plugin plugin, QString profile) {
    std::optional<QString> worker = QString();
    try {
        const std::optional<QString> id = OperationRecords(m_parts.store).extensionID(profile, plugin.id);
        if (id) {
            const RuntimeReport found = co_await cdp->runtime(plugin.name, *id);
            worker = found.target;
        }
    } catch (...) {
        worker.reset();  // not running, or the lookup failed
    }
    const std::optional<QString> answer = worker;
    co_return answer;
}

void UpdateRecovery::restoreFiles(const QString& profile, const QString& pluginID, const QString& previous) {
    // An interrupted swap is repaired first; a newer copy gives way to the kept one once.
    m_parts.packages.recover(profile, pluginID);
    if (m_parts.packages.installedVersion(profile, pluginID) != previous) m_parts.packages.rollback(profile, pluginID);
    if (m_parts.packages.installedVersion(profile, pluginID) != previous) throw WendarError(kOldPackage);
}

QCoro::Task<> UpdateRecovery::restartStopped(Hold* hold, Plugin plugin, QString profile, QString owner) {
    CDP* cdp = hold->cdp.get();
    // Switched on before it is reloaded: the browser never settles a reload of a switched-off extension.
    // Switched on, it runs what it loaded last; the reload brings up the restored files.
    co_await cdp->extensionControl(hold->extension, QStringLiteral("enable"));
    // The browser confirms the reload before it replaces the worker that the switch-on started (seconds
    // later on a busy machine), and until then that worker answers with the version loaded before: the
    // verification has to meet the one the reload starts.
    const QStringList replaced = co_await workersOf(cdp, hold->extension);
    co_await cdp->extensionControl(hold->extension, QStringLiteral("reload"));
    co_await untilReplaced(cdp, hold->extension, replaced, &m_parts.sleeper);
    co_await m_parts.sleeper.sleep(kSettle);
    co_await m_parts.operations.verifyRuntime(profile);
    const RuntimeReport running = co_await LiveUpdate::managedWorker(&m_parts.store, cdp, plugin, profile);
    co_await OperationRecords::releaseLease(cdp, running.target, owner);
    cdp->close();
}

QCoro::Task<> UpdateRecovery::restartRunning(Hold* hold, Plugin plugin, QString profile, QString previous, QString owner) {
    const QString reload = contract::reload();
    co_await hold->cdp->evaluate(hold->worker, reload, false);
    hold->cdp->close();
    co_await m_parts.sleeper.sleep(kSettle);
    co_await m_parts.operations.verifyRuntime(profile);
    hold->fresh = co_await hold->bit->cdp(profile, &m_parts.sleeper);
    CDP* fresh = hold->fresh.get();
    const RuntimeReport running = co_await LiveUpdate::managedWorker(&m_parts.store, fresh, plugin, profile);
    const QJsonValue version = running.info.value(kVersion);
    if (!(version.isString() && version.toString() == previous)) throw WendarError(kOldRuntime);
    co_await OperationRecords::releaseLease(fresh, running.target, owner);
    fresh->close();
}

}  // namespace wendar
