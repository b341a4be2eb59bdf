/*
 * Keeps the in-memory connection, managed windows, creation jobs, available windows, enrolments
 * and token receipts, and emits a change signal only when a record really changes. Windows and
 * jobs each have a parallel list of cached JSON encodings. A change to an element clears its slot,
 * so save() re-encodes only changed elements. Edits work on a copy and replace the element, so an
 * edit that leaves a record equal costs no signal and keeps its cached encoding. Enrolments and
 * receipts change without signals and reach disk only at the next save().
 */
#include "core/state/WindowBook.h"

#include "core/storage/Store.h"
#include "util/BuildSettings.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "util/Text.h"

namespace wendar {

namespace {

// Assigns and emits only on a real change.
template <typename T, typename Signal> void publish(WindowBook* book, T& field, const T& value, Signal signal) {
    // The equality test uses each type's defaulted operator==, so any field difference counts as a
    // change.
    if (field == value) return;
    field = value;
    Q_EMIT(book->*signal)();
}

}  // namespace

const QString WindowBook::kConnectionKey = QStringLiteral("connection");
const QString WindowBook::kProfilesKey = QStringLiteral("profiles");
const QString WindowBook::kJobsKey = QStringLiteral("jobs");
const QString WindowBook::kEnrollmentsKey = QStringLiteral("enrollments");
const QString WindowBook::kTokenReceiptsKey = QStringLiteral("token-receipts");

QString WindowBook::windowGone() { return QStringLiteral("未接管这个窗口"); }

// The encoding caches start as null entries, one per loaded record, so the first save encodes each
// of them.
WindowBook::WindowBook(Store& store, Records records)
    : m_store(store),
      m_connection(std::move(records.connection)),
      m_windows(std::move(records.windows)),
      m_windowCodes(m_windows.size()),
      m_jobs(std::move(records.jobs)),
      m_jobCodes(m_jobs.size()),
      m_enrollments(std::move(records.enrollments)),
      m_tokenReceipts(std::move(records.tokenReceipts)) {}

WindowBook::~WindowBook() = default;

// ---- The connection ----

void WindowBook::setConnection(const Connection& connection) {
    publish(this, m_connection, connection, &WindowBook::connectionChanged);
}

// The change runs on a copy, so nothing is assigned or signalled unless the edited copy differs.
void WindowBook::updateConnection(const std::function<void(Connection&)>& change) {
    Connection next = m_connection;
    change(next);
    setConnection(next);
}

// ---- Managed windows ----

void WindowBook::setWindows(const QList<ManagedProfile>& windows) {
    if (m_windows == windows) return;
    m_windows = windows;
    // Replacing the whole list drops every cached encoding, even for elements that stayed equal,
    // because the indexes no longer correspond.
    m_windowCodes = QList<QByteArray>(m_windows.size());
    Q_EMIT windowsChanged();
}

void WindowBook::addWindow(const ManagedProfile& window) {
    m_windows.append(window);
    // The null slot marks the new window as not yet encoded; the cache must keep exactly one slot
    // per window.
    m_windowCodes.append(QByteArray());
    Q_EMIT windowsChanged();
}

std::optional<ManagedProfile> WindowBook::find(const QString& id) const {
    for (const ManagedProfile& w : m_windows)
        if (w.id == id) return w;
    return std::nullopt;
}

ManagedProfile WindowBook::window(const QString& id) const {
    std::optional<ManagedProfile> found = find(id);
    if (!found) throw WendarError(windowGone());
    return *found;
}

void WindowBook::replaceWindow(qsizetype index, const ManagedProfile& changed) {
    // An unchanged window keeps its cached encoding and emits nothing.
    if (m_windows.at(index) == changed) return;
    m_windows[index] = changed;
    m_windowCodes[index] = QByteArray();
    Q_EMIT windowsChanged();
}

// Only the first window with this id is edited; the result is false when no window matches.
bool WindowBook::update(const QString& id, const std::function<void(ManagedProfile&)>& change) {
    for (qsizetype i = 0; i < m_windows.size(); ++i) {
        if (m_windows.at(i).id != id) continue;
        ManagedProfile next = m_windows.at(i);
        change(next);
        replaceWindow(i, next);
        return true;
    }
    return false;
}

void WindowBook::change(const QString& id, const std::function<void(ManagedProfile&)>& change) {
    if (!update(id, change)) throw WendarError(windowGone());
}

// Unlike update, every window the predicate accepts is edited, and each one that changed emits its
// own windowsChanged.
void WindowBook::changeEach(const std::function<bool(const ManagedProfile&)>& which,
                            const std::function<void(ManagedProfile&)>& change) {
    for (qsizetype i = 0; i < m_windows.size(); ++i) {
        if (!which(m_windows.at(i))) continue;
        ManagedProfile next = m_windows.at(i);
        change(next);
        replaceWindow(i, next);
    }
}

// A window that is gone throws from change() before save() runs, so nothing is written.
void WindowBook::setStatus(const QString& id, const QString& status) {
    change(id, [&status](ManagedProfile& w) { w.status = status; });
    save();
}

// ---- Creation jobs ----

void WindowBook::setJobs(const QList<CreationJob>& jobs) {
    if (m_jobs == jobs) return;
    m_jobs = jobs;
    m_jobCodes = QList<QByteArray>(m_jobs.size());
    Q_EMIT jobsChanged();
}

void WindowBook::addJob(const CreationJob& job) {
    m_jobs.append(job);
    m_jobCodes.append(QByteArray());
    Q_EMIT jobsChanged();
}

std::optional<CreationJob> WindowBook::findJob(const QString& id) const {
    for (const CreationJob& j : m_jobs)
        if (j.id == id) return j;
    return std::nullopt;
}

bool WindowBook::updateJob(const QString& id, const std::function<void(CreationJob&)>& change) {
    for (qsizetype i = 0; i < m_jobs.size(); ++i) {
        if (m_jobs.at(i).id != id) continue;
        CreationJob next = m_jobs.at(i);
        change(next);
        // This is the same equality shortcut as in replaceWindow, done inline; an unchanged job
        // still reports true.
        if (m_jobs.at(i) == next) return true;
        m_jobs[i] = next;
        m_jobCodes[i] = QByteArray();
        Q_EMIT jobsChanged();
        return true;
    }
    return false;
}

// ---- Windows the browser offers ----

void WindowBook::setAvailable(const QList<ManagedProfile>& available) {
    // There is no encoding cache here because save() never writes the available windows.
    publish(this, m_available, available, &WindowBook::availableChanged);
}

// ---- Registrations and receipts ----

void WindowBook::enrol(const QString& windowID) { m_enrollments.insert(windowID, text::uuidUpper()); }

// Only a digest of the token is kept, keyed by window and plugin, and a later confirmation for the
// same pair overwrites it.
void WindowBook::confirmToken(const QString& windowID, const QString& pluginID, const QString& token) {
    m_tokenReceipts.insert(receiptKey(windowID, pluginID), receiptDigest(token));
}

std::optional<QString> WindowBook::confirmedReceipt(const QString& windowID, const QString& pluginID,
                                                    const QString& token) const {
    // A receipt matches only when the digest of the offered token equals the one stored for this
    // window and plugin; on success the digest itself is returned.
    const QString digest = receiptDigest(token);
    const auto recorded = m_tokenReceipts.constFind(receiptKey(windowID, pluginID));
    if (recorded == m_tokenReceipts.constEnd() || recorded.value() != digest) return std::nullopt;
    return digest;
}

// For window "w1" and plugin "p" the key is "w1:p".
QString WindowBook::receiptKey(const QString& windowID, const QString& pluginID) { return windowID + u':' + pluginID; }

QString WindowBook::receiptDigest(const QString& token) {
    // The build's receipt prefix is prepended before hashing, so the digest depends on
    // BuildSettings as well as on the token.
    return sha256((BuildSettings::current().receiptPrefix + token).toUtf8());
}

// ---- Saving ----

// The compact JSON of the whole list: its elements' compact forms, joined by commas inside brackets. An
// element is encoded again only when it changed since it was last encoded.
template <typename Record>
QByteArray WindowBook::encodeList(const QList<Record>& records, QList<QByteArray>& encoded) {
    QByteArray out;
    out.append('[');
    for (qsizetype i = 0; i < records.size(); ++i) {
        // A null slot means the element has not been encoded since its last change, and
        // m_encodings grows by one for each element actually encoded.
        if (encoded.at(i).isNull()) {
            encoded[i] = json::encodeBytes(records.at(i));
            ++m_encodings;
        }
        // Commas go only between elements, so an empty list gives "[]" and two elements give
        // "[a,b]".
        if (i > 0) out.append(',');
        out.append(encoded.at(i));
    }
    out.append(']');
    return out;
}

// Each value is supplied as a lambda over the current members, and the two list encoders refill
// their caches as they run.
void WindowBook::save() {
    // In this order, in one commit; a failure leaves the records before it saved and the rest unwritten.
    m_store.saveAll({
        {kConnectionKey, [this] { return json::encodeBytes(m_connection); }},
        {kProfilesKey, [this] { return encodeList(m_windows, m_windowCodes); }},
        {kJobsKey, [this] { return encodeList(m_jobs, m_jobCodes); }},
        {kEnrollmentsKey, [this] { return json::encodeBytes(m_enrollments); }},
        {kTokenReceiptsKey, [this] { return json::encodeBytes(m_tokenReceipts); }},
    });
}

}  // namespace wendar
