#pragma once

#include "core/plugins/MigrationJournal.h"
#include "core/records/Plugin.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

#include <optional>

namespace wendar {

class BrowserSession;
class CDP;
class EventLog;
class PackageManager;
class PluginOperations;
class Sleeper;
class Store;
class WindowBook;

// Putting a window's plugin back on a known version: the user's one-step rollback of a closed window,
// the restore of the version an interrupted update replaced, and the recovery that restores every update
// left "applying" after undoing interrupted migrations.
class UpdateRecovery {
public:
    struct Parts {
        WindowBook& book;
        BrowserSession& browser;
        EventLog& log;
        Store& store;
        PackageManager& packages;
        Sleeper& sleeper;
        PluginOperations& operations;  // the runtime verification in force
        MigrationJournal journal;
    };

    explicit UpdateRecovery(Parts parts) : m_parts(std::move(parts)) {}

    // Needs a browser connection and a closed window. Swaps the run folder back to the copy the last
    // install kept, records the given-up version as rejected, then opens and verifies the window.
    QCoro::Task<> rollback(Plugin plugin, QString profile);

    // Undoes every managed window's unfinished migration, then restores every plugin whose update record
    // still says "applying". Stops at the first failure.
    QCoro::Task<> recover();

    // Puts the previous version of an update (`transaction`, the update record) back on disk, in the
    // running extension and in the records. Closed window: files and a "resume:" note for the lease.
    // Open window with the extension running: paused under the lease, restored, reloaded, checked and
    // released. Open window, extension not running: disabled, restored, enabled, reloaded, verified and
    // released. Throws on failure, leaving an open window's plugin paused (lease) or disabled.
    QCoro::Task<> restore(Plugin plugin, QString profile, QMap<QString, QString> transaction);

private:
    // How the previous version goes back: files only (closed window), through the running extension under
    // its lease, or with the stopped extension disabled meanwhile.
    enum class Way { Closed, Running, Stopped };
    struct Hold;

    // Finds the way and holds an open window's extension still (paused under the lease, or disabled).
    QCoro::Task<> holdStill(Hold* hold, Plugin plugin, QString profile, QString owner);
    // The target of the plugin's managed service worker when it runs; empty when no extension id is stored,
    // nullopt when the lookup failed.
    QCoro::Task<std::optional<QString>> runningWorker(CDP* cdp, Plugin plugin, QString profile);
    // Puts the previous version back in the run folder.
    void restoreFiles(const QString& profile, const QString& pluginID, const QString& previous);
    // Enables and reloads the stopped extension, verifies it and releases the lease.
    QCoro::Task<> restartStopped(Hold* hold, Plugin plugin, QString profile, QString owner);
    // Reloads the running extension, checks that it runs the previous version and releases the lease.
    QCoro::Task<> restartRunning(Hold* hold, Plugin plugin, QString profile, QString previous, QString owner);

    Parts m_parts;
};

}  // namespace wendar
