/*
 * Supplies real time: now turns milliseconds into seconds (1500 ms gives 1.5), and sleep awaits a
 * single-shot timer kept alive in the coroutine frame until it fires.
 */
#include "core/util/Clock.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QTimer>

namespace wendar {

double SystemClock::now() const { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

QCoro::Task<> SystemSleeper::sleep(std::chrono::milliseconds duration) {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(duration);
    co_await qCoro(timer).waitForTimeout();
}

}  // namespace wendar
