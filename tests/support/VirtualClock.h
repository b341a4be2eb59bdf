#pragma once

#include "util/Clock.h"

#include <QObject>

#include <chrono>
#include <memory>
#include <vector>

namespace wendar::test {

class SleepWaiter : public QObject {
    Q_OBJECT
public:
    double deadline = 0;
Q_SIGNALS:
    void fired();  // emitted at most once
};

// Virtual time for tests: now() is whatever the test set, and sleep() returns only when the test moves
// time past the sleeper's deadline (advance), or at once in virtual time with autoAdvance on.
class VirtualClock : public QObject, public Clock, public Sleeper {
    Q_OBJECT
public:
    explicit VirtualClock(double start = 1'750'000'000.0);

    double now() const override { return m_now; }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override;
    // An alarm is a pending sleep like any other until it rings; destroying it removes it at once.
    std::unique_ptr<Alarm> alarm(std::chrono::milliseconds duration, std::function<void()> ring) override;

    void set(double seconds) { m_now = seconds; }
    // Moves time forward by `seconds`, waking due sleepers in deadline order (events are processed after
    // each wake, so a woken coroutine can run to its next sleep).
    void advance(double seconds);
    // When on, every sleep is woken from the event loop as soon as it is the earliest pending one, with
    // time jumping to its deadline: tasks with long waits finish quickly while order is kept.
    void setAutoAdvance(bool on);

    std::size_t pendingSleeps() const { return m_waiters.size(); }
    // Total virtual time slept so far by all sleepers that woke.
    double sleptSeconds() const { return m_slept; }

Q_SIGNALS:
    void sleepStarted(double deadline);

private:
    friend class VirtualAlarm;
    std::shared_ptr<SleepWaiter> addWaiter(std::chrono::milliseconds duration);
    void scheduleAuto();
    void wakeEarliest();

    double m_now;
    double m_slept = 0;
    bool m_auto = false;
    bool m_autoScheduled = false;
    std::vector<std::shared_ptr<SleepWaiter>> m_waiters;
};

}  // namespace wendar::test
