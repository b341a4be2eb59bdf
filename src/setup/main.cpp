/*
 * Entry point of the installer: it picks the command-line or the dialog mode from the arguments
 * and hands both the same install routine. installNow gathers the install place from this process
 * (home folder, bundle resources, user id, system tool paths) and wires the verifier, tool runner,
 * process table and file operations into one Installer run.
 */
#include "platform/Bundle.h"
#include "platform/BundleInfo.h"
#include "platform/Paths.h"
#include "platform/SystemTools.h"
#include "platform/TrustedRoots.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/ProcProcessTable.h"
#include "setup/BundleVerifier.h"
#include "setup/FileOperations.h"
#include "setup/Installer.h"
#include "setup/SetupAlerts.h"
#include "setup/SetupEntry.h"
#include "setup/ToolRunner.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <memory>

#include <unistd.h>

using namespace wendar;

namespace {

// One install with this process's bundle, home folder, user and tools.
void installNow(bool maintenance) {
    const auto bundle = platform::Bundle::main();
    setup::InstallPlace place;
    place.home = platform::homeDir();
    // Without a main bundle, resourcesPath keeps its default value.
    if (bundle) place.resourcesPath = bundle->resourcesPath();
    place.uid = ::getuid();
    place.launchctl = platform::systemToolPath(platform::SystemTool::Launchctl);
    place.open = platform::systemToolPath(platform::SystemTool::Open);

    // Trust comes from the root hash named in the installer's own Info.plist, not from a list of roots.
    const platform::LinuxCodeIdentity identity{platform::TrustedRoots()};
    const setup::BundleVerifier verifier(platform::BundleInfo::main(), identity);
    const setup::ToolRunner tools;
    const platform::ProcProcessTable processes;
    setup::FileOperations files;
    setup::Installer(place, verifier, tools, processes, files).install(maintenance);
}

}  // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    // argv[0] is skipped, and each argument is decoded with the local 8-bit encoding.
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    const auto parsed = setup::SetupEntry::parse(arguments);

    if (parsed.install) {
        // The command-line mode needs no widgets, so a QCoreApplication suffices; the dialog mode
        // below needs a QApplication for its message boxes.
        QCoreApplication app(argc, argv);
        return setup::SetupEntry::runCommandLine(&installNow, parsed.maintainHost, stdout, stderr);
    }

    QApplication app(argc, argv);
    const std::unique_ptr<setup::SetupAlerts> alerts = setup::SetupAlerts::forProcess();
    return setup::SetupEntry::runDialog(*alerts, &installNow);
}
