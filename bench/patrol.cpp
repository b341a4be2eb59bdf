// Cost of one patrol as the fleet grows, and against the least its requests can cost.
//
// Fleets of 5, 50 and 200 managed windows, each window with an installed plugin the catalog offers in the
// same version (nothing to install or update) and a live room that is confirmed offline, the windows
// closed: a pass fetches every room page and asks the browser which windows run. The browser's local API
// (one per fleet), the Orv server and the room pages are stand-ins on the loopback in a child process, so
// the CPU time measured is our own process's alone (every thread of it, the network threads included).
//
// The floor is a plain loop that makes the requests of a pass over 200 windows (the same methods and
// addresses, in the same order, against the same stand-ins) with a blocking client that keeps its
// connections, reads each JSON answer and reads each room page with the product's reader.
//
// Rounds alternate the three fleets and the floor (and the same loop over the middle fleet, whose own growth
// from 50 to 200 windows is printed for comparison: what the requests and pages alone cost more per window
// in a larger pass). The program prints, for each, the fastest of fifteen passes:
// CPU per pass and per window, TCP connections per pass (as the stand-ins accepted them) and system calls
// per pass (counted in one more round, where the kernel lets us). Then two ratios with their goals and the
// load average: 200 against 50 windows, and the patrol over 200 windows against the floor. It fails when a
// ratio is over its goal, or when the floor's requests are not those of the patrol.
//
//   build/release/bench/bench_patrol            (or: bash scripts/bench patrol)
#include "core/engine/Engine.h"
#include "core/network/DouyinDetector.h"
#include "core/plugins/PackageManager.h"
#include "core/plugins/PluginOperations.h"
#include "core/state/WindowBook.h"
#include "core/storage/Vault.h"
#include "platform/linux/HeapSettings.h"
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
#include <QUrl>

#include <httplib.h>

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace wendar;

namespace {

constexpr int kSizes[] = {5, 50, 200};
constexpr int kLargest = 200;
constexpr double kGrowthGoal = 4.4;  // 200 against 50 windows; linear is 4
constexpr double kFloorGoal = 2.0;   // the patrol over 200 windows against the floor
constexpr int kRepetitions = 15;
constexpr qsizetype kRoomPageBytes = 128 * 1024;
const QString kCredential = QStringLiteral("bench-device-credential");

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) return "?";
    return file.readAll().split(' ').mid(0, 3).join(' ').toStdString();
}

QString roomOf(int fleet, int index) { return QStringLiteral("%1%2").arg(700000 + fleet).arg(index, 6, 10, QLatin1Char('0')); }
QString browserName(int size) { return QStringLiteral("bit%1").arg(size); }

// ---- The child: every peer of the patrol, on the loopback ----

// Serves until its input ends, answering one line per command: "counts" gives every stand-in's accepted
// connections and requests so far, "hello" the body of the last hello received.
int serve() {
    std::map<int, std::unique_ptr<test::BitStandIn>> browsers;
    for (int size : kSizes) browsers[size] = std::make_unique<test::BitStandIn>(test::BitStandInOptions{.realBrowsers = false});
    test::OrvStandIn orv;
    test::RoomStandIn rooms(false);
    orv.acceptCredential(kCredential);
    orv.setCatalog(R"([{"slug":"seat","ext_key":"Seat","version":"2.4.1"}])");

    QJsonObject out{{QStringLiteral("orv"), orv.base()}, {QStringLiteral("rooms"), rooms.prefix()}};
    for (const auto& [size, bit] : browsers) {
        QJsonArray ids;
        for (int i = 0; i < size; ++i) {
            ids.append(bit->addWindow(QStringLiteral("席位 %1").arg(i + 1)));
            rooms.setPage(roomOf(size, i), test::roompages::ordinary(roomOf(size, i), 4, kRoomPageBytes));
        }
        out.insert(browserName(size), QJsonObject{{QStringLiteral("base"), bit->base()}, {QStringLiteral("ids"), ids}});
    }
    std::cout << QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString() << std::endl;

    std::string command;
    while (std::getline(std::cin, command)) {
        QJsonObject answer;
        if (command == "counts") {
            std::map<QString, test::HttpStandIn*> servers{{QStringLiteral("orv"), &orv.server()},
                                                          {QStringLiteral("rooms"), &rooms.server()}};
            for (const auto& [size, bit] : browsers) servers[browserName(size)] = &bit->server();
            for (const auto& [name, server] : servers)
                answer.insert(name, QJsonArray{static_cast<qint64>(server->connections()), static_cast<qint64>(server->total())});
        } else if (command == "hello") {
            answer = orv.hellos().value(orv.hellos().size() - 1);
        }
        std::cout << QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString() << std::endl;
    }
    return 0;
}

