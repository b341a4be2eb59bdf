// The device service under the console's load. A "status" round trip through the real service (the
// console-side client with both peer checks, a signed console fixture calling a signed service fixture) is
// timed next to a bare framed request and reply over a Unix socket (same frames, a new connection per
// request, no checks), the two clients alternated in rounds within one run. Then 200 status requests are
// sent at once: all must be answered, none slower than 2 s. Prints the ratio of the medians last and exits
// 1 when it is over 3 or a concurrent request failed or was too slow.
//
// The measuring client must run inside a signed console bundle: this program copies itself into one and
// runs that copy with --client.

#include "DeviceWorld.h"

#include "core/hostbridge/HostBridge.h"
#include "core/hostbridge/HostTransport.h"
#include "util/Errors.h"
#include "platform/TrustedRoots.h"
#include "platform/linux/FileUserDefaults.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/ProcProcessTable.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

using namespace wendar;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoal = 3.0;
constexpr int kRounds = 20;
constexpr int kPerRound = 50;
constexpr int kConcurrent = 200;
constexpr auto kConcurrentLimit = std::chrono::milliseconds(2000);

const QByteArray kRequest = R"({"operation":"status","protocol":1,"qa":false})";
const QByteArray kReply =
    R"({"accessibility":false,"credential_waiting":[],"host_version":"1.0.0","installing":false,"ok":true})";

bool readExact(int fd, char* into, size_t size) {
    size_t have = 0;
    while (have < size) {
        const ssize_t n = ::recv(fd, into + have, size - have, 0);
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const QByteArray& bytes) {
    return ::send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

sockaddr_un addressOf(const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    return address;
}

// The baseline's server: one thread, one framed request and one framed reply per connection.
class BareServer {
public:
    explicit BareServer(const QString& path) : m_address(addressOf(path)) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&m_address), sizeof m_address) != 0 || ::listen(m_fd, SOMAXCONN) != 0)
            throw std::runtime_error("bare server");
        m_thread = std::thread([this] { serve(); });
    }
    ~BareServer() {
        m_stop = true;
        const int wake = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(wake, reinterpret_cast<sockaddr*>(&m_address), sizeof m_address);
        ::close(wake);
        m_thread.join();
        ::close(m_fd);
    }
    const sockaddr_un& address() const { return m_address; }

private:
    void serve() {
        const QByteArray reply = transport::replyFrame(transport::ReplyKind::Data, kReply);
        while (!m_stop) {
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            char header[transport::kRequestHeaderBytes];
            if (readExact(fd, header, sizeof header)) {
                QByteArray body(transport::readBigEndian32(header), Qt::Uninitialized);
                if (readExact(fd, body.data(), static_cast<size_t>(body.size()))) writeAll(fd, reply);
            }
            ::close(fd);
        }
    }
    sockaddr_un m_address;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

bool bareRoundTrip(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              writeAll(fd, transport::requestFrame(kRequest));
    char header[transport::kReplyHeaderBytes];
    ok = ok && readExact(fd, header, sizeof header);
    if (ok) {
        QByteArray payload(transport::readBigEndian32(header + 1), Qt::Uninitialized);
        ok = readExact(fd, payload.data(), static_cast<size_t>(payload.size()));
    }
    ::close(fd);
    return ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int client(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const HostBridge bridge(HostBridge::standardEnvironment(
        QCoreApplication::arguments(),
        std::make_shared<platform::FileUserDefaults>(platform::FileUserDefaults::standardPath()),
        std::make_shared<platform::LinuxCodeIdentity>(platform::TrustedRoots::ofRunningProgram()),
            std::make_shared<platform::ProcProcessTable>()));
    const QJsonObject status{{QStringLiteral("operation"), QStringLiteral("status")}};
    QTemporaryDir dir;
    const BareServer bare(dir.path() + QStringLiteral("/bare"));

    auto timed = [](auto&& f) {
        const auto start = Clock::now();
        f();
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    std::vector<double> service, baseline;
    try {
        for (int i = 0; i < 10; ++i) {  // warm-up, both sides
            bridge.request(status, HostBridge::kStatusTimeout);
            bareRoundTrip(bare.address());
        }
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kPerRound; ++i)
                service.push_back(timed([&] { bridge.request(status, HostBridge::kStatusTimeout); }));
            for (int i = 0; i < kPerRound; ++i)
                baseline.push_back(timed([&] {
                    if (!bareRoundTrip(bare.address())) throw std::runtime_error("bare round trip failed");
                }));
        }
    } catch (const std::exception& e) {
        std::printf("round trip failed: %s\n", describe(e).toUtf8().constData());
        return 1;
    }

    std::atomic<int> answered{0};
    std::atomic<long long> slowest{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConcurrent; ++i) {
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            const auto start = Clock::now();
            try {
                bridge.request(status, kConcurrentLimit);
                ++answered;
            } catch (...) {
            }
            const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            long long seen = slowest.load();
            while (ms > seen && !slowest.compare_exchange_weak(seen, ms)) {}
        });
    }
    go = true;
    for (auto& t : threads) t.join();

    const double s = median(service), b = median(baseline);
    const double ratio = s / b;
    std::printf("status through the device service: median %.1f us over %zu requests\n", s, service.size());
    std::printf("bare framed request/reply over a Unix socket: median %.1f us over %zu requests\n", b, baseline.size());
    std::printf("%d concurrent status requests: %d answered, slowest %lld ms (limit %lld ms)\n", kConcurrent,
                answered.load(), slowest.load(), static_cast<long long>(kConcurrentLimit.count()));
    std::printf("status round trip / bare round trip: %.2f (goal <= %.1f)\n", ratio, kGoal);
    const bool concurrentOk = answered == kConcurrent && slowest.load() <= kConcurrentLimit.count();
    return ratio <= kGoal && concurrentOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--client") == 0) return client(argc, argv);
    QCoreApplication app(argc, argv);
    test::DeviceWorld world(test::DeviceWorld::Secrets::None);
    world.startService(world.makeService(), {QStringLiteral("--service")});
    const QString console = world.makeConsole(test::DeviceWorld::hostRequirement(), {},
                                              QStringLiteral("quorlen.orv.wendar.console"), true,
                                              QCoreApplication::applicationFilePath());
    const auto run = world.run(console + QStringLiteral("/Contents/MacOS/OrvConsole"), {QStringLiteral("--client")}, 300000);
    for (const QString& line : run.lines) std::printf("%s\n", line.toUtf8().constData());
    return run.exitCode;
}
