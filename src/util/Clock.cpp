#include "util/Clock.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QTimer>
#include <QTimerEvent>

namespace wendar {

namespace {

// The default alarm: a sleep that runs to its end and then calls only while the alarm still exists.
class SleepingAlarm final : public Alarm {
public:
    SleepingAlarm() : m_live(std::make_shared<bool>(true)) {}
    ~SleepingAlarm() override { *m_live = false; }
    std::shared_ptr<bool> live() const { return m_live; }

private:
    std::shared_ptr<bool> m_live;
};

QCoro::Task<> ringAfter(Sleeper& sleeper, std::chrono::milliseconds duration, std::shared_ptr<bool> live,
                        std::function<void()> ring) {
    co_await sleeper.sleep(duration);
    if (*live) ring();
}

// The system's alarm: a timer that belongs to the alarm and goes with it. The alarm takes the timer's
// events itself, without a timer object and a connection: a DevTools command arms one and drops it
// again within a millisecond, thousands of times on one connection.
class TimerAlarm final : public QObject, public Alarm {
public:
    TimerAlarm(std::chrono::milliseconds duration, std::function<void()> ring) : m_ring(std::move(ring)) {
        m_timer = startTimer(duration, Qt::PreciseTimer);
    }

protected:
    void timerEvent(QTimerEvent* event) override {
        if (event->timerId() != m_timer) return;
        killTimer(m_timer);
        m_timer = 0;
        const std::function<void()> ring = m_ring;  // the call may drop the alarm
        ring();
    }

private:
    std::function<void()> m_ring;
    int m_timer = 0;
};

}  // namespace

std::unique_ptr<Alarm> Sleeper::alarm(std::chrono::milliseconds duration, std::function<void()> ring) {
    auto alarm = std::make_unique<SleepingAlarm>();
    ringAfter(*this, duration, alarm->live(), std::move(ring));
    return alarm;
}

double SystemClock::now() const { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

QCoro::Task<> SystemSleeper::sleep(std::chrono::milliseconds duration) {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(duration);
    co_await qCoro(timer).waitForTimeout();
}

std::unique_ptr<Alarm> SystemSleeper::alarm(std::chrono::milliseconds duration, std::function<void()> ring) {
    return std::make_unique<TimerAlarm>(duration, std::move(ring));
}

}  // namespace wendar
