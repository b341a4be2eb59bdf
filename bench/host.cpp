// The device service's "status" round trip beside its floor, in one run, rounds alternated.
//
// The service: the real service program of the tests' device world, asked by the console's own client
// (HostBridge) from inside a signed console bundle. The floor: a minimal blocking implementation of the
// same exchange, a server process of one thread and a client in this process. Like the service and its
// client it checks the private folder, opens a new connection per request, checks the peer on both ends as
// a remembered peer is checked (SO_PEERCRED, the user, the peer process's fingerprint compared with the one
// remembered), sends the request frame, sends the accept byte with the reply frame, parses the request and
// writes the reply with the product's JSON functions, and keeps the connection until the peer closes it (a
// second frame would get its refusal). It leaves out what a blocking program of one client does not need:
// an event loop, connection objects, time-outs and caps.
//
// Each round times 1000 requests of each side in alternated blocks of 10 (which side goes first alternates
// too), on the machine as it is and then with every core kept busy by spinning threads of another
// process. The measuring client, the service and the floor's server share one core (the one the client
// starts on): left free, the scheduler puts each server process near its client or on another core, idle
// or not, and keeps that choice for hundreds of milliseconds, so whole rounds would measure where a
// process landed rather than what it does. Pinned, both sides wake the same way and meet the same
// neighbours; the spinners still cover every core. WENDAR_BENCH_PIN=0 leaves the processes free, and
// WENDAR_BENCH_TWIN=1 puts a second floor server in the service's place: the rounds of that control show what
// placement alone does to the ratio (left free, two identical servers differ by more than the goal in some
// rounds: a server that shares the client's core answers in about a third of the time of one woken on another
// core). Every round prints both medians, their ratio and the load average; the goal is a ratio of at most 1.5
// in every round. Then the system calls, context switches and CPU time per request of each side
// are counted, again in alternated blocks, by perf counters that this program opens (perf_event_open: the
// tracepoint raw_syscalls:sys_enter and the software counters context-switches and task-clock, on every
// thread of the process, enabled only while that side's requests run), and 200 status requests are sent
// at once: all must be answered, none slower than 2 s. Exits 1 when a goal is missed.
//
//   build/release/bench/bench_host        (or: bash scripts/bench host)
//   WENDAR_BENCH_ROUNDS=<n>               rounds per phase (default 12)
//   WENDAR_BENCH_PIN=0                    no pinning to one core
//   WENDAR_BENCH_TWIN=1                   a second floor server in the service's place (a control)
//
// The measuring client must run inside a signed console bundle: this program copies itself into one and
// runs that copy with --client; the copy starts the floor's server (--floor) and the spinners (--spin).

#include "DeviceWorld.h"
#include "Rounds.h"

#include "core/hostbridge/HostBridge.h"
#include "core/hostbridge/HostTransport.h"
#include "core/hostbridge/VerifiedPeers.h"
#include "platform/TrustedRoots.h"
#include "platform/linux/FileUserDefaults.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/ProcProcessTable.h"
#include "support/SendAll.h"
#include "util/Errors.h"
#include "util/Json.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <linux/perf_event.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace wendar;
using test::sendAll;

