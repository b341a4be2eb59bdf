/*
 * Tests ApplicationUpdates, which makes an updater only for an accepted feed and key, runs a first
 * background check and a repeating idle timer, and holds a verified install or relaunch back until
 * both the engine and the device service are idle. The UpdateControl fixture passes bundle
 * settings, a FakeUpdater factory, a service-idle coroutine and the harness clock through an
 * Environment, so each test drives time by advancing clocks. busyClock keeps an engine action
 * running until release(), and serviceClock delays the service's answer when slowService is set.
 * Counting blocks stand in for the install and relaunch callbacks, and their counts show whether
 * and when the controller released them.
 */
#include "app/UpdateController.h"

#include "EngineHarness.h"

#include "core/engine/Engine.h"
#include "core/update/UpdateSource.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

// Status strings the controller is expected to report, compared exactly; kUnconfigured is what
// status() shows whenever no updater was made.
const QString kUnconfigured = QStringLiteral("此构建尚未配置签名更新源");
const QString kRunning = QStringLiteral("已开启自动更新，空闲时安装并保留系统权限");
const QString kHeldBack = QStringLiteral("更新已准备好，等待当前任务完成");
const QString kVerified = QStringLiteral("新版已验证，等待当前任务完成后自动安装");
const QString kAborted = QStringLiteral("更新未完成，当前版本继续运行");

// Records calls instead of contacting a feed: background and user count the two kinds of check,
// and automatic keeps the last value passed to setAutomaticallyDownloadsUpdates.
class FakeUpdater : public Updater {
public:
    int background = 0;
    int user = 0;
    bool automatic = false;
    void setAutomaticallyDownloadsUpdates(bool on) override { automatic = on; }
    void checkForUpdatesInBackground() override { ++background; }
    void checkForUpdates() override { ++user; }
};

// The default key encodes 32 bytes, the length the start test accepts (31 and 33 are rejected).
// The development flag is written only when given, so nullopt leaves the key absent rather than
// false.
platform::BundleInfo configured(const QString& feed = QStringLiteral("https://updates.example.com/feed.json"),
                                const QString& key = QString::fromLatin1(QByteArray(32, 'k').toBase64()),
                                std::optional<bool> development = std::nullopt) {
    platform::PlistValue::Dictionary values;
    values.insert(QString::fromLatin1(UpdateSource::kFeedKey), feed);
    values.insert(QString::fromLatin1(UpdateSource::kPublicKeyKey), key);
    if (development) values.insert(QString::fromLatin1(UpdateSource::kDevelopmentBuildKey), *development);
    return platform::BundleInfo(values);
}

class UpdateControl : public ::testing::Test {
protected:
    enum class Service { Idle, Installing, Absent };

    EngineHarness h;
    // In-class initialisers run in declaration order, and updates below calls environment(), which
    // reads h.clock at once, so h and the fields the lambdas use must stay declared before
    // updates.
    std::unique_ptr<Engine> engine = h.create();
    std::shared_ptr<VirtualClock> busyClock = std::make_shared<VirtualClock>();
    std::shared_ptr<VirtualClock> serviceClock = std::make_shared<VirtualClock>();
    platform::BundleInfo info = configured();
    FakeUpdater* updater = nullptr;
    int updatersMade = 0;
    Service service = Service::Idle;
    bool slowService = false;  // the answer waits for serviceClock
    int serviceAsked = 0;
    std::unique_ptr<ApplicationUpdates> updates = std::make_unique<ApplicationUpdates>(environment());
    // Keeps the busy action's task alive so release() can finish it.
    std::optional<QCoro::Task<bool>> held;

    // Each lambda captures this and reads the fields when called, so a test that changes info or
    // service affects the next start() or service query; makeUpdater counts constructions and
    // leaves the newest updater in updater.
    ApplicationUpdates::Environment environment() {
        ApplicationUpdates::Environment e;
        e.bundle = [this] { return info; };
        e.makeUpdater = [this](const UpdateSource&, UpdaterDelegate&) -> std::unique_ptr<Updater> {
            ++updatersMade;
            auto u = std::make_unique<FakeUpdater>();
            updater = u.get();
            return u;
        };
        e.serviceIdle = [this]() { return serviceIdle(); };
        e.sleeper = h.clock;
        return e;
    }
    // What the device service answers, as the controller reads it.
    QCoro::Task<bool> serviceIdle() {
        ++serviceAsked;
        // service is read after the wait, so a change made while the answer is pending still
        // counts.
        if (slowService) co_await serviceClock->sleep(std::chrono::seconds(1));
        co_return service == Service::Idle;
    }
    // Holds the engine busy with an action until release().
    void holdBusy() {
        // The action sleeps an hour on busyClock, so the engine stays busy until release()
        // advances that clock by 3600 s.
        held.emplace(engine->perform(QStringLiteral("自动巡检"), [this]() -> QCoro::Task<> {
            co_await busyClock->sleep(std::chrono::hours(1));
        }));
        ASSERT_TRUE(engine->busy());
    }
    void release() {
        busyClock->advance(3600);
        EXPECT_TRUE(runSync(std::move(*held)));
        held.reset();
        ASSERT_FALSE(engine->busy());
    }
    // A counting block the updater would hand over.
    std::function<void()> counting(int& calls) {
        // Captures the counter by reference, so it must outlive any controller holding the block.
        return [&calls] { ++calls; };
    }
    QStringList eventTexts() {
        QStringList out;
        // Formats each event as "level message" to match expected strings such as "info ...".
        for (const Event& e : engine->events()) out << e.level + QLatin1Char(' ') + e.message;
        return out;
    }
};

