#pragma once

// The engine's own plugin operations, with the live update's progress reported to a test (crash trials
// stop an update process at a named point).

#include "core/plugins/LiveUpdate.h"
#include "core/plugins/PluginOperations.h"

#include <memory>

namespace wendar {
class Engine;
}

namespace wendar::test {

class BrowserOperations : public PluginOperations {
public:
    BrowserOperations(Engine* engine, LiveUpdate::Progress progress);

    QCoro::Task<> installProfile(QString profile) override;
    QCoro::Task<> verifyRuntime(QString profile) override;
    QCoro::Task<> updatePlugin(Plugin plugin, QString profile) override;
    QCoro::Task<> recoverUpdates() override;

private:
    Engine* m_engine;
    LiveUpdate::Progress m_progress;
};

}  // namespace wendar::test