namespace {

constexpr double kGoal = 1.5;
constexpr int kDefaultRounds = 12;
constexpr int kPerRound = 1000;  // requests per side and round
constexpr int kBlock = 10;      // requests of one side in a row
constexpr int kCounted = 2000;  // requests per side under the counters
constexpr int kCountedBlock = 200;
constexpr int kConcurrent = 200;
constexpr auto kConcurrentLimit = std::chrono::milliseconds(2000);

const QString kUsedOrClosed = QStringLiteral("设备服务连接已使用或关闭");

QJsonObject statusBody() { return QJsonObject{{QStringLiteral("operation"), QStringLiteral("status")}}; }

sockaddr_un addressOf(const QByteArray& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    return address;
}

// Reads until `complete` says the bytes hold a whole message; false when the peer closes first.
template <typename Complete> bool receiveUntil(int fd, QByteArray& into, Complete complete) {
    char buffer[4096];
    while (!complete(into)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into.append(buffer, n);
    }
    return true;
}

// The peer check of both floor ends, as a remembered peer is checked: same user, and the fingerprint of
// the peer process equal to the one remembered. The first peer is remembered without the full check: that
// one check per peer process is not part of a request's cost.
class RememberedPeer {
public:
    bool passes(int fd) {
        const auto peer = transport::peerCredentials(fd);
        if (!peer || peer->uid != ::getuid()) return false;
        const auto now = m_processes.fingerprint(peer->pid);
        if (!now) return false;
        if (!m_fingerprint) m_fingerprint = now;
        return *now == *m_fingerprint;
    }

private:
    platform::ProcProcessTable m_processes;
    std::optional<platform::ProcessFingerprint> m_fingerprint;
};

// --- the floor's server: one thread, blocking calls, one connection after the other -------------------

void serveFloorConnection(int fd, RememberedPeer& peer) {
    if (!peer.passes(fd)) return;  // refused: closed before a byte is exchanged
    QByteArray request;
    const bool framed = receiveUntil(fd, request, [](const QByteArray& bytes) {
        return bytes.size() >= transport::kRequestHeaderBytes &&
               bytes.size() >= transport::kRequestHeaderBytes + qsizetype(transport::readBigEndian32(bytes.constData()));
    });
    if (!framed || transport::readBigEndian32(request.constData()) > quint32(transport::kMaxRequestBytes)) return;
    const QJsonObject object = jsonObject(request.mid(transport::kRequestHeaderBytes));
    QByteArray reply(1, transport::kAcceptByte);
    if (object.value(QStringLiteral("protocol")).toDouble() != 1.0 || !object.value(QStringLiteral("qa")).isBool() ||
        object.value(QStringLiteral("operation")).toString() != QLatin1String("status")) {
        reply += transport::replyFrame(transport::ReplyKind::Error, QByteArrayLiteral("unsupported"));
    } else {
        const QJsonObject status{{QStringLiteral("ok"), true},
                                 {QStringLiteral("host_version"), QStringLiteral("1.0.0")},
                                 {QStringLiteral("accessibility"), false},
                                 {QStringLiteral("installing"), false},
                                 {QStringLiteral("credential_waiting"), QJsonArray()}};
        reply += transport::replyFrame(transport::ReplyKind::Data, jsonData(status));
    }
    if (!sendAll(fd, reply)) return;
    // One request per connection: kept until the peer closes it, and a further frame gets its refusal.
    char rest[4096];
    ssize_t n;
    do {
        n = ::recv(fd, rest, sizeof rest, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) sendAll(fd, transport::replyFrame(transport::ReplyKind::Error, kUsedOrClosed.toUtf8()));
}

int floorServer(const QString& path) {
    // Listening under a temporary name first, as the service does: the socket file always takes connections.
    const QByteArray encoded = QFile::encodeName(path), temporary = QFile::encodeName(path + QStringLiteral(".new"));
    const sockaddr_un address = addressOf(temporary);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 || ::rename(temporary.constData(), encoded.constData()) != 0) {
        std::perror("floor server");
        return 1;
    }
    RememberedPeer peer;
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("floor server: accept");
            return 1;
        }
        serveFloorConnection(fd, peer);
        ::close(fd);
    }
}

// Starts a floor server at `socket` and waits until it listens; false when it does not.
bool startFloorServer(QProcess& process, const QString& socket) {
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--floor"), socket});
    QElapsedTimer waited;
    waited.start();
    while (!QFileInfo::exists(socket) && waited.elapsed() < 10000 && process.state() != QProcess::NotRunning)
        QThread::msleep(5);
    return QFileInfo::exists(socket);
}

// --- the floor's client: blocking calls, a new connection per request ---------------------------------

class FloorClient {
public:
    FloorClient(const QString& folder, const QString& socket, const HostBridge& bridge)
        : m_folder(QFile::encodeName(folder)), m_address(addressOf(QFile::encodeName(socket))), m_bridge(bridge) {}

    QJsonObject request(const QJsonObject& body) {
        // The envelope as the product's client builds it: its test-environment rule reads the user defaults.
        QJsonObject envelope = body;
        envelope.insert(QStringLiteral("protocol"), HostBridge::kProtocol);
        envelope.insert(QStringLiteral("qa"), m_bridge.qa());
        const QByteArray frame = transport::requestFrame(jsonData(envelope));

        // The folder that holds the socket is private to us.
        struct stat st {};
        if (::lstat(m_folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 077) != 0)
            throw std::runtime_error("floor: the folder is not private");
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QByteArray reply;
        const auto complete = [](const QByteArray& bytes) {
            constexpr int head = 1 + transport::kReplyHeaderBytes;
            return bytes.size() >= head && bytes.size() >= head + qsizetype(transport::readBigEndian32(bytes.constData() + 2));
        };
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) == 0 &&
                        m_peer.passes(fd) && sendAll(fd, frame) && receiveUntil(fd, reply, complete);
        if (fd >= 0) ::close(fd);
        if (!ok || reply.at(0) != transport::kAcceptByte ||
            reply.at(1) != static_cast<char>(transport::ReplyKind::Data))
            throw std::runtime_error("floor: no reply");
        return jsonObject(reply.mid(1 + transport::kReplyHeaderBytes));
    }

