#pragma once

#include "core/plugins/PluginOperations.h"

namespace wendar {

class Engine;

// The engine's plugin delivery into windows: install (PluginInstall), runtime verification
// (RuntimeVerifier), and the places where the live update and the recovery of interrupted updates join.
// The engine owns one and outlives it.
class PluginDelivery final : public PluginOperations {
public:
    explicit PluginDelivery(Engine& engine) : m_engine(engine) {}

    QCoro::Task<> installProfile(QString profile) override;
    QCoro::Task<> verifyRuntime(QString profile) override;
    // The live update is not part of this build yet: it fails plainly.
    QCoro::Task<> updatePlugin(Plugin plugin, QString profile) override;
    // Undoes every managed window's interrupted migration, in list order; the first failure passes up.
    // Restoring updates left half-applied joins here with the live update.
    QCoro::Task<> recoverUpdates() override;

private:
    Engine& m_engine;
};

}  // namespace wendar
