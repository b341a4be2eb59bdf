// Wall time of a patrol over real Chromium windows, and where it goes.
//
// The practice world of scripts/run (its browser stand-in, each window a real Chromium, shown on the test
// display when there is one; its Orv server with the two practice plugins; its live-room site) and an
// engine with the system's clock and sleeper. Windows are made as the console makes them: a creation job
// with both plugins (the folder dialog replaced by the DevTools protocol's own unpacked load), then the
// practice room, watched. The room holds still (live by default, or confirmed offline), so a pass has
// nothing to change: every window needs nothing.
//
// For fleets of 1, 5 and 20 windows (grown in place) it runs passes as the monitoring loop runs them, a
// quiet spell and then the action "自动巡检", in three phases:
//   asleep       after 40 s of quiet, when the browser has stopped every plugin's idle worker: each plugin
//                is woken, with the 500 ms pause that follows a wake-up;
//   loop         then 20 s apart, the monitoring loop's rhythm: whether a plugin still runs at the next pass
//                depends on how long ago it was started;
//   running      every plugin's worker started by hand first (as a person's DevTools would), then a pass at
//                once and passes 20 s apart: the windows need nothing.
// For each pass it prints its wall time and the time per window; how many plugins ran before it; the
// runtime verification of the windows (summed, its longest window, and what is left of it without the
// engine's pauses: the DevTools commands and the workers' start); the pauses the engine took (counted per
// length; the wake-up's 500 ms and the lookup's 1 s retry); the requests each stand-in served; and the rest
// (browser connection, hello, rooms, live pages, saves). Each phase ends with its mean pass and the load
// average. It fails when a pass fails or leaves a window other than running.
//
//   bash scripts/bench patrol_windows
//   build/release/bench/bench_patrol_windows [--sizes 1,5,20] [--passes 4] [--asleep-passes 2]
//                                            [--room live|offline] [--tokens on|off]
//                                            (inside scripts/test-session)
#include "core/engine/Engine.h"
#include "core/plugins/OperationRecords.h"
#include "core/plugins/PluginDelivery.h"
#include "core/plugins/PluginOperations.h"
#include "core/state/WindowBook.h"
#include "core/storage/Vault.h"
#include "util/BuildSettings.h"
#include "util/Errors.h"
#include "PracticeWorld.h"
#include "support/ChromiumProcess.h"
#include "support/LoadUnpackedInstaller.h"
#include "support/MemoryKeychain.h"
#include "support/ServiceWorkers.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

const QString kPatrolTitle = QStringLiteral("自动巡检");

std::string loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) return "?";
    return file.readAll().split(' ').mid(0, 3).join(' ').toStdString();
}

double elapsedMs(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; }

// The system's sleeper, noting every pause it is asked for (the DevTools watchdogs are alarms, not pauses).
class NotingSleeper final : public Sleeper {
public:
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override {
        pauses.push_back(duration);
        co_await m_system.sleep(duration);
    }
    std::unique_ptr<Alarm> alarm(std::chrono::milliseconds duration, std::function<void()> ring) override {
        return m_system.alarm(duration, std::move(ring));
    }
    std::vector<std::chrono::milliseconds> pauses;

private:
    SystemSleeper m_system;
};

// The system's time, moved on by the bench where it lets a pass through sooner than the patrol's gate would.
class BenchClock final : public Clock {
public:
    double now() const override { return m_system.now() + shift; }
    double shift = 0;

private:
    SystemClock m_system;
};

// The engine's own plugin operations, with the wall time of each window's runtime verification noted.
class TimedOperations final : public PluginOperations {
public:
    explicit TimedOperations(PluginOperations& inner) : m_inner(inner) {}
    QCoro::Task<> installProfile(QString profile) override { co_await m_inner.installProfile(profile); }
    QCoro::Task<> verifyRuntime(QString profile) override {
        QElapsedTimer timer;
        timer.start();
        co_await m_inner.verifyRuntime(profile);
        verifications.push_back(elapsedMs(timer));
    }
    QCoro::Task<> updatePlugin(Plugin plugin, QString profile) override {
        co_await m_inner.updatePlugin(std::move(plugin), std::move(profile));
    }
    QCoro::Task<> recoverUpdates() override { co_await m_inner.recoverUpdates(); }
    std::vector<double> verifications;  // ms, one per window verified

private:
    PluginOperations& m_inner;
};

struct Options {
    std::vector<int> sizes{1, 5, 20};
    int passes = 4;
    bool live = true;
    bool tokens = true;
    int quietSeconds = 20;
    int asleepPasses = 2;
    int asleepSeconds = 40;
};

