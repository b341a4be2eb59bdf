#include "core/plugins/LiveUpdate.h"

#include "core/devtools/CDP.h"
#include "core/engine/Engine.h"
#include "core/network/BitClient.h"
#include "core/network/DouyinDetector.h"
#include "core/plugins/UpdateRecords.h"
#include "core/util/Errors.h"
#include "core/util/Json.h"

#include <QUuid>

#include <exception>

namespace wendar {

namespace {

using namespace std::chrono_literals;
using update_records::Record;

const QString kLiveSeat = QStringLiteral("直播席位 · Orv");
const QString kWaitOffline = QStringLiteral("新版已下载 · 等待确认下播");
const QString kWaitIdle = QStringLiteral("新版已下载 · 等待插件空闲");
const QString kRestoreFailed = QStringLiteral("更新恢复失败 · 自动操作已暂停");
const QString kNotManaged = QStringLiteral("未接管这个窗口");
const QString kNotConnected = QStringLiteral("请先连接比特");
const QString kNotConfirmed = QStringLiteral("插件尚未完成路径与身份确认，请先安装：");
const QString kApplied = QStringLiteral("插件自动更新已生效：");

const QString kState = QStringLiteral("state");
const QString kVersion = QStringLiteral("version");
const QString kPrevious = QStringLiteral("previous");
const QString kOwner = QStringLiteral("owner");
const QString kApplying = QStringLiteral("applying");
const QString kVerified = QStringLiteral("verified");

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

QString managedID(Engine* engine, const Plugin& plugin, const QString& profile) {
    const std::optional<QString> id = update_records::extensionID(engine->store(), profile, plugin.id);
    if (!id) throw WendarError(kNotConfirmed + plugin.name);
    return *id;
}

// Ends this run's lease on a connection of its own: after a reload the service worker is a new target.
QCoro::Task<> releaseLease(Engine* engine, std::shared_ptr<BitClient> bit, Plugin plugin, QString profile,
                           QString owner) {
    std::unique_ptr<CDP> cdp = co_await bit->cdp(profile, &engine->sleeper());
    std::exception_ptr failure;
    try {
        const QString id = managedID(engine, plugin, profile);
        const RuntimeReport worker = co_await cdp->runtime(plugin.name, id);
        co_await cdp->evaluate(worker.target, update_records::releaseScript(owner), false);
    } catch (...) {
        failure = std::current_exception();
    }
    cdp->close();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<PluginPackage> fetchPackage(Engine* engine, Plugin plugin) {
    PackageFetcher::HeaderSource headers = [engine] { return engine->orvHeaders(); };
    const QString base = engine->connection().orvBase;
    PluginPackage package = co_await engine->packageCache().fetch(plugin, base, std::move(headers));
    co_return package;
}

QString installedVersion(Engine* engine, const QString& profile, const QString& plugin) {
    const std::optional<QJsonObject> manifest = engine->packages().installed(profile, plugin);
    if (!manifest) return QString();
    const QJsonValue version = manifest->value(kVersion);
    return version.isString() ? version.toString() : QString();
}

}  // namespace

QString LiveUpdate::acquireScript(const QString& owner) {
    return QStringLiteral("(async()=>{if(typeof orvBusy!=='function'||typeof orvUpdPaused!=='function'||await orvUpdPaused())return false;"
                          "await chrome.storage.local.set({orvUpdUntil:Date.now()+150000,orvDeviceUpdateOwner:") +
           jsLiteral(owner) + QStringLiteral("});return await orvUpdPaused()&&!orvBusy()})()");
}

QString LiveUpdate::reloadScript() {
    return QStringLiteral("(()=>{if(orvBusy())throw Error('busy');setTimeout(()=>chrome.runtime.reload(),50);return true})()");
}

QCoro::Task<> LiveUpdate::run(Engine* engine, Plugin plugin, QString profile, Progress progress) {
    const auto passed = [&progress](const char* step) {
        if (progress) progress(QLatin1String(step));
    };

    if (!engine->profile(profile)) co_return;

    const PluginPackage package = co_await fetchPackage(engine, plugin);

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
        changeWindow(engine, profile, [&plugin](ManagedProfile& w) {
            for (Plugin& p : w.plugins) {
                if (p.id != plugin.id) continue;
                p = plugin;
                break;
            }
        });
        co_await engine->installProfile(profile);
        co_return;
    }

    std::unique_ptr<CDP> cdp = co_await bit->cdp(profile, &engine->sleeper());
    const QString owner = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();

    std::exception_ptr failure;
    try {
        const QString id = managedID(engine, plugin, profile);
        const RuntimeReport worker = co_await cdp->runtime(plugin.name, id);
        const QJsonValue granted = co_await cdp->evaluate(worker.target, acquireScript(owner), false);
        if (!(granted.isBool() && granted.toBool())) {
            co_await releaseLease(engine, bit, plugin, profile, owner);
            changeWindow(engine, profile, [](ManagedProfile& w) { w.status = kWaitIdle; });
            cdp->close();
            engine->persist();
            co_return;
        }

        const QString previous = installedVersion(engine, profile, plugin.id);
        const Record applying{{kState, kApplying}, {kVersion, package.version}, {kPrevious, previous}, {kOwner, owner}};
        update_records::saveUpdate(engine->store(), profile, plugin.id, applying);
        passed("applying");

        engine->packages().install(package, profile, plugin.id);
        passed("installed");

        try {
            co_await cdp->evaluate(worker.target, reloadScript(), false);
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

        const Record verified{{kState, kVerified}, {kVersion, package.version}};
        update_records::saveUpdate(engine->store(), profile, plugin.id, verified);
        passed("recorded");
        engine->log(kApplied + plugin.name + u' ' + package.version, QStringLiteral("info"), profile, QString());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;

    // Failure path: what is stored decides. An "applying" record (this run's, or one an earlier run left)
    // is restored; otherwise only this run's lease is ended.
    cdp->close();
    const std::optional<Record> record = update_records::update(engine->store(), profile, plugin.id);
    if (record && record->value(kState) == kApplying) {
        std::exception_ptr restoreFailure;
        try {
            co_await engine->restoreUpdate(plugin, profile, *record);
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
