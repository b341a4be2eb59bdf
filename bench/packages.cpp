// Installing a 32 MiB plugin package (validation, stage, flush, read-back, swap), as one file and as 1000
// files, beside this machine's own tools doing the same work on the same trees in the same run: decode the
// Base64 text and hash the bytes with `openssl dgst -sha256` (which uses the CPU's SHA instructions),
// remove the previous copy, copy the tree and flush every copied file with `sync`.
//
// Install and baseline alternate in rounds (the order swapped every round), so load from other programs
// falls on both. Every round must stay within three times its baseline; the program prints each round,
// then the worst round's ratio last, and exits with 1 when any round is above the limit.
//
//   build/release/bench/bench_packages        (WENDAR_BENCH_ROUNDS=n, default 7)
#include "core/plugins/PackageManager.h"
#include "core/plugins/PluginPackage.h"
#include "support/PackageFixtures.h"
#include "support/TempHome.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace wendar;
using Steady = std::chrono::steady_clock;

namespace {

constexpr double kMaxRatio = 3.0;
constexpr qsizetype kPackageBytes = PluginPackage::kMaxDecodedBytes;
const QString kName = QStringLiteral("Bench · Orv");

struct Kind {
    const char* name;
    PluginPackage package;
    std::string baseline;  // the shell command doing the same work with the system's tools
    std::vector<double> installMs, baselineMs;
};

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) std::abort();
}

// Writes the package's files as a tree under `tree` and all their bytes as one Base64 text, and returns the
// baseline command for them.
std::string prepare(const QString& base, const char* name, const QMap<QString, QByteArray>& files) {
    const QString tree = base + QStringLiteral("/tree-") + QLatin1String(name);
    QByteArray all;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        writeFile(tree + u'/' + it.key(), it.value());
        all += it.value();
    }
    writeFile(base + QStringLiteral("/") + QLatin1String(name) + QStringLiteral(".b64"), all.toBase64());
    const QString copy = QStringLiteral("copy-") + QLatin1String(name);
    return QStringLiteral("cd '%1' && base64 -d %2.b64 | openssl dgst -sha256 >/dev/null && rm -rf %3 && "
                          "cp -r tree-%2 %3 && find %3 -type f -print0 | xargs -0 sync --")
        .arg(base, QLatin1String(name), copy)
        .toStdString();
}

double millisecondsOf(const std::function<void()>& work) {
    const auto start = Steady::now();
    work();
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = qEnvironmentVariableIsSet("WENDAR_BENCH_ROUNDS") ? qEnvironmentVariableIntValue("WENDAR_BENCH_ROUNDS") : 7;
    QTemporaryDir dir(test::tempRoot() + QStringLiteral("/wendar-bench-XXXXXX"));
    const QString base = QFileInfo(dir.path()).canonicalFilePath();
    PackageManager manager(base + QStringLiteral("/Plugins"));

    const QByteArray manifest = test::manifestBytes(kName, QStringLiteral("1.0.0"));
    QMap<QString, QByteArray> one{{QStringLiteral("payload.bin"), test::noiseBytes(kPackageBytes - manifest.size(), 1)}};
    QMap<QString, QByteArray> many;
    const qsizetype each = (kPackageBytes - manifest.size()) / 999;
    for (int i = 0; i < 999; ++i)
        many.insert(QStringLiteral("chunks/%1/part-%2.bin").arg(i / 100).arg(i), test::noiseBytes(each, i + 2));
    std::vector<Kind> kinds(2);
    kinds[0].name = "one-file";
    kinds[0].package = test::makePackage(kName, QStringLiteral("1.0.0"), one);
    one.insert(QStringLiteral("manifest.json"), manifest);
    kinds[0].baseline = prepare(base, kinds[0].name, one);
    kinds[1].name = "1000-files";
    kinds[1].package = test::makePackage(kName, QStringLiteral("1.0.0"), many);
    many.insert(QStringLiteral("manifest.json"), manifest);
    kinds[1].baseline = prepare(base, kinds[1].name, many);

    auto install = [&](Kind& k) {
        return millisecondsOf([&] { manager.install(k.package, QStringLiteral("bench"), QString::fromLatin1(k.name).remove(u'-')); });
    };
    auto baseline = [&](Kind& k) {
        return millisecondsOf([&] {
            if (std::system(k.baseline.c_str()) != 0) std::abort();
        });
    };
    // Two unmeasured rounds fill the slots, so every measured install also gives up a previous copy.
    for (int warm = 0; warm < 2; ++warm)
        for (Kind& k : kinds) {
            install(k);
            baseline(k);
        }

    double worst = 0;
    const char* worstKind = "";
    int worstRound = 0;
    for (int round = 1; round <= rounds; ++round) {
        for (Kind& k : kinds) {
            double i = 0, b = 0;
            if (round % 2) {
                i = install(k);
                b = baseline(k);
            } else {
                b = baseline(k);
                i = install(k);
            }
            k.installMs.push_back(i);
            k.baselineMs.push_back(b);
            const double ratio = i / b;
            std::printf("round %d %-10s install %7.1f ms, baseline %7.1f ms, ratio %.2f\n", round, k.name, i, b, ratio);
            if (ratio > worst) {
                worst = ratio;
                worstKind = k.name;
                worstRound = round;
            }
        }
    }
    for (const Kind& k : kinds) {
        std::vector<double> ratios;
        for (std::size_t r = 0; r < k.installMs.size(); ++r) ratios.push_back(k.installMs[r] / k.baselineMs[r]);
        std::sort(ratios.begin(), ratios.end());
        std::printf("%-10s median ratio %.2f, worst %.2f over %d rounds\n", k.name, ratios[ratios.size() / 2],
                    ratios.back(), rounds);
    }
    std::printf("worst round (%d, %s): install / baseline %.2f (at most %.2f in every round)\n", worstRound, worstKind,
                worst, kMaxRatio);
    return worst <= kMaxRatio ? 0 : 1;
}
