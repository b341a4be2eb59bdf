// Cost of reading a live-room page, measured in one run against the reader it replaced and for linearity.
//
// 1. Speed: the ordinary room page of 128 KiB (the size a patrol reads), read by DouyinDetector::parse and by
//    the reference reader (support/RoomPageReference: the reader as first written, QJsonDocument and a walk).
//    Goal: at least 3 times the reference's speed.
// 2. Linearity: the ordinary page at 128 KiB and at 8 times that (1 MiB), and the pages built against a
//    backtracking reader (many "<script" with no closing tag; push markers whose payloads never close) at
//    64 KiB and 512 KiB. Reading those is a scan bound by memory, whose cost per byte rises as the page
//    (two bytes a character in memory) outgrows a core's cache: both sizes stay within 2 MiB, so that the
//    reading's own growth shows, not the cache's. Goal: n times the page costs at most 1.125 n times the time.
//
// Each comparison runs in rounds; within a round the two sides run one after the other, in an order that
// alternates from round to round, so that load on the machine falls on both. A side's figure is the CPU
// time of the calling thread per page, the fastest of four batches of about 10 ms. Every round prints its
// ratio beside the one-minute load average (/proc/loadavg) and the goal; the verdict is on the median round.
// The program fails when a median misses its goal or the two readers disagree on a page.
//
//   build/release/bench/bench_detector [rounds]      (or: bash scripts/bench detector; 15 rounds by default)
#include "core/network/DouyinDetector.h"
#include "support/RoomPageReference.h"
#include "support/RoomPages.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

using namespace wendar;

