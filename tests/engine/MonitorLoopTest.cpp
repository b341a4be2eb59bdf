// The monitoring loop on virtual time, with the engine's peers as stand-ins (see FleetFixture).
#include "FleetFixture.h"

#include "core/engine/MonitorLoop.h"
#include "core/storage/Vault.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

// Tests the engine's monitoring loop on h.clock, a virtual clock that moves only when a test
// advances it. Each pass follows a 20-second sleep. advance() moves the clock, then pumps events
// until engine->busy() is false, so network work started by a pass finishes before the checks.
// pendingSleeps() tells whether the loop is parked between passes or inside one. hellos() counts
// requests on the Orv hello route. Whether a pass patrols, only says hello or does nothing depends
// on autoRun and on the stored device credential.
const QString kReady = QStringLiteral("准备就绪");

class MonitorLoopTest : public FleetFixture {
protected:
    // Lets a pass that waits on the network finish.
    void settle() { ASSERT_TRUE(pumpUntil([&] { return !engine->busy(); })); }
    // Virtual time stands still while settle() pumps, so a pass begins and ends at the same clock
    // reading.
    void advance(double seconds) {
        h.clock->advance(seconds);
        settle();
    }
    std::size_t hellos() const { return orv.count(OrvRoute::Hello); }
    void setCredential(const std::optional<QString>& credential) {
        // The credential is stored in the normal (non-test) keychain service. nullopt removes the
        // item, while an empty QString stores an empty value, which the table below treats as no
        // credential.
        const auto account = qMakePair(Vault::serviceName(false), Vault::kDeviceTokenAccount);
        if (credential)
            h.keychain->items[account] = credential->toUtf8();
        else
            h.keychain->items.remove(account);
    }
};

TEST_F(MonitorLoopTest, NothingRunsBeforeTheFirstTwentySecondsAndEachPassWaitsItsOwnTwenty) {
    engine->startMonitoring();
    engine->startMonitoring();  // a second start neither restarts nor doubles the loop
    EXPECT_TRUE(engine->monitoring());
    // Exactly one pending sleep after two starts shows a single loop.
    EXPECT_EQ(h.clock->pendingSleeps(), 1u);

    // At 19.9 s the first sleep has not elapsed: no hello, no browser request, and lastCycle still
    // 0.
    advance(19.9);
    EXPECT_EQ(hellos(), 0u);
    EXPECT_EQ(engine->activity(), kReady);
    EXPECT_EQ(engine->lastCycle(), 0.0);
    EXPECT_EQ(bit.server().total(), 0u);

    // Plain clock advance without settle, so the pass is seen while it is still waiting on the
    // network.
    h.clock->advance(0.1);
    // The pass waits on the network: no second sleep is stacked meanwhile.
    EXPECT_TRUE(engine->busy());
    EXPECT_EQ(h.clock->pendingSleeps(), 0u);
    settle();
    EXPECT_EQ(hellos(), 1u);
    EXPECT_EQ(engine->activity(), MonitorLoop::kPatrolTitle + QStringLiteral("完成"));
    // The next sleep is only queued once the pass has finished.
    EXPECT_EQ(h.clock->pendingSleeps(), 1u);

    // The second pass needs another full 20 s measured from the end of the first.
    advance(19.9);
    EXPECT_EQ(hellos(), 1u);
    advance(0.1);
    EXPECT_EQ(hellos(), 2u);
}

