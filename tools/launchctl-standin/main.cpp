// launchctl: stand-in for the system's launch-agent tool; the command line is described in Launchctl.h.
#include "Launchctl.h"

#include "platform/linux/ProcProcessTable.h"

#include <QCoreApplication>

#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    QCoreApplication app(argc, argv);
    const wendar::platform::ProcProcessTable processes;
    wendar::standin::Launchctl launchctl(wendar::standin::Launchctl::defaultStateFolder(), ::getuid(), processes, stdout,
                                         stderr);
    return launchctl.run(arguments);
}
