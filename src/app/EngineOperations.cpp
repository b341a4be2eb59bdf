#include "app/EngineOperations.h"

#include "core/engine/Engine.h"

namespace wendar::app {

EngineOperations EngineOperations::available() {
    EngineOperations operations;
    operations.create = [](Engine& engine, QString name, QList<Plugin> plugins, std::optional<QString> templateID) {
        return engine.create(std::move(name), std::move(plugins), std::move(templateID));
    };
    operations.resume = [](Engine& engine, QString id) { return engine.resume(std::move(id)); };
    operations.startMonitoring = [](Engine& engine) { engine.startMonitoring(); };
    // Bound as the engine gains them: adopt, assign, rollbackPlugin, selfTest.
    return operations;
}

}  // namespace wendar::app
