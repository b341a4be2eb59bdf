// Appending one event (insert and prune) to an empty log and to a full log of 10000 events. The store
// lives in a memory-backed folder (/dev/shm, or $WENDAR_BENCH_DIR) so that disk syncs do not hide the cost
// of the prune: the full-log append must stay within 1.5 times the empty-log one.

#include "core/records/Event.h"
#include "core/storage/Store.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"
#include "core/util/Text.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>

using namespace wendar;

namespace {

QString benchRoot() {
    const QByteArray env = qgetenv("WENDAR_BENCH_DIR");
    if (!env.isEmpty()) return QString::fromLocal8Bit(env);
    return QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
}

// A second connection for fixtures outside the measured part.
class Raw {
public:
    explicit Raw(const QString& file) {
        if (sqlite3_open(QFile::encodeName(file).constData(), &m_db) != SQLITE_OK) throw std::runtime_error("open");
        sqlite3_busy_timeout(m_db, 3000);
    }
    ~Raw() { sqlite3_close(m_db); }
    void exec(const char* sql) {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(m_db));
    }
    void fill(int count, double newest) {
        exec("BEGIN");
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(m_db, "INSERT INTO events(id,at,body) VALUES(?,?,?)", -1, &st, nullptr);
        for (int i = 0; i < count; ++i) {
            const Event e(QStringLiteral("info"), {}, {}, QStringLiteral("已连接比特 · 窗口 %1").arg(i), newest - count + i);
            const QByteArray id = e.id.toUtf8(), at = text::shortestDouble(e.at).toUtf8(), body = json::encodeBytes(e);
            sqlite3_bind_text(st, 1, id.constData(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, at.constData(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(st, 3, body.constData(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(m_db));
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        exec("COMMIT");
    }

private:
    sqlite3* m_db = nullptr;
};

Event next(double at) { return Event(QStringLiteral("info"), {}, QStringLiteral("自动巡检"), QStringLiteral("巡检完成"), at); }

void BM_AppendToEmptyLog(benchmark::State& state) {
    QTemporaryDir dir(benchRoot() + QStringLiteral("/wendar-bench-XXXXXX"));
    Store store(dir.path(), true);
    Raw raw(dir.path() + QStringLiteral("/state.sqlite"));
    double at = SystemClock().now();
    for (auto _ : state) {
        store.log(next(at += 0.001));
        state.PauseTiming();
        raw.exec("DELETE FROM events");
        state.ResumeTiming();
    }
}

void BM_AppendToFullLog(benchmark::State& state) {
    QTemporaryDir dir(benchRoot() + QStringLiteral("/wendar-bench-XXXXXX"));
    Store store(dir.path(), true);
    double at = SystemClock().now();
    Raw(dir.path() + QStringLiteral("/state.sqlite")).fill(Store::kMaxEvents, at);
    for (auto _ : state) store.log(next(at += 0.001));  // each append prunes the oldest event
    if (store.events(false, Store::kMaxEvents).size() != Store::kMaxEvents) state.SkipWithError("log not at 10000");
}

}  // namespace

BENCHMARK(BM_AppendToEmptyLog)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_AppendToFullLog)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
