// Validating and staging a 32 MiB plugin package, measured beside this machine's own
// `base64 -d | sha256sum` plus a copy of the decoded bytes, in the same run. The install (validation,
// stage, read-back, swap) must cost at most three times that baseline; the program reports the ratio and
// exits with 1 when it is above.

#include "core/plugins/PackageManager.h"
#include "core/plugins/PluginPackage.h"
#include "support/PackageFixtures.h"
#include "support/TempHome.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

using namespace wendar;

namespace {

constexpr qsizetype kPackageBytes = PluginPackage::kMaxDecodedBytes;
const QString kName = QStringLiteral("Bench · Orv");

struct Fixture {
    QTemporaryDir dir{test::tempRoot() + QStringLiteral("/wendar-bench-XXXXXX")};
    QString base;
    PluginPackage big;    // one large file and the manifest: 32 MiB decoded in all
    PluginPackage many;   // 1000 files, 32 MiB decoded in all
    std::optional<PackageManager> manager;
    std::string shellCommand;

    Fixture() {
        base = QFileInfo(dir.path()).canonicalFilePath();
        const QByteArray manifest = test::manifestBytes(kName, QStringLiteral("1.0.0"));
        const QByteArray data = test::noiseBytes(kPackageBytes - manifest.size(), 1);
        big = test::makePackage(kName, QStringLiteral("1.0.0"), {{QStringLiteral("payload.bin"), data}});

        QMap<QString, QByteArray> files;
        const qsizetype each = (kPackageBytes - manifest.size()) / 999;
        for (int i = 0; i < 999; ++i)
            files.insert(QStringLiteral("chunks/%1/part-%2.bin").arg(i / 100).arg(i), test::noiseBytes(each, i + 2));
        many = test::makePackage(kName, QStringLiteral("1.0.0"), files);

        manager.emplace(base + QStringLiteral("/Plugins"));
        QFile b64(base + QStringLiteral("/payload.b64"));
        QFile bin(base + QStringLiteral("/payload.bin"));
        if (!b64.open(QIODevice::WriteOnly) || !bin.open(QIODevice::WriteOnly)) std::abort();
        b64.write(data.toBase64());
        bin.write(data);
        shellCommand = QStringLiteral("cd '%1' && base64 -d payload.b64 | sha256sum >/dev/null && cp payload.bin copy.bin")
                           .arg(base)
                           .toStdString();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ShellBaseline(benchmark::State& state) {
    const std::string& command = fixture().shellCommand;
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("shell pipeline failed");
}

void BM_Validate32MiB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fixture().big.validated());
}

void BM_Install32MiB(benchmark::State& state) {
    for (auto _ : state) fixture().manager->install(fixture().big, QStringLiteral("bench"), QStringLiteral("big"));
}

void BM_Install32MiBIn1000Files(benchmark::State& state) {
    for (auto _ : state) fixture().manager->install(fixture().many, QStringLiteral("bench"), QStringLiteral("many"));
}

// Keeps the mean real time per iteration of every run, by benchmark name.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

BENCHMARK(BM_ShellBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Validate32MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Install32MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Install32MiBIn1000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    fixture();
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    const auto baseline = recorder.seconds.find("BM_ShellBaseline/min_time:2.000/real_time");
    if (baseline == recorder.seconds.end()) return 0;  // filtered out: nothing to compare
    int status = 0;
    for (const char* name : {"BM_Install32MiB/min_time:2.000/real_time", "BM_Install32MiBIn1000Files/min_time:2.000/real_time"}) {
        const auto it = recorder.seconds.find(name);
        if (it == recorder.seconds.end()) continue;
        const double ratio = it->second / baseline->second;
        std::printf("%s: %.1f ms = %.2f x the shell baseline (%.1f ms); limit 3.00 x\n", name, it->second * 1e3, ratio,
                    baseline->second * 1e3);
        if (ratio > 3.0) status = 1;
    }
    return status;
}
