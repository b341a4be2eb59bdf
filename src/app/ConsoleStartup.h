#pragma once

#include "app/ConsoleServices.h"
#include "app/MainWindow.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace wendar {
class Engine;
class HostBridge;
}  // namespace wendar

namespace wendar::platform {
class CodeIdentity;
class FolderDialog;
class Keychain;
class ProcessTable;
class UserDefaults;
}  // namespace wendar::platform

namespace wendar::app {

class MenuBarMenu;

// The running console: the one engine of the process, the menu and at most one main window, which may be
// closed and opened again any number of times without a second engine.
class Console : public QObject {
    Q_OBJECT

public:
    Console(std::unique_ptr<Engine> engine, ConsoleServices services);
    ~Console() override;

    Engine& engine() const { return *m_engine; }
    MenuBarMenu& menu() const { return *m_menu; }
    // Creates the main window when none exists, else shows and raises it.
    void openWindow();
    MainWindow* window() const { return m_window; }

private:
    std::unique_ptr<Engine> m_engine;
    ConsoleServices m_services;
    std::unique_ptr<MenuBarMenu> m_menu;
    QPointer<MainWindow> m_window;
};

// What the entry takes from the system; main() fills it with the Linux implementations.
struct ConsolePlatform {
    std::function<std::shared_ptr<platform::Keychain>()> keychain;
    // The user's defaults, and the code identity and process table that check the device service's process
    // (unset: no service process passes).
    std::function<std::shared_ptr<platform::UserDefaults>()> defaults;
    std::function<std::shared_ptr<const platform::CodeIdentity>()> identity;
    std::function<std::shared_ptr<const platform::ProcessTable>()> processes;
    // The desktop's folder dialog that the engine's installer drives when this console installs plugins
    // itself (null or unset: this process is not trusted to install).
    std::function<std::shared_ptr<platform::FolderDialog>()> folderDialog;
    // The window services for this program (login item, workspace, Accessibility, file chooser, ...).
    std::function<ConsoleServices(const std::shared_ptr<const HostBridge>& bridge)> services;
    // Shows a failed normal start to the user; the default is a modal alert, or standard error when no
    // display can show one.
    std::function<void(const QString& message)> alert;
};

// The console's entry: reads the command line before anything else, runs a probe and exits, or starts
// the engine (and its monitoring loop) and then the menu and the main window. Returns the exit status.
int runConsole(int argc, char** argv, ConsolePlatform platform);

}  // namespace wendar::app
