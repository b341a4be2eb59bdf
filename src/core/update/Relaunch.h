#pragma once

#include "core/update/BundleUpdater.h"

#include <QStringList>

#include <chrono>

namespace wendar::platform {
class ProcessTable;
}

// Finishing a console update outside the console's process: the console starts the helper program
// (tools/wendar-relaunch), which waits for the console to end and starts the new version.
namespace wendar::relaunch {

// The console's side: starts the plan's helper detached with this process's start time (from
// `processes`) and its command line (so the relaunched console runs in the same mode), then asks the
// application to quit. Throws PlatformError when the helper cannot be started; nothing is asked of the
// application then.
void startHelper(const RelaunchPlan& plan, const platform::ProcessTable& processes);

// The helper's command line: <pid> <start time> <bundle> <staging folder> <kept bundle> -- <arguments>...
struct HelperJob {
    pid_t pid = 0;
    quint64 startTime = 0;
    QString bundle;
    QString staging;
    QString kept;
    QStringList arguments;

    static std::optional<HelperJob> parse(const QStringList& arguments);  // without argv[0]
    QStringList toArguments() const;
};

// The helper's work. Holds the staging folder's StagingLock throughout, so that no clean-up takes the kept
// bundle while it may be needed. Waits (up to `waitLimit`) until the process (pid, start time, looked up
// in `processes`) has ended; starts the
// bundle's program with the job's arguments; once it still runs after `settle`, removes the staging
// folder with the kept bundle. When the new program cannot start or ends within `settle`, swaps the kept
// bundle back in place, starts it, and removes the staging folder (now holding the refused one). Returns
// the exit status: 0 when the new version runs, 1 otherwise.
int finish(const HelperJob& job, const platform::ProcessTable& processes,
           std::chrono::milliseconds waitLimit = std::chrono::minutes(10),
           std::chrono::milliseconds settle = std::chrono::seconds(2));

}  // namespace wendar::relaunch
