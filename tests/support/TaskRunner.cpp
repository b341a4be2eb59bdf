#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace wendar::test {

void pump(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
    QElapsedTimer t;
    t.start();
    // The tick paces the looks at `done` and wakes the wait below when nothing else happens, so that
    // conditions outside the event loop are looked at again without spinning.
    bool ticked = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&ticked] { ticked = true; });
    tick.start(every);
    while (!done()) {
        if (t.elapsed() > limit.count()) return false;
        ticked = false;
        while (!ticked) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace wendar::test
