#include "core/engine/Patrol.h"

#include "core/network/BitClient.h"
#include "core/plugins/OperationRecords.h"
#include "core/plugins/PackageManager.h"
#include "core/plugins/PluginInstall.h"
#include "core/plugins/PluginOperations.h"
#include "core/plugins/PluginPackage.h"
#include "core/state/BrowserSession.h"
#include "core/state/EventLog.h"
#include "core/state/WindowBook.h"
#include "core/storage/Store.h"
#include "util/Clock.h"
#include "util/Errors.h"

#include <QJsonObject>
#include <QList>

#include <exception>
#include <optional>

namespace wendar {

namespace {

const QString kError = QStringLiteral("error");

bool withdrawn(const ManagedProfile& window) { return window.status == QString::fromUtf8(ManagedProfile::kWithdrawnStatus); }

std::optional<Plugin> catalogEntry(const QList<Plugin>& catalog, const QString& pluginID) {
    for (const Plugin& p : catalog)
        if (p.id == pluginID) return p;
    return std::nullopt;
}

}  // namespace

QCoro::Task<> Patrol::run() {
    if (!due()) co_return;
    const QMap<QString, qint64> running = co_await prepare();
    co_await verifyRunningWindows(running);
    co_await m_engine.heartbeat();
    co_await tendWindows();
    // The action runner saves once the patrol has returned.
}

bool Patrol::due() {
    if (!m_engine.connection().autoRun) return false;
    const double now = m_parts.clock.now();
    // A clock set back holds the patrol until it has caught up again.
    if (now - m_lastCycle < kSpacing) return false;
    m_lastCycle = now;
    return true;
}

QCoro::Task<QMap<QString, qint64>> Patrol::prepare() {
    co_await m_engine.connectBit();
    co_await m_parts.operations.recoverUpdates();
    const std::shared_ptr<BitClient> bit = m_parts.browser.client();
    QMap<QString, qint64> running = co_await bit->ports();
    co_return running;
}

QCoro::Task<> Patrol::verifyRunningWindows(QMap<QString, qint64> running) {
    const QList<ManagedProfile> snapshot = m_engine.profiles();
    for (const ManagedProfile& window : snapshot) {
        if (running.isEmpty() || !running.contains(window.id)) continue;
        if (withdrawn(window)) continue;
        // A window waiting for its install has nothing installed to verify yet; a failed verification
        // would replace its status and the install would never run. It is verified after its install.
        if (window.status == PluginInstall::waitingForClose()) continue;
        std::exception_ptr failure;
        try {
            co_await m_parts.operations.verifyRuntime(window.id);
        } catch (...) {
            failure = std::current_exception();
        }
        // The verification has recorded its failure on the window itself; the patrol only logs it.
        if (failure) m_engine.log(describe(failure), kError, window.id, QString());
    }
}

QCoro::Task<> Patrol::tendWindows() {
    // A new snapshot: it shows what the hello changed.
    const QList<ManagedProfile> snapshot = m_engine.profiles();
    for (const ManagedProfile& window : snapshot) {
        if (withdrawn(window)) continue;
        std::exception_ptr failure;
        try {
            co_await tendWindow(window);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) recordFailure(window.id, describe(failure));
    }
}

QCoro::Task<> Patrol::tendWindow(ManagedProfile window) {
    // In this order: a failed update leaves the install and the live room for the next patrol.
    co_await updatePlugins(window);
    co_await installAfterClose(window);
    co_await m_engine.watchRoom(window);
}

QCoro::Task<> Patrol::updatePlugins(ManagedProfile window) {
    for (const Plugin& entry : window.plugins) {
        const std::optional<Plugin> offered = catalogEntry(m_engine.catalog(), entry.id);
        if (!offered) continue;
        // What is on disk decides, not the version the window's record names.
        const std::optional<QJsonObject> manifest = m_parts.packages.installed(window.id, entry.id);
        if (!manifest) continue;
        const QJsonValue installed = manifest->value(QStringLiteral("version"));
        if (!installed.isString()) continue;
        if (!PluginPackage::newer(offered->version, installed.toString())) continue;
        // The record of the plugin's last update: its "rejected" names a version given up by a rollback or a
        // failed update.
        const auto record = m_parts.store.load<QMap<QString, QString>>(OperationRecords::updateKey(window.id, entry.id));
        const QString rejected = QStringLiteral("rejected");
        if (record && record->contains(rejected) && record->value(rejected) == offered->version) continue;
        co_await m_parts.operations.updatePlugin(*offered, window.id);
    }
}

QCoro::Task<> Patrol::installAfterClose(ManagedProfile window) {
    if (window.status != PluginInstall::waitingForClose()) co_return;
    const std::shared_ptr<BitClient> bit = m_parts.browser.client();
    // Asked again for this window: the list read before the verification is out of date by now.
    const QMap<QString, qint64> running = co_await bit->ports();
    if (running.contains(window.id)) co_return;  // still open: a later patrol installs
    co_await m_parts.operations.installProfile(window.id);
}

void Patrol::recordFailure(const QString& windowID, const QString& description) {
    const QString shown = m_parts.log.redact(description);
    m_parts.book.update(windowID, [&shown](ManagedProfile& p) { p.lastError = shown; });
    // Either of these failing ends the patrol: the window's failure could not be kept.
    m_engine.log(description, kError, windowID, QString());
    m_engine.persist();
}

QCoro::Task<> Engine::cycle() {
    Patrol patrol(*this, m_lastCycle);
    co_await patrol.run();
}

}  // namespace wendar
