/*
 * Keeps a virtual now and a list of pending waiters. Both sleep and alarm register a SleepWaiter
 * with a deadline. wakeEarliest removes the earliest waiter, moves time up to its deadline if that
 * is later, and emits fired. advance wakes every waiter due by its target, in deadline order.
 * Auto-advance instead wakes one waiter per real 1 ms timer tick.
 */
#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace wendar::test {

VirtualClock::VirtualClock(double start) : m_now(start) {}

std::shared_ptr<SleepWaiter> VirtualClock::addWaiter(std::chrono::milliseconds duration) {
    auto waiter = std::make_shared<SleepWaiter>();
    // Converts milliseconds to seconds, e.g. 1500 ms at now 100.0 gives deadline 101.5.
    waiter->deadline = m_now + static_cast<double>(duration.count()) / 1000.0;
    m_waiters.push_back(waiter);
    Q_EMIT sleepStarted(waiter->deadline);
    if (m_auto) scheduleAuto();
    return waiter;
}

QCoro::Task<> VirtualClock::sleep(std::chrono::milliseconds duration) {
    const std::shared_ptr<SleepWaiter> waiter = addWaiter(duration);
    // The local shared_ptr keeps the waiter alive across the suspension, after wakeEarliest has
    // erased it from the list.
    co_await qCoro(waiter.get(), &SleepWaiter::fired);
}

class VirtualAlarm final : public Alarm {
public:
    VirtualAlarm(VirtualClock* clock, std::shared_ptr<SleepWaiter> waiter, std::function<void()> ring)
        : m_clock(clock), m_waiter(std::move(waiter)) {
        // The waiter is the connection context, so ring can only run while the waiter still
        // exists.
        QObject::connect(m_waiter.get(), &SleepWaiter::fired, m_waiter.get(), std::move(ring));
    }
    ~VirtualAlarm() override {
        if (!m_clock) return;
        auto& waiters = m_clock->m_waiters;
        waiters.erase(std::remove(waiters.begin(), waiters.end(), m_waiter), waiters.end());
    }

private:
    // A QPointer, so an alarm destroyed after its clock skips touching the clock's list.
    QPointer<VirtualClock> m_clock;
    std::shared_ptr<SleepWaiter> m_waiter;
};

std::unique_ptr<Alarm> VirtualClock::alarm(std::chrono::milliseconds duration, std::function<void()> ring) {
    return std::make_unique<VirtualAlarm>(this, addWaiter(duration), std::move(ring));
}

void VirtualClock::wakeEarliest() {
    auto it = std::min_element(m_waiters.begin(), m_waiters.end(),
                               [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
    if (it == m_waiters.end()) return;
    std::shared_ptr<SleepWaiter> w = *it;
    m_waiters.erase(it);
    // A deadline already passed, e.g. after set jumped ahead, neither moves time back nor adds to
    // the slept total.
    if (w->deadline > m_now) {
        m_slept += w->deadline - m_now;
        m_now = w->deadline;
    }
    // The waiter is erased before emitting, so handlers that add sleeps or destroy the alarm find
    // a consistent list.
    Q_EMIT w->fired();
}

void VirtualClock::advance(double seconds) {
    const double target = m_now + seconds;
    for (;;) {
        auto it = std::min_element(m_waiters.begin(), m_waiters.end(),
                                   [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
        // A deadline equal to the target wakes. With now 10 and advance(5), a waiter at 15 wakes,
        // one at 16 stays, and time ends at 15.
        if (it == m_waiters.end() || (*it)->deadline > target) break;
        wakeEarliest();
        QCoreApplication::processEvents();
    }
    // A negative advance never moves time backwards.
    if (target > m_now) m_now = target;
    QCoreApplication::processEvents();
}

void VirtualClock::setAutoAdvance(bool on) {
    m_auto = on;
    if (on && !m_waiters.empty()) scheduleAuto();
}

void VirtualClock::scheduleAuto() {
    // At most one auto-advance timer is pending at a time.
    if (m_autoScheduled) return;
    m_autoScheduled = true;
    // A short real delay lets pending I/O (sockets, child processes) settle before virtual time jumps.
    QTimer::singleShot(1, this, [this] {
        m_autoScheduled = false;
        if (!m_auto || m_waiters.empty()) return;
        wakeEarliest();
        // Each tick wakes a single waiter and queues the next tick, letting real events run
        // between wakes.
        if (!m_waiters.empty()) scheduleAuto();
    });
}

}  // namespace wendar::test
