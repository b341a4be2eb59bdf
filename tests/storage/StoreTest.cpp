/*
 * Tests the persistent store against a real SQLite file in a temporary home folder. Records live
 * in a kv table and events in an events table. A second connection through RawDatabase reads the
 * rows and pages the store wrote, or damages them with triggers, locks and overwritten pages. The
 * helpers errorOf and failureOf turn a thrown exception into its shown text, or into that text
 * plus the logged detail, so a failure can be compared with the message constants below. Lock
 * tests fork child processes to show that ownership holds across processes and ends when a process
 * dies.
 */
#include "core/records/Connection.h"
#include "core/records/ManagedProfile.h"
#include "core/storage/Store.h"
#include "util/ErrorDetail.h"
#include "util/Errors.h"
#include "util/Text.h"
#include "support/FileSizeLimit.h"
#include "support/RawDatabase.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wendar;

namespace {

// Messages the store's errors show to the user; each test compares them with describe() of what
// was thrown.
const QString kAlreadyRunning = QStringLiteral("Wendar已在运行，请从菜单栏打开");
const QString kCannotOpen = QStringLiteral("无法打开任务数据库");
const QString kSaveFailed = QStringLiteral("任务保存失败，请检查磁盘空间");
const QString kReadFailed = QStringLiteral("任务读取失败");
const QString kLogReadFailed = QStringLiteral("日志读取失败");

// Runs fn and returns the shown text of any std::exception it throws. An empty string means fn
// succeeded, so tests can compare success and failure in one EXPECT_EQ.
QString errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        // describe() gives the user-facing message, not SQLite's own text; that text comes from
        // detailOf in failureOf.
        return describe(e);
    }
    // No exception: the empty QString that callers treat as success.
    return {};
}

// What a failure shows, and the cause it carries for the log.
struct Failure {
    // The user-facing message, as describe() gives it.
    QString shown;
    // The cause carried for the log; the tests look in it for SQLite's own error text.
    QString detail;
};
// Like errorOf, but it also keeps the detail, so a test can check that different causes share one
// shown message yet differ behind it.
Failure failureOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return {describe(e), detailOf(e)};
    }
    return {};
}

// Returns the permission bits, including setuid, setgid and sticky, because the mask is 07777. A
// missing path gives 0, so a file the store never created fails a comparison with 0600.
mode_t modeOf(const QString& path) {
    struct stat st {};
    // stat needs the path in the file system's encoding, not as UTF-16.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Throws instead of returning empty, so an unreadable file fails the test and cannot match empty
// expected bytes.
QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

using Raw = test::RawDatabase;

// Runs `body` in a forked child and returns its exit code (or 128 + signal).
int inChild(const std::function<int()>& body) {
    // The child runs body and leaves through _exit, so it runs no static destructors or atexit
    // handlers of the parent's test runner.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // 98 marks an exception that escaped body; otherwise body's own return value becomes the
        // exit code.
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        ::_exit(code);
    }
    // The parent waits for the child. A normal exit gives its status, and a death by signal gives
    // 128 plus the signal number, for example 137 for SIGKILL (9).
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives each test its own temporary home and a virtual clock passed to the stores it opens.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A temporary folder that could not be created would make every path below meaningless.
        ASSERT_TRUE(m_dir.isValid());
        // canonicalFilePath resolves symlinks in the temp path, so root() can be compared exactly
        // with what the store reports in KeyValueRecords.
        m_root = QFileInfo(m_dir.path()).canonicalFilePath() + QStringLiteral("/Library/Application Support/Orv Wendar");
    }
    // Path of a file directly inside the store's root folder.
    QString file(const QString& name) const { return m_root + u'/' + name; }
    // The database file that RawDatabase opens beside the store.
    QString db() const { return file(QStringLiteral("state.sqlite")); }

    // Removed with everything in it when the fixture is destroyed, so tests never share files.
    QTemporaryDir m_dir{test::tempRoot() + QStringLiteral("/wendar-store-XXXXXX")};
    QString m_root;
    // Stores get a pointer to this clock, so advance() moves the time they use for pruning.
    test::VirtualClock m_clock;
};

// An "info" event with two empty fields; tests set only the message and the timestamp at.
Event event(const QString& message, double at) { return Event(QStringLiteral("info"), {}, {}, message, at); }

// Extracts only the messages, so expectations about ordering and pruning read as plain strings.
QStringList messages(const QList<Event>& events) {
    QStringList out;
    for (const Event& e : events) out.append(e.message);
    return out;
}

}  // namespace

// Saving, loading, overwriting and removing typed records. It also checks how values are stored:
// one row per key, with JSON text in a blob.
TEST_F(StoreTest, KeyValueRecords) {
    Store store(m_root, true, &m_clock);
    EXPECT_EQ(store.root(), m_root);
    // An absent key gives an empty optional, not an exception.
    EXPECT_FALSE(store.load<Connection>(QStringLiteral("connection")).has_value());
    // Removing a key that was never saved is not an error.
    EXPECT_EQ(errorOf([&] { store.remove(QStringLiteral("connection")); }), QString());

    const Connection c;
    store.save(QStringLiteral("connection"), c);
    EXPECT_EQ(store.load<Connection>(QStringLiteral("connection")), c);
    Connection changed = c;
    changed.autoRun = true;
    // A second save under the same key replaces the row; the raw count below checks that it is one
    // row.
    store.save(QStringLiteral("connection"), changed);
    EXPECT_EQ(store.load<Connection>(QStringLiteral("connection")), changed);

    const QList<ManagedProfile> windows{ManagedProfile(QStringLiteral("w1"), QStringLiteral("一"), {}),
                                        ManagedProfile(QStringLiteral("w2"), QStringLiteral("二"), {})};
    store.save(QStringLiteral("profiles"), windows);
    EXPECT_EQ(store.load<QList<ManagedProfile>>(QStringLiteral("profiles")), windows);
    store.save(QStringLiteral("extension-id:w1:p"), QStringLiteral("abc\"def"));
    store.save(QStringLiteral("self-test-passed"), true);
    // An empty string is a stored value, different from an absent key.
    store.save(QStringLiteral("empty-text"), QString());
    EXPECT_EQ(store.load<QString>(QStringLiteral("extension-id:w1:p")), QStringLiteral("abc\"def"));
    EXPECT_EQ(store.load<bool>(QStringLiteral("self-test-passed")), true);
    EXPECT_EQ(store.load<QString>(QStringLiteral("empty-text")), QString());
    using Map = QMap<QString, QString>;
    // A key never saved loads as absent even for a map type.
    EXPECT_FALSE(store.load<Map>(QStringLiteral("enrollments")).has_value());

    Raw raw(db());
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM kv WHERE k='connection'"), "1");
    // The value is JSON: the string is quoted and its inner quote is escaped.
    EXPECT_EQ(raw.scalar("SELECT v FROM kv WHERE k='extension-id:w1:p'"), R"("abc\"def")");
    EXPECT_EQ(raw.scalar("SELECT v FROM kv WHERE k='self-test-passed'"), "true");
    // The value is bound as a blob, not as SQLite text.
    EXPECT_EQ(raw.scalar("SELECT typeof(v) FROM kv WHERE k='self-test-passed'"), "blob");

    store.remove(QStringLiteral("connection"));
    EXPECT_FALSE(store.load<Connection>(QStringLiteral("connection")).has_value());

    // Values that do not decode fail with the JSON error, never as an absent key.
    raw.exec("INSERT INTO kv(k,v) VALUES('empty', x''), ('wrong', CAST('{}' AS BLOB)),"
             "('partial', CAST('[{\"id\":\"w\"}]' AS BLOB))");
    // Each row is checked: an empty blob, an object where a list is expected, and a list whose
    // element lacks fields. Each must throw a decoding error other than the generic read failure.
    for (const char* key : {"empty", "wrong", "partial"}) {
        const QString error = errorOf([&] { store.load<QList<ManagedProfile>>(QString::fromLatin1(key)); });
        EXPECT_FALSE(error.isEmpty()) << key;
        EXPECT_NE(error, kReadFailed) << key;
    }
}

