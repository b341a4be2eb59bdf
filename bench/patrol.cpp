// Cost of one patrol as the fleet grows: a patrol over 5 managed windows against one over 50, each window
// with an installed plugin the catalog offers in the same version (nothing to install or update) and a live
// room that is confirmed offline, the windows closed. The browser's local API, the Orv server and the room
// pages are stand-ins on the loopback in a child process, so the CPU time measured is our own process's
// alone (every thread of it, the network thread included). Ten times the windows may cost at most 11 times
// the CPU. The program prints the fastest of nine interleaved repetitions of each size, the CPU per window
// and, last, the ratio; it fails when the ratio is over.
//
//   build/release/bench/bench_patrol            (or: bash scripts/bench patrol)
#include "core/engine/Engine.h"
#include "core/plugins/PackageManager.h"
#include "core/plugins/PluginOperations.h"
#include "core/state/WindowBook.h"
#include "core/storage/Vault.h"
#include "util/BuildSettings.h"
#include "util/Errors.h"
#include "support/BitStandIn.h"
#include "support/MemoryKeychain.h"
#include "support/OrvStandIn.h"
#include "support/RoomPages.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace wendar;

namespace {

constexpr double kMaxRatio = 11.0;
constexpr int kSmall = 5;
constexpr int kLarge = 50;
constexpr int kRepetitions = 9;
constexpr qsizetype kRoomPageBytes = 128 * 1024;
const QString kCredential = QStringLiteral("bench-device-credential");

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

QString roomOf(int fleet, int index) { return QStringLiteral("%1%2").arg(700000 + fleet).arg(index, 6, 10, QLatin1Char('0')); }

// ---- The child: every peer of the patrol, on the loopback ----

int serve() {
    test::BitStandIn small(test::BitStandInOptions{.realBrowsers = false});
    test::BitStandIn large(test::BitStandInOptions{.realBrowsers = false});
    test::OrvStandIn orv;
    test::RoomStandIn rooms(false);
    orv.acceptCredential(kCredential);
    orv.setCatalog(R"([{"slug":"seat","ext_key":"Seat","version":"2.4.1"}])");

    QJsonObject out{{QStringLiteral("orv"), orv.base()}, {QStringLiteral("rooms"), rooms.prefix()}};
    for (auto [bit, fleet] : {std::pair{&small, kSmall}, std::pair{&large, kLarge}}) {
        QJsonArray ids;
        for (int i = 0; i < fleet; ++i) {
            ids.append(bit->addWindow(QStringLiteral("席位 %1").arg(i + 1)));
            rooms.setPage(roomOf(fleet, i), test::roompages::ordinary(roomOf(fleet, i), 4, kRoomPageBytes));
        }
        out.insert(QString::number(fleet), QJsonObject{{QStringLiteral("base"), bit->base()}, {QStringLiteral("ids"), ids}});
    }
    std::cout << QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString() << std::endl;
    std::string rest;
    while (std::getline(std::cin, rest)) {
    }  // until the parent closes our input
    return 0;
}

// ---- The parent: the engines ----

// Nothing to recover, verify, update or install in this fleet.
class IdlePluginOperations final : public PluginOperations {
public:
    QCoro::Task<> installProfile(QString) override { co_return; }
    QCoro::Task<> verifyRuntime(QString) override { co_return; }
    QCoro::Task<> updatePlugin(Plugin, QString) override { co_return; }
    QCoro::Task<> recoverUpdates() override { co_return; }
};

struct Fleet {
    int size = 0;
    QString browserBase;
    std::unique_ptr<Engine> engine;
};

Fleet makeFleet(int size, const QJsonObject& peers, const std::shared_ptr<test::VirtualClock>& clock,
                const std::shared_ptr<const Vault>& vault, const QString& home) {
    Fleet fleet;
    fleet.size = size;
    const QJsonObject browser = peers.value(QString::number(size)).toObject();
    fleet.browserBase = browser.value(QStringLiteral("base")).toString();
    EngineEnvironment environment;
    environment.clock = clock;
    environment.sleeper = clock;
    fleet.engine = Engine::create(home + QStringLiteral("/data-%1").arg(size), vault, std::move(environment));
    fleet.engine->setPluginOperations(std::make_unique<IdlePluginOperations>());
    fleet.engine->parts().book.updateConnection([&peers](Connection& c) {
        c.orvBase = peers.value(QStringLiteral("orv")).toString();
        c.autoRun = true;
    });
    const Plugin seat(QStringLiteral("seat"), QStringLiteral("Seat"), QStringLiteral("2.4.1"));
    QList<ManagedProfile> profiles;
    const QJsonArray ids = browser.value(QStringLiteral("ids")).toArray();
    for (int i = 0; i < ids.size(); ++i) {
        ManagedProfile p(ids[i].toString(), QStringLiteral("席位 %1").arg(i + 1), {seat});
        p.room = roomOf(size, i);
        p.manual = false;
        p.status = QStringLiteral("插件已运行 · 账号%1").arg(i + 1);
        profiles.append(p);
        const QString folder = fleet.engine->parts().packages.directory(p.id, seat.id);
        QDir().mkpath(folder);
        QFile manifest(folder + QStringLiteral("/manifest.json"));
        if (!manifest.open(QIODevice::WriteOnly)) throw PlatformError(QStringLiteral("cannot write a manifest"));
        manifest.write(R"({"manifest_version":3,"name":"Seat","version":"2.4.1"})");
    }
    fleet.engine->parts().book.setWindows(profiles);
    fleet.engine->persist();
    return fleet;
}

// One patrol of the fleet; its CPU seconds.
double patrol(Fleet& fleet, test::VirtualClock& clock) {
    // The browser's configuration file names this fleet's browser.
    test::BitStandIn::writeConfig(QDir::homePath(), QJsonObject{{QStringLiteral("localServerAddress"), fleet.browserBase},
                                                                {QStringLiteral("enableAuth"), false}});
    clock.advance(20);
    const double before = processCpuSeconds();
    test::runSync(fleet.engine->cycle(), std::chrono::minutes(2));
    const double spent = processCpuSeconds() - before;
    for (const ManagedProfile& p : fleet.engine->profiles())
        if (!p.lastError.isEmpty()) throw PlatformError(QStringLiteral("window failed: ") + p.lastError);
    return spent;
}

int measure(const QJsonObject& peers) {
    test::TempHome home;
    BuildSettings settings = BuildSettings::current();
    settings.roomPagePrefix = peers.value(QStringLiteral("rooms")).toString();
    BuildSettings::override(settings);

    auto clock = std::make_shared<test::VirtualClock>();
    auto keychain = std::make_shared<test::MemoryKeychain>();
    keychain->items[qMakePair(Vault::serviceName(false), Vault::kDeviceTokenAccount)] = kCredential.toUtf8();
    const auto vault = std::make_shared<Vault>(Vault::serviceName(false), keychain, nullptr);

    std::vector<Fleet> fleets;
    fleets.push_back(makeFleet(kSmall, peers, clock, vault, home.path()));
    fleets.push_back(makeFleet(kLarge, peers, clock, vault, home.path()));

    // Until every room is confirmed offline (three samples over at least 45 s), then a few more.
    for (int i = 0; i < 6; ++i)
        for (Fleet& f : fleets) patrol(f, *clock);
    for (Fleet& f : fleets)
        for (const ManagedProfile& p : f.engine->profiles())
            if (p.gate.state != BroadcastState::Offline) throw PlatformError(QStringLiteral("a room is not offline"));

    std::vector<double> best(fleets.size(), 1e9);
    for (int r = 0; r < kRepetitions; ++r) {
        // Alternate the order so that a passing load on the machine does not land on one size only.
        for (std::size_t k = 0; k < fleets.size(); ++k) {
            const std::size_t i = (r % 2 == 0) ? k : fleets.size() - 1 - k;
            best[i] = std::min(best[i], patrol(fleets[i], *clock));
        }
    }
    for (std::size_t i = 0; i < fleets.size(); ++i)
        std::printf("patrol over %2d windows: %.2f ms CPU (fastest of %d), %.3f ms CPU per window\n", fleets[i].size,
                    best[i] * 1e3, kRepetitions, best[i] * 1e3 / fleets[i].size);
    const double ratio = best[1] / best[0];
    std::printf("ratio %d/%d windows: %.2f (at most %.2f)\n", kLarge, kSmall, ratio, kMaxRatio);
    for (Fleet& f : fleets) f.engine.reset();
    BuildSettings::reset();
    return ratio <= kMaxRatio ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--serve") return serve();

    QProcess peers;
    peers.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peers.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve")});
    if (!peers.waitForStarted(10000)) {
        std::fprintf(stderr, "the stand-ins did not start\n");
        return 2;
    }
    QByteArray line;
    while (!line.contains('\n') && peers.waitForReadyRead(30000)) line += peers.readAllStandardOutput();
    const QJsonObject description = QJsonDocument::fromJson(line.trimmed()).object();
    int status = 2;
    if (description.isEmpty()) {
        std::fprintf(stderr, "the stand-ins did not describe themselves\n");
    } else {
        try {
            status = measure(description);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "patrol failed: %s\n", describe(e).toStdString().c_str());
        }
    }
    peers.closeWriteChannel();
    peers.waitForBytesWritten(1000);
    if (!peers.waitForFinished(10000)) peers.kill();
    return status;
}
