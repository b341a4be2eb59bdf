// Sustained DevTools round trips against a real headless Chromium: back-to-back "Runtime.evaluate" of
// "1+1" on a session attached once, through CDP, alternated in rounds with a minimal blocking WebSocket
// client (a plain socket, frames built by hand, answers found by their id without parsing JSON) that has
// its own connection and its own session on the same tab. After the run, 200 whole evaluations of each
// client (attach to the tab, evaluate with the promise awaited and the value returned, detach:
// CDP::evaluate, and the same three commands from the minimal client) are timed in alternated blocks;
// they come after the run so that the sessions they open and close do not disturb its round trips.
//
// The run lasts at least 60 s (WENDAR_SUSTAINED_SECONDS changes that). Costs that grow with the number of
// commands sent (timers left behind, queues) show up late, so the verdict uses the last quarter of the
// rounds: the median CDP round trip may be at most 1.2 times the minimal client's, the median whole
// evaluation too, and the resident memory at the end may exceed that after the first quarter by at most
// 8 MiB. The program prints the goal, then the figures of each quarter with the load average at its
// end, then the ratios last, and exits with 1 when a limit is broken.
//
//   build/release/bench/bench_devtools_sustained      (or: bash scripts/bench devtools_sustained)
//   WENDAR_SUSTAINED_SECONDS=10                        a short run (the ratios of its last quarter, the same way)
#include "Rounds.h"

#include "core/devtools/CDP.h"
#include "support/ChromiumProcess.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace wendar;
using Steady = std::chrono::steady_clock;

