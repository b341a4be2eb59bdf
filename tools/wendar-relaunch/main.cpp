// wendar-relaunch: finishes a console update after the console has put the new bundle in place.
//
//   wendar-relaunch <pid> <start time> <bundle> <staging folder> <kept bundle> -- <console arguments>...
//
// Waits for the console process (pid and start time) to end, starts the bundle's program with the given
// arguments and removes the kept previous bundle once the new program runs; puts the previous bundle back
// and starts it when the new one does not come up. Exit status 0 when the new version runs, 1 otherwise,
// 2 for a usage error. The console starts it detached; nothing waits for it.
//
// WENDAR_RELAUNCH_SETTLE_MS (tests only) replaces the settle time: how long the new program must keep
// running before it counts as come up.
#include "core/update/Relaunch.h"
#include "platform/linux/ProcProcessTable.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto job = wendar::relaunch::HelperJob::parse(app.arguments().mid(1));
    if (!job) {
        std::fputs("usage: wendar-relaunch <pid> <start time> <bundle> <staging folder> <kept bundle> -- <arguments>...\n",
                   stderr);
        return 2;
    }
    const wendar::platform::ProcProcessTable processes;
    bool custom = false;
    const int settle = qEnvironmentVariableIntValue("WENDAR_RELAUNCH_SETTLE_MS", &custom);
    if (custom && settle > 0)
        return wendar::relaunch::finish(*job, processes, std::chrono::minutes(10), std::chrono::milliseconds(settle));
    return wendar::relaunch::finish(*job, processes);
}
