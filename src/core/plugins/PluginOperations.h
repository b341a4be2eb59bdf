#pragma once

#include "core/records/Plugin.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace wendar {

// What the patrol, the creation jobs and the plugin steps need of plugin delivery into windows. The engine
// holds the operations in force (its own PluginDelivery unless a test injected a recording fake through
// Engine::setPluginOperations) and hands them to whoever needs them.
//
// Every member is a main-thread coroutine that fails by throwing; arguments are taken by value.
class PluginOperations {
public:
    virtual ~PluginOperations() = default;

    // Installs the window's assigned plugins (defers while the window is open).
    virtual QCoro::Task<> installProfile(QString profile) = 0;
    // Proves that every plugin of a running window runs the installed version with the saved binding;
    // records a failure on the window itself before throwing it.
    virtual QCoro::Task<> verifyRuntime(QString profile) = 0;
    // Installs the given catalog version of a plugin into the window, or leaves it waiting.
    virtual QCoro::Task<> updatePlugin(Plugin plugin, QString profile) = 0;
    // Restores every update an earlier run left half-applied, after undoing interrupted migrations.
    virtual QCoro::Task<> recoverUpdates() = 0;
};

}  // namespace wendar
