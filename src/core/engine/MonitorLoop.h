#pragma once

#include "util/Clock.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <chrono>
#include <memory>

namespace wendar {

class Engine;

// The engine's monitoring loop: a pause of 20 s, then one pass, for as long as the engine exists.
//
// A pass that finds an action running does nothing (the action runner would decline it anyway, and the
// loop never queues work). Otherwise it runs the patrol while automatic mode is on, else the hello while a
// non-empty device credential can be read from the vault (a vault that cannot be read counts as none).
// Both run through the engine's action runner, which reports their failures.
//
// The loop keeps the engine only weakly and owns the sleeper it waits on, so the engine can go at any
// time while the loop sleeps; the loop then ends when it wakes. The engine must not be destroyed while a
// pass is suspended inside the runner.
class MonitorLoop {
public:
    static constexpr std::chrono::seconds kInterval{20};
    static const QString kPatrolTitle;  // "自动巡检"
    static const QString kHelloTitle;   // "同步设备日志"

    // Starts a loop over `engine` and returns at its first suspension; the loop ends on its own.
    static void start(Engine* engine, std::shared_ptr<Sleeper> sleeper);

private:
    static QCoro::Task<> loop(QPointer<Engine> engine, std::shared_ptr<Sleeper> sleeper);
    static QCoro::Task<> pass(QPointer<Engine> engine);
    static bool hasDeviceCredential(Engine& engine);
};

}  // namespace wendar
