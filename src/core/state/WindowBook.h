#pragma once

#include "core/records/Connection.h"
#include "core/records/CreationJob.h"
#include "core/records/ManagedProfile.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace wendar {

class Store;

// The records the console keeps about its machine and its windows, and their saving: the connection, the
// managed windows, the creation jobs, the window registrations waiting for the Orv server and the receipts
// of confirmed plugin tokens (all saved), and the browser's windows offered for take-over (never saved).
//
// Windows and jobs are found and changed by id, in one step with no suspension between finding and writing:
// callers never keep a position in a list across a wait. Each change of a list, or of the connection,
// emits its signal once, and only when something really changed.
//
// The book keeps each window's and each job's encoded record: a save encodes again only what changed since
// the last save, while the stored lists stay the JSON of the whole list, byte for byte.
//
// Main thread only; the store outlives the book.
class WindowBook : public QObject {
    Q_OBJECT

public:
    struct Records {
        Connection connection;
        QList<ManagedProfile> windows;
        QList<CreationJob> jobs;
        QMap<QString, QString> enrollments;
        QMap<QString, QString> tokenReceipts;
    };

    // The kv keys of the saved records.
    static const QString kConnectionKey;     // "connection"
    static const QString kProfilesKey;       // "profiles"
    static const QString kJobsKey;           // "jobs"
    static const QString kEnrollmentsKey;    // "enrollments"
    static const QString kTokenReceiptsKey;  // "token-receipts"

    // The failure of every change of a window that is no longer managed.
    static QString windowGone();

    WindowBook(Store& store, Records records);
    ~WindowBook() override;

    // ---- The connection ----
    const Connection& connection() const { return m_connection; }
    void setConnection(const Connection& connection);
    void updateConnection(const std::function<void(Connection&)>& change);

    // ---- Managed windows ----
    const QList<ManagedProfile>& windows() const { return m_windows; }
    void setWindows(const QList<ManagedProfile>& windows);
    void addWindow(const ManagedProfile& window);
    // The window as it is now, or nullopt.
    std::optional<ManagedProfile> find(const QString& id) const;
    // The window as it is now; fails with windowGone() when it is not managed.
    ManagedProfile window(const QString& id) const;
    // Changes the first window with this id in place; false, and nothing changed, when there is none.
    bool update(const QString& id, const std::function<void(ManagedProfile&)>& change);
    // The same, failing with windowGone() when there is none.
    void change(const QString& id, const std::function<void(ManagedProfile&)>& change);
    // Changes every window that `which` selects, each as a change of its own.
    void changeEach(const std::function<bool(const ManagedProfile&)>& which,
                    const std::function<void(ManagedProfile&)>& change);
    // Sets a window's status (windowGone() when it is not managed), then saves.
    void setStatus(const QString& id, const QString& status);

    // ---- Creation jobs ----
    const QList<CreationJob>& jobs() const { return m_jobs; }
    void setJobs(const QList<CreationJob>& jobs);
    void addJob(const CreationJob& job);
    std::optional<CreationJob> findJob(const QString& id) const;
    bool updateJob(const QString& id, const std::function<void(CreationJob&)>& change);

    // ---- Windows the browser offers for take-over ----
    const QList<ManagedProfile>& available() const { return m_available; }
    void setAvailable(const QList<ManagedProfile>& available);

    // ---- Registrations and receipts ----
    // Window registrations waiting for the server (window id -> request id).
    const QMap<QString, QString>& enrollments() const { return m_enrollments; }
    void setEnrollments(const QMap<QString, QString>& enrollments) { m_enrollments = enrollments; }
    // Registers a window with a new request id (an upper-case UUID).
    void enrol(const QString& windowID);
    // Receipt digests of confirmed plugin tokens ("<window>:<plugin>" -> digest).
    const QMap<QString, QString>& tokenReceipts() const { return m_tokenReceipts; }
    void setTokenReceipts(const QMap<QString, QString>& receipts) { m_tokenReceipts = receipts; }
    // Records that the running extension confirmed `token` for this window and plugin.
    void confirmToken(const QString& windowID, const QString& pluginID, const QString& token);
    // The receipt of `token` when it is the one confirmed for this window and plugin, else nullopt.
    std::optional<QString> confirmedReceipt(const QString& windowID, const QString& pluginID, const QString& token) const;
    // Key of tokenReceipts(): "<window>:<plugin>".
    static QString receiptKey(const QString& windowID, const QString& pluginID);
    // Lower-case hexadecimal SHA-256 of the build's receipt prefix followed by the token (UTF-8).
    static QString receiptDigest(const QString& token);

    // ---- Saving ----
    // Saves "connection", "profiles", "jobs", "enrollments" and "token-receipts", in this order, each as its
    // own write, all in one commit; a record already stored with the same bytes is not written again. The
    // first failure ends it: the records before it stay saved, the later ones unwritten.
    void save();
    // How many window and job records have been encoded so far.
    qint64 encodings() const { return m_encodings; }

Q_SIGNALS:
    void connectionChanged();
    void windowsChanged();
    void jobsChanged();
    void availableChanged();

private:
    // Puts `changed` at `index`, unless it equals the window there.
    void replaceWindow(qsizetype index, const ManagedProfile& changed);
    template <typename Record>
    QByteArray encodeList(const QList<Record>& records, QList<QByteArray>& encoded);

    Store& m_store;
    Connection m_connection;
    QList<ManagedProfile> m_windows;
    QList<QByteArray> m_windowCodes;  // parallel to m_windows; null: encoded at the next save
    QList<CreationJob> m_jobs;
    QList<QByteArray> m_jobCodes;     // parallel to m_jobs
    QList<ManagedProfile> m_available;
    QMap<QString, QString> m_enrollments;
    QMap<QString, QString> m_tokenReceipts;
    qint64 m_encodings = 0;
};

}  // namespace wendar
