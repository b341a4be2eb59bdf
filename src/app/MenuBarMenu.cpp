/*
 * Builds the tray icon and its context menu, wiring the two commands to the callbacks the caller
 * passes and keeping the middle entry in step with the engine's activity text. The menu and the
 * icon are made without a Qt parent and are owned by this object; the icon appears only after
 * show().
 */
#include "app/MenuBarMenu.h"

#include "app/Style.h"
#include "core/engine/Engine.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace wendar::app {

MenuBarMenu::MenuBarMenu(Engine& engine, std::function<void()> openWindow, std::function<void()> quit, QObject* parent)
    : QObject(parent), m_menu(new QMenu), m_tray(new QSystemTrayIcon) {
    m_menu->setObjectName(QStringLiteral("menuBarMenu"));
    QAction* open = m_menu->addAction(QStringLiteral("打开Wendar"));
    open->setObjectName(QStringLiteral("打开Wendar"));
    connect(open, &QAction::triggered, this, [openWindow] { openWindow(); });
    // Starts with the current text; the connection below updates it on every activityChanged, and
    // because m_activity is the connection's context the connection ends when the action is
    // destroyed.
    m_activity = m_menu->addAction(engine.activity());
    m_activity->setObjectName(QStringLiteral("activity"));
    // A line of text, not a command.
    m_activity->setEnabled(false);
    connect(&engine, &Engine::activityChanged, m_activity, [this, &engine] { m_activity->setText(engine.activity()); });
    m_menu->addSeparator();
    QAction* exit = m_menu->addAction(QStringLiteral("退出"));
    exit->setObjectName(QStringLiteral("退出"));
    connect(exit, &QAction::triggered, this, [quit] { quit(); });

    m_tray->setIcon(style::symbol(QStringLiteral("desktop"), style::teal(), 22));
    m_tray->setToolTip(QStringLiteral("Orv Wendar"));
    m_tray->setContextMenu(m_menu);
    // Only a plain click opens the window; double and middle clicks and context-menu requests do
    // nothing here.
    connect(m_tray, &QSystemTrayIcon::activated, this, [openWindow](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) openWindow();
    });
}

// Neither object has a Qt parent, so both are deleted here; the tray goes first because it still
// refers to the menu.
MenuBarMenu::~MenuBarMenu() {
    delete m_tray;
    delete m_menu;
}

bool MenuBarMenu::show() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    m_tray->show();
    return true;
}

}  // namespace wendar::app