TEST_F(StoreTest, FilesModesAndSettings) {
    // With umask 0, modes left to the umask would come out 0777 or 0666. The 0700 and 0600
    // expectations therefore prove the store sets modes itself.
    const mode_t oldMask = ::umask(0);  // modes must not depend on the umask
    // The temp folder gets a known mode, to check that the store does not touch folders that
    // already exist.
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
    {
        // An exclusive store, so it also creates owner.lock.
        Store store(m_root, true, &m_clock);
        // One write, so the write-ahead log and shared-memory files exist and their modes can be
        // checked.
        store.log(event(QStringLiteral("m"), m_clock.now()));
        // Folders the store creates on the way to its root, all owner-only.
        for (const QString& folder : {m_dir.path() + QStringLiteral("/Library"),
                                      m_dir.path() + QStringLiteral("/Library/Application Support"), m_root})
            EXPECT_EQ(modeOf(folder), 0700u) << folder.toStdString();
        EXPECT_EQ(modeOf(m_dir.path()), 0755u);  // an existing folder keeps its mode
        // Every file the store creates, the lock and the write-ahead log files included, is
        // readable and writable only by its owner.
        for (const char* name : {"owner.lock", "state.sqlite", "state.sqlite-wal", "state.sqlite-shm"})
            EXPECT_EQ(modeOf(file(QString::fromLatin1(name))), 0600u) << name;
        const Store::Settings s = store.settings();
        EXPECT_EQ(s.journalMode, QStringLiteral("wal"));
        EXPECT_EQ(s.synchronous, 2);  // FULL
        // The busy timeout that BusyDatabaseFailsWritesAfterTheTimeOutAndStillReads relies on.
        EXPECT_EQ(s.busyTimeoutMs, 3000);
        Raw raw(db());
        EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
        // The index on events(at) that ordered listing and pruning use.
        EXPECT_EQ(raw.scalar("SELECT name FROM sqlite_master WHERE type='index' AND sql LIKE '%events(at)%'"), "events_at");
    }
    ::umask(oldMask);

    // The device service's store takes no lock file at all.
    QTemporaryDir other(test::tempRoot() + QStringLiteral("/wendar-store-XXXXXX"));
    // A root whose folder does not yet exist; the non-exclusive store creates it too.
    const QString root = other.path() + QStringLiteral("/data");
    // false asks for a non-exclusive store.
    Store shared(root, false, &m_clock);
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/state.sqlite")));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/owner.lock")));
}

// An exclusive owner blocks a second exclusive store in the same process, but not a non-exclusive
// reader.
TEST_F(StoreTest, OneExclusiveOwnerInThisProcess) {
    using Map = QMap<QString, QString>;
    // Held by a unique_ptr, so reset() can release ownership at a chosen point.
    auto first = std::make_unique<Store>(m_root, true, &m_clock);
    first->save(QStringLiteral("enrollments"), QMap<QString, QString>{{QStringLiteral("w"), QStringLiteral("r")}});
    // The second exclusive store fails in its constructor with the already-running message.
    EXPECT_EQ(errorOf([&] { Store second(m_root, true, &m_clock); }), kAlreadyRunning);
    {
        // A non-exclusive store opens beside the owner and sees the owner's committed record.
        Store reader(m_root, false, &m_clock);  // the device service's read beside the owner
        EXPECT_EQ(reader.load<Map>(QStringLiteral("enrollments")), (Map{{QStringLiteral("w"), QStringLiteral("r")}}));
    }
    first->save(QStringLiteral("after-reader"), true);  // the reader's release left the owner's locks alone
    // The owner still holds its lock after the reader has gone.
    EXPECT_EQ(errorOf([&] { Store second(m_root, true, &m_clock); }), kAlreadyRunning);
    // Destroying the owner releases the lock, so the next exclusive store opens.
    first.reset();
    Store again(m_root, true, &m_clock);
    // What the first owner wrote after the reader had gone is there.
    EXPECT_EQ(again.load<bool>(QStringLiteral("after-reader")), true);
}

