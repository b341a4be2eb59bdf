#pragma once

#include "core/records/Plugin.h"

#include <QCoro/QCoroTask>
#include <QJsonValue>
#include <QMap>
#include <QString>

#include <optional>

namespace wendar {

class CDP;
class Store;

// What a live update of one plugin in one window has reached: a JSON object of strings stored under
// "update:<window>:<plugin>". Every write replaces the whole record. Fields:
//   state     "applying", "verified" or "rolled-back" (a record without it is not applying)
//   version   the version being installed (applying), running (verified) or restored (restore)
//   previous  applying: the installed manifest's version just before the swap ("" when none)
//   owner     applying: the update-lease owner of the run
//   rejected  rolled-back: the version given up ("" when none)
struct UpdateRecord {
    static const QString kApplying;   // "applying"
    static const QString kVerified;   // "verified"
    static const QString kRolledBack; // "rolled-back"

    QMap<QString, QString> fields;

    // The shapes that are written.
    static UpdateRecord applying(const QString& version, const QString& previous, const QString& owner);
    static UpdateRecord verified(const QString& version);
    // A user's rollback: no "version".
    static UpdateRecord rolledBack(const QString& rejected);
    // A restore after a failed or interrupted update.
    static UpdateRecord restored(const QString& version, const QString& rejected);

    std::optional<QString> state() const { return field(QStringLiteral("state")); }
    std::optional<QString> version() const { return field(QStringLiteral("version")); }
    std::optional<QString> previous() const { return field(QStringLiteral("previous")); }
    std::optional<QString> owner() const { return field(QStringLiteral("owner")); }
    std::optional<QString> rejected() const { return field(QStringLiteral("rejected")); }
    // True only when "state" is exactly "applying".
    bool isApplying() const { return state() == kApplying; }

    std::optional<QString> field(const QString& key) const;
    QJsonValue toJson() const;
    // Every value must be a text.
    static UpdateRecord fromJson(const QJsonValue& value);
    bool operator==(const UpdateRecord&) const = default;
};

// A lease a restore of a closed window could not release: {owner, version} under
// "resume:<window>:<plugin>". Saved as {} once released. Empty, or without "owner": nothing pending.
struct ResumeRecord {
    QMap<QString, QString> fields;

    static ResumeRecord pending(const QString& owner, const QString& version);
    std::optional<QString> owner() const;
    std::optional<QString> version() const;
    bool isPending() const { return owner().has_value(); }

    QJsonValue toJson() const;
    static ResumeRecord fromJson(const QJsonValue& value);
    bool operator==(const ResumeRecord&) const = default;
};

// The per-plugin records that the plugin operations of a window leave in the store, under keys made of
// the window id and Plugin::id (never the name), and the update lease they hold in a running extension.
// Store failures pass up unchanged: a read that fails is an error, never "no record".
class OperationRecords {
public:
    // The lease's length in the extension's own clock.
    static constexpr qint64 kLeaseMilliseconds = 150000;

    explicit OperationRecords(Store& store) : m_store(store) {}

    static QString extensionIDKey(const QString& window, const QString& plugin);  // "extension-id:<w>:<p>"
    static QString updateKey(const QString& window, const QString& plugin);       // "update:<w>:<p>"
    static QString resumeKey(const QString& window, const QString& plugin);       // "resume:<w>:<p>"
    static QString migrationKey(const QString& window);                           // "migration:<w>"

    // The browser's id of the managed copy (a JSON string), or nothing when no row exists.
    std::optional<QString> extensionID(const QString& window, const QString& plugin);
    void saveExtensionID(const QString& window, const QString& plugin, const QString& id);
    // The stored id of the plugin's managed copy; fails with "插件尚未完成路径与身份确认，请先安装：" + the
    // plugin's name when none is stored.
    QString confirmedExtensionID(const QString& window, const Plugin& plugin);
    void removeExtensionID(const QString& window, const QString& plugin);

    std::optional<UpdateRecord> update(const QString& window, const QString& plugin);
    void saveUpdate(const QString& window, const QString& plugin, const UpdateRecord& record);

    std::optional<ResumeRecord> resume(const QString& window, const QString& plugin);
    void saveResume(const QString& window, const QString& plugin, const ResumeRecord& record);
    // Marks the resume record as done: an empty object.
    void clearResume(const QString& window, const QString& plugin);

    // A new lease owner: an upper-case UUID text.
    static QString newLeaseOwner();
    // Evaluates the release script with `owner` in the extension's worker `target` (no user gesture). The
    // result is not examined; a failed evaluation passes up.
    static QCoro::Task<> releaseLease(CDP* cdp, QString target, QString owner);

private:
    Store& m_store;
};

}  // namespace wendar
