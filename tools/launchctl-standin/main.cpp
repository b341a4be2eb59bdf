// launchctl: stand-in for the system's launch-agent tool; the command line is described in Launchctl.h.
// Run as `launchctl --keep-agent <registry folder> <label>` it is the keeper of one loaded agent
// (AgentKeeper.h), which `launchctl bootstrap` starts.
#include "AgentKeeper.h"
#include "Launchctl.h"

#include "platform/linux/ProcProcessTable.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

#include <unistd.h>

int main(int argc, char** argv) {
    const wendar::platform::ProcProcessTable processes;
    // The agent's description comes on descriptor 3.
    if (argc == 4 && std::strcmp(argv[1], wendar::standin::AgentKeeper::kArgument) == 0)
        return wendar::standin::AgentKeeper::run(3, QString::fromLocal8Bit(argv[2]), ::getuid(), processes);

    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    QCoreApplication app(argc, argv);
    wendar::standin::Launchctl launchctl(wendar::standin::Launchctl::defaultStateFolder(), ::getuid(), processes, stdout,
                                         stderr);
    return launchctl.run(arguments);
}