// Ownership held in one process blocks an exclusive store in another. An owner killed without any
// cleanup leaves no lock behind.
TEST_F(StoreTest, OneExclusiveOwnerAcrossProcesses) {
    {
        // The parent holds the lock while the forked child tries to take it.
        Store owner(m_root, true, &m_clock);
        // The child's exit code says what happened: 1 if it opened a second owner, 2 for another
        // error, 0 for the expected already-running message.
        const int code = inChild([&] {
            try {
                // Opened without the test clock; only the lock matters here.
                Store second(m_root, true);
                return 1;
            } catch (const WendarError& e) {
                // Any other WendarError gives a code that fails the check below.
                return e.message() == kAlreadyRunning ? 0 : 2;
            }
        });
        // Only 0 passes: the child was refused with the already-running message.
        EXPECT_EQ(code, 0);
    }

    // A crashed owner does not block the next start, and what it saved is there.
    int ready[2];
    // The pipe tells the parent when the child has saved and holds the lock, so the kill below
    // never comes too early.
    ASSERT_EQ(::pipe(ready), 0);
    // The child owns the store and then waits forever, so only SIGKILL ends it, without
    // destructors.
    const pid_t pid = ::fork();
    // The child keeps only the write end of the pipe.
    if (pid == 0) {
        ::close(ready[0]);
        try {
            // Taken without the test clock; the child only needs to hold the lock and save.
            Store owner(m_root, true);
            owner.save(QStringLiteral("crashed"), QStringLiteral("saved before the crash"));
            (void)!::write(ready[1], "r", 1);
            // Waits for the parent's SIGKILL, with the lock held and the record committed.
            for (;;) ::pause();  // holds the store until it is killed
        } catch (...) {
            ::_exit(3);
        }
    }
    ::close(ready[1]);
    // Set by read below; its value is not used.
    char byte = 0;
    // Blocks until the child has committed its save and still holds the lock.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // While the child lives, the parent is refused like any second owner.
    EXPECT_EQ(errorOf([&] { Store second(m_root, true, &m_clock); }), kAlreadyRunning);
    ::kill(pid, SIGKILL);
    // waitpid reaps the killed child, so its lock is gone before the next store opens.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The kernel dropped the dead process's lock, so a new exclusive owner opens and finds the
    // committed record.
    Store next(m_root, true, &m_clock);
    // The committed record survives the owner's SIGKILL.
    EXPECT_EQ(next.load<QString>(QStringLiteral("crashed")), QStringLiteral("saved before the crash"));
}

// A program started while the owner is open must not keep the lock after the owner closes.
TEST_F(StoreTest, StartedProgramsDoNotInheritTheLock) {
    // Declared outside the block, so the sleeping program outlives the owner.
    QProcess child;
    {
        // The owner holds the lock while sleep is started.
        Store owner(m_root, true, &m_clock);
        // The sleep runs for 30 s, far longer than the test, so it is still alive when the next
        // store opens.
        child.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        // Nothing below means anything unless the program really started while the owner was open.
        ASSERT_TRUE(child.waitForStarted());
    }
    // An empty error: the still-running sleep does not hold the owner's lock.
    EXPECT_EQ(errorOf([&] { Store next(m_root, true, &m_clock); }), QString());
    // The sleep is killed and reaped, so the test leaves no process behind.
    child.kill();
    child.waitForFinished();
}

// An unreadable database is reported as cannot-open in both modes. The file is left byte for byte
// as it was, and no side files remain.
TEST_F(StoreTest, UnusableDatabaseFileIsReportedAndLeftAlone) {
    // Arbitrary bytes that are not a database.
    QByteArray garbage;
    // 8192 bytes, the size of two 4096-byte pages.
    for (int i = 0; i < 8192; ++i) garbage.append(static_cast<char>((i * 7919 + 13) & 0xff));
    // A valid 16-byte header, the 15 characters of "SQLite format 3" and a NUL, padded with 0xA5
    // up to 8192 bytes, so the file looks like a database until its pages are read.
    QByteArray badPages = QByteArrayLiteral("SQLite format 3") + '\0';
    // Filler: 4096 * 2 minus the 16 header bytes, so 8176 bytes of 0xA5.
    badPages.append(QByteArray(4096 * 2 - badPages.size(), '\xA5'));
    // One broken database file to write before opening the store.
    struct Case {
        // Label for the failure output.
        const char* name;
        // Written unchanged as state.sqlite.
        QByteArray bytes;
    };
    // Two ways a database file can be unusable.
    const Case cases[] = {{"garbage bytes", garbage}, {"a database header over garbage pages", badPages}};
    // Each broken file is tried in both modes.
    for (const auto& c : cases) {
        // Exclusive and non-exclusive stores must both refuse the file.
        for (bool exclusive : {true, false}) {
            // A fresh folder for each file and mode, so leftovers from one try cannot affect the
            // next.
            QTemporaryDir dir(test::tempRoot() + QStringLiteral("/wendar-store-XXXXXX"));
            // The root is the temp folder itself.
            const QString root = dir.path();
            // The broken file is put where the store expects its database.
            QFile f(root + QStringLiteral("/state.sqlite"));
            // The broken file must exist before the store opens.
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            // The file gets the case's exact bytes.
            f.write(c.bytes);
            // Closed, so the bytes are on disk before the store reads them.
            f.close();
            // The first open fails with the cannot-open message.
            EXPECT_EQ(errorOf([&] { Store s(root, exclusive, &m_clock); }), kCannotOpen) << c.name;
            // A second try gives the same message, not already-running. The failed first open must
            // have released its lock.
            EXPECT_EQ(errorOf([&] { Store s(root, exclusive, &m_clock); }), kCannotOpen) << c.name << " (lock released)";
            // The store never rewrote or truncated the file it could not use.
            EXPECT_EQ(readAll(root + QStringLiteral("/state.sqlite")), c.bytes) << c.name;
            // The only files the folder may hold afterwards.
            QStringList expected{QStringLiteral("state.sqlite")};
            // Only an exclusive store leaves owner.lock; no -wal, -shm or journal files remain
            // either way.
            if (exclusive) expected.prepend(QStringLiteral("owner.lock"));
            // Hidden and system entries are listed too, so a leftover side file would show up
            // here.
            EXPECT_EQ(QDir(root).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name), expected) << c.name;
        }
    }
    // A folder where the file should be.
    ASSERT_TRUE(QDir().mkpath(db()));
    // A folder where the file should be is also reported as cannot-open.
    EXPECT_EQ(errorOf([&] { Store s(m_root, true, &m_clock); }), kCannotOpen);
    // The store did not remove or replace the folder.
    EXPECT_TRUE(QFileInfo(db()).isDir());
}

// Old events are pruned when the log is written, using the store's clock, not the event's own
// notion of now.
TEST_F(StoreTest, EventLogKeeps30Days) {
    // Opened with the virtual clock, so advance() below changes the store's notion of now.
    Store store(m_root, true, &m_clock);
    // The reference time for the events' timestamps.
    const double now = m_clock.now();
    store.log(event(QStringLiteral("too old"), now - Store::kEventLifetime - 1));  // removed by its own prune
    // 29 days old is still inside the lifetime, so it stays.
    store.log(event(QStringLiteral("29 days"), now - 29 * 86400.0));
    store.log(event(QStringLiteral("fresh"), now));
    // Listing without the pending filter returns the newest first.
    EXPECT_EQ(messages(store.events(false, 10)), (QStringList{QStringLiteral("fresh"), QStringLiteral("29 days")}));
    m_clock.advance(2 * 86400.0);  // the store's clock moves on: "29 days" is now 31 days old
    // Logging "later" triggers the prune that now drops "29 days".
    store.log(event(QStringLiteral("later"), m_clock.now()));
    // After the move, the list holds only "later" and "fresh".
    EXPECT_EQ(messages(store.events(false, 10)), (QStringList{QStringLiteral("later"), QStringLiteral("fresh")}));
}

