#pragma once

#include "core/records/Plugin.h"

#include <QCoro/QCoroTask>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace wendar {

class BrowserSession;
class CDP;
class EventLog;
class PackageManager;
class Sleeper;
class Store;

// One plugin's migration from same-named extensions loaded from other folders: what the install is about
// to change, so that an unfinished migration can be undone.
struct MigrationEntry {
    Plugin plugin;
    QString directory;                      // the plugin's run folder when the entry was written
    QStringList oldIDs;                     // enabled same-named extensions outside it; never empty
    std::optional<QString> priorManagedID;  // "extension-id:" before the install; left out when absent

    QJsonValue toJson() const;
    static MigrationEntry fromJson(const QJsonValue& value);  // plugin, directory and oldIDs required
    bool operator==(const MigrationEntry&) const = default;
};

// A window's migration journal, kv "migration:<window>": a JSON array of entries in the order written, at
// most one per plugin id. Emptied by saving an empty array, never by deleting the row.
class MigrationJournal {
public:
    struct Parts {
        BrowserSession& browser;
        EventLog& log;
        Store& store;
        PackageManager& packages;
        Sleeper& sleeper;
    };

    explicit MigrationJournal(Parts parts) : m_parts(parts) {}

    // The journal (absent: empty). Store and JSON errors pass up.
    QList<MigrationEntry> entries(const QString& profile);
    void clear(const QString& profile);

    // Before a plugin's native install into a running window: journals the enabled extensions of the
    // plugin's name that are not loaded from its run folder. Nothing to journal: nothing written. An
    // entry for the same plugin still in the journal fails with "上次插件迁移尚未恢复，停止重试".
    QCoro::Task<> prepare(CDP* cdp, QString profile, Plugin plugin);
    // Undoes every entry in journal order (managed copies disabled, old instances enabled, the extension-id
    // record put back), opening a closed window for it and closing it again, then empties the journal and
    // logs. An empty journal returns at once without any browser access. On a failure the journal stays
    // whole, so the next recovery starts again from its first entry.
    QCoro::Task<> recover(QString profile);

private:
    QCoro::Task<> undo(CDP* cdp, QString profile, MigrationEntry entry);

    Parts m_parts;
};

}  // namespace wendar
