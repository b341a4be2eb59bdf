#include "core/storage/Store.h"

#include "util/Clock.h"
#include "util/ErrorDetail.h"
#include "util/Errors.h"
#include "util/FileOps.h"
#include "util/Text.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendar {

namespace {

Q_LOGGING_CATEGORY(storeLog, "wendar.store")

constexpr const char* kLoad = "SELECT v FROM kv WHERE k=?";
constexpr const char* kSave = "INSERT INTO kv(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v";
constexpr const char* kRemove = "DELETE FROM kv WHERE k=?";
constexpr const char* kInsertEvent = "INSERT OR IGNORE INTO events(id,at,body) VALUES(?,?,?)";
constexpr const char* kAcknowledge = "UPDATE events SET sent=1 WHERE id=?";
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";
constexpr const char* kJournalMode = "PRAGMA journal_mode=WAL";
constexpr const char* kSynchronous = "PRAGMA synchronous=FULL";
constexpr const char* kCreateKv = "CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v BLOB NOT NULL)";
constexpr const char* kCreateEvents =
    "CREATE TABLE IF NOT EXISTS events(id TEXT PRIMARY KEY, at REAL NOT NULL, body BLOB NOT NULL, "
    "sent INTEGER NOT NULL DEFAULT 0)";
// The prune orders the log by time after every append; without this index each append would scan and
// sort the whole table.
constexpr const char* kCreateEventsAtIndex = "CREATE INDEX IF NOT EXISTS events_at ON events(at)";
// The prune deletes every event older than the cut-off and every event beyond the newest 10000 by time,
// that is the oldest (count - 10000). Knowing the count, it walks only the rows it deletes: stepping past
// the 10000 newest rows with an OFFSET instead would walk the whole log on every append. The rows are named
// by rowid, which the time index holds, so no look-up in the id index is needed to find them.
constexpr const char* kCountEvents = "SELECT count(*) FROM events";
constexpr const char* kDataVersion = "PRAGMA data_version";
constexpr const char* kPrune =
    "DELETE FROM events WHERE at < ? OR rowid IN (SELECT rowid FROM events ORDER BY at ASC LIMIT ?)";

const QString kAlreadyRunning = QStringLiteral("Wendar已在运行，请从菜单栏打开");
const QString kCannotOpen = QStringLiteral("无法打开任务数据库");
const QString kStatementError = QStringLiteral("任务数据库语句错误");
const QString kSaveFailed = QStringLiteral("任务保存失败，请检查磁盘空间");
const QString kReadFailed = QStringLiteral("任务读取失败");
const QString kLogReadFailed = QStringLiteral("日志读取失败");

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

// Serialises the creation of new database files in this process: the descriptor that creates the file
// is closed again, and closing a descriptor drops every POSIX lock this process holds on the file, so no
// other store of this process may have opened it in between.
std::mutex& creationMutex() {
    static std::mutex m;
    return m;
}

QByteArray path(const QString& p) { return QFile::encodeName(p); }

// SQLite's own account of the connection's last failure: its message and extended result code, and the
// code's general text where the message is a different one (a trigger's own text, say).
QString sqliteText(sqlite3* db) {
    if (!db) return QStringLiteral("SQLite: out of memory");
    const int code = sqlite3_extended_errcode(db);
    const QString message = QString::fromUtf8(sqlite3_errmsg(db));
    const QString general = QString::fromUtf8(sqlite3_errstr(code));
    if (message == general) return QStringLiteral("%1 (SQLite %2)").arg(message).arg(code);
    return QStringLiteral("%1 (SQLite %2: %3)").arg(message).arg(code).arg(general);
}

// Fails with one of the store's messages, exactly as the user is shown it, with the cause as its detail: a
// write fails with "任务保存失败，请检查磁盘空间" on a full disk as on a locked or read-only file or a refused
// row, and only the cause tells them apart. The cause also goes to the process's log, since the store's
// failures are often caught and reported by someone else (or dropped on purpose).
[[noreturn]] void fail(const QString& message, const QString& cause) {
    qCWarning(storeLog).noquote() << message << QStringLiteral("—") << cause;
    throwWithDetail(WendarError(message), cause);
}
[[noreturn]] void fail(const QString& message, sqlite3* db) { fail(message, sqliteText(db)); }
[[noreturn]] void failErrno(const QString& message, const QString& step, int errnum) {
    fail(message, step + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errnum)));
}

