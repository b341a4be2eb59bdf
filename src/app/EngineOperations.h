#pragma once

#include "core/records/ManagedProfile.h"
#include "core/records/Plugin.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace wendar {
class Engine;
}

namespace wendar::app {

// The engine operations that the console offers only where this build's engine carries them. Each is one
// binding point: an empty function keeps its controls out of the window (the button is not shown), a
// bound one shows them. available() binds what the engine has; everything else the console calls on the
// engine directly.
struct EngineOperations {
    // Take over an available browser window with these plugins.
    std::function<QCoro::Task<>(Engine&, ManagedProfile, QList<Plugin>)> adopt;
    // Assign a catalog plugin to a managed window (install it, or update it when the window has it).
    std::function<QCoro::Task<>(Engine&, Plugin, QString)> assign;
    // Start a window-creation job: name, plugins, template window (none: local network).
    std::function<QCoro::Task<>(Engine&, QString, QList<Plugin>, std::optional<QString>)> create;
    // Drive a creation job again.
    std::function<QCoro::Task<>(Engine&, QString)> resume;
    // Put the previous copy of a plugin back in a window.
    std::function<QCoro::Task<>(Engine&, Plugin, QString)> rollbackPlugin;
    // The full local self-test.
    std::function<QCoro::Task<>(Engine&)> selfTest;
    // Start the engine's monitoring loop (once per process).
    std::function<void(Engine&)> startMonitoring;

    // The operations this build's engine carries.
    static EngineOperations available();
};

}  // namespace wendar::app
