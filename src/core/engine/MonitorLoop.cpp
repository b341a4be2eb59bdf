#include "core/engine/MonitorLoop.h"

#include "core/engine/Engine.h"
#include "core/storage/Vault.h"

#include <exception>

namespace wendar {

const QString MonitorLoop::kPatrolTitle = QStringLiteral("自动巡检");
const QString MonitorLoop::kHelloTitle = QStringLiteral("同步设备日志");

void Engine::startMonitoring() {
    if (m_monitoring) return;
    m_monitoring = true;
    MonitorLoop::start(this, m_environment.sleeper);
}

void MonitorLoop::start(Engine* engine, std::shared_ptr<Sleeper> sleeper) {
    // Tasks start eagerly and run on after their Task object is dropped: the loop lives in its own frame.
    loop(QPointer<Engine>(engine), std::move(sleeper));
}

QCoro::Task<> MonitorLoop::loop(QPointer<Engine> engine, std::shared_ptr<Sleeper> sleeper) {
    for (;;) {
        // The pause comes first, also before the first pass, and the next one only after the pass.
        co_await sleeper->sleep(kInterval);
        if (!engine) co_return;
        // Nobody awaits this task: a failure that escaped here would vanish, and must not end the loop.
        try {
            co_await pass(engine);
        } catch (...) {
            // Quiet on purpose (see above); the runner has already shown and logged the pass's failure.
        }
    }
}

QCoro::Task<> MonitorLoop::pass(QPointer<Engine> engine) {
    if (engine->busy()) co_return;
    Engine* const target = engine.data();
    if (engine->connection().autoRun) {
        Engine::Action patrol = [target] { return target->cycle(); };
        co_await engine->perform(kPatrolTitle, std::move(patrol));
    } else if (hasDeviceCredential(*engine)) {
        Engine::Action hello = [target] { return target->heartbeat(); };
        co_await engine->perform(kHelloTitle, std::move(hello));
    }
}

bool MonitorLoop::hasDeviceCredential(Engine& engine) {
    try {
        const std::optional<QString> credential = engine.parts().vault.get(Vault::kDeviceTokenAccount);
        return credential && !credential->isEmpty();
    } catch (...) {
        // A keychain that cannot be read is treated as holding no credential.
        return false;
    }
}

}  // namespace wendar
