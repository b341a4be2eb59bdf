#pragma once

#include "core/records/Event.h"
#include "util/Json.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

struct sqlite3;

namespace wendar {

class Clock;

// The local store of one data folder: "state.sqlite" with a key-value table of JSON records and the
// event log. Every statement runs under one recursive lock, so a store may be used from any thread.
// Each statement stands alone, except that saveAll() and acknowledge() write their whole list in one
// transaction.
class Store {
public:
    static constexpr int kMaxEvents = 10000;
    static constexpr double kEventLifetime = 2'592'000;  // 30 days, in seconds
    static constexpr int kBusyTimeoutMs = 3000;

    // Opens (creating where needed) the store of `root`: the folder 0700, "state.sqlite" 0600, journal
    // mode WAL, synchronous FULL. An exclusive store holds an exclusive lock on "owner.lock" for its whole
    // life; a second exclusive store of the same folder, in this process or another, fails. A database
    // file that cannot be opened as a database is reported and left exactly as it is. `clock` gives the
    // current time for the log's 30-day cut (the system clock when null); it must outlive the store.
    Store(const QString& root, bool exclusive, const Clock* clock = nullptr);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const QString& root() const { return m_root; }

    // The stored value of a key, or nullopt when the key has no row. A read that fails is an error
    // ("任务读取失败"), never an absent value; a value that does not decode fails with the JSON error.
    template <typename T> std::optional<T> load(const QString& key) {
        const std::optional<QByteArray> bytes = loadBytes(key);
        if (!bytes) return std::nullopt;
        return json::decodeBytes<T>(*bytes);
    }
    // Writes the value's JSON under the key, replacing an earlier value.
    template <typename T> void save(const QString& key, const T& value) { saveBytes(key, json::encodeBytes(value)); }

    std::optional<QByteArray> loadBytes(const QString& key);
    void saveBytes(const QString& key, const QByteArray& json);
    // Writes each record's JSON under its key, in order, in one transaction; the first failure, of an
    // encoding or of a write, stops and is passed up, and the records before it stay written. A record
    // whose JSON is byte for byte what this store last wrote under its key through saveAll is not written
    // again, unless another connection has written to the file since or a write of this store failed.
    void saveAll(const QList<std::pair<QString, std::function<QByteArray()>>>& records);
    // Deletes the key's row; removing a missing key succeeds.
    void remove(const QString& key);

    // Appends one event (an id already in the log is ignored), then prunes the log to the newest 10000
    // events and nothing older than 30 days.
    void log(const Event& event);
    // pending: unsent events, oldest first; otherwise all events, newest first. `limit` is clamped to
    // 1...10000. A failed read fails the whole call ("日志读取失败"), never a short list.
    QList<Event> events(bool pending, qint64 limit);
    // Marks the events with these ids as sent, in order; the first failure stops and is passed up.
    void acknowledge(const QStringList& ids);

    // The connection's settings as SQLite reports them, for diagnostics.
    struct Settings {
        QString journalMode;
        int synchronous = -1;  // 2 = FULL
        int busyTimeoutMs = -1;
    };
    Settings settings();

private:
    // Runs step(0) ... step(count - 1) in order in one transaction; the first failure stops and is passed
    // up, and what the steps before it wrote stays written.
    void inOrder(qsizetype count, const std::function<void(qsizetype)>& step);
    void open(bool exclusive);
    void close() noexcept;
    void execute(const char* sql, const QStringList& arguments, const std::optional<QByteArray>& data = std::nullopt);
    qint64 eventCount(qint64 inserted);
    qint64 dataVersion();

    QString m_root;
    sqlite3* m_db = nullptr;
    int m_lockFD = -1;
    std::recursive_mutex m_mutex;
    const Clock* m_clock;
    bool m_opening = false;
    std::optional<qint64> m_eventCount;  // events in the log after the last prune, while known
    qint64 m_dataVersion = -1;
    // The bytes saveAll() last wrote under each key, as long as they are known to be in the file, and the
    // data version they were written under.
    QHash<QString, QByteArray> m_written;
    qint64 m_writtenVersion = -1;
};

}  // namespace wendar
