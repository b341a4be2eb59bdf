#include "core/plugins/PluginDelivery.h"

#include "core/engine/Engine.h"
#include "core/plugins/PluginInstall.h"
#include "core/plugins/RuntimeVerifier.h"
#include "core/util/Errors.h"

namespace wendar {

QCoro::Task<> PluginDelivery::installProfile(QString profile) {
    PluginInstall install(m_engine);
    co_await install.run(profile);
}

QCoro::Task<> PluginDelivery::verifyRuntime(QString profile) {
    RuntimeVerifier verifier(m_engine);
    co_await verifier.verify(profile);
}

QCoro::Task<> PluginDelivery::updatePlugin(Plugin, QString) {
    throw WendarError(QStringLiteral("插件在线更新尚不可用"));
    co_return;
}

QCoro::Task<> PluginDelivery::recoverUpdates() {
    const QList<ManagedProfile> windows = m_engine.profiles();
    for (const ManagedProfile& window : windows) co_await m_engine.recoverMigration(window.id);
}

}  // namespace wendar
