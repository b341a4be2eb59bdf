#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QTimer>

#include <algorithm>

namespace wendar::test {

VirtualClock::VirtualClock(double start) : m_now(start) {}

QCoro::Task<> VirtualClock::sleep(std::chrono::milliseconds duration) {
    auto waiter = std::make_shared<SleepWaiter>();
    waiter->deadline = m_now + static_cast<double>(duration.count()) / 1000.0;
    m_waiters.push_back(waiter);
    Q_EMIT sleepStarted(waiter->deadline);
    if (m_auto) scheduleAuto();
    co_await qCoro(waiter.get(), &SleepWaiter::fired);
}

void VirtualClock::wakeEarliest() {
    auto it = std::min_element(m_waiters.begin(), m_waiters.end(),
                               [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
    if (it == m_waiters.end()) return;
    std::shared_ptr<SleepWaiter> w = *it;
    m_waiters.erase(it);
    if (w->deadline > m_now) {
        m_slept += w->deadline - m_now;
        m_now = w->deadline;
    }
    Q_EMIT w->fired();
}

void VirtualClock::advance(double seconds) {
    const double target = m_now + seconds;
    for (;;) {
        auto it = std::min_element(m_waiters.begin(), m_waiters.end(),
                                   [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
        if (it == m_waiters.end() || (*it)->deadline > target) break;
        wakeEarliest();
        QCoreApplication::processEvents();
    }
    if (target > m_now) m_now = target;
    QCoreApplication::processEvents();
}

void VirtualClock::setAutoAdvance(bool on) {
    m_auto = on;
    if (on && !m_waiters.empty()) scheduleAuto();
}

void VirtualClock::scheduleAuto() {
    if (m_autoScheduled) return;
    m_autoScheduled = true;
    // A short real delay lets pending I/O (sockets, child processes) settle before virtual time jumps.
    QTimer::singleShot(1, this, [this] {
        m_autoScheduled = false;
        if (!m_auto || m_waiters.empty()) return;
        wakeEarliest();
        if (!m_waiters.empty()) scheduleAuto();
    });
}

}  // namespace wendar::test
