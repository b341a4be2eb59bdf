/*
 * Implements the per-plugin update and resume records and the store access described in the
 * header. Each record is a string map: factory functions build the shape being written, accessors
 * read single fields, and toJson/fromJson convert through the shared JSON helpers.
 * OperationRecords makes every key from a family prefix, the window id and the plugin id, then
 * loads, saves or removes through the Store it borrows. The update lease lives in the extension,
 * not in the store, so releasing it means running a script over DevTools.
 */
#include "core/plugins/OperationRecords.h"

#include "core/devtools/CDP.h"
#include "core/plugins/ExtensionContract.h"
#include "core/storage/Store.h"
#include "util/Errors.h"
#include "util/Json.h"

#include <QUuid>

namespace wendar {

namespace {

// The family already ends in a colon, so key("update:", "w1", "p2") gives "update:w1:p2". The
// migration key does not use this helper and has no plugin part.
QString key(const char* family, const QString& window, const QString& plugin) {
    return QLatin1String(family) + window + u':' + plugin;
}

// A field that is present with an empty value comes back as "" and not nullopt. For example, an
// applying record with no earlier version still answers previous() with "".
std::optional<QString> lookup(const QMap<QString, QString>& fields, const QString& name) {
    const auto it = fields.constFind(name);
    if (it == fields.constEnd()) return std::nullopt;
    return *it;
}

}  // namespace

const QString UpdateRecord::kApplying = QStringLiteral("applying");
const QString UpdateRecord::kVerified = QStringLiteral("verified");
const QString UpdateRecord::kRolledBack = QStringLiteral("rolled-back");

// All four fields are always written, even when previous is "", so an applying record always has
// the same shape.
UpdateRecord UpdateRecord::applying(const QString& version, const QString& previous, const QString& owner) {
    return {{{QStringLiteral("state"), kApplying},
             {QStringLiteral("version"), version},
             {QStringLiteral("previous"), previous},
             {QStringLiteral("owner"), owner}}};
}

UpdateRecord UpdateRecord::verified(const QString& version) {
    return {{{QStringLiteral("state"), kVerified}, {QStringLiteral("version"), version}}};
}

// rolledBack and restored share the state kRolledBack. Only restored carries a "version", and that
// is how a user's rollback is told apart from a restore.
UpdateRecord UpdateRecord::rolledBack(const QString& rejected) {
    return {{{QStringLiteral("state"), kRolledBack}, {QStringLiteral("rejected"), rejected}}};
}

UpdateRecord UpdateRecord::restored(const QString& version, const QString& rejected) {
    return {{{QStringLiteral("state"), kRolledBack},
             {QStringLiteral("version"), version},
             {QStringLiteral("rejected"), rejected}}};
}

std::optional<QString> UpdateRecord::field(const QString& name) const { return lookup(fields, name); }

QJsonValue UpdateRecord::toJson() const { return json::fromStringMap(fields); }

UpdateRecord UpdateRecord::fromJson(const QJsonValue& value) {
    return {json::toStringMap(value, QStringLiteral("update"))};
}

ResumeRecord ResumeRecord::pending(const QString& owner, const QString& version) {
    return {{{QStringLiteral("owner"), owner}, {QStringLiteral("version"), version}}};
}

std::optional<QString> ResumeRecord::owner() const { return lookup(fields, QStringLiteral("owner")); }
std::optional<QString> ResumeRecord::version() const { return lookup(fields, QStringLiteral("version")); }

QJsonValue ResumeRecord::toJson() const { return json::fromStringMap(fields); }

ResumeRecord ResumeRecord::fromJson(const QJsonValue& value) {
    return {json::toStringMap(value, QStringLiteral("resume"))};
}

QString OperationRecords::extensionIDKey(const QString& window, const QString& plugin) {
    return key("extension-id:", window, plugin);
}
QString OperationRecords::updateKey(const QString& window, const QString& plugin) { return key("update:", window, plugin); }
QString OperationRecords::resumeKey(const QString& window, const QString& plugin) { return key("resume:", window, plugin); }
QString OperationRecords::migrationKey(const QString& window) { return QStringLiteral("migration:") + window; }

std::optional<QString> OperationRecords::extensionID(const QString& window, const QString& plugin) {
    return m_store.load<QString>(extensionIDKey(window, plugin));
}

void OperationRecords::saveExtensionID(const QString& window, const QString& plugin, const QString& id) {
    m_store.save(extensionIDKey(window, plugin), id);
}

// The lookup uses plugin.id, but the error message names plugin.name, so the user sees a readable
// name.
QString OperationRecords::confirmedExtensionID(const QString& window, const Plugin& plugin) {
    const std::optional<QString> id = extensionID(window, plugin.id);
    if (!id) throw WendarError(QStringLiteral("插件尚未完成路径与身份确认，请先安装：") + plugin.name);
    return *id;
}

void OperationRecords::removeExtensionID(const QString& window, const QString& plugin) {
    m_store.remove(extensionIDKey(window, plugin));
}

std::optional<UpdateRecord> OperationRecords::update(const QString& window, const QString& plugin) {
    return m_store.load<UpdateRecord>(updateKey(window, plugin));
}

void OperationRecords::saveUpdate(const QString& window, const QString& plugin, const UpdateRecord& record) {
    m_store.save(updateKey(window, plugin), record);
}

std::optional<ResumeRecord> OperationRecords::resume(const QString& window, const QString& plugin) {
    return m_store.load<ResumeRecord>(resumeKey(window, plugin));
}

void OperationRecords::saveResume(const QString& window, const QString& plugin, const ResumeRecord& record) {
    m_store.save(resumeKey(window, plugin), record);
}

// The key is overwritten with an empty object rather than removed. resume() then returns a record
// whose isPending() is false, not nullopt.
void OperationRecords::clearResume(const QString& window, const QString& plugin) {
    saveResume(window, plugin, ResumeRecord{});
}

// The UUID is written without braces and in upper case, giving text of the form
// XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.
QString OperationRecords::newLeaseOwner() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QCoro::Task<> OperationRecords::releaseLease(CDP* cdp, QString target, QString owner) {
    // The script is built from the owner, so a release names the lease it means. The value the
    // evaluation returns is discarded.
    const QString script = contract::releaseLease(owner);
    co_await cdp->evaluate(target, script, false);
}

}  // namespace wendar
