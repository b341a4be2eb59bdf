#pragma once

#include "core/plugins/MigrationJournal.h"
#include "core/plugins/RuntimeVerifier.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace wendar {

class BrowserSession;
class CDP;
class EventLog;
class ExtensionInstaller;
class PackageFetcher;
class PackageManager;
class Sleeper;
class Store;
class WindowBook;

// Installs every plugin of one managed window into it: only while the window is closed (an open window
// is left marked "等待窗口关闭后安装" for a later patrol); every package is downloaded, validated and
// staged before the window opens; then each is loaded through the browser's own load-unpacked flow, old
// same-named extensions are taken over through the migration journal, and the result is verified at run
// time. A failure once the window's DevTools connection is open undoes the migration.
class PluginInstall {
public:
    struct Parts {
        WindowBook& book;
        BrowserSession& browser;
        EventLog& log;
        Store& store;
        PackageManager& packages;
        PackageFetcher& fetcher;
        std::shared_ptr<ExtensionInstaller> installer;
        Sleeper& sleeper;
        MigrationJournal journal;
        RuntimeVerifier verifier;
    };

    explicit PluginInstall(Parts parts) : m_parts(std::move(parts)) {}

    // The message of an install without the permission that driving the browser's folder dialog needs.
    static QString accessibilityRequired();
    // The status of a window whose install waits until it is closed.
    static QString waitingForClose();

    QCoro::Task<> run(QString profile);

    // Asks the window behind `cdp` up to 15 times, 0.3 s apart, for the service worker of extension `id`
    // named `name`; fails with "新插件后台未启动，保留旧插件" when it never answers.
    static QCoro::Task<> waitForBackground(CDP* cdp, QString name, QString id, Sleeper* sleeper);

private:
    // Stages every package; false when the window was opened meanwhile (the install then waits).
    QCoro::Task<bool> stage(QString profile);
    // Loads every plugin into the running window and records the new copies' ids.
    QCoro::Task<> load(CDP* cdp, QString profile);
    QCoro::Task<bool> windowIsOpen(QString profile);

    Parts m_parts;
};

}  // namespace wendar
