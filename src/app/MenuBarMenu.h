#pragma once

#include <QObject>

#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace wendar {
class Engine;
}

namespace wendar::app {

// The console's menu in the system tray: "打开Wendar", the engine's activity, "退出". Neither item runs
// through the engine's action runner and neither is ever disabled. A left click on the icon opens the
// main window as "打开Wendar" does; the menu comes with the right click.
class MenuBarMenu : public QObject {
    Q_OBJECT

public:
    MenuBarMenu(Engine& engine, std::function<void()> openWindow, std::function<void()> quit, QObject* parent = nullptr);
    ~MenuBarMenu() override;

    QMenu* menu() const { return m_menu; }
    QSystemTrayIcon* trayIcon() const { return m_tray; }
    // Shows the tray icon; false when the desktop has no tray.
    bool show();

private:
    QMenu* m_menu;
    QAction* m_activity;
    QSystemTrayIcon* m_tray;
};

}  // namespace wendar::app