private:
    QByteArray m_folder;
    sockaddr_un m_address;
    const HostBridge& m_bridge;
    RememberedPeer m_peer;
};

// --- perf counters on every thread of a process ---------------------------------------------------------

// System calls, context switches and CPU time of one process's threads while enabled.
class ProcessCounters {
public:
    struct Totals {
        double syscalls = 0;
        double switches = 0;
        double cpuMicroseconds = 0;
    };

    explicit ProcessCounters(pid_t pid) {
        const std::optional<quint64> tracepoint = syscallTracepoint();
        if (!tracepoint) {
            m_error = QStringLiteral("the tracepoint raw_syscalls:sys_enter is not readable");
            return;
        }
        const QStringList threads = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (threads.isEmpty()) m_error = QStringLiteral("no threads of process %1").arg(pid);
        for (const QString& thread : threads) {
            const auto tid = static_cast<pid_t>(thread.toInt());
            open(Kind::Switches, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, tid);
            open(Kind::Clock, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK, tid);
            if (tid != ::gettid()) open(Kind::Syscalls, PERF_TYPE_TRACEPOINT, *tracepoint, tid);
        }
        // The calling thread's own system calls are counted from the end of enable() to the start of
        // disable(): its counter is enabled last and disabled first, so one ioctl of it is counted per window.
        if (pid == ::getpid()) open(Kind::Syscalls, PERF_TYPE_TRACEPOINT, *tracepoint, ::gettid());
    }
    ~ProcessCounters() {
        for (const Counter& counter : m_counters) ::close(counter.fd);
    }
    ProcessCounters(const ProcessCounters&) = delete;
    ProcessCounters& operator=(const ProcessCounters&) = delete;

    const QString& error() const { return m_error; }
    void enable() {
        for (auto it = m_counters.begin(); it != m_counters.end(); ++it) ::ioctl(it->fd, PERF_EVENT_IOC_ENABLE, 0);
    }
    void disable() {
        for (auto it = m_counters.rbegin(); it != m_counters.rend(); ++it) ::ioctl(it->fd, PERF_EVENT_IOC_DISABLE, 0);
    }
    Totals totals() const {
        Totals out;
        for (const Counter& counter : m_counters) {
            quint64 value = 0;
            if (::read(counter.fd, &value, sizeof value) != sizeof value) continue;
            const auto v = static_cast<double>(value);
            switch (counter.kind) {
            case Kind::Syscalls: out.syscalls += v; break;
            case Kind::Switches: out.switches += v; break;
            case Kind::Clock: out.cpuMicroseconds += v / 1000.0; break;
            }
        }
        return out;
    }

private:
    enum class Kind { Syscalls, Switches, Clock };
    struct Counter {
        Kind kind;
        int fd;
    };

    static std::optional<quint64> syscallTracepoint() {
        for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
            QFile id(QString::fromLatin1(root) + QStringLiteral("/events/raw_syscalls/sys_enter/id"));
            bool ok = false;
            if (id.open(QIODevice::ReadOnly)) {
                const quint64 value = id.readAll().trimmed().toULongLong(&ok);
                if (ok) return value;
            }
        }
        return std::nullopt;
    }
    void open(Kind kind, quint32 type, quint64 config, pid_t tid) {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = type;
        attr.config = config;
        attr.disabled = 1;
        const long fd = ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
        if (fd < 0) {
            if (m_error.isEmpty()) m_error = QStringLiteral("perf_event_open: ") + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        m_counters.push_back({kind, static_cast<int>(fd)});
    }

    std::vector<Counter> m_counters;
    QString m_error;
};

// The counters of one side: its server process, and this process while it is that side's client.
struct SideCounters {
    explicit SideCounters(pid_t server) : server(server), client(::getpid()) {}
    QString error() const { return !server.error().isEmpty() ? server.error() : client.error(); }
    template <typename Request> void run(Request request, int count) {
        server.enable();
        client.enable();
        for (int i = 0; i < count; ++i) request();
        client.disable();
        server.disable();
    }
    ProcessCounters server, client;
};

void printCounted(const char* name, const ProcessCounters::Totals& totals, int requests) {
    std::printf("  %-34s %10.1f %10.2f %10.1f\n", name, totals.syscalls / requests, totals.switches / requests,
                totals.cpuMicroseconds / requests);
}

// --- one core for the client and both servers ---------------------------------------------------------

