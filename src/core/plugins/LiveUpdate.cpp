/*
 * Brings one open or closed window's plugin to a fetched package version. run checks the window,
 * fetches the package, asks broadcastAllows and, for a window with a debugging port, hands over to
 * updateOpenWindow. updateOpenWindow holds one CDP connection for applyUnderLease and sends any
 * exception to settleFailure. The stored update record is shared with settleFailure: it reads that
 * record, not this run's progress, to choose between restoring and only releasing. Each release of
 * the lease goes through releaseLease on a connection of its own.
 */
#include "core/plugins/LiveUpdate.h"

#include "core/devtools/CDP.h"
#include "core/network/BitClient.h"
#include "core/network/DouyinDetector.h"
#include "core/plugins/ExtensionContract.h"
#include "core/plugins/OperationRecords.h"
#include "core/plugins/PackageFetcher.h"
#include "core/plugins/PackageManager.h"
#include "core/plugins/PluginOperations.h"
#include "core/state/BrowserSession.h"
#include "core/state/EventLog.h"
#include "core/state/WindowBook.h"
#include "util/Clock.h"
#include "util/Errors.h"

namespace wendar {

namespace {

using namespace std::chrono_literals;

const QString kWaitOffline = QStringLiteral("新版已下载 · 等待确认下播");
const QString kWaitIdle = QStringLiteral("新版已下载 · 等待插件空闲");
const QString kRestoreFailed = QStringLiteral("更新恢复失败 · 自动操作已暂停");
const QString kApplied = QStringLiteral("插件自动更新已生效：");

constexpr std::chrono::milliseconds kSettle = 500ms;

// The first entry of the window's plugin list with the plugin's id becomes the given plugin.
void nameInstalled(ManagedProfile& window, const Plugin& plugin) {
    for (Plugin& p : window.plugins) {
        if (p.id != plugin.id) continue;
        p = plugin;
        break;
    }
}

}  // namespace

QCoro::Task<RuntimeReport> LiveUpdate::managedWorker(Store* store, CDP* cdp, Plugin plugin, QString profile) {
    // The runtime is looked up by the confirmed extension id, not by name alone, so a same-named
    // extension from another folder is not mistaken for the managed worker.
    const QString id = OperationRecords(*store).confirmedExtensionID(profile, plugin);
    RuntimeReport worker = co_await cdp->runtime(plugin.name, id);
    co_return worker;
}

QCoro::Task<> LiveUpdate::run(Plugin plugin, QString profile, Progress progress) {
    if (!m_parts.book.find(profile)) co_return;

    // The package is fetched before the broadcast check, so a run that ends up waiting has still
    // downloaded it.
    const PluginPackage package = co_await m_parts.fetcher.fetch(plugin);
    if (!co_await broadcastAllows(profile)) co_return;

    const std::shared_ptr<BitClient> bit = m_parts.browser.client();
    const QMap<QString, qint64> ports = co_await bit->ports();
    // A profile missing from the port map has no running browser, so its record is renamed to the
    // new plugin and the whole profile is reinstalled instead of reloaded.
    if (!ports.contains(profile)) {
        m_parts.book.change(profile, [&plugin](ManagedProfile& w) { nameInstalled(w, plugin); });
        co_await m_parts.operations.installProfile(profile);
        co_return;
    }
    co_await updateOpenWindow(bit, package, plugin, profile, std::move(progress));
}

QCoro::Task<bool> LiveUpdate::broadcastAllows(QString profile) {
    // liveSeat is taken from the record before the sample changes anything; it only matters for a
    // window without a room.
    bool liveSeat = false;
    for (const Plugin& p : m_parts.book.window(profile).plugins)
        if (p.name == contract::liveSeatName()) liveSeat = true;

    const QString room = m_parts.book.window(profile).room;
    if (!room.isEmpty()) {
        const std::shared_ptr<HTTP> http = m_parts.http;
        const BroadcastObservation sample = co_await DouyinDetector::sample(room, http, &m_parts.clock);
        // The sample must reach the gate before its state is read below. Example: room set, the
        // sample leaves the gate Live, so the result is false and the status becomes kWaitOffline.
        m_parts.book.change(profile, [&sample](ManagedProfile& w) { w.gate.observe(sample); });
    }

    const bool offline = m_parts.book.window(profile).gate.state == BroadcastState::Offline;
    if (room.isEmpty() ? !liveSeat : offline) co_return true;
    m_parts.book.change(profile, [](ManagedProfile& w) { w.status = kWaitOffline; });
    m_parts.book.save();
    co_return false;
}

QCoro::Task<> LiveUpdate::updateOpenWindow(std::shared_ptr<BitClient> bit, PluginPackage package, Plugin plugin,
                                           QString profile, Progress progress) {
    std::unique_ptr<CDP> cdp = co_await bit->cdp(profile, &m_parts.sleeper);
    const QString owner = OperationRecords::newLeaseOwner();

    // The exception is only captured here because a coroutine cannot co_await inside a catch
    // handler; the recovery awaits run after it.
    std::exception_ptr failure;
    try {
        co_await applyUnderLease(cdp.get(), bit, package, plugin, profile, owner, progress);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // The connection is closed before recovery, which opens its own connections.
    cdp->close();
    co_await settleFailure(bit, plugin, profile, owner, failure);
}

QCoro::Task<> LiveUpdate::applyUnderLease(CDP* cdp, std::shared_ptr<BitClient> bit, PluginPackage package,
                                          Plugin plugin, QString profile, QString owner, Progress progress) {
    const auto passed = [&progress](const char* step) {
        if (progress) progress(QLatin1String(step));
    };
    OperationRecords records(m_parts.store);

    const RuntimeReport worker = co_await managedWorker(&m_parts.store, cdp, plugin, profile);
    const QString acquire = contract::acquireLease(owner);
    const QJsonValue granted = co_await cdp->evaluate(worker.target, acquire, false);
    // Only a JSON true counts as granted; anything else returns normally with kWaitIdle stored and
    // no record or files touched.
    if (!(granted.isBool() && granted.toBool())) {
        co_await releaseLease(bit, plugin, profile, owner);
        m_parts.book.change(profile, [](ManagedProfile& w) { w.status = kWaitIdle; });
        cdp->close();
        m_parts.book.save();
        co_return;
    }

    // An empty previous version is stored when nothing is installed yet.
    const QString previous = m_parts.packages.installedVersion(profile, plugin.id).value_or(QString());
    records.saveUpdate(profile, plugin.id, UpdateRecord::applying(package.version, previous, owner));
    passed("applying");

    m_parts.packages.install(package, profile, plugin.id);
    passed("installed");

    // Any error from the reload, not only a busy refusal, is swallowed here.
    try {
        const QString reload = contract::reloadUnlessBusy();
        co_await cdp->evaluate(worker.target, reload, false);
    } catch (...) {
        // A busy extension refuses the reload; the verification below tells whether the new files run.
    }
    passed("reloaded");
    cdp->close();
    passed("closed");

    // kSettle (500 ms) gives the reloaded extension time to start before verification.
    co_await m_parts.sleeper.sleep(kSettle);
    passed("waited");
    co_await m_parts.operations.verifyRuntime(profile);
    passed("verified");
    // If verification or this release throws, the record still says applying, so settleFailure
    // restores the previous version.
    co_await releaseLease(bit, plugin, profile, owner);
    passed("released");

    // The verified record is written only after the lease is released; from here on a failure no
    // longer leads to a restore.
    records.saveUpdate(profile, plugin.id, UpdateRecord::verified(package.version));
    // The window's record names what now runs, as after the reinstall of a closed window: the hello
    // reports these versions. A window withdrawn meanwhile keeps nothing to correct.
    m_parts.book.update(profile, [&plugin](ManagedProfile& w) { nameInstalled(w, plugin); });
    passed("recorded");
    m_parts.log.record(kApplied + plugin.name + u' ' + package.version, QStringLiteral("info"), profile, QString());
}

QCoro::Task<> LiveUpdate::settleFailure(std::shared_ptr<BitClient> bit, Plugin plugin, QString profile, QString owner,
                                        std::exception_ptr failure) {
    // What is stored decides. An "applying" record (this run's, or one an earlier run left) is restored;
    // otherwise only this run's lease is ended.
    const std::optional<UpdateRecord> record = OperationRecords(m_parts.store).update(profile, plugin.id);
    // A restore that fails raises the restore's error rather than the first one, and marks the
    // window manual with kRestoreFailed.
    if (record && record->isApplying()) {
        std::exception_ptr restoreFailure;
        try {
            co_await m_parts.recovery.restore(plugin, profile, record->fields);
        } catch (...) {
            restoreFailure = std::current_exception();
        }
        if (restoreFailure) {
            m_parts.book.update(profile, [](ManagedProfile& w) {
                w.status = kRestoreFailed;
                w.manual = true;
            });
            m_parts.book.save();
            std::rethrow_exception(restoreFailure);
        }
        m_parts.book.save();
        std::rethrow_exception(failure);
    }
    // If this release itself throws, that error propagates instead of the original one and the
    // book is not saved.
    co_await releaseLease(bit, plugin, profile, owner);
    m_parts.book.save();
    std::rethrow_exception(failure);
}

QCoro::Task<> LiveUpdate::releaseLease(std::shared_ptr<BitClient> bit, Plugin plugin, QString profile, QString owner) {
    std::unique_ptr<CDP> cdp = co_await bit->cdp(profile, &m_parts.sleeper);
    std::exception_ptr failure;
    try {
        const RuntimeReport worker = co_await managedWorker(&m_parts.store, cdp.get(), plugin, profile);
        co_await OperationRecords::releaseLease(cdp.get(), worker.target, owner);
    } catch (...) {
        failure = std::current_exception();
    }
    // The connection is closed on both paths before any error is rethrown.
    cdp->close();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace wendar
