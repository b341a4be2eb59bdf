/*
 * Tests Engine::perform, which runs a titled coroutine action while the engine is marked busy. The
 * fixture builds an engine from EngineHarness, and run() drives perform to completion with
 * runSync, returning whether the action was accepted. A success ends with the done suffix on the
 * title, two busy changes and saved records. A second action is declined while one is suspended,
 * and nothing runs while an application update is pending. Every kind of failure is redacted into
 * error() and one "error" event, and the runner still returns true. Store writes are made to fail
 * with SQLite triggers added through RawStore.
 */
#include "EngineHarness.h"

#include "util/Errors.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QCoro/QCoroTimer>
#include <QTimer>


#include <gtest/gtest.h>

#include <stdexcept>

using namespace wendar;
using namespace wendar::test;

namespace {

// The text expected in both error() and the logged event when saving the records after an action
// fails.
const QString kSaveFailed = QStringLiteral("任务保存失败，请检查磁盘空间");
// Registered with the log's secrets in the failure test, so where it appears in a thrown message
// it must be replaced by the redaction marker.
const QString kSecret = QStringLiteral("pt-7Hq2LmZ9x");

// Suspends until the event loop has run once: what follows runs from the loop, not from the caller.
QCoro::Task<> oneTurnOfTheLoop() {
    // A zero-interval single-shot timer fires only from the event loop, so awaiting it forces a
    // real suspension that is resumed from the loop; the timer lives in the coroutine frame until
    // then.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await qCoro(timer).waitForTimeout();
}

class ActionRunner : public ::testing::Test {
protected:
    EngineHarness h;
    std::unique_ptr<Engine> engine = h.create();

