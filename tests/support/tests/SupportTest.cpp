// The test helpers themselves: a throwing task must come back as an error (not hang), a task that never
// finishes must hit the deadline, and virtual time must wake sleepers in order without real waiting.
#include "util/Errors.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

QCoro::Task<int> throwsAfterSuspension() {
    QTimer t;
    t.start(1ms);
    co_await qCoro(t).waitForTimeout();
    throw WendarError(QStringLiteral("失败了"));
}

QCoro::Task<int> neverEnds(test::VirtualClock* clock) {
    co_await clock->sleep(1h);
    co_return 1;
}

QCoro::Task<QList<int>> sleepsInOrder(wendar::Sleeper* s, QList<int>* trace) {
    co_await s->sleep(12s);
    trace->append(12);
    co_await s->sleep(45s);
    trace->append(57);
    // QCoro 0.8 moves from a non-const lvalue given to co_return (its forwarding return_value uses
    // std::move): return a copy, never a member or a dereferenced pointer.
    QList<int> result = *trace;
    co_return result;
}

}  // namespace

TEST(Support, ThrowingTaskReportsItsError) {
    const auto out = test::tryRun(throwsAfterSuspension());
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.error, QStringLiteral("失败了"));
}

TEST(Support, DeadlineEndsAHangingTask) {
    test::VirtualClock clock;
    EXPECT_THROW(test::runSync(neverEnds(&clock), 50ms), test::Deadline);
}

TEST(Support, VirtualTimeWakesSleepersWithoutWaiting) {
    test::VirtualClock clock(1000);
    QList<int> trace;
    QElapsedTimer real;
    real.start();
    clock.setAutoAdvance(true);
    const auto result = test::runSync(sleepsInOrder(&clock, &trace), 5s);
    EXPECT_EQ(result, (QList<int>{12, 57}));
    EXPECT_DOUBLE_EQ(clock.now(), 1057);
    EXPECT_LT(real.elapsed(), 2000);
}

TEST(Support, AdvanceWakesOnlyDueSleepers) {
    test::VirtualClock clock(0);
    QList<int> trace;
    auto task = sleepsInOrder(&clock, &trace);
    clock.advance(11.9);
    EXPECT_TRUE(trace.isEmpty());
    clock.advance(0.1);
    EXPECT_EQ(trace, QList<int>{12});
    clock.advance(45);
    EXPECT_EQ(trace, (QList<int>{12, 57}));
    EXPECT_EQ(clock.pendingSleeps(), 0u);
}

// An alarm rings once when its time is up; one destroyed before that never rings and leaves nothing
// pending. The system's sleeper is checked by order alone: the dropped alarm is due before the two kept
// ones, so it would have rung before the last of them.
TEST(Support, AlarmsRingOnceUnlessDroppedFirst) {
    SystemSleeper system;
    test::VirtualClock virtualClock(0);
    virtualClock.setAutoAdvance(true);
    for (Sleeper* sleeper : {static_cast<Sleeper*>(&system), static_cast<Sleeper*>(&virtualClock)}) {
        QStringList rings;
        QEventLoop loop;
        std::unique_ptr<Alarm> dropped = sleeper->alarm(10ms, [&] { rings.append(QStringLiteral("dropped")); });
        const std::unique_ptr<Alarm> second = sleeper->alarm(60ms, [&] {
            rings.append(QStringLiteral("second"));
            loop.quit();
        });
        const std::unique_ptr<Alarm> first = sleeper->alarm(30ms, [&] { rings.append(QStringLiteral("first")); });
        dropped.reset();
        QTimer::singleShot(10s, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_EQ(rings, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    }
    EXPECT_EQ(virtualClock.pendingSleeps(), 0u);
    EXPECT_DOUBLE_EQ(virtualClock.now(), 0.06);
}

// The one wait sees what this loop's events change and what another thread changes without any event, and
// gives up at its limit having looked at its pace, not in a spin.
TEST(Support, PumpUntilSeesEventsAndOtherThreadsAndGivesUp) {
    bool fired = false;
    QTimer::singleShot(20ms, [&fired] { fired = true; });
    EXPECT_TRUE(test::pumpUntil([&] { return fired; }));

    std::atomic<bool> set = false;
    std::thread other([&set] {
        std::this_thread::sleep_for(20ms);
        set = true;
    });
    EXPECT_TRUE(test::pumpUntil([&] { return set.load(); }));
    other.join();

    int looks = 0;
    EXPECT_FALSE(test::pumpUntil(
        [&] {
            ++looks;
            return false;
        },
        200ms, 20ms));
    EXPECT_GE(looks, 2);
    EXPECT_LE(looks, 20);
}

TEST(Support, TempHomeReplacesAndRestoresHome) {
    const QByteArray before = qgetenv("HOME");
    QString inside;
    {
        test::TempHome home;
        inside = home.path();
        EXPECT_EQ(qgetenv("HOME"), inside.toLocal8Bit());
        home.write(QStringLiteral("a/b.txt"), "x");
        EXPECT_TRUE(QFile::exists(inside + QStringLiteral("/a/b.txt")));
    }
    EXPECT_EQ(qgetenv("HOME"), before);
    EXPECT_FALSE(QDir(inside).exists());
}
