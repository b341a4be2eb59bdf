// Cost of reading a live-room page, for an ordinary room page and for pages built against a backtracking
// reader (many "<script" with no closing tag; push markers whose payloads never close), at 1 MiB and
// 4 MiB. The reading must stay linear: four times the page may cost at most 4.5 times the time.
//
//   build/release/bench/bench_detector --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "core/network/DouyinDetector.h"
#include "support/RoomPages.h"

#include <benchmark/benchmark.h>

#include <functional>

using namespace wendar;

namespace {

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

}  // namespace

BENCHMARK(ordinaryPage)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(unclosedScripts)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(unclosedPushes)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