Options parse(const QStringList& args) {
    Options o;
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        const QString& name = args.at(i);
        const QString& value = args.at(i + 1);
        if (name == QLatin1String("--sizes")) {
            o.sizes.clear();
            for (const QString& s : value.split(u',')) o.sizes.push_back(s.toInt());
        } else if (name == QLatin1String("--passes")) {
            o.passes = value.toInt();
        } else if (name == QLatin1String("--room")) {
            o.live = value != QLatin1String("offline");
        } else if (name == QLatin1String("--tokens")) {
            o.tokens = value != QLatin1String("off");
        } else if (name == QLatin1String("--asleep-passes")) {
            o.asleepPasses = value.toInt();
        } else {
            throw PlatformError(QStringLiteral("unknown option ") + name);
        }
    }
    std::sort(o.sizes.begin(), o.sizes.end());
    if (o.sizes.empty() || o.sizes.front() < 1 || o.passes < 1 || o.asleepPasses < 1)
        throw PlatformError(QStringLiteral("--sizes takes counts of 1 or more, --passes and --asleep-passes 1 or more"));
    return o;
}

struct Pass {
    double wall = 0;
    int plugins = 0;  // of the fleet
    int running = 0;  // of them with a running worker before the pass
    std::vector<double> verifications;
    std::map<qint64, std::pair<int, qint64>> pauses;  // length in ms -> (count, total ms)
    qint64 pausedMs = 0;
    std::size_t browserRequests = 0, orvRequests = 0, roomRequests = 0;
};

class Bench {
public:
    explicit Bench(const Options& options) : m_options(options) {
        test::PracticeOptions world;
        world.home = m_home.path();
        world.state = m_home.path() + QStringLiteral("/practice-state");
        world.display = test::testDisplay();
        world.signingKey = QStringLiteral(WENDAR_BENCH_SIGNING_KEY);
        m_world = std::make_unique<test::PracticeWorld>(world);
        m_world->setRoomMode(options.live ? test::PracticeWorld::RoomMode::Live : test::PracticeWorld::RoomMode::Offline);
        m_world->orv().setIssuePluginTokens(options.tokens);

        BuildSettings settings = BuildSettings::current();
        settings.roomPagePrefix = m_world->roomPrefix();
        BuildSettings::override(settings);

        auto keychain = std::make_shared<test::MemoryKeychain>();
        const auto vault = std::make_shared<Vault>(Vault::serviceName(false), keychain, nullptr);
        EngineEnvironment environment;
        m_clock = std::make_shared<BenchClock>();
        environment.clock = m_clock;
        m_sleeper = std::make_shared<NotingSleeper>();
        environment.sleeper = m_sleeper;
        environment.installer = std::make_shared<test::LoadUnpackedInstaller>();
        m_engine = Engine::create(m_home.path() + QStringLiteral("/data"), vault, std::move(environment));
        auto timed = std::make_unique<TimedOperations>(m_engine->parts().delivery);
        m_operations = timed.get();
        m_engine->setPluginOperations(std::move(timed));

        test::runSync(m_engine->login(m_world->orvBase(), test::PracticeWorld::kAccount, m_world->orvPassword()), 60s);
        test::runSync(m_engine->connectBit(), 60s);
        m_engine->parts().book.updateConnection([](Connection& c) { c.autoRun = true; });
    }
    ~Bench() {
        m_engine.reset();
        m_world.reset();  // closes every window
        BuildSettings::reset();
    }

