#pragma once

#include "core/engine/Engine.h"
#include "core/records/ManagedProfile.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

#include <memory>

namespace wendar {

class BitClient;

// One patrol of the engine's managed windows, run by the monitoring loop inside the action runner:
//
//   gate        automatic mode on and 20 s since the last patrol began; the patrol then counts as run
//   prepare     browser connection, recovery of interrupted updates, the running windows' ports
//   verify      runtime verification of each running window that is neither withdrawn nor waiting for
//               its install; a failure is logged and the next window verified
//   hello       the exchange with the Orv server (withdrawals, catalog, tokens)
//   per window  plugin updates, the install deferred until the window closed, the live room
//
// A failure in prepare or hello ends the patrol. A failure inside one window's work is recorded on that
// window (lastError, an "error" event, a save) and the patrol goes on with the next; a failure to record
// it ends the patrol.
//
// The patrol works on snapshots of the window list and re-finds a window by id before every write: the
// list may change whenever the patrol waits. A patrol object serves one run and must outlive it.
class Patrol {
public:
    static constexpr double kSpacing = 20.0;  // seconds between the starts of two patrols

    // `lastCycle`: the engine's start time of the last patrol, which a patrol that runs moves on.
    Patrol(Engine& engine, double& lastCycle) : m_engine(engine), m_parts(engine.parts()), m_lastCycle(lastCycle) {}

    QCoro::Task<> run();

private:
    bool due();
    QCoro::Task<QMap<QString, qint64>> prepare();
    QCoro::Task<> verifyRunningWindows(QMap<QString, qint64> running);
    QCoro::Task<> tendWindows();
    QCoro::Task<> tendWindow(ManagedProfile window);
    QCoro::Task<> updatePlugins(ManagedProfile window);
    QCoro::Task<> installAfterClose(ManagedProfile window);
    void recordFailure(const QString& windowID, const QString& description);

    Engine& m_engine;
    Engine::Parts m_parts;
    double& m_lastCycle;
};

}  // namespace wendar