// At most 10000 events are kept; each log removes the oldest beyond that count.
TEST_F(StoreTest, EventLogKeepsTheNewest10000) {
    // This test uses only the count limit; every event stays within 30 days.
    Store store(m_root, true, &m_clock);
    // The reference time; every event below is placed relative to it.
    const double now = m_clock.now();
    // The fill is written past the store, straight into the table.
    QList<Event> fill;  // 10000 events already in the log
    // Event i is at now - 20000 + i, so "0" is oldest at now - 20000 and "9999" is at now - 10001.
    // All are well inside 30 days, so only the count limit applies.
    for (int i = 0; i < 10000; ++i) fill.append(event(QString::number(i), now - 20000 + i));
    // Inserted by a second connection; the store sees them only when it next counts.
    Raw(db()).insertEvents(fill);
    // Logging one more makes 10001 rows; the prune removes the single oldest.
    store.log(event(QStringLiteral("newest"), now));  // the 10001st
    // A limit above the cap returns the whole log.
    const QList<Event> all = store.events(false, 20000);
    // Exactly the cap remains.
    ASSERT_EQ(all.size(), 10000);
    // The newest is first in the unfiltered listing.
    EXPECT_EQ(all.first().message, QStringLiteral("newest"));
    // The unfiltered listing ends with the oldest survivor.
    EXPECT_EQ(all.last().message, QStringLiteral("1"));  // "0", the oldest, went
    // The raw row count matches, so the rows really went and are not just hidden from listing.
    EXPECT_EQ(Raw(db()).scalar("SELECT count(*) FROM events"), "10000");
    // An event older than the whole full log is the one beyond the newest 10000.
    store.log(event(QStringLiteral("older than all"), now - 30000));
    // The too-old event is pruned at once, so the oldest survivor is still "1".
    EXPECT_EQ(store.events(false, 10000).last().message, QStringLiteral("1"));
    // The pending listing runs oldest first, so its first entry is the oldest unsent event.
    EXPECT_EQ(store.events(true, 1).first().message, QStringLiteral("1"));

    // Another connection changes the log between appends: the next prune counts what is really there.
    Raw(db()).exec("DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY at LIMIT 5)");
    // The log then has 9996 rows, below the cap, so nothing is pruned.
    store.log(event(QStringLiteral("after a delete"), now + 1));
    // The prune counted the rows actually there, after the outside delete.
    EXPECT_EQ(Raw(db()).scalar("SELECT count(*) FROM events"), "9996");
    // Five inserts past the store bring the count to 10001.
    Raw(db()).insertEvents({event(QStringLiteral("x1"), now + 2), event(QStringLiteral("x2"), now + 3),
                            event(QStringLiteral("x3"), now + 4), event(QStringLiteral("x4"), now + 5),
                            event(QStringLiteral("x5"), now + 6)});
    // This log makes 10002 rows; the prune removes the two oldest, "6" and "7".
    store.log(event(QStringLiteral("after an insert"), now + 7));
    // Back at the cap.
    EXPECT_EQ(Raw(db()).scalar("SELECT count(*) FROM events"), "10000");
    // The oldest survivor, first in the pending listing.
    EXPECT_EQ(store.events(true, 1).first().message, QStringLiteral("8"));  // "6" and "7" went
}

// Listing order, limits, duplicate ids and acknowledgement that marks events as sent.
TEST_F(StoreTest, EventListingAndAcknowledgement) {
    // A fresh store with an empty log.
    Store store(m_root, true, &m_clock);
    // Fixed reference time; the events below are one second apart.
    const double t = m_clock.now();
    // Timestamps run a < b < c, one second apart.
    Event a = event(QStringLiteral("a"), t - 3), b = event(QStringLiteral("b"), t - 2), c = event(QStringLiteral("c"), t - 1);
    // Logged out of time order; listings sort by at, not by insertion.
    for (const Event& e : {b, a, c}) store.log(e);
    // A copy with the same id but different content.
    Event duplicate = a;
    duplicate.message = QStringLiteral("changed");
    // Logging an id that is already there leaves the first entry unchanged, as the expectation
    // with the original a shows.
    store.log(duplicate);

    // Unfiltered, newest first; the duplicate added no row.
    EXPECT_EQ(store.events(false, 10), (QList<Event>{c, b, a}));
    // A limit of 0 still returns one event, the newest.
    EXPECT_EQ(store.events(false, 0), (QList<Event>{c}));
    // A negative limit is treated like 0.
    EXPECT_EQ(store.events(false, -5), (QList<Event>{c}));
    // Pending, oldest first, cut to 2.
    EXPECT_EQ(store.events(true, 2), (QList<Event>{a, b}));

    // An empty list acknowledges nothing and does not fail.
    store.acknowledge({});
    // An unknown id is skipped without error; a and c are marked sent.
    store.acknowledge({a.id, QStringLiteral("NOT-IN-THE-LOG"), c.id});
    // Only b is still unsent.
    EXPECT_EQ(store.events(true, 10), (QList<Event>{b}));
    // Acknowledged events stay in the log.
    EXPECT_EQ(store.events(false, 10), (QList<Event>{c, b, a}));
    // Sent flags ordered by at are a=1, b=0, c=1, which concatenate to "101".
    EXPECT_EQ(Raw(db()).scalar("SELECT group_concat(sent, '') FROM (SELECT sent FROM events ORDER BY at)"), "101");
}

// The two ordered lists the store writes in one transaction, each over items "0", "1", ...: events marked
// sent, and records saved under "k0", "k1", ...
struct OrderedWrite {
    // Name shown in the test trace.
    const char* what;
    // Fills the store with count items before the write under test.
    std::function<void(Store&, int count, const Clock&)> prepare;
    // Writes the items; the one at `throwing` fails its encoding (saves only).
    std::function<void(Store&, int count, int throwing)> write;
    // Must return "0", "1", ... for every item that reached the database.
    const char* written;  // SQL giving the items written, in order
    // Refuses the third item, "2", so items "0" and "1" come before the failure.
    const char* trigger;  // a trigger on the write of the third item, %1 its way of failing
};