    int run() {
        std::printf("practice world: %s windows, room %s, plugin tokens %s\n",
                    test::testDisplay().isEmpty() ? "headless" : "shown", m_options.live ? "live" : "offline",
                    m_options.tokens ? "handed out" : "withheld");
        for (int size : m_options.sizes) {
            grow(size);
            // Every new window's page open (live), or every room confirmed offline: three samples over at
            // least 45 s.
            for (int i = 0; i < (m_options.live ? 1 : 4); ++i) pass(m_options.quietSeconds);

            // Every plugin's worker stopped: the browser ends an idle extension worker about 30 s after it
            // last had something to do.
            std::vector<Pass> asleep;
            const std::string loadAsleep = loadAverage();
            for (int i = 0; i < m_options.asleepPasses; ++i) {
                asleep.push_back(pass(m_options.asleepSeconds));
                print(size, "asleep", asleep.back());
            }
            // The monitoring loop's rhythm from there: whether the fleet's plugins keep running depends on how
            // long the passes take.
            const std::string loadAfterAsleep = loadAverage();
            std::vector<Pass> afterAsleep;
            for (int i = 0; i < m_options.passes; ++i) {
                afterAsleep.push_back(pass(m_options.quietSeconds));
                print(size, "loop", afterAsleep.back());
            }
            // Every plugin started by hand, then a pass at once, which finds them all running; from there the
            // loop's rhythm again: the windows need nothing.
            rouse();
            print(size, "right after", pass(0));
            const std::string loadRunning = loadAverage();
            std::vector<Pass> running;
            for (int i = 0; i < m_options.passes; ++i) {
                running.push_back(pass(m_options.quietSeconds));
                print(size, "loop", running.back());
            }
            summary(size, "every plugin asleep", asleep, loadAsleep);
            summary(size, "loop after that", afterAsleep, loadAfterAsleep);
            summary(size, "loop, plugins running", running, loadRunning);
        }
        return 0;
    }

private:
    // Makes windows as the console's "新建窗口" does until the fleet has `size`, each watching the room.
    void grow(int size) {
        QList<Plugin> plugins = m_engine->catalog();
        while (m_engine->profiles().size() < size) {
            const int n = static_cast<int>(m_engine->profiles().size()) + 1;
            QElapsedTimer timer;
            timer.start();
            const qsizetype before = m_engine->profiles().size();
            const auto created = test::tryRun(m_engine->create(QStringLiteral("练习窗口 %1").arg(n), plugins, std::nullopt), 180s);
            if (!created.ok()) {
                // A browser on a busy machine can leave a command of the install unanswered past the DevTools
                // time-out. The window made is closed and its plugins installed again, once.
                if (m_engine->profiles().size() == before) throw PlatformError(QStringLiteral("window %1 not made: %2").arg(n).arg(created.error));
                const QString id = m_engine->profiles().last().id;
                std::printf("window %2d: the creation failed (%s); installed again\n", n, created.error.toStdString().c_str());
                m_world->browser().closeWindow(id);
                test::runSync(m_operations->installProfile(id), 180s);
            }
            const ManagedProfile made = m_engine->profiles().last();
            if (!made.status.startsWith(QStringLiteral("插件已运行")))
                throw PlatformError(QStringLiteral("window %1 not running: %2 %3").arg(n).arg(made.status, made.lastError));
            m_engine->setRoom(made.id, test::PracticeWorld::kRoom, false);
            std::printf("window %2d made with both plugins running in %.1f s\n", n, elapsedMs(timer) / 1e3);
            std::fflush(stdout);
        }
    }

    // Starts every plugin's worker of the fleet the way the browser's own DevTools would, through a tab
    // that is already open, and waits until all of them run.
    void rouse() {
        OperationRecords records(m_engine->parts().store);
        for (const ManagedProfile& w : m_engine->profiles()) {
            const std::shared_ptr<test::ChromiumProcess> browser = m_world->browser().browser(w.id);
            if (!browser) throw PlatformError(QStringLiteral("window %1 is not open").arg(w.id));
            QStringList ids;
            for (const Plugin& plugin : w.plugins)
                if (const std::optional<QString> id = records.extensionID(w.id, plugin.id)) ids.append(*id);
            const auto started = test::tryRun(test::startExtensionWorkers(browser->browserWebSocketUrl(), ids), 60s);
            if (!started.ok()) throw PlatformError(QStringLiteral("cannot start the plugins of %1: %2").arg(w.id, started.error));
        }
        int plugins = 0;
        for (const ManagedProfile& w : m_engine->profiles()) plugins += static_cast<int>(w.plugins.size());
        if (!test::pumpUntil([&] { return runningWorkers() == plugins; }, 60s, 250ms))
            throw PlatformError(QStringLiteral("the plugins did not all start"));
    }

    // How many of the fleet's plugins have a running worker now (the browser lists it as a target).
    int runningWorkers() const {
        int running = 0;
        for (const ManagedProfile& w : m_engine->profiles()) {
            const std::shared_ptr<test::ChromiumProcess> browser = m_world->browser().browser(w.id);
            if (!browser) continue;
            const QJsonArray targets =
                QJsonDocument::fromJson(test::ChromiumProcess::httpGet(browser->port(), QStringLiteral("/json/list"))).array();
            for (const QJsonValue& t : targets)
                if (t.toObject().value(QStringLiteral("type")).toString() == QLatin1String("service_worker")) ++running;
        }
        return running;
    }