TEST_F(MonitorLoopTest, APassRunsThePatrolInAutomaticModeElseTheHelloWhenACredentialIsStored) {
    struct Case {
        const char* what;
        bool autoRun;
        std::optional<QString> credential;  // none: no item
        bool keychainFails;
        QString activity;  // after the first pass
        std::size_t hellos;
    };
    const QString patrolled = MonitorLoop::kPatrolTitle + QStringLiteral("完成");
    // automatic mode patrols (and the patrol's hello fails without a credential); without
    // automatic mode, a stored credential gives a hello-only pass; no credential, an empty one or
    // an unreadable keychain leaves the pass idle.
    const QList<Case> cases = {
        {"automatic mode", true, QString::fromLatin1(kCredential), false, patrolled, 1},
        {"automatic mode without a credential", true, std::nullopt, false,
         MonitorLoop::kPatrolTitle + QStringLiteral("未完成"), 0},
        {"a stored credential", false, QString::fromLatin1(kCredential), false,
         MonitorLoop::kHelloTitle + QStringLiteral("完成"), 1},
        {"no credential", false, std::nullopt, false, kReady, 0},
        {"an empty credential", false, QString(), false, kReady, 0},
        {"a keychain that cannot be read", false, QString::fromLatin1(kCredential), true, kReady, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old engine is dropped before the keychain is arranged, so the next engine starts
        // with this case's keychain state.
        engine.reset();
        h.keychain->failing.clear();
        setCredential(c.credential);
        if (c.keychainFails) h.keychain->failing.insert(Vault::kDeviceTokenAccount);
        makeEngine();
        engine->parts().book.updateConnection([&c](Connection& con) { con.autoRun = c.autoRun; });
        // Hello and event counts are taken per case, because the server and store persist across
        // cases.
        const std::size_t before = hellos();
        const qsizetype events = engine->parts().store.events(false, 1000).size();

        engine->startMonitoring();
        advance(20);
        EXPECT_EQ(engine->activity(), c.activity);
        EXPECT_EQ(hellos() - before, c.hellos);
        // An idle pass sets no error and stores no event.
        if (c.activity == kReady) {
            EXPECT_EQ(engine->error(), QString());
            EXPECT_EQ(engine->parts().store.events(false, 1000).size(), events);
        }
    }
}

// Holds the runner busy until the test lets it go.
QCoro::Task<> holdUntil(VirtualClock* clock, double seconds) {
    // Sleeping on the virtual clock keeps the action running until a test advances the clock that
    // far; seconds are truncated to whole milliseconds.
    co_await clock->sleep(std::chrono::milliseconds(static_cast<qint64>(seconds * 1000)));
}

TEST_F(MonitorLoopTest, APassThatMeetsARunningActionDoesNothing) {
    engine->startMonitoring();
    VirtualClock* clock = h.clock.get();
    // A 30-second hold outlasts the loop's first wake at 20 s.
    Engine::Action hold = [clock] { return holdUntil(clock, 30); };
    auto held = engine->perform(QStringLiteral("恢复连接"), std::move(hold));
    ASSERT_TRUE(engine->busy());

    h.clock->advance(20);  // the loop's pass meets the running action
    EXPECT_EQ(hellos(), 0u);
    EXPECT_EQ(engine->lastCycle(), 0.0);
    EXPECT_EQ(engine->activity(), QStringLiteral("恢复连接"));
    EXPECT_EQ(h.clock->pendingSleeps(), 2u);  // the held action and the loop's next pause

    // At 30 s the held sleep ends and runSync collects the action's success.
    h.clock->advance(10);
    EXPECT_TRUE(runSync(std::move(held)));
    // The action's title gains the completion suffix once it succeeds.
    EXPECT_EQ(engine->activity(), QStringLiteral("恢复连接完成"));
    // The skipped pass did not shorten the next pause: the next pass comes 20 s after the skipped one.
    advance(9.9);
    // The skipped pass fell at 20 s, so the next one is due at 40 s: 39.9 gives nothing and 40
    // gives the first hello.
    EXPECT_EQ(hellos(), 0u);
    advance(0.1);
    EXPECT_EQ(hellos(), 1u);
}

TEST_F(MonitorLoopTest, DestroyingTheEngineEndsTheLoopAtItsNextWake) {
    engine->startMonitoring();
    advance(20);
    ASSERT_EQ(hellos(), 1u);
    ASSERT_EQ(h.clock->pendingSleeps(), 1u);

    // The engine is destroyed while the loop sleeps; at its 20-second wake the loop queues no
    // further sleep, and 100 more seconds bring no hello.
    engine.reset();
    h.clock->advance(20);
    EXPECT_EQ(h.clock->pendingSleeps(), 0u);
    h.clock->advance(100);
    EXPECT_EQ(hellos(), 1u);
}

TEST_F(MonitorLoopTest, AFailedPassEndsNothing) {
    // Every hello answers HTTP 500. Each pass then ends incomplete with an error, yet the loop
    // still queues exactly one sleep and the hello count grows by one per pass.
    orv.setOverride(OrvRoute::Hello, OrvReply::error(500));
    engine->startMonitoring();
    for (int i = 1; i <= 3; ++i) {
        advance(20);
        EXPECT_EQ(hellos(), static_cast<std::size_t>(i));
        EXPECT_EQ(engine->activity(), MonitorLoop::kPatrolTitle + QStringLiteral("未完成"));
        EXPECT_FALSE(engine->error().isEmpty());
        EXPECT_EQ(h.clock->pendingSleeps(), 1u);
    }
}

}  // namespace