// Two batch writes tested with the same checks: acknowledging every pending event, and saveAll
// over keys k0, k1 and so on.
const QList<OrderedWrite> kOrderedWrites = {
    {"acknowledge",
     [](Store& store, int count, const Clock& clock) {
         // Event i is at now - 1000 + i, so timestamp order matches the item numbers.
         for (int i = 0; i < count; ++i) store.log(event(QString::number(i), clock.now() - 1000 + i));
     },
     [](Store& store, int, int) {
         // Every pending id, oldest first, so the acknowledgement order follows the item order.
         QStringList ids;
         // 10000 covers every event the tests create.
         for (const Event& e : store.events(true, 10000)) ids.append(e.id);
         // One call marks all the pending events.
         store.acknowledge(ids);
     },
     "SELECT json_extract(CAST(body AS TEXT), '$.message') FROM events WHERE sent=1 ORDER BY at",
     "CREATE TRIGGER f BEFORE UPDATE ON events WHEN NEW.id=(SELECT id FROM events ORDER BY at LIMIT 1 OFFSET 2) "
     "BEGIN SELECT RAISE(%1,'x'); END;"},
    {"saveAll", [](Store&, int, const Clock&) {},
     [](Store& store, int count, int throwing) {
         // Each record's bytes are produced lazily. An encoder that throws at index throwing tests
         // a failure inside the batch that is not a database failure.
         QList<std::pair<QString, std::function<QByteArray()>>> records;
         for (int i = 0; i < count; ++i)
             records.append({QStringLiteral("k%1").arg(i), [i, throwing] {
                                 // The item at index throwing fails its encoding.
                                 if (i == throwing) throw WendarError(QStringLiteral("encoding failed"));
                                 // Record i stores the text of i, so written returns "0", "1", and
                                 // so on.
                                 return QByteArray::number(i);
                             }});
         // One call writes the whole list.
         store.saveAll(records);
     },
     "SELECT CAST(v AS TEXT) FROM kv WHERE k LIKE 'k%' ORDER BY rowid",
     "CREATE TRIGGER f BEFORE INSERT ON kv WHEN NEW.k='k2' BEGIN SELECT RAISE(%1,'x'); END;"},
};

// The expected items "0" to count-1, in order.
QStringList itemsUpTo(int count) {
    QStringList items;
    for (int i = 0; i < count; ++i) items.append(QString::number(i));
    return items;
}

// Turns the raw byte column into strings to compare with itemsUpTo.
QStringList texts(const QList<QByteArray>& column) {
    QStringList out;
    for (const QByteArray& b : column) out.append(QString::fromUtf8(b));
    return out;
}

// Thirty items written by one batch call must land in one commit.
TEST_F(StoreTest, OrderedWritesAreOneCommit) {
    // Each batch write runs in its own fresh store.
    for (const OrderedWrite& w : kOrderedWrites) {
        // Names the write in any failure message.
        SCOPED_TRACE(w.what);
        // A fresh store for each write, so the WAL measurement sees only this test's pages.
        QTemporaryDir dir(test::tempRoot() + QStringLiteral("/wendar-store-XXXXXX"));
        // A root folder that the store creates.
        const QString root = dir.path() + QStringLiteral("/data");
        // The database file whose -wal size is measured.
        const QString file = root + QStringLiteral("/state.sqlite");
        // An exclusive owner writes the batch.
        Store store(root, true, &m_clock);
        // Thirty items are prepared and not yet written.
        w.prepare(store, 30, m_clock);
        // Read from the database, since the frame arithmetic below depends on it.
        const qint64 pageSize = Raw(file).scalar("PRAGMA page_size").toLongLong();
        // TRUNCATE moves all WAL content into the database and empties the -wal file, so what
        // follows measures only the batch.
        Raw(file).exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // The WAL is empty before the batch.
        ASSERT_EQ(QFileInfo(file + QStringLiteral("-wal")).size(), 0);

        // -1 means no encoding fails.
        w.write(store, 30, -1);
        // All thirty items are written, in order.
        EXPECT_EQ(texts(Raw(file).column(w.written)), itemsUpTo(30));
        // Each commit appends every page it changed to the write-ahead log: one commit writes the few pages
        // holding these rows once, a commit per item would write them 30 times.
        const qint64 frames = (QFileInfo(file + QStringLiteral("-wal")).size() - 32) / (pageSize + 24);
        // A few frames means one commit; thirty commits would need many more.
        EXPECT_LE(frames, 5);
    }
}

// The checks run for both batch writes and each kind of failure.
TEST_F(StoreTest, OrderedWritesStopAtTheFirstFailure) {
    // A failed statement that undoes only itself, one that undoes everything before it in the transaction,
    // and a record whose encoding fails: either way the items before the failure stay written and the rest
    // are not.
    const char* const encoding = "encoding";
    // Both batch writes are checked against each failure.
    for (const OrderedWrite& w : kOrderedWrites) {
        // ABORT undoes only the failing statement, ROLLBACK the whole transaction, and encoding
        // fails before any SQL.
        for (const char* failure : {"ABORT", "ROLLBACK", encoding}) {
            // Only the encoding case needs a throwing item index.
            const bool throwing = failure == encoding;
            // Only saveAll has an encoder that can fail; acknowledge skips that case.
            if (throwing && QByteArray(w.what) != "saveAll") continue;
            // Names the write and the failure kind in any failure message.
            SCOPED_TRACE(std::string(w.what) + " " + failure);
            // A fresh store for each combination, so one failure cannot affect the next.
            QTemporaryDir dir(test::tempRoot() + QStringLiteral("/wendar-store-XXXXXX"));
            // A root folder that the store creates.
            const QString root = dir.path() + QStringLiteral("/data");
            // The database the trigger is added to.
            const QString file = root + QStringLiteral("/state.sqlite");
            // Four items keep the database small; item "2" is where it fails.
            Store store(root, true, &m_clock);
            // Four items, two before the failing third and one after it.
            w.prepare(store, 4, m_clock);
            // The %1 in the trigger becomes ABORT or ROLLBACK.
            if (!throwing) Raw(file).exec(QString::fromLatin1(w.trigger).arg(QLatin1String(failure)));

            // Item 2 is refused. A refused row shows the generic save-failed message, while a
            // failed encoder's own message comes through.
            EXPECT_EQ(errorOf([&] { w.write(store, 4, throwing ? 2 : -1); }),
                      throwing ? QStringLiteral("encoding failed") : kSaveFailed);
            // Whatever the failure kind, items "0" and "1" stay written and "2" and "3" do not.
            EXPECT_EQ(texts(Raw(file).column(w.written)), itemsUpTo(2));
            // The store is usable afterwards: no transaction was left open.
            EXPECT_EQ(errorOf([&] { store.save(QStringLiteral("after"), true); }), QString());
        }
    }
}