    // A pass after `quietSeconds` without one, as the monitoring loop runs it (a pass sooner than the
    // patrol's 20 s gate allows is let through by moving the engine's clock on).
    Pass pass(int quietSeconds) {
        test::runSync(m_quiet.sleep(std::chrono::seconds(quietSeconds)), std::chrono::seconds(quietSeconds + 30));
        if (quietSeconds < 20) m_clock->shift += 20;
        Pass p;
        p.running = runningWorkers();
        p.plugins = 0;
        for (const ManagedProfile& w : m_engine->profiles()) p.plugins += static_cast<int>(w.plugins.size());
        m_sleeper->pauses.clear();
        m_operations->verifications.clear();
        const std::size_t browser = m_world->browser().server().total();
        const std::size_t orv = m_world->orv().server().total();
        const std::size_t rooms = m_world->rooms().server().total();
        Engine* engine = m_engine.get();
        Engine::Action patrol = [engine] { return engine->cycle(); };
        QElapsedTimer timer;
        timer.start();
        const bool ran = test::runSync(m_engine->perform(kPatrolTitle, std::move(patrol)), 10min);
        p.wall = elapsedMs(timer);
        if (!ran || !m_engine->error().isEmpty())
            throw PlatformError(QStringLiteral("the pass failed: ") + m_engine->error());
        for (const ManagedProfile& w : m_engine->profiles())
            if (!w.status.startsWith(QStringLiteral("插件已运行")) || !w.lastError.isEmpty())
                throw PlatformError(QStringLiteral("window %1 after the pass: %2 %3").arg(w.id, w.status, w.lastError));
        p.verifications = m_operations->verifications;
        for (std::chrono::milliseconds d : m_sleeper->pauses) {
            auto& [count, total] = p.pauses[d.count()];
            ++count;
            total += d.count();
            p.pausedMs += d.count();
        }
        p.browserRequests = m_world->browser().server().total() - browser;
        p.orvRequests = m_world->orv().server().total() - orv;
        p.roomRequests = m_world->rooms().server().total() - rooms;
        return p;
    }

    static void print(int size, const std::string& label, const Pass& p) {
        double verified = 0;
        double longest = 0;
        for (double v : p.verifications) {
            verified += v;
            longest = std::max(longest, v);
        }
        std::string pauses;
        for (const auto& [length, entry] : p.pauses)
            pauses += " " + std::to_string(entry.first) + "x" + std::to_string(length) + "ms";
        if (pauses.empty()) pauses = " none";
        std::printf("%2d windows, pass %-12s %8.0f ms, %6.0f ms per window | plugins running before %d of %d | "
                    "verification %7.0f ms (longest window %.0f, without the pauses %.0f) | rest %6.0f ms | "
                    "pauses%s | requests: browser %zu, Orv %zu, rooms %zu\n",
                    size, (label + ":").c_str(), p.wall, p.wall / size, p.running, p.plugins, verified, longest,
                    verified - static_cast<double>(p.pausedMs), p.wall - verified, pauses.c_str(), p.browserRequests,
                    p.orvRequests, p.roomRequests);
        std::fflush(stdout);
    }

    // The mean pass (passes alternate where plugins sleep every other one), its fastest and slowest, and how
    // many plugins ran before the passes.
    static void summary(int size, const char* what, std::vector<Pass> passes, const std::string& loadBefore) {
        std::sort(passes.begin(), passes.end(), [](const Pass& a, const Pass& b) { return a.wall < b.wall; });
        double mean = 0;
        double paused = 0;
        int running = 0;
        for (const Pass& p : passes) {
            mean += p.wall / static_cast<double>(passes.size());
            paused += static_cast<double>(p.pausedMs) / static_cast<double>(passes.size());
            running += p.running;
        }
        std::printf("== %2d windows, %s: mean pass %.0f ms (%.0f to %.0f), %.0f ms per window; paused %.0f ms per "
                    "pass; plugins running before a pass %d of %d; load average %s before, %s after\n",
                    size, what, mean, passes.front().wall, passes.back().wall, mean / size, paused, running,
                    passes.front().plugins * static_cast<int>(passes.size()), loadBefore.c_str(), loadAverage().c_str());
        std::fflush(stdout);
    }

    Options m_options;
    test::TempHome m_home;
    std::unique_ptr<test::PracticeWorld> m_world;
    std::shared_ptr<BenchClock> m_clock;
    std::shared_ptr<NotingSleeper> m_sleeper;
    SystemSleeper m_quiet;
    TimedOperations* m_operations = nullptr;
    std::unique_ptr<Engine> m_engine;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!test::ChromiumProcess::available()) {
        std::fprintf(stderr, "Chromium is not installed (scripts/setup installs it)\n");
        return 2;
    }
    try {
        Bench bench(parse(app.arguments()));
        return bench.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "patrol_windows failed: %s\n", describe(e).toStdString().c_str());
        return 2;
    }
}
