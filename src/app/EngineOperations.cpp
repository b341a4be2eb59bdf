/*
 * Binds every engine operation the console can offer to the Engine method of the same name, so
 * available() leaves none of the seven functions empty and all their controls show. Each lambda
 * takes the engine by reference, moves its arguments through and returns the engine's task.
 */
#include "app/EngineOperations.h"

#include "core/engine/Engine.h"

namespace wendar::app {

EngineOperations EngineOperations::available() {
    EngineOperations operations;
    operations.create = [](Engine& engine, QString name, QList<Plugin> plugins, std::optional<QString> templateID) {
        return engine.create(std::move(name), std::move(plugins), std::move(templateID));
    };
    operations.resume = [](Engine& engine, QString id) { return engine.resume(std::move(id)); };
    // The one binding that returns no task: the caller cannot await it.
    operations.startMonitoring = [](Engine& engine) { engine.startMonitoring(); };
    operations.adopt = [](Engine& engine, ManagedProfile profile, QList<Plugin> plugins) {
        return engine.adopt(std::move(profile), std::move(plugins));
    };
    operations.assign = [](Engine& engine, Plugin plugin, QString profile) {
        return engine.assign(std::move(plugin), std::move(profile));
    };
    operations.rollbackPlugin = [](Engine& engine, Plugin plugin, QString profile) {
        return engine.rollbackPlugin(std::move(plugin), std::move(profile));
    };
    operations.selfTest = [](Engine& engine) { return engine.selfTest(); };
    return operations;
}

}  // namespace wendar::app
