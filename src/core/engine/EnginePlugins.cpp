// The engine's plugin-delivery members: each hands the work to the engine's PluginOperations.

#include "core/engine/Engine.h"

#include "core/util/Errors.h"

namespace wendar {

namespace {

// Stands in until plugin delivery is wired to the engine: every operation fails plainly.
class UnavailablePluginOperations final : public PluginOperations {
public:
    QCoro::Task<> installProfile(QString) override { co_await unavailable(); }
    QCoro::Task<> verifyRuntime(QString) override { co_await unavailable(); }
    QCoro::Task<> updatePlugin(Plugin, QString) override { co_await unavailable(); }
    QCoro::Task<> recoverUpdates() override { co_return; }

private:
    static QCoro::Task<> unavailable() {
        throw WendarError(QStringLiteral("插件投递尚不可用"));
        co_return;
    }
};

}  // namespace

std::unique_ptr<PluginOperations> Engine::makePluginOperations() {
    return std::make_unique<UnavailablePluginOperations>();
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
