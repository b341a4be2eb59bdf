/*
 * Keeps, per window, a stored list of extensions that a plugin install is about to switch off, and
 * can switch them back. prepare writes an entry before an install, from the browser's current
 * inventory. recover replays every entry through undo on one CDP connection, opening the window
 * first when it has no port. The journal is emptied only after every entry succeeds. Entries
 * round-trip through toJson and fromJson.
 */
#include "core/plugins/MigrationJournal.h"

#include "core/devtools/CDP.h"
#include "core/network/BitClient.h"
#include "core/plugins/OperationRecords.h"
#include "core/plugins/PackageManager.h"
#include "core/state/BrowserSession.h"
#include "core/state/EventLog.h"
#include "core/storage/Store.h"
#include "util/Clock.h"
#include "util/Errors.h"
#include "util/Json.h"

#include <QJsonArray>
#include <QJsonObject>

#include <exception>

namespace wendar {

namespace {

const QString kEnabled = QStringLiteral("ENABLED");

// Only the exact text ENABLED counts; every other state, or a missing one, is treated as disabled.
bool enabled(const ExtensionRow& row) { return row.value(QStringLiteral("state")) == kEnabled; }

}  // namespace

QJsonValue MigrationEntry::toJson() const {
    QJsonObject o{{QStringLiteral("plugin"), plugin.toJson()},
                  {QStringLiteral("directory"), directory},
                  {QStringLiteral("oldIDs"), QJsonArray::fromStringList(oldIDs)}};
    // Leaving the key out lets fromJson read an absent id back as nullopt, which undo treats as
    // removing the record.
    if (priorManagedID) o.insert(QStringLiteral("priorManagedID"), *priorManagedID);
    return o;
}

MigrationEntry MigrationEntry::fromJson(const QJsonValue& value) {
    const auto r = json::Reader::of(value, QStringLiteral("migration"));
    MigrationEntry e;
    e.plugin = Plugin::fromJson(r.value(QStringLiteral("plugin")));
    e.directory = r.string(QStringLiteral("directory"));
    for (const QJsonValue& id : r.array(QStringLiteral("oldIDs"))) e.oldIDs.append(json::toString(id, QStringLiteral("oldIDs")));
    e.priorManagedID = r.optString(QStringLiteral("priorManagedID"));
    return e;
}

QList<MigrationEntry> MigrationJournal::entries(const QString& profile) {
    // No stored row yields an empty list.
    return m_parts.store.load<QList<MigrationEntry>>(OperationRecords::migrationKey(profile)).value_or(QList<MigrationEntry>());
}

void MigrationJournal::clear(const QString& profile) {
    m_parts.store.save(OperationRecords::migrationKey(profile), QList<MigrationEntry>());
}

QCoro::Task<> MigrationJournal::prepare(CDP* cdp, QString profile, Plugin plugin) {
    const QString directory = m_parts.packages.directory(profile, plugin.id);
    const QList<ExtensionRow> rows = co_await cdp->extensionInventory(plugin.name);
    QStringList oldIDs;
    for (const ExtensionRow& row : rows) {
        // A row without a path counts as outside. Example: rows b at /other (enabled) and c at
        // /other (disabled), plus one at the run folder, give oldIDs [b].
        const bool outside = !row.contains(QStringLiteral("path")) || row.value(QStringLiteral("path")) != directory;
        if (outside && enabled(row) && row.contains(QStringLiteral("id"))) oldIDs.append(row.value(QStringLiteral("id")));
    }
    if (oldIDs.isEmpty()) co_return;

    QList<MigrationEntry> journal = entries(profile);
    // The duplicate check only runs when there is something to journal, so a clean window never
    // fails on a stale entry.
    for (const MigrationEntry& entry : journal)
        if (entry.plugin.id == plugin.id) throw WendarError(QStringLiteral("上次插件迁移尚未恢复，停止重试"));
    // The id is read before the install can overwrite it.
    const std::optional<QString> prior = OperationRecords(m_parts.store).extensionID(profile, plugin.id);
    journal.append(MigrationEntry{plugin, directory, oldIDs, prior});
    m_parts.store.save(OperationRecords::migrationKey(profile), journal);
}

QCoro::Task<> MigrationJournal::recover(QString profile) {
    const QList<MigrationEntry> journal = entries(profile);
    if (journal.isEmpty()) co_return;
    const std::shared_ptr<BitClient> bit = m_parts.browser.client();

    const QMap<QString, qint64> ports = co_await bit->ports();
    // The window counts as opened here when its profile has no debugging port.
    const bool openedHere = !ports.contains(profile);
    if (openedHere) co_await BrowserSession::openForInstall(bit, profile);
    std::unique_ptr<CDP> cdp = co_await bit->cdp(profile, &m_parts.sleeper);
    std::exception_ptr failure;
    try {
        // Undo stops at the first failing entry; entries already undone are simply undone again by
        // the next recovery.
        for (const MigrationEntry& entry : journal) co_await undo(cdp.get(), profile, entry);
    } catch (...) {
        failure = std::current_exception();
    }
    cdp->close();
    if (failure) std::rethrow_exception(failure);  // a window opened here stays open; the journal stays

    // The journal is cleared only after the window is closed, so a failure while closing keeps it
    // for another recovery.
    if (openedHere) co_await BrowserSession::close(bit, profile);
    clear(profile);
    m_parts.log.record(QStringLiteral("未完成的插件迁移已恢复原插件启用状态"), QStringLiteral("info"), profile, QString());
}

QCoro::Task<> MigrationJournal::undo(CDP* cdp, QString profile, MigrationEntry entry) {
    const QList<ExtensionRow> rows = co_await cdp->extensionInventory(entry.plugin.name);
    // The managed copies first, then the old instances.
    for (const ExtensionRow& row : rows) {
        if (row.value(QStringLiteral("path")) != entry.directory || !row.contains(QStringLiteral("path")) || !enabled(row))
            continue;
        if (!row.contains(QStringLiteral("id"))) throw WendarError(QStringLiteral("迁移恢复缺少插件标识"));
        co_await cdp->extensionControl(row.value(QStringLiteral("id")), QStringLiteral("disable"));
    }
    for (const QString& old : entry.oldIDs) {
        bool installed = false;
        for (const ExtensionRow& row : rows)
            installed = installed || (row.contains(QStringLiteral("id")) && row.value(QStringLiteral("id")) == old);
        // An id that is no longer listed throws at that point, after earlier old ids were already
        // enabled; the stored id record is then left unchanged.
        if (!installed) throw WendarError(QStringLiteral("旧插件已被移除，无法恢复原状态"));
        co_await cdp->extensionControl(old, QStringLiteral("enable"));
    }
    // The extension-id record is put back only after every browser change has succeeded.
    OperationRecords records(m_parts.store);
    if (entry.priorManagedID)
        records.saveExtensionID(profile, entry.plugin.id, *entry.priorManagedID);
    else
        records.removeExtensionID(profile, entry.plugin.id);
}

}  // namespace wendar
