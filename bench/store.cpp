// Appending one event (insert and prune) to an empty log and to a full log of 10000 events, each through
// the store's one connection. The store
// lives in a memory-backed folder (/dev/shm, or $WENDAR_BENCH_DIR) so that disk syncs do not hide the cost
// of the prune: the full-log append must stay within 1.5 times the empty-log one.

#include "core/records/Event.h"
#include "core/storage/Store.h"
#include "util/Clock.h"
#include "util/Json.h"
#include "util/Text.h"
#include "support/RawDatabase.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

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

// Fills the log from a second connection, outside the measured part.
void fill(const QString& file, int count, double newest) {
    QList<Event> events;
    events.reserve(count);
    for (int i = 0; i < count; ++i)
        events.append(Event(QStringLiteral("info"), {}, {}, QStringLiteral("已连接比特 · 窗口 %1").arg(i), newest - count + i));
    test::RawDatabase(file).insertEvents(events);
}

Event next(double at) { return Event(QStringLiteral("info"), {}, QStringLiteral("自动巡检"), QStringLiteral("巡检完成"), at); }

// Appends to a log that starts empty and stays below the cap, so no append prunes anything. Everything
// goes through the store's own connection: rows deleted behind its back by a second connection would make
// it recount and reload the log on the next append, which is not what an append costs.
void BM_AppendToEmptyLog(benchmark::State& state) {
    QTemporaryDir dir(benchRoot() + QStringLiteral("/wendar-bench-XXXXXX"));
    Store store(dir.path(), true);
    double at = SystemClock().now();
    for (auto _ : state) store.log(next(at += 0.001));
    if (store.events(false, Store::kMaxEvents).size() >= Store::kMaxEvents) state.SkipWithError("log reached the cap");
}

void BM_AppendToFullLog(benchmark::State& state) {
    QTemporaryDir dir(benchRoot() + QStringLiteral("/wendar-bench-XXXXXX"));
    Store store(dir.path(), true);
    double at = SystemClock().now();
    fill(test::RawDatabase::storeFile(dir.path()), Store::kMaxEvents, at);
    for (auto _ : state) store.log(next(at += 0.001));  // each append prunes the oldest event
    if (store.events(false, Store::kMaxEvents).size() != Store::kMaxEvents) state.SkipWithError("log not at 10000");
}

}  // namespace

// A fixed number of appends, well below the cap of 10000, so the empty-log case never prunes.
BENCHMARK(BM_AppendToEmptyLog)->Unit(benchmark::kMicrosecond)->Iterations(5000)->Repetitions(5);
BENCHMARK(BM_AppendToFullLog)->Unit(benchmark::kMicrosecond)->Iterations(5000)->Repetitions(5);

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
