// The engine's plugin-delivery members: thin hand-overs to the classes of core/plugins.

#include "core/engine/Engine.h"

#include "core/plugins/MigrationJournal.h"
#include "core/plugins/PluginDelivery.h"
#include "core/plugins/TakeOver.h"
#include "util/Errors.h"

namespace wendar {

std::unique_ptr<PluginOperations> Engine::makePluginOperations() { return std::make_unique<PluginDelivery>(*this); }

QCoro::Task<> Engine::adopt(ManagedProfile profile, QList<Plugin> plugins) {
    TakeOver takeOver(*this);
    co_await takeOver.adopt(std::move(profile), std::move(plugins));
}

QCoro::Task<> Engine::assign(Plugin plugin, QString profile) {
    TakeOver takeOver(*this);
    co_await takeOver.assign(std::move(plugin), std::move(profile));
}

QCoro::Task<> Engine::prepareMigration(CDP* cdp, QString profile, Plugin plugin) {
    MigrationJournal journal(*this);
    co_await journal.prepare(cdp, std::move(profile), std::move(plugin));
}

QCoro::Task<> Engine::recoverMigration(QString profile) {
    MigrationJournal journal(*this);
    co_await journal.recover(std::move(profile));
}

QCoro::Task<PluginPackage> Engine::fetchPackage(Plugin plugin) {
    auto headers = [this] { return orvHeaders(); };
    PluginPackage package = co_await m_packageCache.fetch(std::move(plugin), m_connection.orvBase, std::move(headers));
    co_return package;
}

void Engine::setPluginOperations(std::unique_ptr<PluginOperations> operations) {
    if (!operations) throw PlatformError(QStringLiteral("the engine needs plugin operations"));
    m_pluginOperations = std::move(operations);
}

QCoro::Task<> Engine::installProfile(QString profile) { co_await m_pluginOperations->installProfile(std::move(profile)); }

QCoro::Task<> Engine::verifyRuntime(QString profile) { co_await m_pluginOperations->verifyRuntime(std::move(profile)); }

QCoro::Task<> Engine::updatePlugin(Plugin plugin, QString profile) {
    co_await m_pluginOperations->updatePlugin(std::move(plugin), std::move(profile));
}

QCoro::Task<> Engine::recoverUpdates() { co_await m_pluginOperations->recoverUpdates(); }

}  // namespace wendar
