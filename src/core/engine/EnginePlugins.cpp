// The engine's plugin operations of the console: each hands the work to a step of core/plugins.

#include "core/engine/Engine.h"

#include "core/engine/OperationsInForce.h"
#include "core/plugins/PluginDelivery.h"
#include "core/plugins/SelfTest.h"
#include "core/state/BrowserSession.h"
#include "core/state/EventLog.h"

namespace wendar {

// The step is a local of the coroutine frame, so it lives until adopt has finished.
QCoro::Task<> Engine::adopt(ManagedProfile profile, QList<Plugin> plugins) {
    TakeOver step = m_delivery->takeOver();
    co_await step.adopt(std::move(profile), std::move(plugins));
}

QCoro::Task<> Engine::assign(Plugin plugin, QString profile) {
    TakeOver step = m_delivery->takeOver();
    co_await step.assign(std::move(plugin), std::move(profile));
}

// The recovery step is taken from the delivery, like the takeover steps above.
QCoro::Task<> Engine::rollbackPlugin(Plugin plugin, QString profile) {
    UpdateRecovery step = m_delivery->recovery();
    co_await step.rollback(std::move(plugin), std::move(profile));
}

// The self-test reaches back into this engine through three callbacks: connect, heartbeat and
// report publishing. They capture `this`, so the engine must outlive run().
QCoro::Task<> Engine::selfTest() {
    std::function<QCoro::Task<>()> connectBrowser = [this] { return connectBit(); };
    std::function<QCoro::Task<>()> sayHello = [this] { return heartbeat(); };
    std::function<void(const QString&)> publishReport = [this](const QString& report) { setSelfTestReport(report); };
    // The parts are dereferenced here, so each of them must already be set when the self-test
    // starts.
    SelfTest step({.browser = *m_browser,
                   .log = *m_log,
                   .store = *m_store,
                   .packages = *m_packages,
                   .vault = *m_vault,
                   .installer = m_environment.installer,
                   .sleeper = *m_environment.sleeper,
                   .journal = m_delivery->journal(),
                   .connect = std::move(connectBrowser),
                   .hello = std::move(sayHello),
                   .publish = std::move(publishReport)});
    co_await step.run();
}

// Whoever holds m_operations follows the replacement. A null argument throws and keeps the current
// operations.
void Engine::setPluginOperations(std::unique_ptr<PluginOperations> operations) {
    m_operations->replace(std::move(operations));
}

// The runtime is verified only after the open has completed. A failed open throws before any
// verification.
QCoro::Task<> Engine::openProfile(QString profileID) {
    co_await BrowserSession::open(m_browser->client(), profileID);
    co_await m_operations->verifyRuntime(profileID);
}

}  // namespace wendar