// Sets the CPUs of every thread of a process; threads it starts later inherit them. False when a thread
// could not be moved.
bool setProcessCpus(pid_t pid, const cpu_set_t& cpus) {
    bool all = true;
    const QStringList threads = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& thread : threads)
        all = ::sched_setaffinity(static_cast<pid_t>(thread.toInt()), sizeof cpus, &cpus) == 0 && all;
    return all && !threads.isEmpty();
}

cpu_set_t everyCpu() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (unsigned i = 0; i < std::thread::hardware_concurrency() && i < CPU_SETSIZE; ++i) CPU_SET(i, &cpus);
    return cpus;
}

// --- the spinners: keep every core busy until killed ----------------------------------------------------

int spin(int threads) {
    // Started by the pinned client: the spinners take every core back.
    const cpu_set_t cpus = everyCpu();
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    std::vector<std::thread> spinners;
    for (int i = 0; i < threads; ++i)
        spinners.emplace_back([] {
            volatile unsigned long long n = 0;
            for (;;) n = n + 1;
        });
    for (auto& t : spinners) t.join();
    return 0;
}

// --- the measuring client ----------------------------------------------------------------------------

int client(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto servicePid = static_cast<pid_t>(QCoreApplication::arguments().value(2).toInt());
    const HostBridge bridge(HostBridge::standardEnvironment(
        QCoreApplication::arguments(),
        std::make_shared<platform::FileUserDefaults>(platform::FileUserDefaults::standardPath()),
        std::make_shared<platform::LinuxCodeIdentity>(platform::TrustedRoots::ofRunningProgram()),
        std::make_shared<platform::ProcProcessTable>()));
    const int rounds = qEnvironmentVariableIsSet("WENDAR_BENCH_ROUNDS") ? qEnvironmentVariableIntValue("WENDAR_BENCH_ROUNDS")
                                                                        : kDefaultRounds;
    if (qEnvironmentVariable("WENDAR_BENCH_PIN") != QLatin1String("0")) {
        // Before the floor's server starts: it inherits the client's core.
        const int cpu = ::sched_getcpu();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (cpu < 0 || !setProcessCpus(::getpid(), one) || !setProcessCpus(servicePid, one)) {
            std::printf("cannot pin the client and the service to one core: %s\n", std::strerror(errno));
            return 1;
        }
        std::printf("the measuring client, the service and the floor's server run on core %d\n", cpu);
    } else {
        std::printf("the measuring client, the service and the floor's server run where the scheduler puts them\n");
    }

    // The floor's server, in a private folder of its own; in the control, a second one on the service's side.
    const bool twin = qEnvironmentVariableIntValue("WENDAR_BENCH_TWIN") == 1;
    QTemporaryDir floorFolder(QDir::tempPath() + QStringLiteral("/wendar-floor-XXXXXX"));
    QTemporaryDir twinFolder(QDir::tempPath() + QStringLiteral("/wendar-floor-XXXXXX"));
    const QString floorSocket = floorFolder.path() + QStringLiteral("/floor");
    const QString twinSocket = twinFolder.path() + QStringLiteral("/floor");
    QProcess floorProcess, twinProcess;
    if (!startFloorServer(floorProcess, floorSocket) || (twin && !startFloorServer(twinProcess, twinSocket))) {
        std::printf("the floor's server does not listen\n");
        return 1;
    }
    FloorClient floor(floorFolder.path(), floorSocket, bridge);
    FloorClient twinFloor(twinFolder.path(), twinSocket, bridge);
    if (twin) std::printf("control: the service's column is a second floor server\n");

    const QJsonObject status = statusBody();
    auto product = [&] {
        if (twin) twinFloor.request(status);
        else bridge.request(status, HostBridge::kStatusTimeout);
    };
    auto minimal = [&] { floor.request(status); };

    std::printf("goal: the service's status round trip at most %.2f times the floor's, in every round\n", kGoal);
    std::vector<bench::Round> quiet, busy;
    try {
        // Warm-up of both sides: the first request of each peer is checked in full.
        const QJsonObject first = bridge.request(status, HostBridge::kStatusTimeout);
        if (first != floor.request(status)) std::printf("note: the two replies differ\n");
        for (int i = 0; i < 50; ++i) {
            product();
            minimal();
        }
        bench::printRoundHead("service us", "floor us");
        for (const bool spinning : {false, true}) {
            QProcess spinners;
            if (spinning) {
                const int cores = static_cast<int>(std::thread::hardware_concurrency());
                spinners.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--spin"), QString::number(cores)});
                spinners.waitForStarted();
            }
            std::vector<bench::Round>& results = spinning ? busy : quiet;
            for (int round = 0; round < rounds; ++round) {
                // Blocks of the two sides alternate within the round, so both meet the same load.
                std::vector<double> service, floorTimes;
                for (int block = 0; block < 2 * kPerRound / kBlock; ++block) {
                    if ((block + round) % 2 == 0)
                        for (int i = 0; i < kBlock; ++i) service.push_back(bench::microseconds(product));
                    else
                        for (int i = 0; i < kBlock; ++i) floorTimes.push_back(bench::microseconds(minimal));
                }
                results.push_back({bench::median(service), bench::median(floorTimes), bench::loadAverage()});
                bench::printRound(spinning ? "cores busy" : "as is", round + 1, results.back(), kGoal);
                std::fflush(stdout);
            }
            if (spinning) {
                spinners.kill();
                spinners.waitForFinished();
            }
        }
    } catch (const std::exception& e) {
        std::printf("round trip failed: %s\n", describe(e).toUtf8().constData());
        return 1;
    }

    // Counted in alternated blocks, as the rounds are timed.
    std::printf("per request, counted over %d requests of each side (perf_event_open on every thread):\n", kCounted);
    std::printf("  %-34s %10s %10s %10s\n", "", "syscalls", "switches", "CPU us");
    SideCounters serviceCounters(twin ? static_cast<pid_t>(twinProcess.processId()) : servicePid),
        floorCounters(static_cast<pid_t>(floorProcess.processId()));
    const QString countError = !serviceCounters.error().isEmpty() ? serviceCounters.error() : floorCounters.error();
    if (!countError.isEmpty()) {
        std::printf("  not counted: %s\n", countError.toUtf8().constData());
    } else {
        for (int done = 0; done < kCounted; done += kCountedBlock) {
            serviceCounters.run(product, kCountedBlock);
            floorCounters.run(minimal, kCountedBlock);
        }
        printCounted(twin ? "second floor server" : "device service", serviceCounters.server.totals(), kCounted);
        printCounted(twin ? "second floor client" : "console's client (HostBridge)", serviceCounters.client.totals(),
                     kCounted);
        printCounted("floor server", floorCounters.server.totals(), kCounted);
        printCounted("floor client", floorCounters.client.totals(), kCounted);
    }

    std::atomic<int> answered{0};
    std::atomic<long long> slowest{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConcurrent; ++i) {
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            const auto start = std::chrono::steady_clock::now();
            try {
                bridge.request(status, kConcurrentLimit);
                ++answered;
            } catch (...) {
            }
            const long long ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            long long seen = slowest.load();
            while (ms > seen && !slowest.compare_exchange_weak(seen, ms)) {}
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (QProcess* server : {&floorProcess, &twinProcess}) {
        server->kill();
        server->waitForFinished();
    }

    const bool concurrentOk = answered == kConcurrent && slowest.load() <= kConcurrentLimit.count();
    std::printf("%d concurrent status requests: %d answered, slowest %lld ms (limit %lld ms)\n", kConcurrent,
                answered.load(), slowest.load(), static_cast<long long>(kConcurrentLimit.count()));
    bool within = true;
    for (const auto* results : {&quiet, &busy}) {
        const double worst = bench::worstRatio(*results);
        std::vector<double> ratios;
        for (const bench::Round& r : *results) ratios.push_back(r.ratio());
        std::printf("%s: median ratio %.2f, worst round %.2f (goal <= %.2f)\n",
                    results == &quiet ? "as is" : "cores busy", bench::median(ratios), worst, kGoal);
        within = within && worst <= kGoal;
    }
    std::printf("status round trip / floor: %s\n", within && concurrentOk ? "within the goal" : "GOAL MISSED");
    return within && concurrentOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--floor") == 0) return floorServer(QString::fromLocal8Bit(argv[2]));
    if (argc > 2 && std::strcmp(argv[1], "--spin") == 0) return spin(std::atoi(argv[2]));
    if (argc > 1 && std::strcmp(argv[1], "--client") == 0) return client(argc, argv);
    QCoreApplication app(argc, argv);
    test::DeviceWorld world(test::DeviceWorld::Secrets::None);
    QProcess& service = world.startService(world.makeService(), {QStringLiteral("--service")});
    const QString console = world.makeConsole(test::DeviceWorld::hostRequirement(), {},
                                              QStringLiteral("quorlen.orv.wendar.console"), true,
                                              QCoreApplication::applicationFilePath());
    const auto run = world.run(console + QStringLiteral("/Contents/MacOS/OrvConsole"),
                               {QStringLiteral("--client"), QString::number(service.processId())}, 600000);
    for (const QString& line : run.lines) std::printf("%s\n", line.toUtf8().constData());
    return run.exitCode;
}