// A saveAll that changes nothing writes nothing. A row changed from elsewhere, removed, or written
// alone is written again.
TEST_F(StoreTest, SavingTheSameRecordsAgainWritesOnlyWhatChanged) {
    // Every write of a kv row is noted by triggers, set before the store writes anything (a schema change
    // is a commit of another connection).
    {
        // Created and closed once, so the tables exist before the triggers are added.
        Store created(m_root, true, &m_clock);
    }
    // Triggers log every insert and update of a kv row in the writes table.
    Raw(db()).exec("CREATE TABLE writes(k TEXT);"
                   "CREATE TRIGGER wi AFTER INSERT ON kv BEGIN INSERT INTO writes VALUES(NEW.k); END;"
                   "CREATE TRIGGER wu AFTER UPDATE ON kv BEGIN INSERT INTO writes VALUES(NEW.k); END;");
    // Opened after the triggers, so it starts with the schema change already committed.
    Store store(m_root, true, &m_clock);
    // QMap iterates keys in order, so saveAll writes a, b, c in that order.
    QMap<QString, QByteArray> values{{QStringLiteral("a"), "1"}, {QStringLiteral("b"), "2"}, {QStringLiteral("c"), "3"}};
    // Saves every key in values with one saveAll call.
    const auto saveAll = [&] {
        QList<std::pair<QString, std::function<QByteArray()>>> records;
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            records.append({it.key(), [v = it.value()] { return v; }});
        store.saveAll(records);
    };
    qint64 seen = 0;  // only read, never deleted: a commit of another connection would count as a change
    // Returns only the writes logged since the last call, and moves seen past them.
    const auto writes = [&] {
        const QStringList written =
            texts(Raw(db()).column(QStringLiteral("SELECT k FROM writes WHERE rowid > %1 ORDER BY rowid").arg(seen)));
        seen += written.size();
        return written;
    };
    // Every stored value, in key order.
    const auto stored = [&] { return texts(Raw(db()).column("SELECT CAST(v AS TEXT) FROM kv ORDER BY k")); };

    // The first saveAll of the three keys.
    saveAll();
    // The first saveAll inserts all three.
    EXPECT_EQ(writes(), (QStringList{"a", "b", "c"}));
    // The WAL size after that commit, to show that later saves add nothing.
    const qint64 walBytes = QFileInfo(db() + QStringLiteral("-wal")).size();
    saveAll();
    // Two more saves of the same values.
    saveAll();
    // Identical values: no row is touched.
    EXPECT_EQ(writes(), QStringList());
    // The WAL has not grown, so nothing was committed.
    EXPECT_EQ(QFileInfo(db() + QStringLiteral("-wal")).size(), walBytes);  // not even an empty commit
    // Only "b" changes.
    values[QStringLiteral("b")] = "20";
    // The save after one value changed.
    saveAll();
    // Only the changed key is written.
    EXPECT_EQ(writes(), QStringList{"b"});

    // A row changed by another connection is put back, though the store's own bytes did not change.
    Raw(db()).exec("UPDATE kv SET v=CAST('9' AS BLOB) WHERE k='c'");
    // Discards the trigger entry from that outside update.
    writes();
    // The save after the outside commit.
    saveAll();
    // After another connection's commit, the save writes every record, not just the one that
    // differed.
    EXPECT_EQ(writes(), (QStringList{"a", "b", "c"}));
    // The outside value of "c" is replaced by the store's own.
    EXPECT_EQ(stored(), (QStringList{"1", "20", "3"}));
    // So is a row this store removed, or wrote on its own.
    store.remove(QStringLiteral("a"));
    // A write of "b" outside saveAll also counts as a change.
    store.saveBytes(QStringLiteral("b"), "7");
    // The save after the remove and the lone write.
    saveAll();
    // "c" is not rewritten, since nothing else touched it.
    EXPECT_EQ(writes(), (QStringList{"b", "a", "b"}));  // its own write of "b", then the two put back
    // The stored values are back to the saved ones.
    EXPECT_EQ(stored(), (QStringList{"1", "20", "3"}));
}

// One undecodable event body makes the whole listing fail, with the decoding error rather than the
// generic log-read message.
TEST_F(StoreTest, BadEventBodyFailsTheWholeList) {
    // A store whose log has one good event.
    Store store(m_root, true, &m_clock);
    // A valid event, so the listing has something to read before the bad row.
    store.log(event(QStringLiteral("good"), m_clock.now()));
    // An empty blob, then an object that holds only an id.
    for (const char* bad : {"INSERT INTO events(id,at,body) VALUES('X', 1, x'')",
                            "INSERT INTO events(id,at,body) VALUES('X', 1, CAST('{\"id\":\"X\"}' AS BLOB))"}) {
        // A second connection plants the bad row.
        Raw raw(db());
        // Removes the previous bad row, so only one is present at a time.
        raw.exec("DELETE FROM events WHERE id='X'");
        // Plants this case's undecodable body.
        raw.exec(bad);
        // Both the unfiltered and the pending listing read the bad row and fail.
        for (bool pending : {false, true}) {
            // The shown text of whatever a listing throws.
            const QString error = errorOf([&] { store.events(pending, 100); });
            // The listing fails instead of skipping the bad row.
            EXPECT_FALSE(error.isEmpty()) << bad;
            EXPECT_NE(error, kLogReadFailed) << bad;  // the JSON error itself
        }
    }
}

