#include "support/TaskRunner.h"

#include <QElapsedTimer>

namespace wendar::test {

void pump(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace wendar::test
