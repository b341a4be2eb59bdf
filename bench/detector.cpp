// Cost of reading a live-room page, for an ordinary room page and for pages built against a backtracking
// reader (many "<script" with no closing tag; push markers whose payloads never close), at 1 MiB and
// 4 MiB. The reading must stay linear: for each kind, four times the page may cost at most 4.5 times the
// time. The program prints the ratios (fastest of nine interleaved repetitions, CPU time) and fails when
// one is over.
//
//   build/release/bench/bench_detector            (or: bash scripts/bench detector)
#include "core/network/DouyinDetector.h"
#include "support/RoomPages.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace wendar;

namespace {

constexpr double kMaxRatio = 4.5;
const QString kRoom = QStringLiteral("123456789");

void runParse(benchmark::State& state, const std::function<QString(qsizetype)>& make, BroadcastState expected) {
    const qsizetype bytes = state.range(0) << 20;
    const QString page = make(bytes);
    const qsizetype utf8 = page.toUtf8().size();
    if (DouyinDetector::parse(page, kRoom, 0).state != expected) {
        state.SkipWithError("unexpected state");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(DouyinDetector::parse(page, kRoom, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * utf8);
    state.counters["page_bytes"] = static_cast<double>(utf8);
}

void ordinaryPage(benchmark::State& state) {
    runParse(state, [](qsizetype b) { return test::roompages::ordinary(kRoom, 2, b); }, BroadcastState::Live);
}

void unclosedScripts(benchmark::State& state) {
    runParse(state, [](qsizetype b) { return test::roompages::unclosedScripts(b); }, BroadcastState::Unknown);
}

void unclosedPushes(benchmark::State& state) {
    runParse(state, [](qsizetype b) { return test::roompages::unclosedPushes(b); }, BroadcastState::Unknown);
}

const char* const kKinds[] = {"ordinaryPage", "unclosedScripts", "unclosedPushes"};

// Keeps the fastest repetition of each benchmark, in CPU time: other work on the machine only ever adds
// to a run, so the minimum is the steadiest estimate of what the reading itself costs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) {
                shown.push_back(run);
                continue;
            }
            if (run.error_occurred) {
                shown.push_back(run);
                continue;
            }
            const std::string name = run.run_name.function_name + "/" + run.run_name.args;
            const double t = run.GetAdjustedCPUTime();
            const auto it = m_best.find(name);
            if (it == m_best.end() || t < it->second) m_best[name] = t;
        }
        // The single repetitions only feed the minimum; the aggregates are shown.
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }
    double best(const std::string& name) const {
        const auto it = m_best.find(name);
        return it == m_best.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> m_best;
};

}  // namespace

BENCHMARK(ordinaryPage)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(unclosedScripts)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(unclosedPushes)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Repetitions(9);

int main(int argc, char** argv) {
    // Interleaving the repetitions of the 1 MiB and 4 MiB runs keeps a passing load on the machine from
    // landing on one size only. Flags given on the command line come later and win.
    std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_enable_random_interleaving=true")};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    bool ok = true;
    for (const char* kind : kKinds) {
        const double small = reporter.best(std::string(kind) + "/1");
        const double large = reporter.best(std::string(kind) + "/4");
        if (small <= 0 || large <= 0) continue;  // filtered out
        const double ratio = large / small;
        std::printf("%s: 1 MiB %.2f ms, 4 MiB %.2f ms (fastest CPU time): ratio %.2f (at most %.2f)\n", kind,
                    small, large, ratio, kMaxRatio);
        ok = ok && ratio <= kMaxRatio;
    }
    return ok ? 0 : 1;
}
