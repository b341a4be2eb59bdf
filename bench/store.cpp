// Appending one event to the log (insert and prune), to a full log of 10000 events beside a new log (one
// per round, far below the cap), each through its own store's one connection. The two stores take their appends in alternated
// blocks within each round (which one goes first alternates too), so both meet the same load. Every round
// prints the mean append of each (the log's checkpoints, which come every few hundred appends, are part of
// what an append costs), their ratio and the load average; the goal is a full-log append of at most 1.5
// times the other, as the median of the rounds' ratios (a mean over a round still moves with the load). The stores live in a memory-backed folder (/dev/shm, or
// $WENDAR_BENCH_DIR) so that disk syncs do not hide the cost of the prune. Exits 1 when the goal is missed.
//
//   build/release/bench/bench_store       (or: bash scripts/bench store)

#include "Rounds.h"

#include "core/records/Event.h"
#include "core/storage/Store.h"
#include "util/Clock.h"
#include "support/RawDatabase.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

using namespace wendar;

namespace {

constexpr double kGoal = 1.5;
constexpr int kRounds = 8;
constexpr int kPerRound = 1000;  // appends per store and round
constexpr int kBlock = 50;       // appends to one store in a row
// Each round has a new log, which never reaches the cap: none of its appends prunes.
static_assert(kPerRound < Store::kMaxEvents);

QString benchRoot() {
    const QByteArray env = qgetenv("WENDAR_BENCH_DIR");
    if (!env.isEmpty()) return QString::fromLocal8Bit(env);
    return QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
}

// Fills the log from a second connection, before the store that is measured opens it: rows written behind
// an open store's back would make it recount and reload the log on its next append, which is not what an
// append costs.
void fill(const QString& file, int count, double newest) {
    QList<Event> events;
    events.reserve(count);
    for (int i = 0; i < count; ++i)
        events.append(Event(QStringLiteral("info"), {}, {}, QStringLiteral("已连接比特 · 窗口 %1").arg(i), newest - count + i));
    test::RawDatabase(file).insertEvents(events);
}

Event next(double at) { return Event(QStringLiteral("info"), {}, QStringLiteral("自动巡检"), QStringLiteral("巡检完成"), at); }

}  // namespace

int main() {
    const QTemporaryDir fullDir(benchRoot() + QStringLiteral("/wendar-bench-XXXXXX"));
    double at = SystemClock().now();
    {
        // Creates the full store's file, then fills it while no store has it open.
        const Store create(fullDir.path(), true);
    }
    fill(test::RawDatabase::storeFile(fullDir.path()), Store::kMaxEvents, at);
    Store full(fullDir.path(), true);

    std::printf("goal: an append to a full log (it prunes the oldest event) at most %.2f times one to a new log, "
                "as the median of the rounds' ratios\n",
                kGoal);
    bench::printRoundHead("full log us", "new log us");
    std::vector<bench::Round> rounds;
    for (int round = 0; round < kRounds; ++round) {
        const QTemporaryDir newDir(benchRoot() + QStringLiteral("/wendar-bench-XXXXXX"));
        Store fresh(newDir.path(), true);
        double fullTotal = 0, freshTotal = 0;
        for (int block = 0; block < 2 * kPerRound / kBlock; ++block) {
            const bool toFull = (block + round) % 2 == 0;
            Store& store = toFull ? full : fresh;
            QList<Event> events;
            for (int i = 0; i < kBlock; ++i) events.append(next(at += 0.001));
            (toFull ? fullTotal : freshTotal) += bench::microseconds([&] {
                for (const Event& event : events) store.log(event);
            });
        }
        rounds.push_back({fullTotal / kPerRound, freshTotal / kPerRound, bench::loadAverage()});
        bench::printRound("", round + 1, rounds.back(), kGoal);
        if (fresh.events(false, Store::kMaxEvents).size() != kPerRound) {
            std::printf("the new log lost events\n");
            return 1;
        }
    }
    if (full.events(false, Store::kMaxEvents).size() != Store::kMaxEvents) {
        std::printf("the full log is not at %d events\n", Store::kMaxEvents);
        return 1;
    }
    std::vector<double> ratios;
    for (const bench::Round& r : rounds) ratios.push_back(r.ratio());
    const double ratio = bench::median(ratios);
    std::printf("mean append to a full log / to a new log: median ratio %.2f (goal <= %.2f), worst round %.2f: %s\n",
                ratio, kGoal, bench::worstRatio(rounds), ratio <= kGoal ? "within the goal" : "GOAL MISSED");
    return ratio <= kGoal ? 0 : 1;
}
