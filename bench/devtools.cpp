// One JavaScript evaluation round trip over a DevTools connection to a real headless Chromium: attach to
// a tab, evaluate with the promise awaited and the value returned, detach.
#include "core/devtools/CDP.h"
#include "support/ChromiumProcess.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <memory>

using namespace wendar;

namespace {

std::unique_ptr<test::ChromiumProcess> g_browser;
std::unique_ptr<CDP> g_cdp;
QString g_tab;

QCoro::Task<QString> openBlankTab(CDP* cdp) {
    QJsonObject params;
    params.insert(QStringLiteral("url"), QStringLiteral("about:blank"));
    const QJsonObject created = co_await cdp->call(QStringLiteral("Target.createTarget"), params);
    co_return created.value(QStringLiteral("targetId")).toString();
}

void BM_EvaluateRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        const QJsonValue value = test::runSync(g_cdp->evaluate(g_tab, QStringLiteral("1+1"), false));
        if (value.toInt() != 2) state.SkipWithError("unexpected value");
    }
}
BENCHMARK(BM_EvaluateRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(10)->DisplayAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    g_browser = std::make_unique<test::ChromiumProcess>();
    g_browser->start();
    g_cdp = std::make_unique<CDP>(g_browser->browserWebSocketUrl());
    g_tab = test::runSync(openBlankTab(g_cdp.get()));
    // Warm up the connection and the tab's JavaScript context before measuring.
    test::runSync(g_cdp->evaluate(g_tab, QStringLiteral("0"), false));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_cdp->close();
    g_cdp.reset();
    g_browser->stop();
    return 0;
}
