// The launchctl stand-in whose keepers get no pidfd for the programs they start (EMFILE, as in a keeper that
// has used up its descriptors) while the file that WENDAR_TEST_NO_PIDFD names exists; otherwise the
// stand-in as it is built (its main, with the keeper's pidfd through this seam).
#include "AgentKeeper.h"
#include "Launchctl.h"

#include "platform/linux/ProcProcessTable.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {

int pidfdUnlessMarked(pid_t pid) {
    const QString marker = qEnvironmentVariable("WENDAR_TEST_NO_PIDFD");
    if (!marker.isEmpty() && QFileInfo::exists(marker)) {
        errno = EMFILE;
        return -1;
    }
    return wendar::standin::AgentKeeper::openPidfd(pid);
}

}  // namespace

int main(int argc, char** argv) {
    const wendar::platform::ProcProcessTable processes;
    if (argc == 4 && std::strcmp(argv[1], wendar::standin::AgentKeeper::kArgument) == 0)
        return wendar::standin::AgentKeeper::run(3, QString::fromLocal8Bit(argv[2]), ::getuid(), processes, pidfdUnlessMarked);

    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    QCoreApplication app(argc, argv);
    wendar::standin::Launchctl launchctl(wendar::standin::Launchctl::defaultStateFolder(), ::getuid(), processes, stdout,
                                         stderr);
    return launchctl.run(arguments);
}
