#pragma once

// Plugin operations for tests against real browser windows: the engine's own update, restore and
// recovery, with the update's progress reported to the test, and a runtime verification that proves
// through DevTools that every plugin of the window runs its installed version.

#include "core/plugins/LiveUpdate.h"
#include "core/plugins/PluginOperations.h"

namespace wendar {
class Engine;
}

namespace wendar::test {

class BrowserOperations : public PluginOperations {
public:
    explicit BrowserOperations(Engine* engine, LiveUpdate::Progress progress = {})
        : m_engine(engine), m_progress(std::move(progress)) {}

    QCoro::Task<> installProfile(QString profile) override;
    // Up to 8 lookups a second apart per plugin; the running version must equal the installed one. Records
    // the running id and version.
    QCoro::Task<> verifyRuntime(QString profile) override;
    QCoro::Task<> updatePlugin(Plugin plugin, QString profile) override;
    QCoro::Task<> recoverUpdates() override;

private:
    Engine* m_engine;
    LiveUpdate::Progress m_progress;
};

}  // namespace wendar::test