// Failures caused by triggers are reported, leave no partial change, and do not stop later writes.
TEST_F(StoreTest, FailedStatementsAreReported) {
    // A fresh store for these failures.
    Store store(m_root, true, &m_clock);
    // An existing row, so the update path can be refused.
    store.save(QStringLiteral("jobs"), QStringLiteral("old"));
    // The older of two events.
    const Event first = event(QStringLiteral("1"), m_clock.now() - 2);
    // The newer event, whose acknowledgement will be refused.
    const Event second = event(QStringLiteral("2"), m_clock.now() - 1);
    // Both events are logged before the triggers go in.
    store.log(first);
    // Logged second, so the refused acknowledgement comes last.
    store.log(second);
    {
        // A second connection installs the failing triggers.
        Raw raw(db());
        // Failures injected from outside: a new "profiles" row, the update of the existing "jobs" row, one
        // event and the acknowledgement of another are refused.
        const std::string triggers =
            "CREATE TRIGGER fi BEFORE INSERT ON kv WHEN NEW.k='profiles' BEGIN SELECT RAISE(ABORT,'x'); END;"
            "CREATE TRIGGER fu BEFORE UPDATE ON kv WHEN NEW.k='jobs' BEGIN SELECT RAISE(ABORT,'x'); END;"
            "CREATE TRIGGER fe BEFORE INSERT ON events WHEN CAST(NEW.body AS TEXT) LIKE '%refused%' BEGIN SELECT RAISE(ABORT,'x'); END;"
            "CREATE TRIGGER fa BEFORE UPDATE ON events WHEN NEW.id='" + second.id.toStdString() +
            "' BEGIN SELECT RAISE(ABORT,'x'); END;";
        // The triggers are installed before any refused write.
        raw.exec(triggers.c_str());
    }
    // Refused on insert.
    EXPECT_EQ(errorOf([&] { store.save(QStringLiteral("profiles"), QList<ManagedProfile>{}); }), kSaveFailed);  // new row
    // Refused on update; the old value stays, as the next line checks.
    EXPECT_EQ(errorOf([&] { store.save(QStringLiteral("jobs"), QStringLiteral("new")); }), kSaveFailed);      // upsert of a row
    // The refused update left the old value in place.
    EXPECT_EQ(store.load<QString>(QStringLiteral("jobs")), QStringLiteral("old"));
    // The refused insert left no row behind.
    EXPECT_FALSE(store.load<QString>(QStringLiteral("profiles")).has_value());
    // A key with no trigger still saves, so earlier failures left no transaction open.
    EXPECT_EQ(errorOf([&] { store.save(QStringLiteral("connection"), Connection()); }), QString());

    // The refused event is not added; the count below stays 2.
    EXPECT_EQ(errorOf([&] { store.log(event(QStringLiteral("refused"), m_clock.now())); }), kSaveFailed);
    // first is marked, then second is refused.
    EXPECT_EQ(errorOf([&] { store.acknowledge({first.id, second.id}); }), kSaveFailed);
    // Only second stays pending; the mark on first is kept.
    EXPECT_EQ(store.events(true, 10), (QList<Event>{second}));  // the id before the failure stays marked

    // A NaN timestamp.
    Event notANumber = event(QStringLiteral("nan"), std::nan(""));
    // Logging an event with a NaN timestamp fails with some error.
    EXPECT_FALSE(errorOf([&] { store.log(notANumber); }).isEmpty());
    // Only first and second are in the log.
    EXPECT_EQ(store.events(false, 10).size(), 2);
}

// Damaged pages make reads fail with the read-failure messages instead of looking like absent keys
// or empty lists.
TEST_F(StoreTest, DamagedPagesAreReadFailuresNotAbsentValues) {
    // Page numbers, read by the second connection, of the kv table, its index and the events
    // table.
    QList<QByteArray> kvPages, eventPages;
    // Read from the database, for the byte offsets of the damaged pages.
    int pageSize = 0;
    {
        // An owner creates both tables with content.
        Store store(m_root, true, &m_clock);
        // A kv record whose page will be damaged.
        store.save(QStringLiteral("profiles"), QList<ManagedProfile>{ManagedProfile(QStringLiteral("w"), QStringLiteral("n"), {})});
        // Events written past the store to spread the table over many pages.
        QList<Event> fill;
        // 800-character messages spread the 300 events over many leaf pages.
        for (int i = 0; i < 300; ++i) fill.append(event(QString(800, u'x') + QString::number(i), m_clock.now() - 1000 + i));
        // A second connection inserts the events and reads page numbers.
        Raw raw(db());
        // The 300 events go in.
        raw.insertEvents(fill);
        // All 300 events are readable before any damage.
        ASSERT_EQ(store.events(false, 10000).size(), 300);
        // Needed to turn page numbers into byte offsets.
        pageSize = raw.scalar("PRAGMA page_size").toInt();
        // dbstat lists each page of a table or index; these are the pages of kv and its unique key
        // index.
        kvPages = raw.column("SELECT pageno FROM dbstat WHERE name IN ('kv','sqlite_autoindex_kv_1')");
        // A leaf in the middle of the events table: the newest rows read fine, then the walk meets it.
        eventPages = raw.column("SELECT pageno FROM dbstat WHERE name='events' AND pagetype='leaf' ORDER BY pageno");
        // More than 20 leaves, so the middle one has readable rows on both sides.
        ASSERT_GT(eventPages.size(), 20);
    }  // the last connection folds the write-ahead log into the file
    // No WAL remains, so the overwritten bytes are all SQLite reads.
    ASSERT_FALSE(QFileInfo::exists(db() + QStringLiteral("-wal")));
    // The database file is opened directly for overwriting.
    QFile f(db());
    // Opened for reading and writing, so pages can be overwritten in place.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Damages every kv page and one events leaf in the middle.
    for (const QByteArray& page : kvPages + QList<QByteArray>{eventPages.at(eventPages.size() / 2)}) {
        // Pages are numbered from 1, so page n starts at byte (n - 1) * pageSize.
        f.seek(static_cast<qint64>(page.toInt() - 1) * pageSize);
        // Each chosen page is filled with 0xFF bytes.
        f.write(QByteArray(pageSize, '\xFF'));
    }
    // Closed so the damage is on disk before the store reopens.
    f.close();

    // A new store opens the damaged file.
    Store store(m_root, true, &m_clock);
    // The damaged record with both its shown text and its detail.
    const Failure damaged = failureOf([&] { store.load<QList<ManagedProfile>>(QStringLiteral("profiles")); });
    // The shown message is the generic read failure.
    EXPECT_EQ(damaged.shown, kReadFailed);
    // The detail carries SQLite's own text.
    EXPECT_THAT(damaged.detail.toStdString(), ::testing::HasSubstr("database disk image is malformed"));
    // With the index pages damaged, a lookup cannot prove a key absent, so it fails too.
    EXPECT_EQ(errorOf([&] { store.load<QList<ManagedProfile>>(QStringLiteral("missing")); }), kReadFailed);
    // The unfiltered listing reaches the damaged leaf and fails.
    EXPECT_EQ(errorOf([&] { store.events(false, 10000); }), kLogReadFailed);
    // The pending listing fails on the same leaf.
    EXPECT_EQ(errorOf([&] { store.events(true, 10000); }), kLogReadFailed);
}