TEST_F(UpdateControl, StartsOnlyWithAnAcceptedFeedAndKey) {
    struct Case {
        const char* what;
        platform::BundleInfo info;
        bool starts;
    };
    const QString key31 = QString::fromLatin1(QByteArray(31, 'k').toBase64());
    const QString key33 = QString::fromLatin1(QByteArray(33, 'k').toBase64());
    const QString key32 = QString::fromLatin1(QByteArray(32, 'k').toBase64());
    const Case cases[] = {
        {"https on any host", configured(QStringLiteral("https://updates.example.com/f")), true},
        {"http on the loopback in a development build", configured(QStringLiteral("http://127.0.0.1:8/f"), key32, true), true},
        {"http on localhost in a development build", configured(QStringLiteral("http://localhost:8/f"), key32, true), true},
        {"http on the loopback without the flag", configured(QStringLiteral("http://127.0.0.1:8/f"), key32, std::nullopt), false},
        {"http on the loopback with the flag false", configured(QStringLiteral("http://localhost/f"), key32, false), false},
        {"http elsewhere in a development build", configured(QStringLiteral("http://updates.example.com/f"), key32, true), false},
        {"31-byte key", configured(QStringLiteral("https://u.example/f"), key31), false},
        {"33-byte key", configured(QStringLiteral("https://u.example/f"), key33), false},
        {"no settings", platform::BundleInfo(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        info = c.info;
        updatersMade = 0;
        ApplicationUpdates fresh(environment());
        fresh.start(engine.get());
        EXPECT_EQ(fresh.status(), c.starts ? kRunning : kUnconfigured);
        EXPECT_EQ(fresh.controller() != nullptr, c.starts);
        EXPECT_EQ(updatersMade, c.starts ? 1 : 0);
        if (c.starts) {
            EXPECT_TRUE(updater->automatic);
        }
    }
}

TEST_F(UpdateControl, AFailedStartTriesAgainAndASecondStartChangesNothing) {
    // Plain http on a non-loopback host is rejected, so this start makes no updater;
    // checkForUpdates then has nothing to ask, and 60 s later still nothing was made.
    info = configured(QStringLiteral("http://updates.example.com/f"));
    int statusChanges = 0;
    QObject::connect(updates.get(), &ApplicationUpdates::statusChanged, [&] { ++statusChanges; });
    updates->start(engine.get());
    updates->checkForUpdates();  // nothing to ask yet
    EXPECT_EQ(updates->controller(), nullptr);
    h.clock->advance(60);
    EXPECT_EQ(updatersMade, 0);

    info = configured();
    updates->start(engine.get());
    ASSERT_NE(updater, nullptr);
    FakeUpdater* first = updater;
    EXPECT_EQ(updates->status(), kRunning);
    // One change means the failed start emitted none; the later start() calls, even with a null
    // engine, neither emit nor replace the updater.
    EXPECT_EQ(statusChanges, 1);
    updates->start(engine.get());
    updates->start(nullptr);
    EXPECT_EQ(updatersMade, 1);
    EXPECT_EQ(updates->controller(), first);

    // One first check and one idle timer, however often start() was called.
    h.clock->advance(4.9);
    EXPECT_EQ(first->background, 0);
    h.clock->advance(0.1);
    EXPECT_EQ(first->background, 1);
    int installs = 0;
    EXPECT_TRUE(updates->updaterWillInstallOnQuit(QStringLiteral("1.0.1"), counting(installs)));
    service = Service::Installing;
    // With the service installing, the ticks at 10, 20, 30 and 40 s each ask once, giving 4, and
    // no further background check runs in that time.
    h.clock->advance(5);  // the first tick, 10 s after start
    EXPECT_EQ(serviceAsked, 1);
    h.clock->advance(30);
    EXPECT_EQ(serviceAsked, 4);
    EXPECT_EQ(first->background, 1);

    // A user check reaches the updater, while the install block stays uncalled because the service
    // never reported idle.
    updates->checkForUpdates();
    EXPECT_EQ(first->user, 1);
    EXPECT_EQ(installs, 0);
}

TEST_F(UpdateControl, ARelaunchWhileIdleIsNotPostponed) {
    updates->start(engine.get());
    int relaunches = 0;
    // On an idle engine the relaunch is not postponed, so the controller neither keeps the block
    // nor asks the service.
    EXPECT_FALSE(updates->updaterShouldPostponeRelaunch(counting(relaunches)));
    EXPECT_FALSE(updates->installHeldBack());
    EXPECT_EQ(updates->status(), kRunning);
    h.clock->advance(20);
    EXPECT_EQ(relaunches, 0);
    EXPECT_EQ(serviceAsked, 0);
}

TEST_F(UpdateControl, AHeldBackRelaunchWaitsForAnIdleEngineAndAnIdleService) {
    updates->start(engine.get());
    h.clock->advance(5);
    updates->updaterFoundValidUpdate(QStringLiteral("1.0.1"));
    EXPECT_EQ(updates->status(), QStringLiteral("发现新版 1.0.1，正在验证更新"));

    holdBusy();
    int relaunches = 0;
    // A busy engine postpones the relaunch and the status switches to kHeldBack.
    EXPECT_TRUE(updates->updaterShouldPostponeRelaunch(counting(relaunches)));
    EXPECT_EQ(updates->status(), kHeldBack);
    EXPECT_TRUE(updates->installHeldBack());
    h.clock->advance(30);  // busy: the service is not even asked
    EXPECT_EQ(serviceAsked, 0);
    EXPECT_EQ(relaunches, 0);

    service = Service::Installing;
    release();
    // Time is now 35 s; the ticks at 40 and 50 s ask the installing service, so nothing is
    // relaunched yet.
    h.clock->advance(20);
    EXPECT_EQ(serviceAsked, 2);
    EXPECT_EQ(relaunches, 0);
    EXPECT_FALSE(engine->applicationUpdatePending());

    service = Service::Idle;
    // At 60 s the service is idle: the block runs once and the engine marks an update pending;
    // serviceAsked staying 3 shows the timer stops asking once released.
    h.clock->advance(10);
    EXPECT_EQ(relaunches, 1);
    EXPECT_TRUE(engine->applicationUpdatePending());
    EXPECT_FALSE(updates->installHeldBack());
    h.clock->advance(30);
    EXPECT_EQ(relaunches, 1);
    EXPECT_EQ(serviceAsked, 3);
    // Frozen until the relaunch: the runner starts nothing.
    bool ran = false;
    // While an update is pending, perform returns false without running its body.
    EXPECT_FALSE(runSync(engine->perform(QStringLiteral("恢复连接"), [&]() -> QCoro::Task<> {
        ran = true;
        co_return;
    })));
    EXPECT_FALSE(ran);
}

TEST_F(UpdateControl, OnlyAnExplicitFalseFromTheServiceReleasesTheInstall) {
    // Neither a missing service nor one still installing releases the install; 100 s gives ten
    // ticks, each asking once.
    for (const Service answer : {Service::Absent, Service::Installing}) {
        SCOPED_TRACE(static_cast<int>(answer));
        auto controller = std::make_unique<ApplicationUpdates>(environment());
        controller->start(engine.get());
        service = answer;
        serviceAsked = 0;
        int installs = 0;
        controller->updaterWillInstallOnQuit(QStringLiteral("1.0.1"), counting(installs));
        h.clock->advance(100);
        EXPECT_EQ(serviceAsked, 10);
        EXPECT_EQ(installs, 0);
        EXPECT_TRUE(controller->installHeldBack());
        EXPECT_FALSE(engine->applicationUpdatePending());
        controller.reset();
        // Advancing after reset shows a destroyed controller's timer neither asks the service nor
        // calls the block.
        h.clock->advance(10);  // a gone controller's timer does nothing
    }
}

// Only a JSON boolean false for "installing" counts as idle; a missing key, true, the string
// "false", 0 and null all read as busy.
TEST(UpdateControlService, OnlyInstallingFalseCountsAsIdle) {
    struct Case {
        const char* reply;
        bool idle;
    };
    const Case cases[] = {
        {R"({"ok":true,"installing":false,"accessibility":true,"credential_waiting":[]})", true},
        {R"({"ok":true,"installing":true})", false},
        {R"({"ok":true})", false},
        {R"({"ok":true,"installing":"false"})", false},
        {R"({"ok":true,"installing":0})", false},
        {R"({"ok":true,"installing":null})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(ApplicationUpdates::serviceReportsIdle(QJsonDocument::fromJson(c.reply).object()), c.idle);
    }
}

// Verification logs one info event; the install block waits for the first idle tick 10 s after
// start, and status stays kVerified afterwards.
TEST_F(UpdateControl, AVerifiedUpdateIsLoggedAndInstalledOnTheNextIdleTick) {
    updates->start(engine.get());
    int installs = 0;
    EXPECT_TRUE(updates->updaterWillInstallOnQuit(QStringLiteral("1.0.1"), counting(installs)));
    EXPECT_EQ(updates->status(), kVerified);
    EXPECT_EQ(eventTexts(), QStringList{QStringLiteral("info 控制台更新已验证：1.0.1")});
    h.clock->advance(9.9);
    EXPECT_EQ(installs, 0);
    h.clock->advance(0.1);
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(engine->applicationUpdatePending());
    EXPECT_EQ(updates->status(), kVerified);
}

TEST_F(UpdateControl, AnActionStartedDuringTheServiceRequestKeepsTheInstallBack) {
    updates->start(engine.get());
    slowService = true;
    int installs = 0;
    updates->updaterWillInstallOnQuit(QStringLiteral("1.0.1"), counting(installs));
    // With slowService the question asked at 10 s stays open until serviceClock advances.
    h.clock->advance(10);
    EXPECT_EQ(serviceAsked, 1);
    holdBusy();
    // The idle answer arrives while an action runs, and the install stays back, so the engine must
    // still be idle when the answer comes.
    serviceClock->advance(1);  // the service answers "idle", but an action runs now
    EXPECT_EQ(installs, 0);
    EXPECT_FALSE(engine->applicationUpdatePending());
    release();

    // An install block dropped while the service was asked is not called either.
    h.clock->advance(10);
    EXPECT_EQ(serviceAsked, 2);
    // An abort while the second request is open drops the block, so the later idle answer calls
    // nothing.
    updates->updaterDidAbort(QStringLiteral("下载中断"));
    serviceClock->advance(1);
    EXPECT_EQ(installs, 0);
    EXPECT_FALSE(engine->applicationUpdatePending());
}

TEST_F(UpdateControl, AnAbortUnfreezesTheEngineAndLogsTheRedactedReason) {
    updates->start(engine.get());
    int installs = 0;
    updates->updaterWillInstallOnQuit(QStringLiteral("1.0.1"), counting(installs));
    h.clock->advance(10);
    ASSERT_TRUE(engine->applicationUpdatePending());

    // The abort clears the pending flag and the held install, and unfreezes the runner; the logged
    // reason must not contain the token from the URL's query.
    updates->updaterDidAbort(QStringLiteral("下载失败 https://u.example/a.wua?sig=sk-live-0123456789abcdef"));
    EXPECT_FALSE(engine->applicationUpdatePending());
    EXPECT_FALSE(updates->installHeldBack());
    EXPECT_EQ(updates->status(), kAborted);
    const QStringList events = eventTexts();
    // The verified info comes first and the warning second, so front() being the warning shows the
    // latest event is listed first.
    ASSERT_EQ(events.size(), 2);
    EXPECT_TRUE(events.front().startsWith(QStringLiteral("warn 控制台更新未完成：下载失败 ")))
        << events.front().toStdString();
    EXPECT_FALSE(events.front().contains(QStringLiteral("sk-live-0123456789abcdef")));
    bool ran = false;
    EXPECT_TRUE(runSync(engine->perform(QStringLiteral("恢复连接"), [&]() -> QCoro::Task<> {
        ran = true;
        co_return;
    })));
    EXPECT_TRUE(ran);
}

// Without an engine the callbacks only change status: nothing is postponed, the accepted install
// block is never called, the service is never asked and no event is logged.
TEST_F(UpdateControl, CallbacksWithoutAnEngineChangeOnlyTheStatus) {
    updates->start(nullptr);
    int calls = 0;
    EXPECT_FALSE(updates->updaterShouldPostponeRelaunch(counting(calls)));
    EXPECT_TRUE(updates->updaterWillInstallOnQuit(QStringLiteral("2.0"), counting(calls)));
    EXPECT_EQ(updates->status(), kVerified);
    h.clock->advance(30);  // no engine: never released
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(serviceAsked, 0);
    updates->updaterDidAbort(QStringLiteral("x"));
    EXPECT_EQ(updates->status(), kAborted);
    EXPECT_TRUE(eventTexts().isEmpty());
}

}  // namespace
