// OrvDeviceHost: the per-user device service. Started with --service by the launch agent, which hands it the
// service's listening socket; started by hand (or again while it runs, or while the launch agent holds its
// socket) it opens the console next to its bundle.

#include "core/hostbridge/HostBridge.h"
#include "core/hostbridge/HostTransport.h"
#include "util/Errors.h"
#include "core/plugins/NativeInstaller.h"
#include "util/Clock.h"
#include "host/ConsoleOpener.h"
#include "host/GuardedInstall.h"
#include "host/HostListener.h"
#include "host/HostOperations.h"
#include "host/SingleInstance.h"
#include "platform/Bundle.h"
#include "platform/BundleInfo.h"
#include "platform/ServiceSocket.h"
#include "platform/SystemTools.h"
#include "platform/TrustedRoots.h"
#include "platform/linux/AtspiFolderDialog.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/ProcProcessTable.h"
#include "platform/linux/SecretServiceKeychain.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>

namespace {

constexpr char kServiceArgument[] = "--service";
constexpr char kClientRequirementKey[] = "OrvClientRequirement";

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char b = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &b, 1);
}

void fail(const QString& text) { std::fprintf(stderr, "OrvDeviceHost: %s\n", text.toLocal8Bit().constData()); }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    using namespace wendar;

    const QStringList arguments = QCoreApplication::arguments();
    const bool launchedAsService = arguments.mid(1).contains(QLatin1String(kServiceArgument));

    const auto bundle = platform::Bundle::main();
    const platform::BundleInfo info = platform::BundleInfo::main();
    auto identity = std::make_shared<platform::LinuxCodeIdentity>(platform::TrustedRoots::ofRunningProgram());
    auto processes = std::make_shared<platform::ProcProcessTable>();
    const auto requirement = [info] { return info.string(QLatin1String(kClientRequirementKey)).value_or(QString()); };
    const host::ConsoleOpener opener(bundle ? std::optional<QString>(bundle->path()) : std::nullopt,
                                     info.string(QLatin1String(kClientRequirementKey)), identity,
                                     platform::systemToolPath(platform::SystemTool::Open));

    const QString folder = transport::runtimeFolder();
    try {
        // Started by the launch agent for a connection: the agent's listening socket comes with the start.
        const std::optional<int> inherited = platform::servicesocket::takeInherited(QLatin1String(transport::kServiceName));
        transport::makePrivateFolder(folder);
        const QString socket = transport::socketPath(folder);

        std::optional<host::SingleInstance> instance;
        if (!inherited) {
            instance.emplace(transport::lockPath(folder));
            // Already running for this user, or the launch agent holds the service's socket and starts the
            // service when a client connects (the knock has just done so): opening it again opens the console.
            if (!instance->held() || platform::servicesocket::takesConnections(socket)) {
                instance.reset();
                if (!launchedAsService) opener.open();
                return 0;
            }
        }

        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) throwErrno(QStringLiteral("socketpair"), errno);
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
        std::signal(SIGPIPE, SIG_IGN);
        QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

        // The desktop's folder dialog: the permission this service holds, and the native installs it runs.
        auto sleeper = std::make_shared<SystemSleeper>();
        auto dialog = std::make_shared<platform::AtspiFolderDialog>(sleeper);
        auto installer = std::make_shared<NativeInstaller>(dialog, sleeper);
        host::HostOperations::Access access{[installer] { return installer->authorized(); },
                                            [installer] { installer->requestAccess(); }};
        host::HostOperations operations(std::make_shared<platform::SecretServiceKeychain>(), access);
        host::GuardedInstall::Environment installEnvironment;
        installEnvironment.install = [installer](QString directory, QString name, CDP* cdp, qint64 pid, std::function<bool()> cancelled) {
            return installer->installLocally(std::move(directory), std::move(name), cdp, pid, std::move(cancelled));
        };
        installEnvironment.processes = processes;
        installEnvironment.identity = identity;
        operations.setInstall(std::make_shared<host::GuardedInstall>(std::move(installEnvironment)));
        host::HostListener listener(operations, identity, processes, requirement);
        if (inherited) listener.adopt(*inherited);
        else listener.listen(socket);

        if (!launchedAsService) opener.open();
        const int status = app.exec();
        listener.close();
        return status;
    } catch (const std::exception& e) {
        fail(describe(e));
        return 1;
    }
}