// Another connection holds the write lock. The save fails once the busy timeout has passed, while
// reads still succeed under WAL.
TEST_F(StoreTest, BusyDatabaseFailsWritesAfterTheTimeOutAndStillReads) {
    // A store with one saved value.
    Store store(m_root, true, &m_clock);
    // The value that must survive the failed write.
    store.save(QStringLiteral("jobs"), QStringLiteral("stored"));
    // A second connection that will hold the write lock.
    Raw raw(db());
    // BEGIN IMMEDIATE takes the write lock at once, and it is held until the ROLLBACK.
    raw.exec("BEGIN IMMEDIATE; INSERT INTO kv(k,v) VALUES('held', x'31');");
    // The refused save waits out the busy timeout before it fails.
    EXPECT_EQ(errorOf([&] { store.save(QStringLiteral("jobs"), QStringLiteral("new")); }), kSaveFailed);
    EXPECT_EQ(store.load<QString>(QStringLiteral("jobs")), QStringLiteral("stored"));  // WAL: reads pass beside a writer
    // The lock is released.
    raw.exec("ROLLBACK");
    // With the lock gone, the same save succeeds.
    store.save(QStringLiteral("jobs"), QStringLiteral("new"));
    // The new value is stored.
    EXPECT_EQ(store.load<QString>(QStringLiteral("jobs")), QStringLiteral("new"));
}

// One store shared by four threads that log, save and load at once, with no error and no lost
// write.
TEST_F(StoreTest, ConcurrentUseFromSeveralThreads) {
    // One store that all four threads share.
    Store store(m_root, true, &m_clock);
    // The four worker threads.
    std::vector<std::thread> threads;
    // Counts exceptions and reads that did not return the value just saved.
    std::atomic<int> failures{0};
    // Four threads share the one store.
    for (int t = 0; t < 4; ++t) {
        // Each thread captures its own number t.
        threads.emplace_back([&, t] {
            // Ten rounds of log, save and load per thread.
            for (int i = 0; i < 10; ++i) {
                // Any exception counts as a failure instead of ending the thread.
                try {
                    // Ids stay distinct even when threads log the same timestamp, since all 4 * 10
                    // = 40 events must remain.
                    store.log(event(QStringLiteral("%1-%2").arg(t).arg(i), m_clock.now() - 100 + i));
                    // Each thread uses its own key, so the load below must return its own last
                    // value.
                    store.save(QStringLiteral("thread-%1").arg(t), double(i));
                    // A read that misses the thread's own save counts as a failure.
                    if (store.load<double>(QStringLiteral("thread-%1").arg(t)) != double(i)) ++failures;
                } catch (...) {
                    // Counts any exception from the store.
                    ++failures;
                }
            }
        });
    }
    // Every thread has finished before the counts are checked.
    for (auto& th : threads) th.join();
    // No thread saw an exception or a mismatched read.
    EXPECT_EQ(failures.load(), 0);
    // Four threads times ten logs.
    EXPECT_EQ(store.events(false, 10000).size(), 40);
}

// Every failed write shows the same message; behind it SQLite's own text tells a locked file from a full
// disk from a refused row.
TEST_F(StoreTest, FailedWritesCarrySQLitesOwnTextBehindTheSameMessage) {
    // A store with a saved value that each failure must leave in place.
    Store store(m_root, true, &m_clock);
    // The value every case checks is still there after its failure.
    store.save(QStringLiteral("jobs"), QStringLiteral("stored"));
    // 1,048,576 characters, far more than the WAL's size limit allows the save to add.
    const QString large(1 << 20, u'x');
    // Each cause pairs a way to fail with the SQLite text its detail must contain.
    const struct {
        // Label for the failure output.
        const char* cause;
        // Triggers this cause's failure and returns what the save threw.
        std::function<Failure()> fail;
        const char* sqlite;  // SQLite's text in the detail
    } cases[] = {
        {"another connection holds the write lock",
         [&] {
             // This connection holds the lock while the store tries to save.
             Raw raw(db());
             // As in the busy test; 5 is SQLite's busy result code.
             raw.exec("BEGIN IMMEDIATE; INSERT INTO kv(k,v) VALUES('held', x'31');");
             // The shown text and detail of the refused save.
             const Failure f = failureOf([&] { store.save(QStringLiteral("jobs"), QStringLiteral("new")); });
             // The lock is released before the next case.
             raw.exec("ROLLBACK");
             // The case's failure goes back to the checking loop.
             return f;
         },
         "database is locked (SQLite 5)"},
        {"the disk refuses the write (a file size limit)",
         [&] {
             // The limit is set at the WAL's current size, so the large save cannot grow it; 778
             // is SQLite's extended code for a failed write.
             const test::FileSizeLimit limit(QFileInfo(db() + QStringLiteral("-wal")).size());
             // The save that the size limit refuses.
             return failureOf([&] { store.save(QStringLiteral("jobs"), large); });
         },
         "disk I/O error (SQLite 778)"},
        {"a trigger refuses the row",
         [&] {
             // Refuses every kv update; 1811 is SQLite's extended code for a constraint raised by
             // a trigger.
             Raw(db()).exec("CREATE TRIGGER f BEFORE UPDATE ON kv BEGIN SELECT RAISE(ABORT,'refused here'); END;");
             // The save the trigger refuses.
             const Failure f = failureOf([&] { store.save(QStringLiteral("jobs"), QStringLiteral("new")); });
             // The trigger is dropped so the later save can succeed.
             Raw(db()).exec("DROP TRIGGER f");
             // The trigger's failure goes back to the checking loop.
             return f;
         },
         "refused here (SQLite 1811: constraint failed)"},
    };
    // Collects each detail to show that the three causes can be told apart.
    QStringList details;
    // Checks each cause in turn.
    for (const auto& c : cases) {
        // Runs the cause and takes its failure.
        const Failure f = c.fail();
        // Every cause shows the same save-failed message.
        EXPECT_EQ(f.shown, kSaveFailed) << c.cause;
        // The detail names SQLite's cause.
        EXPECT_THAT(f.detail.toStdString(), ::testing::HasSubstr(c.sqlite)) << c.cause;
        // Kept so the distinctness check below can compare them.
        details.append(f.detail);
        // No failed save changed the stored value.
        EXPECT_EQ(store.load<QString>(QStringLiteral("jobs")), QStringLiteral("stored")) << c.cause;
    }
    // The three details differ from each other.
    EXPECT_EQ(QSet<QString>(details.begin(), details.end()).size(), details.size()) << details.join(u'|').toStdString();
    // With every cause removed, the store saves again.
    store.save(QStringLiteral("jobs"), QStringLiteral("new"));  // each cause gone, the store writes again
    // The new value is stored.
    EXPECT_EQ(store.load<QString>(QStringLiteral("jobs")), QStringLiteral("new"));
}