    // perform yields whether the action was accepted; runSync drives it to the end, so on return
    // the action has either run fully or been declined.
    bool run(const QString& title, Engine::Action action) { return runSync(engine->perform(title, std::move(action))); }
    // Reads the persisted events from the store itself, capped at 10000, so what was actually
    // written is checked apart from engine->events().
    QList<Event> storedEvents() { return engine->parts().store.events(false, 10000); }
};

TEST_F(ActionRunner, SuccessSavesTheRecordsAndReportsDone) {
    SignalCount busy(engine.get(), &Engine::busyChanged);
    engine->setError(QStringLiteral("旧的错误"));
    // Auto-advance lets the one-second sleep inside the action end without the test moving the
    // clock.
    h.clock->setAutoAdvance(true);
    bool ran = false;
    const bool accepted = run(QStringLiteral("同步设备日志"), [&]() -> QCoro::Task<> {
        ran = true;
        // By the time the action body runs, perform has already set busy, cleared the earlier
        // error and shown the title as activity.
        EXPECT_TRUE(engine->busy());
        EXPECT_EQ(engine->error(), QString());
        EXPECT_EQ(engine->activity(), QStringLiteral("同步设备日志"));
        co_await h.clock->sleep(std::chrono::seconds(1));
        // Changing the windows is what gives the "profiles" record checked after the run.
        engine->parts().book.setWindows({ManagedProfile(QStringLiteral("w1"), QStringLiteral("一"), {})});
    });
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(ran);
    EXPECT_EQ(engine->activity(), QStringLiteral("同步设备日志完成"));
    EXPECT_EQ(engine->error(), QString());
    EXPECT_FALSE(engine->busy());
    // Two busy changes: on when the action starts, off when it ends.
    EXPECT_EQ(busy.count(), 2);
    EXPECT_TRUE(storedEvents().isEmpty());
    const auto saved = engine->parts().store.load<QList<ManagedProfile>>(QStringLiteral("profiles"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->size(), 1);
}

TEST_F(ActionRunner, ASecondActionWhileOneRunsIsDeclinedAndChangesNothing) {
    bool secondRan = false;
    // first is kept and not driven: it runs until the ten-second sleep and leaves the engine busy.
    auto first = engine->perform(QStringLiteral("自动巡检"), [this]() -> QCoro::Task<> {
        co_await h.clock->sleep(std::chrono::seconds(10));
        throw WendarError(QStringLiteral("巡检失败"));
    });
    // The first action waits in its sleep: busy was set before it suspended.
    ASSERT_TRUE(engine->busy());
    // Counters are created only after the first action started, so they count only what the
    // declined second call would change.
    SignalCount activity(engine.get(), &Engine::activityChanged);
    SignalCount error(engine.get(), &Engine::errorChanged);

    EXPECT_FALSE(run(QStringLiteral("恢复连接"), [&]() -> QCoro::Task<> {
        secondRan = true;
        co_return;
    }));
    EXPECT_FALSE(secondRan);
    EXPECT_EQ(engine->activity(), QStringLiteral("自动巡检"));
    EXPECT_EQ(activity.count(), 0);
    EXPECT_EQ(error.count(), 0);
    EXPECT_TRUE(storedEvents().isEmpty());
    EXPECT_TRUE(engine->busy());

    // Releasing the sleep lets first resume and throw; the throw becomes a failed end, not an
    // exception, so runSync still yields true.
    h.clock->advance(10);
    EXPECT_TRUE(runSync(std::move(first)));
    EXPECT_EQ(engine->activity(), QStringLiteral("自动巡检未完成"));
    EXPECT_FALSE(engine->busy());
    ASSERT_EQ(storedEvents().size(), 1);
    // Free again.
    EXPECT_TRUE(run(QStringLiteral("恢复连接"), []() -> QCoro::Task<> { co_return; }));
}

TEST_F(ActionRunner, NothingRunsWhileAnApplicationUpdateIsPending) {
    // With an update pending, perform declines before touching state: busy never changes, activity
    // keeps its idle text and no "connection" record is written.
    engine->setApplicationUpdatePending(true);
    SignalCount busy(engine.get(), &Engine::busyChanged);
    bool ran = false;
    EXPECT_FALSE(run(QStringLiteral("自动巡检"), [&]() -> QCoro::Task<> {
        ran = true;
        co_return;
    }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(busy.count(), 0);
    EXPECT_EQ(engine->activity(), QStringLiteral("准备就绪"));
    EXPECT_FALSE(engine->parts().store.loadBytes(QStringLiteral("connection")).has_value());
}

// Every way an action can fail: the redacted description becomes `error` and one "error" event, the
// title gets "未完成", the runner itself never fails.
TEST_F(ActionRunner, FailuresAreShownRedactedAndLogged) {
    struct Case {
        const char* name;
        Engine::Action action;
        QString shown;
    };
    engine->parts().log.addSecret(kSecret);
    const QList<Case> cases{
        {"system error with a known secret, after a real suspension",
         []() -> QCoro::Task<> {
             co_await oneTurnOfTheLoop();
             throw WendarError(QStringLiteral("设备凭证 ") + kSecret + QStringLiteral(" 被拒绝"));
         },
         QStringLiteral("设备凭证 [已隐藏] 被拒绝")},
        {"platform error passes through unchanged, after a real suspension",
         []() -> QCoro::Task<> {
             co_await oneTurnOfTheLoop();
             throw PlatformError(QStringLiteral("Connection refused"));
         },
         QStringLiteral("Connection refused")},
        {"credential in a key-value text, after a real suspension",
         []() -> QCoro::Task<> {
             co_await oneTurnOfTheLoop();
             throw std::runtime_error("request failed x-api-key=abcdef0123");
         },
         QStringLiteral("[敏感内容已隐藏]")},
        {"thrown inside the action before its first suspension",
         []() -> QCoro::Task<> {
             // The await returns at once, so the throw runs synchronously during the first call,
             // still inside the coroutine body.
             co_await std::suspend_never();
             throw WendarError(QStringLiteral("请先打开比特"));
         },
         QStringLiteral("请先打开比特")},
        {"thrown by the call itself (the action is no coroutine)",
         []() -> QCoro::Task<> { throw WendarError(QStringLiteral("请先连接比特")); },
         QStringLiteral("请先连接比特")},
        {"not a standard exception, after a real suspension",
         []() -> QCoro::Task<> {
             co_await oneTurnOfTheLoop();
             // A non-standard exception carries no message, so the shown text is the generic
             // fallback.
             throw 42;
         },
         QStringLiteral("unknown error")},
    };
    int expectedEvents = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.clock->advance(1);
        EXPECT_TRUE(run(QStringLiteral("连接 Orv"), c.action));
        EXPECT_EQ(engine->error(), c.shown);
        EXPECT_EQ(engine->activity(), QStringLiteral("连接 Orv未完成"));
        EXPECT_FALSE(engine->busy());
        ++expectedEvents;
        const QList<Event> events = storedEvents();
        // Events accumulate over the cases; the newest comes first, so events[0] is the one this
        // case added.
        ASSERT_EQ(events.size(), expectedEvents);
        EXPECT_EQ(events[0].level, QStringLiteral("error"));
        EXPECT_EQ(events[0].message, c.shown);
        EXPECT_EQ(events[0].profile, QString());
        EXPECT_EQ(events[0].task, QString());
        EXPECT_EQ(engine->events().value(0), events[0]);
        // The records are saved once more after a failure.
        EXPECT_TRUE(engine->parts().store.loadBytes(QStringLiteral("connection")).has_value());
    }
    // Over all stored events, neither the registered secret nor the value from the key-value text
    // survives.
    for (const Event& e : storedEvents()) {
        EXPECT_FALSE(e.message.contains(kSecret));
        EXPECT_FALSE(e.message.contains(QStringLiteral("abcdef0123")));
    }
}

TEST_F(ActionRunner, ASuccessWhoseSaveFailsEndsAsFailed) {
    RawStore raw(engine->parts().root);
    // The triggers abort only inserts and updates of the "profiles" key, so the action succeeds
    // but the save after it fails.
    raw.exec(QStringLiteral("CREATE TRIGGER fi BEFORE INSERT ON kv WHEN NEW.k='profiles' BEGIN SELECT RAISE(ABORT,'x'); END;"
                            "CREATE TRIGGER fu BEFORE UPDATE ON kv WHEN NEW.k='profiles' BEGIN SELECT RAISE(ABORT,'x'); END;"));
    EXPECT_TRUE(run(QStringLiteral("接管窗口"), [this]() -> QCoro::Task<> {
        engine->parts().book.setWindows({ManagedProfile(QStringLiteral("w1"), QStringLiteral("一"), {})});
        co_return;
    }));
    EXPECT_EQ(engine->activity(), QStringLiteral("接管窗口未完成"));
    EXPECT_EQ(engine->error(), kSaveFailed);
    EXPECT_FALSE(engine->busy());
    ASSERT_EQ(engine->events().size(), 1);
    EXPECT_EQ(engine->events()[0].message, kSaveFailed);
    EXPECT_EQ(engine->events()[0].level, QStringLiteral("error"));
}

TEST_F(ActionRunner, AFailureWhileTheStoreCannotWriteStillEndsTheAction) {
    // One event is logged before the store is broken, so the event count shows whether the
    // failure's event got in.
    engine->log(QStringLiteral("before"), QStringLiteral("info"), QString(), QString());
    RawStore raw(engine->parts().root);
    // Inserts into kv and into events are both aborted: neither the records nor the failure event
    // can be written.
    raw.exec(QStringLiteral("CREATE TRIGGER fk BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT,'x'); END;"
                            "CREATE TRIGGER fe BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT,'x'); END;"));
    EXPECT_TRUE(run(QStringLiteral("创建窗口"), []() -> QCoro::Task<> {
        co_await std::suspend_never();
        throw WendarError(QStringLiteral("比特操作未完成：/browser/add"));
    }));
    EXPECT_EQ(engine->error(), QStringLiteral("比特操作未完成：/browser/add"));
    EXPECT_EQ(engine->activity(), QStringLiteral("创建窗口未完成"));
    EXPECT_FALSE(engine->busy());
    ASSERT_EQ(engine->events().size(), 1);
    // The only event is the one logged before the triggers: the failure's event, whose insert is
    // aborted, does not appear in events().
    EXPECT_EQ(engine->events()[0].message, QStringLiteral("before"));
}

}  // namespace
