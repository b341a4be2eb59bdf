#pragma once

#include "core/plugins/PluginOperations.h"

namespace wendar {

class Engine;

// The engine's plugin delivery into windows: install (PluginInstall), runtime verification
// (RuntimeVerifier), the live update (LiveUpdate) and the recovery of interrupted updates (UpdateRecovery).
// The engine owns one and outlives it.
class PluginDelivery final : public PluginOperations {
public:
    explicit PluginDelivery(Engine& engine) : m_engine(engine) {}

    QCoro::Task<> installProfile(QString profile) override;
    QCoro::Task<> verifyRuntime(QString profile) override;
    // The live update (LiveUpdate).
    QCoro::Task<> updatePlugin(Plugin plugin, QString profile) override;
    // Undoes every managed window's interrupted migration, then restores every update left "applying"
    // (UpdateRecovery); the first failure passes up.
    QCoro::Task<> recoverUpdates() override;

private:
    Engine& m_engine;
};

}  // namespace wendar
