#include "core/update/Relaunch.h"

#include "core/update/StagingLock.h"
#include "util/Errors.h"
#include "util/FileOps.h"
#include "platform/Bundle.h"
#include "platform/DetachedProcess.h"
#include "platform/ProcessTable.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace wendar::relaunch {

namespace {

const QString kSeparator = QStringLiteral("--");

// Starts the program of the bundle at `path`; returns its pid.
pid_t startBundle(const QString& path, const QStringList& arguments) {
    const platform::Bundle bundle = platform::Bundle::open(path);
    const QString executable = bundle.executablePath();
    if (executable.isEmpty()) throw PlatformError(path + QStringLiteral(": no executable"));
    return platform::startDetached(executable, QStringList{executable} + arguments);
}

// Whether the child `pid` still runs after `settle` (it is reaped when it has ended).
bool keepsRunning(pid_t pid, std::chrono::milliseconds settle) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || r < 0) return false;
        if (timer.elapsed() >= settle.count()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

void startHelper(const RelaunchPlan& plan, const platform::ProcessTable& processes) {
    const auto start = processes.startTime(plan.pid);
    if (!start) throw PlatformError(QStringLiteral("cannot read the start time of this process"));
    HelperJob job;
    job.pid = plan.pid;
    job.startTime = *start;
    job.bundle = plan.bundle;
    job.staging = plan.staging;
    job.kept = plan.kept;
    job.arguments = QCoreApplication::arguments().mid(1);
    platform::startDetached(plan.helper, QStringList{plan.helper} + job.toArguments());
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

std::optional<HelperJob> HelperJob::parse(const QStringList& arguments) {
    if (arguments.size() < 6 || arguments[5] != kSeparator) return std::nullopt;
    HelperJob job;
    bool okPid = false;
    bool okStart = false;
    job.pid = static_cast<pid_t>(arguments[0].toInt(&okPid));
    job.startTime = arguments[1].toULongLong(&okStart);
    if (!okPid || !okStart || job.pid <= 0) return std::nullopt;
    job.bundle = arguments[2];
    job.staging = arguments[3];
    job.kept = arguments[4];
    if (job.bundle.isEmpty() || job.staging.isEmpty() || !job.kept.startsWith(job.staging + QLatin1Char('/')))
        return std::nullopt;
    job.arguments = arguments.mid(6);
    return job;
}

QStringList HelperJob::toArguments() const {
    return QStringList{QString::number(pid), QString::number(startTime), bundle, staging, kept, kSeparator} + arguments;
}

int finish(const HelperJob& job, const platform::ProcessTable& processes, std::chrono::milliseconds waitLimit,
           std::chrono::milliseconds settle) {
    // Held until this helper ends, so that the new console's clean-up of earlier updates' folders leaves
    // the kept bundle alone while it may still be needed. The kernel drops it if the helper is killed.
    const auto lock = StagingLock::take(job.staging);
    // The previous console holds its data folder's lock until it ends: the new one starts after that.
    QElapsedTimer waited;
    waited.start();
    while (processes.startTime(job.pid) == job.startTime) {
        if (waited.elapsed() > waitLimit.count()) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    try {
        const pid_t pid = startBundle(job.bundle, job.arguments);
        if (keepsRunning(pid, settle)) {
            fileops::removeTree(job.staging);
            return 0;
        }
    } catch (const std::exception&) {
    }
    // The new version did not come up: the previous one goes back and runs again.
    try {
        fileops::exchangePaths(job.kept, job.bundle);
        startBundle(job.bundle, job.arguments);
        fileops::removeTree(job.staging);
    } catch (const std::exception&) {
    }
    return 1;
}

}  // namespace wendar::relaunch