// ---- The parent ----

// The child's stand-ins, asked over its standard input.
class Peers {
public:
    explicit Peers(QProcess& process) : m_process(process) {}

    QJsonObject ask(const char* command) {
        m_process.write(QByteArray(command) + '\n');
        m_process.waitForBytesWritten(10000);
        return QJsonDocument::fromJson(readLine()).object();
    }
    QByteArray readLine() {
        while (!m_buffer.contains('\n')) {
            if (!m_process.waitForReadyRead(30000)) throw PlatformError(QStringLiteral("the stand-ins did not answer"));
            m_buffer += m_process.readAllStandardOutput();
        }
        const qsizetype end = m_buffer.indexOf('\n');
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        return line;
    }

private:
    QProcess& m_process;
    QByteArray m_buffer;
};

// Connections accepted and requests served by the stand-ins a pass talks to.
struct Traffic {
    qint64 connections = 0;
    qint64 requests = 0;
};

Traffic trafficOf(const QJsonObject& counts, const QStringList& servers) {
    Traffic t;
    for (const QString& s : servers) {
        const QJsonArray pair = counts.value(s).toArray();
        t.connections += pair.at(0).toInteger();
        t.requests += pair.at(1).toInteger();
    }
    return t;
}

// System calls of every thread of this process while it lives, threads started meanwhile included;
// nothing where the kernel does not let us count them.
class SyscallCounter {
public:
    SyscallCounter() {
        QFile idFile(QStringLiteral("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id"));
        if (!idFile.open(QIODevice::ReadOnly)) return;
        bool ok = false;
        const quint64 id = idFile.readAll().trimmed().toULongLong(&ok);
        if (!ok) return;
        for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            perf_event_attr attr{};
            attr.type = PERF_TYPE_TRACEPOINT;
            attr.size = sizeof attr;
            attr.config = id;
            attr.inherit = 1;
            const long fd = ::syscall(SYS_perf_event_open, &attr, task.toInt(), -1, -1, 0);
            if (fd < 0) {
                close();
                return;
            }
            m_fds.push_back(static_cast<int>(fd));
        }
    }
    ~SyscallCounter() { close(); }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    std::optional<qint64> count() const {
        if (m_fds.empty()) return std::nullopt;
        qint64 total = 0;
        for (int fd : m_fds) {
            quint64 value = 0;
            if (::read(fd, &value, sizeof value) != sizeof value) return std::nullopt;
            total += static_cast<qint64>(value);
        }
        return total;
    }

private:
    void close() {
        for (int fd : m_fds) ::close(fd);
        m_fds.clear();
    }
    std::vector<int> m_fds;
};

// Nothing to recover, verify, update or install in this fleet.
class IdlePluginOperations final : public PluginOperations {
public:
    QCoro::Task<> installProfile(QString) override { co_return; }
    QCoro::Task<> verifyRuntime(QString) override { co_return; }
    QCoro::Task<> updatePlugin(Plugin, QString) override { co_return; }
    QCoro::Task<> recoverUpdates() override { co_return; }
};

// One thing measured: a fleet's patrol or the floor.
struct Subject {
    QString name;
    int size = 0;
    QString browserBase;
    QStringList servers;  // the stand-ins it talks to
    // Each fleet has time of its own: its patrols are 20 s apart whatever the others do, and its rooms
    // stay confirmed offline (a gap of more than 90 s would start the offline count again).
    std::shared_ptr<test::VirtualClock> clock;
    std::unique_ptr<Engine> engine;  // none for the floor
    bool warm = false;  // the rooms are confirmed offline
    double best = 1e9;
    Traffic traffic;
    std::optional<qint64> syscalls;
};