// One prepared statement, finalised on every way out.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        const char* tail = nullptr;
        m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, &tail);
        if (m_rc == SQLITE_OK && m_stmt != nullptr) {
            while (tail != nullptr && *tail == ' ') ++tail;
            m_whole = tail == nullptr || *tail == '\0';
        }
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return m_rc == SQLITE_OK && m_stmt != nullptr && m_whole; }
    int prepareResult() const { return m_rc; }

    bool bindText(int index, const QString& value) {
        const QByteArray utf8 = value.toUtf8();
        return sqlite3_bind_text64(m_stmt, index, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                                   SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
    }
    // Empty data binds an empty blob, never NULL.
    bool bindBlob(int index, const QByteArray& value) {
        if (value.isEmpty()) return sqlite3_bind_zeroblob(m_stmt, index, 0) == SQLITE_OK;
        return sqlite3_bind_blob64(m_stmt, index, value.constData(), static_cast<sqlite3_uint64>(value.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool bindInteger(int index, qint64 value) { return sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK; }

    int step() { return sqlite3_step(m_stmt); }

    QByteArray blob(int column) const {
        const void* data = sqlite3_column_blob(m_stmt, column);
        const int size = sqlite3_column_bytes(m_stmt, column);
        return data ? QByteArray(static_cast<const char*>(data), size) : QByteArray();
    }
    qint64 integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    QString text(int column) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return data ? QString::fromUtf8(data, sqlite3_column_bytes(m_stmt, column)) : QString();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_ERROR;
    bool m_whole = false;
};

// A file that is not a database, or one SQLite cannot open or read, found while opening.
bool unusableFile(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_CANTOPEN;
}

}  // namespace

Store::Store(const QString& root, bool exclusive, const Clock* clock)
    : m_root(root), m_clock(clock ? clock : &systemClock()) {
    try {
        open(exclusive);
    } catch (...) {
        close();
        throw;
    }
}

Store::~Store() { close(); }

void Store::open(bool exclusive) {
    // Each folder created 0700 from the moment it exists; existing folders stay as they are.
    fileops::makeFolders(QFileInfo(m_root).absoluteFilePath(), 0700);

    if (exclusive) {
        // flock, not fcntl: a second owner inside this process must conflict too. O_CLOEXEC: a browser or
        // tool started by us must not inherit the lock and block the next start.
        m_lockFD = ::open(path(m_root + QStringLiteral("/owner.lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lockFD < 0) failErrno(kAlreadyRunning, QStringLiteral("open owner.lock"), errno);
        if (::flock(m_lockFD, LOCK_EX | LOCK_NB) != 0)
            failErrno(kAlreadyRunning, QStringLiteral("lock owner.lock"), errno);
    }

    // A new database file is created 0600 before SQLite sees it (SQLite gives its side files the same
    // mode). An existing file is never opened here: it is SQLite's alone, and never truncated or replaced.
    const QByteArray database = path(m_root + QStringLiteral("/state.sqlite"));
    {
        std::lock_guard creating(creationMutex());
        const int fd = ::open(database.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        else if (errno != EEXIST) failErrno(kCannotOpen, QStringLiteral("create state.sqlite"), errno);
    }

    if (sqlite3_open_v2(database.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        fail(kCannotOpen, m_db);
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);

    m_opening = true;
    execute(kJournalMode, {});
    execute(kSynchronous, {});
    execute(kCreateKv, {});
    execute(kCreateEvents, {});
    execute(kCreateEventsAtIndex, {});
    m_opening = false;

    if (::chmod(database.constData(), 0600) != 0) throwErrno(QStringLiteral("chmod ") + m_root + QStringLiteral("/state.sqlite"), errno);
    for (const char* side : {"-wal", "-shm"}) {
        const QByteArray file = database + side;
        if (::chmod(file.constData(), 0600) != 0 && errno != ENOENT) throwErrno(QString::fromLocal8Bit(file), errno);
    }
}

void Store::close() noexcept {
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
    if (m_lockFD >= 0) {
        ::flock(m_lockFD, LOCK_UN);
        ::close(m_lockFD);
        m_lockFD = -1;
    }
}

void Store::execute(const char* sql, const QStringList& arguments, const std::optional<QByteArray>& data) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, sql);
    if (!st.prepared()) fail(m_opening && unusableFile(st.prepareResult()) ? kCannotOpen : kStatementError, m_db);
    int index = 1;
    for (const QString& a : arguments)
        if (!st.bindText(index++, a)) fail(kStatementError, m_db);
    if (data && !st.bindBlob(index, *data)) fail(kStatementError, m_db);
    const int rc = st.step();
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    fail(m_opening && unusableFile(rc) ? kCannotOpen : kSaveFailed, m_db);
}

std::optional<QByteArray> Store::loadBytes(const QString& key) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, kLoad);
    if (!st.prepared() || !st.bindText(1, key)) fail(kReadFailed, m_db);
    const int rc = st.step();
    if (rc == SQLITE_ROW) return st.blob(0);
    if (rc == SQLITE_DONE) return std::nullopt;
    // Busy beyond the time-out, an I/O error, a damaged file: reporting the key as absent would make the
    // caller start from defaults and later write them over the stored records.
    fail(kReadFailed, m_db);
}

void Store::saveBytes(const QString& key, const QByteArray& json) {
    std::lock_guard lock(m_mutex);
    m_written.remove(key);
    execute(kSave, {key}, json);
}

void Store::remove(const QString& key) {
    std::lock_guard lock(m_mutex);
    m_written.remove(key);
    execute(kRemove, {key});
}

void Store::log(const Event& event) {
    const QByteArray body = json::encodeBytes(event);  // a non-finite time fails here, before anything is written
    std::lock_guard lock(m_mutex);
    try {
        execute(kInsertEvent, {event.id, text::shortestDouble(event.at)}, body);
        const qint64 inserted = sqlite3_changes(m_db);

        const QString cutOff = text::shortestDouble(m_clock->now() - kEventLifetime);
        const qint64 count = eventCount(inserted);
        Statement st(m_db, kPrune);
        if (!st.prepared()) fail(kStatementError, m_db);
        if (!st.bindText(1, cutOff) || !st.bindInteger(2, std::max<qint64>(0, count - kMaxEvents)))
            fail(kStatementError, m_db);
        const int rc = st.step();
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(kSaveFailed, m_db);
        m_eventCount = count - sqlite3_changes(m_db);
    } catch (...) {
        m_eventCount.reset();
        throw;
    }
}

// SQLite's data version: it changes when another connection commits (never with this connection's own
// commits); -1 when it cannot be read.
qint64 Store::dataVersion() {
    Statement st(m_db, kDataVersion);
    return st.prepared() && st.step() == SQLITE_ROW ? st.integer(0) : -1;
}

// The number of events after an insert of `inserted` rows. Counting costs a pass over the pages of the
// smallest index, so the count is kept from one append to the next and taken again only when another
// connection has committed since (SQLite's data version tells, and it ignores this connection's own commits).
qint64 Store::eventCount(qint64 inserted) {
    const qint64 version = dataVersion();
    if (m_eventCount && version >= 0 && version == m_dataVersion) return *m_eventCount + inserted;
    Statement st(m_db, kCountEvents);
    if (!st.prepared()) fail(kStatementError, m_db);
    if (st.step() != SQLITE_ROW) fail(kSaveFailed, m_db);
    m_dataVersion = version;
    return st.integer(0);
}

QList<Event> Store::events(bool pending, qint64 limit) {
    const qint64 clamped = std::clamp<qint64>(limit, 1, kMaxEvents);
    const QByteArray sql = QByteArrayLiteral("SELECT body FROM events ") +
                           (pending ? QByteArrayLiteral("WHERE sent=0 ") : QByteArray()) +
                           QByteArrayLiteral("ORDER BY at ") +
                           (pending ? QByteArrayLiteral("ASC") : QByteArrayLiteral("DESC")) +
                           QByteArrayLiteral(" LIMIT ?");
    QList<Event> out;
    std::lock_guard lock(m_mutex);
    Statement st(m_db, sql.constData());
    if (!st.prepared() || !st.bindInteger(1, clamped)) fail(kLogReadFailed, m_db);
    for (;;) {
        const int rc = st.step();
        if (rc == SQLITE_DONE) return out;
        // A step that fails part-way fails the whole call: a short list would pass for the whole log.
        if (rc != SQLITE_ROW) fail(kLogReadFailed, m_db);
        out.append(json::decodeBytes<Event>(st.blob(0)));
    }
}

void Store::inOrder(qsizetype count, const std::function<void(qsizetype)>& step) {
    if (count == 0) return;
    std::lock_guard lock(m_mutex);
    // One transaction for the whole list: one commit, and one sync of the log, instead of one per step.
    execute(kBegin, {});
    qsizetype done = 0;
    std::exception_ptr failure;
    try {
        for (; done < count; ++done) step(done);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed statement undoes only itself, so the steps before it are committed with the rest.
    bool committed = false;
    if (!sqlite3_get_autocommit(m_db)) {
        Statement commit(m_db, kCommit);
        committed = commit.prepared() && commit.step() == SQLITE_DONE;
        if (!committed && !sqlite3_get_autocommit(m_db)) {
            Statement rollback(m_db, kRollback);
            if (rollback.prepared()) rollback.step();
        }
    }
    // SQLite undid the whole transaction (a full disk, an I/O error) or the commit failed: the steps
    // before the failure are taken again one at a time, as far as that goes.
    if (!committed)
        for (qsizetype i = 0; i < done; ++i) step(i);
    if (failure) std::rethrow_exception(failure);
}

void Store::saveAll(const QList<std::pair<QString, std::function<QByteArray()>>>& records) {
    std::lock_guard lock(m_mutex);
    // What this connection wrote is only known to be in the file while no other connection has written
    // to it since.
    const qint64 version = dataVersion();
    if (version < 0 || version != m_writtenVersion) m_written.clear();

    // Encoded in order up to the first failure, which is passed up once the records before it are saved.
    QList<std::pair<QString, QByteArray>> changed;
    std::exception_ptr encodingFailure;
    for (const auto& [key, encode] : records) {
        QByteArray bytes;
        try {
            bytes = encode();
        } catch (...) {
            encodingFailure = std::current_exception();
            break;
        }
        // A record already stored with these very bytes is not written again.
        const auto stored = m_written.constFind(key);
        if (stored != m_written.constEnd() && *stored == bytes) continue;
        changed.append({key, std::move(bytes)});
    }
    try {
        inOrder(changed.size(), [this, &changed](qsizetype i) { saveBytes(changed.at(i).first, changed.at(i).second); });
    } catch (...) {
        // Some of them may be written, some not: the next save writes them all.
        m_written.clear();
        throw;
    }
    for (const auto& [key, bytes] : changed) m_written.insert(key, bytes);
    m_writtenVersion = version;
    if (encodingFailure) std::rethrow_exception(encodingFailure);
}

void Store::acknowledge(const QStringList& ids) {
    inOrder(ids.size(), [this, &ids](qsizetype i) { execute(kAcknowledge, {ids.at(i)}); });
}

Store::Settings Store::settings() {
    std::lock_guard lock(m_mutex);
    Settings s;
    {
        Statement st(m_db, "PRAGMA journal_mode");
        if (st.prepared() && st.step() == SQLITE_ROW) s.journalMode = st.text(0);
    }
    {
        Statement st(m_db, "PRAGMA synchronous");
        if (st.prepared() && st.step() == SQLITE_ROW) s.synchronous = static_cast<int>(st.integer(0));
    }
    {
        Statement st(m_db, "PRAGMA busy_timeout");
        if (st.prepared() && st.step() == SQLITE_ROW) s.busyTimeoutMs = static_cast<int>(st.integer(0));
    }
    return s;
}

}  // namespace wendar