namespace {

const QString kRoom = QStringLiteral("123456789");
constexpr double kSpeedGoal = 3.0;       // at least: the reader's speed over the reference's
constexpr double kLinearSlack = 1.125;  // n times the page costs at most this times n times the time

constexpr int kBatches = 4;             // per side and round
constexpr double kBatchSeconds = 0.01;  // about

using Reader = std::function<BroadcastObservation(const QString&)>;

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The one-minute load average; -1 where it cannot be read.
double loadAverage() {
    std::FILE* file = std::fopen("/proc/loadavg", "re");
    if (!file) return -1;
    double load = -1;
    if (std::fscanf(file, "%lf", &load) != 1) load = -1;
    std::fclose(file);
    return load;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// One side of a comparison: a reader and a page, with the number of pages a measurement reads.
struct Side {
    const char* name;
    Reader read;
    QString page;
    qsizetype bytes = 0;  // UTF-8
    int pages = 1;

    // CPU seconds per page: the fastest of a few batches, since other work on the machine only ever adds
    // to a batch.
    double measure() const {
        double fastest = 0;
        for (int batch = 0; batch < kBatches; ++batch) {
            const double start = threadSeconds();
            for (int i = 0; i < pages; ++i) benchmark::DoNotOptimize(read(page));
            const double seconds = (threadSeconds() - start) / pages;
            if (batch == 0 || seconds < fastest) fastest = seconds;
        }
        return fastest;
    }
};

Side side(const char* name, Reader read, QString page) {
    Side s{name, std::move(read), std::move(page)};
    s.bytes = s.page.toUtf8().size();
    const double once = s.measure();
    s.pages = std::max(1, static_cast<int>(kBatchSeconds / std::max(once, 1e-6)));
    return s;
}

// Runs `rounds` rounds of `a` beside `b` and prints each; gives the median of `ratio(a seconds, b seconds)`.
double compare(const Side& a, const Side& b, int rounds, const char* ratioName, double goal, bool atLeast,
               const std::function<double(double, double)>& ratio) {
    std::printf("%-6s %14s %10s %14s %10s %9s %8s\n", "round", a.name, "MB/s", b.name, "MB/s", ratioName, "load 1m");
    std::vector<double> ratios;
    for (int round = 1; round <= rounds; ++round) {
        double ta = 0;
        double tb = 0;
        if (round % 2) {
            ta = a.measure();
            tb = b.measure();
        } else {
            tb = b.measure();
            ta = a.measure();
        }
        const double r = ratio(ta, tb);
        ratios.push_back(r);
        const bool met = atLeast ? r >= goal : r <= goal;
        std::printf("%-6d %11.3f ms %10.1f %11.3f ms %10.1f %9.2f %8.2f   goal %s %.2f%s\n", round, ta * 1e3,
                    static_cast<double>(a.bytes) / ta / 1e6, tb * 1e3, static_cast<double>(b.bytes) / tb / 1e6, r,
                    loadAverage(), atLeast ? ">=" : "<=", goal, met ? "" : "  (missed)");
    }
    return median(ratios);
}

bool verdict(const char* what, double value, double goal, bool atLeast) {
    const bool met = atLeast ? value >= goal : value <= goal;
    std::printf("%s: median %.2f, goal %s %.2f: %s (load 1m %.2f)\n\n", what, value, atLeast ? ">=" : "<=", goal,
                met ? "met" : "MISSED", loadAverage());
    return met;
}

BroadcastObservation readNew(const QString& page) { return DouyinDetector::parse(page, kRoom, 0); }
BroadcastObservation readReference(const QString& page) { return test::referenceParse(page, kRoom, 0); }

// Both readers see `page` as `expected`.
bool readsAs(const QString& page, BroadcastState expected, const char* what) {
    const bool same = readNew(page).state == expected && readReference(page).state == expected;
    if (!same) std::printf("%s: the readers do not both give the expected state\n", what);
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    bool ok = true;

    const QString ordinary = test::roompages::ordinary(kRoom, 2, 128 << 10);
    const QString ordinaryLarge = test::roompages::ordinary(kRoom, 2, 1 << 20);
    ok = readsAs(ordinary, BroadcastState::Live, "ordinary page") && ok;
    ok = readsAs(ordinaryLarge, BroadcastState::Live, "ordinary page, 1 MiB") && ok;

    std::printf("Speed: the ordinary page of %lld bytes, the reference reader beside the reader\n",
                static_cast<long long>(ordinary.toUtf8().size()));
    const Side reference = side("reference", readReference, ordinary);
    const Side reader = side("reader", readNew, ordinary);
    const double speedup = compare(reference, reader, rounds, "speed-up", kSpeedGoal, true,
                                   [](double ref, double mine) { return ref / mine; });
    ok = verdict("speed-up over the reference on the ordinary page", speedup, kSpeedGoal, true) && ok;

    struct Linear {
        const char* what;
        QString small;
        QString large;
        BroadcastState expected;
    };
    const Linear linears[] = {
        {"ordinary page, 128 KiB and 1 MiB", ordinary, ordinaryLarge, BroadcastState::Live},
        {"unclosed scripts, 64 KiB and 512 KiB", test::roompages::unclosedScripts(64 << 10),
         test::roompages::unclosedScripts(512 << 10), BroadcastState::Unknown},
        {"unclosed pushes, 64 KiB and 512 KiB", test::roompages::unclosedPushes(64 << 10),
         test::roompages::unclosedPushes(512 << 10), BroadcastState::Unknown},
    };
    for (const Linear& linear : linears) {
        if (readNew(linear.small).state != linear.expected || readNew(linear.large).state != linear.expected) {
            std::printf("%s: unexpected state\n", linear.what);
            ok = false;
            continue;
        }
        std::printf("Linearity: %s, by the reader\n", linear.what);
        const Side small = side("small", readNew, linear.small);
        const Side large = side("large", readNew, linear.large);
        const double size = static_cast<double>(large.bytes) / static_cast<double>(small.bytes);
        const double goal = kLinearSlack * size;
        const double growth = compare(small, large, rounds, "growth", goal, false,
                                      [](double s, double l) { return l / s; });
        char what[160];
        std::snprintf(what, sizeof what, "time growth for %.2f times the page (%s)", size, linear.what);
        ok = verdict(what, growth, goal, false) && ok;
    }
    return ok ? 0 : 1;
}
