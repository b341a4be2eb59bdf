#include "core/plugins/PluginDelivery.h"

#include "core/engine/Engine.h"
#include "core/plugins/LiveUpdate.h"
#include "core/plugins/PluginInstall.h"
#include "core/plugins/RuntimeVerifier.h"
#include "core/plugins/UpdateRecovery.h"
#include "util/Errors.h"

namespace wendar {

QCoro::Task<> PluginDelivery::installProfile(QString profile) {
    PluginInstall install(m_engine);
    co_await install.run(profile);
}

QCoro::Task<> PluginDelivery::verifyRuntime(QString profile) {
    RuntimeVerifier verifier(m_engine);
    co_await verifier.verify(profile);
}

QCoro::Task<> PluginDelivery::updatePlugin(Plugin plugin, QString profile) {
    co_await LiveUpdate::run(&m_engine, std::move(plugin), std::move(profile));
}

QCoro::Task<> PluginDelivery::recoverUpdates() { co_await UpdateRecovery::recover(&m_engine); }

}  // namespace wendar
