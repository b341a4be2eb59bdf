#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace wendar {

class CDP;
class Engine;
struct Plugin;

// Installs every plugin of one managed window into it: only while the window is closed (an open window
// is left marked "等待窗口关闭后安装" for a later patrol); every package is downloaded, validated and
// staged before the window opens; then each is loaded through the browser's own load-unpacked flow, old
// same-named extensions are taken over through the migration journal, and the result is verified at run
// time. A failure once the window's DevTools connection is open undoes the migration.
class PluginInstall {
public:
    explicit PluginInstall(Engine& engine) : m_engine(engine) {}

    // The message of an install without the permission that driving the browser's folder dialog needs.
    static QString accessibilityRequired();

    QCoro::Task<> run(QString profile);

private:
    // Stages every package; false when the window was opened meanwhile (the install then waits).
    QCoro::Task<bool> stage(QString profile);
    // Loads every plugin into the running window and records the new copies' ids.
    QCoro::Task<> load(CDP* cdp, QString profile);
    QCoro::Task<> waitForBackground(CDP* cdp, QString name, QString id);
    QCoro::Task<bool> windowIsOpen(QString profile);

    Engine& m_engine;
};

}  // namespace wendar
