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

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <stdexcept>

using namespace wendar;

namespace {

constexpr double kMaxRatio = 1.5;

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

// Prints the ratio of the two and fails when the full log costs more than 1.5 times the empty one.
namespace {
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps the mean of the plain runs of each benchmark, or its median when repetitions report one.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.benchmark_name();
            Times& t = m_times[name.substr(0, name.find('/'))];
            if (run.run_type == Run::RT_Iteration) {
                t.sum += run.GetAdjustedRealTime();
                ++t.count;
            } else if (run.aggregate_name == "median") {
                t.median = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double time(const std::string& name) const {
        const auto it = m_times.find(name);
        if (it == m_times.end()) return 0;
        if (it->second.median > 0) return it->second.median;
        return it->second.count == 0 ? 0 : it->second.sum / it->second.count;
    }

private:
    struct Times {
        double sum = 0;
        int count = 0;
        double median = 0;
    };
    std::map<std::string, Times> m_times;
};
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double empty = reporter.time("BM_AppendToEmptyLog"), full = reporter.time("BM_AppendToFullLog");
    if (empty <= 0 || full <= 0) return 0;  // one of them was filtered out
    const double ratio = full / empty;
    std::printf("append to a full log / append to an empty log: %.2f (at most %.2f)\n", ratio, kMaxRatio);
    return ratio <= kMaxRatio ? 0 : 1;
}
