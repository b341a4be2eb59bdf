// OrvConsole: the console. The only place that chooses the system's implementations.

#include "app/ConsoleStartup.h"
#include "app/UpdateController.h"
#include "app/pages/UpdateCard.h"
#include "core/hostbridge/HostBridge.h"
#include "platform/BundleInfo.h"
#include "platform/SystemTools.h"
#include "platform/TrustedRoots.h"
#include "platform/linux/AtspiFolderDialog.h"
#include "platform/linux/FileUserDefaults.h"
#include "platform/linux/HeapSettings.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/OpenToolWorkspace.h"
#include "platform/linux/ProcProcessTable.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "platform/linux/XdgAutostartLoginItem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QSysInfo>

using namespace wendar;

namespace {

// Builds the desktop-side services the console's windows use; the bridge only feeds the update
// controller's standard environment.
app::ConsoleServices systemServices(const std::shared_ptr<const HostBridge>& bridge) {
    app::ConsoleServices services;
    // The bundle's CFBundleIdentifier key, or "orv-console" when the key is absent, is handed to
    // the autostart entry with this executable's path.
    const QString identifier =
        platform::BundleInfo::main().string(QStringLiteral("CFBundleIdentifier")).value_or(QStringLiteral("orv-console"));
    services.loginItem = std::make_shared<platform::XdgAutostartLoginItem>(
        identifier, QCoreApplication::applicationFilePath(), QStringLiteral("Orv Wendar"));
    // Opening files and links goes through the system's Open tool, looked up once here.
    services.workspace =
        std::make_shared<platform::OpenToolWorkspace>(platform::systemToolPath(platform::SystemTool::Open));
    // Asynchronous: it returns right after open(), and `done` is called later with the chosen
    // path, or with std::nullopt on cancel. A relative `suggested` name such as "export.json" is
    // placed in the home directory.
    services.chooseSaveFile = [](QWidget* parent, QString suggested, std::function<void(std::optional<QString>)> done) {
        auto* dialog = new QFileDialog(parent, QString(), QDir::home().filePath(suggested),
                                       QStringLiteral("JSON (*.json)"));
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setDefaultSuffix(QStringLiteral("json"));
        // The dialog owns itself and is deleted when it closes; both connections use it as their
        // context, so they end with it.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [done](const QString& file) { done(file); });
        QObject::connect(dialog, &QFileDialog::rejected, dialog, [done] { done(std::nullopt); });
        dialog->open();
    };
    services.hostName = [] { return QSysInfo::machineHostName(); };
    // One update controller for the process: every main window starts it and shows its card.
    auto updates = std::make_shared<ApplicationUpdates>(ApplicationUpdates::Environment::standard(bridge));
    services.startUpdates = [updates](Engine& engine) { updates->start(&engine); };
    // The card gets a raw pointer and does not own the controller.
    services.updateCard = [updates](QWidget* parent) -> QWidget* { return new UpdateCard(updates.get(), parent); };
    return services;
}

}  // namespace

// Each platform entry is a factory lambda, so an implementation is made only when runConsole calls
// for it.
int main(int argc, char** argv) {
    platform::settleHeap();
    app::ConsolePlatform platform;
    platform.keychain = [] { return std::make_shared<platform::SecretServiceKeychain>(); };
    platform.defaults = [] { return std::make_shared<platform::FileUserDefaults>(platform::FileUserDefaults::standardPath()); };
    // Code identities are checked against the trusted roots of the running program.
    platform.identity = []() -> std::shared_ptr<const platform::CodeIdentity> {
        return std::make_shared<platform::LinuxCodeIdentity>(platform::TrustedRoots::ofRunningProgram());
    };
    platform.processes = []() -> std::shared_ptr<const platform::ProcessTable> {
        return std::make_shared<platform::ProcProcessTable>();
    };
    // The folder dialog of the browser on this desktop, for installs this console runs itself (a console
    // that is a client of the device service hands them, and the grant, to the service instead).
    platform.folderDialog = []() -> std::shared_ptr<platform::FolderDialog> {
        // The dialog gets its own real-time sleeper.
        return std::make_shared<platform::AtspiFolderDialog>(std::make_shared<SystemSleeper>());
    };
    // A plain function: runConsole supplies the bridge when it asks for the services.
    platform.services = systemServices;
    return app::runConsole(argc, argv, std::move(platform));
}
