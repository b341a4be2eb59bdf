#pragma once

#include "core/plugins/PluginOperations.h"

#include <memory>

namespace wendar {

// The plugin operations in force: every call goes to the implementation set last. Whoever holds this
// object (the steps, the patrol, the jobs) follows a replacement.
class OperationsInForce final : public PluginOperations {
public:
    // Forwards to `operations`, which outlives this object.
    void set(PluginOperations& operations) {
        m_current = &operations;
        m_owned.reset();
    }
    // Forwards to `operations` from now on, owned here. Never null.
    void replace(std::unique_ptr<PluginOperations> operations);

    QCoro::Task<> installProfile(QString profile) override;
    QCoro::Task<> verifyRuntime(QString profile) override;
    QCoro::Task<> updatePlugin(Plugin plugin, QString profile) override;
    QCoro::Task<> recoverUpdates() override;

private:
    PluginOperations* m_current = nullptr;
    std::unique_ptr<PluginOperations> m_owned;
};

}  // namespace wendar