namespace {

constexpr double kMaxRatio = 1.2;
constexpr double kMaxGrowthMiB = 8.0;
constexpr int kPerRound = 50;   // evaluates per client and round
constexpr int kWholePerRound = 5;  // whole evaluations (attach, evaluate, detach) per client and block
constexpr int kWholeBlocks = 40;
const char* const kExpression = "1+1";

// --- the minimal blocking client -----------------------------------------------------------------

class BlockingWebSocket {
public:
    explicit BlockingWebSocket(const QString& address) {
        const QUrl url(address);
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(url.port()));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            throw std::runtime_error("connect failed");
        const std::string request = "GET " + url.path().toStdString() +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        writeAll(request.data(), request.size());
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c;
            readAll(&c, 1);
            head += c;
        }
        if (head.compare(0, 12, "HTTP/1.1 101") != 0) throw std::runtime_error("handshake refused: " + head);
    }
    ~BlockingWebSocket() {
        if (m_fd >= 0) ::close(m_fd);
    }

    void send(const std::string& text) {
        std::string frame;
        frame += static_cast<char>(0x81);
        const size_t n = text.size();
        if (n < 126) {
            frame += static_cast<char>(0x80 | n);
        } else if (n < 65536) {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(n >> 8);
            frame += static_cast<char>(n & 0xff);
        } else {
            frame += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
        }
        const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (size_t i = 0; i < n; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
        writeAll(frame.data(), frame.size());
    }

    // The next whole text message (continuation frames joined; control frames skipped).
    std::string receive() {
        std::string message;
        for (;;) {
            unsigned char h[2];
            readAll(h, 2);
            uint64_t n = h[1] & 0x7f;
            if (n == 126) {
                unsigned char e[2];
                readAll(e, 2);
                n = (uint64_t(e[0]) << 8) | e[1];
            } else if (n == 127) {
                unsigned char e[8];
                readAll(e, 8);
                n = 0;
                for (unsigned char b : e) n = (n << 8) | b;
            }
            std::string payload(n, '\0');
            readAll(payload.data(), n);
            const int opcode = h[0] & 0x0f;
            if (opcode >= 0x8) continue;
            message += payload;
            if (h[0] & 0x80) return message;
        }
    }

    // Sends a command and returns the answer that starts with its id (the browser writes "id" first).
    std::string command(long id, const std::string& rest) {
        const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
        send(prefix + rest);
        for (;;) {
            std::string message = receive();
            if (message.compare(0, prefix.size(), prefix) == 0) return message;
        }
    }

private:
    void writeAll(const void* data, size_t n) {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            const ssize_t w = ::write(m_fd, p, n);
            if (w <= 0) throw std::runtime_error("write failed");
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    void readAll(void* data, size_t n) {
        char* p = static_cast<char*>(data);
        while (n > 0) {
            const ssize_t r = ::read(m_fd, p, n);
            if (r <= 0) throw std::runtime_error("read failed");
            p += r;
            n -= static_cast<size_t>(r);
        }
    }

    int m_fd = -1;
};

class MinimalClient {
public:
    MinimalClient(const QString& address, const QString& target)
        : m_socket(address), m_target(target.toStdString()), m_session(attach()) {}

    void round(std::vector<double>& microseconds) {
        for (int i = 0; i < kPerRound; ++i) {
            const auto start = Steady::now();
            evaluate(m_session);
            microseconds.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
        }
    }

    // Whole evaluations: a session of their own each, attached, used once and detached.
    void wholeRound(std::vector<double>& microseconds) {
        for (int i = 0; i < kWholePerRound; ++i) {
            const auto start = Steady::now();
            const std::string session = attach();
            evaluate(session);
            m_socket.command(m_next++, "\"method\":\"Target.detachFromTarget\",\"params\":{\"sessionId\":\"" +
                                           session + "\"}}");
            microseconds.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
        }
    }

private:
    std::string attach() {
        const std::string answer = m_socket.command(
            m_next++, "\"method\":\"Target.attachToTarget\",\"params\":{\"flatten\":true,\"targetId\":\"" +
                          m_target + "\"}}");
        const std::string key = "\"sessionId\":\"";
        const size_t at = answer.find(key);
        if (at == std::string::npos) throw std::runtime_error("no session: " + answer);
        const size_t end = answer.find('"', at + key.size());
        return answer.substr(at + key.size(), end - at - key.size());
    }

    void evaluate(const std::string& session) {
        const std::string answer = m_socket.command(
            m_next++, std::string("\"method\":\"Runtime.evaluate\",\"params\":{\"awaitPromise\":true,"
                                  "\"expression\":\"") +
                          kExpression + "\",\"returnByValue\":true,\"userGesture\":false},\"sessionId\":\"" +
                          session + "\"}");
        if (answer.find("\"value\":2") == std::string::npos) throw std::runtime_error("bad answer: " + answer);
    }

    BlockingWebSocket m_socket;
    long m_next = 1;
    std::string m_target;
    std::string m_session;
};

// --- the product's client ---------------------------------------------------------------------------

QCoro::Task<QString> openBlankTab(CDP* cdp) {
    QJsonObject params;
    params.insert(QStringLiteral("url"), QStringLiteral("about:blank"));
    const QJsonObject created = co_await cdp->call(QStringLiteral("Target.createTarget"), params);
    co_return created.value(QStringLiteral("targetId")).toString();
}

QCoro::Task<QString> attach(CDP* cdp, QString target) {
    QJsonObject params;
    params.insert(QStringLiteral("targetId"), target);
    params.insert(QStringLiteral("flatten"), true);
    const QJsonObject attached = co_await cdp->call(QStringLiteral("Target.attachToTarget"), params);
    co_return attached.value(QStringLiteral("sessionId")).toString();
}

QCoro::Task<> cdpRound(CDP* cdp, QString session, std::vector<double>* microseconds) {
    QJsonObject params;
    params.insert(QStringLiteral("expression"), QString::fromLatin1(kExpression));
    params.insert(QStringLiteral("awaitPromise"), true);
    params.insert(QStringLiteral("returnByValue"), true);
    params.insert(QStringLiteral("userGesture"), false);
    const std::optional<QString> into = session;
    const QString method = QStringLiteral("Runtime.evaluate");
    for (int i = 0; i < kPerRound; ++i) {
        const auto start = Steady::now();
        const QJsonObject result = co_await cdp->call(method, params, into);
        microseconds->push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
        if (result.value(QStringLiteral("result")).toObject().value(QStringLiteral("value")).toInt() != 2)
            throw std::runtime_error("bad answer");
    }
}

QCoro::Task<> cdpWholeRound(CDP* cdp, QString tab, std::vector<double>* microseconds) {
    for (int i = 0; i < kWholePerRound; ++i) {
        const auto start = Steady::now();
        const QJsonValue value = co_await cdp->evaluate(tab, QString::fromLatin1(kExpression), false);
        microseconds->push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
        if (value.toInt() != 2) throw std::runtime_error("bad answer");
    }
}

// --- figures --------------------------------------------------------------------------------------

double residentMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

using bench::median;

double ratioOf(const std::vector<double>& product, const std::vector<double>& floor) {
    return median(floor) > 0 ? median(product) / median(floor) : 0.0;
}

struct Quarter {
    std::vector<double> cdp, minimal;
    double residentAtEnd = 0;
    double loadAtEnd = 0;
    long rounds = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = qEnvironmentVariableIsSet("WENDAR_SUSTAINED_SECONDS")
                               ? qEnvironmentVariable("WENDAR_SUSTAINED_SECONDS").toDouble()
                               : 60.0;
    std::printf("goal: the median round trip through CDP in the last quarter, and the median whole evaluation after "
                "the run, each at most %.2f times the minimal blocking client's; resident memory at most %.1f MiB "
                "above the first quarter's\n",
                kMaxRatio, kMaxGrowthMiB);
    test::ChromiumProcess browser;
    browser.start();
    int status = 0;
    {
        CDP cdp(browser.browserWebSocketUrl());
        const QString tab = test::runSync(openBlankTab(&cdp));
        const QString session = test::runSync(attach(&cdp, tab));
        MinimalClient minimal(browser.browserWebSocketUrl(), tab);

        // Warm-up of both paths before anything counts.
        std::vector<double> discard;
        test::runSync(cdpRound(&cdp, session, &discard));
        minimal.round(discard);
        test::runSync(cdpWholeRound(&cdp, tab, &discard));
        minimal.wholeRound(discard);

        Quarter quarters[4];
        // The timings are kept in memory that is resident before the run starts, so that the growth
        // measured is the clients' own and not that of these arrays (a round trip takes well over 250 us).
        const auto capacity = static_cast<size_t>(seconds / 4 * 4000) + 1000;
        for (Quarter& q : quarters) {
            for (std::vector<double>* v : {&q.cdp, &q.minimal}) {
                v->resize(capacity);
                v->clear();
            }
        }
        const auto begin = Steady::now();
        long round = 0;
        for (;;) {
            const double elapsed = std::chrono::duration<double>(Steady::now() - begin).count();
            if (elapsed >= seconds) break;
            Quarter& q = quarters[std::min(3, static_cast<int>(elapsed / seconds * 4))];
            // Alternate which client goes first, so neither always runs right after the other.
            if (round % 2 == 0) {
                test::runSync(cdpRound(&cdp, session, &q.cdp));
                minimal.round(q.minimal);
            } else {
                minimal.round(q.minimal);
                test::runSync(cdpRound(&cdp, session, &q.cdp));
            }
            ++q.rounds;
            ++round;
            q.residentAtEnd = residentMiB();
            q.loadAtEnd = bench::loadAverage();
        }
        // The whole evaluations, alternated in blocks the same way.
        std::vector<double> cdpWhole, minimalWhole;
        for (int block = 0; block < kWholeBlocks; ++block) {
            if (block % 2 == 0) {
                test::runSync(cdpWholeRound(&cdp, tab, &cdpWhole));
                minimal.wholeRound(minimalWhole);
            } else {
                minimal.wholeRound(minimalWhole);
                test::runSync(cdpWholeRound(&cdp, tab, &cdpWhole));
            }
        }
        const double wholeLoad = bench::loadAverage();
        cdp.close();

        long evaluates = 0;
        for (int i = 0; i < 4; ++i) {
            const Quarter& q = quarters[i];
            evaluates += static_cast<long>(q.cdp.size());
            std::printf("quarter %d: %ld rounds, CDP median %.1f us, minimal client median %.1f us, ratio %.2f, "
                        "load %.2f, resident %.1f MiB\n",
                        i + 1, q.rounds, median(q.cdp), median(q.minimal), ratioOf(q.cdp, q.minimal), q.loadAtEnd,
                        q.residentAtEnd);
        }
        std::printf("whole evaluations after the run, %zu of each: CDP median %.1f us, minimal client median %.1f us, "
                    "ratio %.2f, load %.2f\n",
                    cdpWhole.size(), median(cdpWhole), median(minimalWhole), ratioOf(cdpWhole, minimalWhole), wholeLoad);
        const double growth = quarters[3].residentAtEnd - quarters[0].residentAtEnd;
        const double ratio = ratioOf(quarters[3].cdp, quarters[3].minimal);
        const double wholeRatio = ratioOf(cdpWhole, minimalWhole);
        std::printf("%ld CDP evaluates in %.0f s; resident growth after the first quarter %.1f MiB (at most %.1f)\n",
                    evaluates, seconds, growth, kMaxGrowthMiB);
        std::printf("CDP / minimal blocking client: last-quarter round trip %.2f (load %.2f), whole evaluation %.2f "
                    "(load %.2f); goal <= %.2f each\n",
                    ratio, quarters[3].loadAtEnd, wholeRatio, wholeLoad, kMaxRatio);
        if (ratio > kMaxRatio || wholeRatio > kMaxRatio || growth > kMaxGrowthMiB) status = 1;
    }
    browser.stop();
    return status;
}