Subject makeFleet(int size, const QJsonObject& peers, const std::shared_ptr<const Vault>& vault, const QString& home) {
    Subject fleet;
    fleet.clock = std::make_shared<test::VirtualClock>();
    fleet.name = QStringLiteral("patrol");
    fleet.size = size;
    const QJsonObject browser = peers.value(browserName(size)).toObject();
    fleet.browserBase = browser.value(QStringLiteral("base")).toString();
    fleet.servers = QStringList{browserName(size), QStringLiteral("orv"), QStringLiteral("rooms")};
    EngineEnvironment environment;
    environment.clock = fleet.clock;
    environment.sleeper = fleet.clock;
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
double patrol(Subject& fleet) {
    // The browser's configuration file names this fleet's browser.
    test::BitStandIn::writeConfig(QDir::homePath(), QJsonObject{{QStringLiteral("localServerAddress"), fleet.browserBase},
                                                                {QStringLiteral("enableAuth"), false}});
    fleet.clock->advance(20);
    const double before = processCpuSeconds();
    test::runSync(fleet.engine->cycle(), std::chrono::minutes(2));
    const double spent = processCpuSeconds() - before;
    for (const ManagedProfile& p : fleet.engine->profiles()) {
        if (!p.lastError.isEmpty()) throw PlatformError(QStringLiteral("window failed: ") + p.lastError);
        // Once confirmed, every pass must find the rooms offline: else it would do less than measured.
        if (fleet.warm && p.gate.state != BroadcastState::Offline)
            throw PlatformError(QStringLiteral("a room is not offline"));
    }
    return spent;
}

// The floor's plan: the requests of a pass over the largest fleet.
struct FloorPlan {
    QUrl browser;
    QUrl orv;
    QUrl rooms;
    QStringList roomIds;
    std::string hello;  // a hello body the patrol sent
};

QJsonObject jsonAnswer(const httplib::Result& result) {
    if (!result || result->status != 200) throw PlatformError(QStringLiteral("the floor's request failed"));
    return QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object();
}

// The clients that keep their connections from pass to pass, as the engine's own client does.
struct FloorClients {
    explicit FloorClients(const FloorPlan& plan)
        : orv(plan.orv.host().toStdString(), plan.orv.port()), rooms(plan.rooms.host().toStdString(), plan.rooms.port()) {
        orv.set_keep_alive(true);
        rooms.set_keep_alive(true);
    }
    httplib::Client orv;
    httplib::Client rooms;
};

// One pass of the floor; its CPU seconds.
double floorPass(const FloorPlan& plan, FloorClients& clients) {
    const double before = processCpuSeconds();
    // Like the patrol, every pass connects to the browser anew.
    httplib::Client browser(plan.browser.host().toStdString(), plan.browser.port());
    browser.set_keep_alive(true);
    const auto call = [&browser](const char* path, const QJsonObject& body) {
        return jsonAnswer(browser.Post(path, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                                       "application/json"));
    };
    for (int page = 0;; ++page) {
        const QJsonObject body{{QStringLiteral("page"), page}, {QStringLiteral("pageSize"), 100}};
        const QJsonObject answer = call("/browser/list", body);
        if (answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("list")).toArray().size() < 100) break;
    }
    call("/browser/ports", {});  // the running windows, before the verification
    call("/browser/ports", {});  // the open windows, for the hello
    const httplib::Headers device{{"X-Push-Token", kCredential.toStdString()}};
    jsonAnswer(clients.orv.Post("/api/ext/helper/hello", device, plan.hello, "application/json"));
    const httplib::Headers page{{"User-Agent", DouyinDetector::kUserAgent.toStdString()},
                                {"Accept", "text/html"},
                                {"Accept-Encoding", "identity"}};
    for (const QString& room : plan.roomIds) {
        const httplib::Result answer = clients.rooms.Get(("/" + room).toStdString(), page);
        if (!answer || answer->status != 200) throw PlatformError(QStringLiteral("the floor's room page failed"));
        const BroadcastObservation seen = DouyinDetector::parse(QString::fromUtf8(answer->body), room, 1.0);
        if (seen.state != BroadcastState::Offline) throw PlatformError(QStringLiteral("the floor misread a room"));
        call("/browser/ports", {});  // the window's live page: is the window running?
    }
    return processCpuSeconds() - before;
}

