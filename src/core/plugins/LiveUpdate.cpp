#include "core/plugins/LiveUpdate.h"

#include "core/devtools/CDP.h"
#include "core/engine/Engine.h"
#include "core/network/BitClient.h"
#include "core/network/DouyinDetector.h"
#include "core/plugins/ExtensionContract.h"
#include "core/plugins/OperationRecords.h"
#include "util/Errors.h"

#include <exception>

namespace wendar {

namespace {

using namespace std::chrono_literals;

const QString kLiveSeat = QStringLiteral("直播席位 · Orv");
const QString kWaitOffline = QStringLiteral("新版已下载 · 等待确认下播");
const QString kWaitIdle = QStringLiteral("新版已下载 · 等待插件空闲");
const QString kRestoreFailed = QStringLiteral("更新恢复失败 · 自动操作已暂停");
const QString kNotManaged = QStringLiteral("未接管这个窗口");
const QString kNotConnected = QStringLiteral("请先连接比特");
const QString kNotConfirmed = QStringLiteral("插件尚未完成路径与身份确认，请先安装：");
const QString kApplied = QStringLiteral("插件自动更新已生效：");


constexpr std::chrono::milliseconds kSettle = 500ms;

// The window as it is now; fails when it is no longer managed.
ManagedProfile current(Engine* engine, const QString& profile) {
    std::optional<ManagedProfile> window = engine->profile(profile);
    if (!window) throw WendarError(kNotManaged);
    return *window;
}

void changeWindow(Engine* engine, const QString& profile, const std::function<void(ManagedProfile&)>& change) {
    if (!engine->updateProfile(profile, change)) throw WendarError(kNotManaged);
}

// The first entry of the window's plugin list with the plugin's id becomes the given plugin.
void nameInstalled(ManagedProfile& window, const Plugin& plugin) {
    for (Plugin& p : window.plugins) {
        if (p.id != plugin.id) continue;
        p = plugin;
        break;
    }
}

// Ends this run's lease on a connection of its own: after a reload the service worker is a new target.
QCoro::Task<> releaseLease(Engine* engine, std::shared_ptr<BitClient> bit, Plugin plugin, QString profile,
                           QString owner) {
    std::unique_ptr<CDP> cdp = co_await bit->cdp(profile, &engine->sleeper());
    std::exception_ptr failure;
    try {
        const RuntimeReport worker = co_await LiveUpdate::managedWorker(engine, cdp.get(), plugin, profile);
        co_await OperationRecords::releaseLease(cdp.get(), worker.target, owner);
    } catch (...) {
        failure = std::current_exception();
    }
    cdp->close();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

QCoro::Task<RuntimeReport> LiveUpdate::managedWorker(Engine* engine, CDP* cdp, Plugin plugin, QString profile) {
    const std::optional<QString> id = OperationRecords(engine->store()).extensionID(profile, plugin.id);
    if (!id) throw WendarError(kNotConfirmed + plugin.name);
    RuntimeReport worker = co_await cdp->runtime(plugin.name, *id);
    co_return worker;
}

QCoro::Task<> LiveUpdate::run(Engine* engine, Plugin plugin, QString profile, Progress progress) {
    const auto passed = [&progress](const char* step) {
        if (progress) progress(QLatin1String(step));
    };

    if (!engine->profile(profile)) co_return;

    const PluginPackage package = co_await engine->fetchPackage(plugin);

    bool liveSeat = false;
    for (const Plugin& p : current(engine, profile).plugins)
        if (p.name == kLiveSeat) liveSeat = true;

    const QString room = current(engine, profile).room;
    if (!room.isEmpty()) {
        const BroadcastObservation sample = co_await DouyinDetector::sample(room, engine->http(), &engine->clock());
        changeWindow(engine, profile, [&sample](ManagedProfile& w) { w.gate.observe(sample); });
    }

    const bool offline = current(engine, profile).gate.state == BroadcastState::Offline;
    if (!(room.isEmpty() ? !liveSeat : offline)) {
        changeWindow(engine, profile, [](ManagedProfile& w) { w.status = kWaitOffline; });
        engine->persist();
        co_return;
    }

    const std::shared_ptr<BitClient> bit = engine->bit();
    if (!bit) throw WendarError(kNotConnected);
    const QMap<QString, qint64> ports = co_await bit->ports();

    if (!ports.contains(profile)) {
        changeWindow(engine, profile, [&plugin](ManagedProfile& w) { nameInstalled(w, plugin); });
        co_await engine->installProfile(profile);
        co_return;
    }

    std::unique_ptr<CDP> cdp = co_await bit->cdp(profile, &engine->sleeper());
    const QString owner = OperationRecords::newLeaseOwner();
    OperationRecords records(engine->store());

    std::exception_ptr failure;
    try {
        const RuntimeReport worker = co_await managedWorker(engine, cdp.get(), plugin, profile);
        const QString acquire = contract::acquireLease(owner);
        const QJsonValue granted = co_await cdp->evaluate(worker.target, acquire, false);
        if (!(granted.isBool() && granted.toBool())) {
            co_await releaseLease(engine, bit, plugin, profile, owner);
            changeWindow(engine, profile, [](ManagedProfile& w) { w.status = kWaitIdle; });
            cdp->close();
            engine->persist();
            co_return;
        }

        const QString previous = engine->packages().installedVersion(profile, plugin.id).value_or(QString());
        records.saveUpdate(profile, plugin.id, UpdateRecord::applying(package.version, previous, owner));
        passed("applying");

        engine->packages().install(package, profile, plugin.id);
        passed("installed");

        try {
            const QString reload = contract::reloadUnlessBusy();
            co_await cdp->evaluate(worker.target, reload, false);
        } catch (...) {
            // A busy extension refuses the reload; the verification below tells whether the new files run.
        }
        passed("reloaded");
        cdp->close();
        passed("closed");

        co_await engine->sleeper().sleep(kSettle);
        passed("waited");
        co_await engine->verifyRuntime(profile);
        passed("verified");
        co_await releaseLease(engine, bit, plugin, profile, owner);
        passed("released");

        records.saveUpdate(profile, plugin.id, UpdateRecord::verified(package.version));
        // The window's record names what now runs, as after the reinstall of a closed window: the hello
        // reports these versions. A window withdrawn meanwhile keeps nothing to correct.
        engine->updateProfile(profile, [&plugin](ManagedProfile& w) { nameInstalled(w, plugin); });
        passed("recorded");
        engine->log(kApplied + plugin.name + u' ' + package.version, QStringLiteral("info"), profile, QString());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;

    // Failure path: what is stored decides. An "applying" record (this run's, or one an earlier run left)
    // is restored; otherwise only this run's lease is ended.
    cdp->close();
    const std::optional<UpdateRecord> record = records.update(profile, plugin.id);
    if (record && record->isApplying()) {
        std::exception_ptr restoreFailure;
        try {
            co_await engine->restoreUpdate(plugin, profile, record->fields);
        } catch (...) {
            restoreFailure = std::current_exception();
        }
        if (restoreFailure) {
            engine->updateProfile(profile, [](ManagedProfile& w) {
                w.status = kRestoreFailed;
                w.manual = true;
            });
            engine->persist();
            std::rethrow_exception(restoreFailure);
        }
        engine->persist();
        std::rethrow_exception(failure);
    }
    co_await releaseLease(engine, bit, plugin, profile, owner);
    engine->persist();
    std::rethrow_exception(failure);
}

}  // namespace wendar