int measure(const QJsonObject& description, Peers& peers) {
    test::TempHome home;
    BuildSettings settings = BuildSettings::current();
    settings.roomPagePrefix = description.value(QStringLiteral("rooms")).toString();
    BuildSettings::override(settings);

    auto keychain = std::make_shared<test::MemoryKeychain>();
    keychain->items[qMakePair(Vault::serviceName(false), Vault::kDeviceTokenAccount)] = kCredential.toUtf8();
    const auto vault = std::make_shared<Vault>(Vault::serviceName(false), keychain, nullptr);

    std::vector<Subject> subjects;
    for (int size : kSizes) subjects.push_back(makeFleet(size, description, vault, home.path()));

    // Until every room is confirmed offline (three samples over at least 45 s), then a few more.
    for (int i = 0; i < 5; ++i)
        for (Subject& s : subjects) {
            s.warm = i == 4;
            patrol(s);
        }

    // The floor makes the requests of the largest fleet's pass; its hello body is the last one sent.
    FloorPlan plan;
    const QJsonObject largest = description.value(browserName(kLargest)).toObject();
    plan.browser = QUrl(largest.value(QStringLiteral("base")).toString());
    plan.orv = QUrl(description.value(QStringLiteral("orv")).toString());
    plan.rooms = QUrl(description.value(QStringLiteral("rooms")).toString());
    for (int i = 0; i < kLargest; ++i) plan.roomIds.append(roomOf(kLargest, i));
    plan.hello = QJsonDocument(peers.ask("hello")).toJson(QJsonDocument::Compact).toStdString();
    FloorClients clients(plan);
    Subject floor;
    floor.name = QStringLiteral("floor");
    floor.size = kLargest;
    floor.servers = QStringList{browserName(kLargest), QStringLiteral("orv"), QStringLiteral("rooms")};
    subjects.push_back(std::move(floor));
    // The same loop over the middle fleet: how a pass of just these requests grows with the fleet.
    FloorPlan midPlan = plan;
    const int midSize = kSizes[1];
    midPlan.browser = QUrl(description.value(browserName(midSize)).toObject().value(QStringLiteral("base")).toString());
    midPlan.roomIds.clear();
    for (int i = 0; i < midSize; ++i) midPlan.roomIds.append(roomOf(midSize, i));
    Subject midFloor;
    midFloor.name = QStringLiteral("floor");
    midFloor.size = midSize;
    midFloor.servers = QStringList{browserName(midSize), QStringLiteral("orv"), QStringLiteral("rooms")};
    subjects.push_back(std::move(midFloor));

    const auto once = [&](Subject& s) {
        if (s.engine) return patrol(s);
        return s.size == kLargest ? floorPass(plan, clients) : floorPass(midPlan, clients);
    };
    for (int r = 0; r < kRepetitions; ++r) {
        // Alternate the order so that a passing load on the machine does not land on one subject only.
        for (std::size_t k = 0; k < subjects.size(); ++k) {
            Subject& s = subjects[(r % 2 == 0) ? k : subjects.size() - 1 - k];
            const Traffic before = trafficOf(peers.ask("counts"), s.servers);
            s.best = std::min(s.best, once(s));
            const Traffic after = trafficOf(peers.ask("counts"), s.servers);
            s.traffic = Traffic{after.connections - before.connections, after.requests - before.requests};
        }
    }
    // One more round with the system calls counted (the counting costs time of its own).
    for (Subject& s : subjects) {
        const SyscallCounter counter;
        const std::optional<qint64> before = counter.count();
        once(s);
        const std::optional<qint64> after = counter.count();
        if (before && after) s.syscalls = *after - *before;
    }

    for (const Subject& s : subjects) {
        const std::string calls = s.syscalls ? std::to_string(*s.syscalls) : std::string("not counted");
        std::printf("%s over %3d windows: %8.2f ms CPU per pass (fastest of %d), %.3f ms per window; "
                    "%lld requests, %lld TCP connections, %s system calls per pass\n",
                    s.name.toStdString().c_str(), s.size, s.best * 1e3, kRepetitions, s.best * 1e3 / s.size,
                    static_cast<long long>(s.traffic.requests), static_cast<long long>(s.traffic.connections),
                    calls.c_str());
    }
    const Subject& mid = subjects[1];
    const Subject& large = subjects[2];
    const Subject& least = subjects[3];
    const double growth = large.best / mid.best;
    const double overFloor = large.best / least.best;
    std::printf("ratio %d/%d windows: %.2f (goal at most %.2f), load average %s\n", kLargest, mid.size, growth,
                kGrowthGoal, loadAverage().c_str());
    std::printf("ratio patrol/floor over %d windows: %.2f (goal at most %.2f), load average %s\n", kLargest, overFloor,
                kFloorGoal, loadAverage().c_str());
    std::printf("for comparison, the floor's own %d/%d windows: %.2f\n", kLargest, mid.size,
                least.best / subjects[4].best);
    int status = 0;
    if (least.traffic.requests != large.traffic.requests) {
        std::printf("the floor made %lld requests, the patrol %lld: the floor no longer follows the patrol\n",
                    static_cast<long long>(least.traffic.requests), static_cast<long long>(large.traffic.requests));
        status = 2;
    }
    if (growth > kGrowthGoal || overFloor > kFloorGoal) status = std::max(status, 1);
    for (Subject& s : subjects) s.engine.reset();
    BuildSettings::reset();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // The heap as the console sets it at its start: the patrol and the floor are measured in this process.
    platform::settleHeap();
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--serve") return serve();

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve")});
    if (!child.waitForStarted(10000)) {
        std::fprintf(stderr, "the stand-ins did not start\n");
        return 2;
    }
    Peers peers(child);
    int status = 2;
    try {
        const QJsonObject description = QJsonDocument::fromJson(peers.readLine()).object();
        if (description.isEmpty()) throw PlatformError(QStringLiteral("the stand-ins did not describe themselves"));
        status = measure(description, peers);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "patrol failed: %s\n", describe(e).toStdString().c_str());
    }
    child.closeWriteChannel();
    child.waitForBytesWritten(1000);
    if (!child.waitForFinished(10000)) child.kill();
    return status;
}
