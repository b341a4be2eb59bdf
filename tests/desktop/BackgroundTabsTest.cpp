// The agent's own tabs on a desktop where a person types into another window: a window manager runs on the
// test display, the browser stand-in shows a managed window as a real Chromium window there, and a window of
// the test's own holds the input focus, as the window a seat operator types into. The patrol wakes the
// window's plugin (its service worker stopped before every pass) and verifies it, and the extension page's
// operations run in the same window: none of it may take the keyboard from the test's window, raise a window
// above it or show a new top-level window. The managed live page is the seat's page, not the agent's work:
// it opens as its window's shown tab and runs as one (a tab opened behind stays a hidden page, its timers
// throttled and its media held back); opening it may bring its window to the front once, a pass while it
// is open may not.

#include "EngineHarness.h"
#include "X11Desktop.h"

#include "core/devtools/CDP.h"
#include "core/plugins/OperationRecords.h"
#include "core/storage/Vault.h"
#include "support/BitStandIn.h"
#include "support/OrvStandIn.h"
#include "support/PlayingPage.h"
#include "support/ProbeExtension.h"
#include "support/QtPrinters.h"
#include "support/RoomPages.h"
#include "support/TaskRunner.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

const QString kCredential = QStringLiteral("device-credential-1");
const QString kRoom = QStringLiteral("600700800");
const QString kVerified = QStringLiteral("插件已运行 · 业务页登录待核验");

// Stops every service worker of a browser through one of its open tabs: the test opens no tab itself, since
// a new tab is what it watches for.
QCoro::Task<> stopWorkers(QString browserUrl) {
    CDP cdp(browserUrl);
    QString page;
    const QList<QJsonObject> targets = co_await cdp.targets();
    for (const QJsonObject& t : targets)
        if (page.isEmpty() && t.value(QStringLiteral("type")).toString() == QLatin1String("page"))
            page = t.value(QStringLiteral("targetId")).toString();
    QJsonObject attach;
    attach.insert(QStringLiteral("targetId"), page);
    attach.insert(QStringLiteral("flatten"), true);
    const QJsonObject attached = co_await cdp.call(QStringLiteral("Target.attachToTarget"), attach);
    const std::optional<QString> session = attached.value(QStringLiteral("sessionId")).toString();
    co_await cdp.call(QStringLiteral("ServiceWorker.enable"), QJsonObject(), session);
    co_await cdp.call(QStringLiteral("ServiceWorker.stopAllWorkers"), QJsonObject(), session);
    QJsonObject detach;
    detach.insert(QStringLiteral("sessionId"), *session);
    co_await cdp.call(QStringLiteral("Target.detachFromTarget"), detach);
    cdp.close();
}

class BackgroundTabs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(testDisplay().isEmpty()) << "no virtual display: run under scripts/test-session";
        ASSERT_TRUE(ChromiumProcess::available()) << "Chromium is not installed (scripts/setup installs it)";
        try {
            manager.start();
            holder = std::make_unique<FocusHolder>(testDisplay());
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }

        BitStandInOptions options;
        options.browser = desktopBrowserOptions();
        options.browser.developerMode = true;
        bit = std::make_unique<BitStandIn>(options);
        BitStandIn::writeConfig(h.home.path(), bit->config());
        window = bit->addWindow(QStringLiteral("席位一"));

        h.vault->set(Vault::kDeviceTokenAccount, kCredential);
        orv.acceptCredential(kCredential);
        auto environment = h.environment();
        environment.sleeper = std::make_shared<SystemSleeper>();  // real waits: the browser is real
        engine = Engine::create(std::nullopt, h.vault, environment);
        engine->parts().book.updateConnection([this](Connection& c) {
            c.orvBase = orv.base();
            c.autoRun = true;
        });

        // The plugin is installed in the window's run folder, and the window's browser runs it from there.
        const QString folder = engine->parts().packages.directory(window, plugin.id);
        ProbeExtension{plugin.name, plugin.version}.write(folder);
        ChromiumOptions browser = options.browser;
        browser.extensions = {folder};
        bit->setWindowBrowser(window, browser);
        extensionID = unpackedExtensionId(folder);
        OperationRecords(engine->parts().store).saveExtensionID(window, plugin.id, extensionID);
        ManagedProfile managed(window, QStringLiteral("席位一"), {plugin});
        managed.room = kRoom;
        managed.manual = false;
        engine->parts().book.setWindows({managed});

        // The window opens and takes the focus as a browser's new window does; then the person clicks into
        // their own window.
        const BitWindow opened = bit->openWindow(window);
        ASSERT_TRUE(holder->waitForActiveWindowOf(opened.pid, 30s)) << "the browser's window was not shown";
        ASSERT_TRUE(pumpUntil([&] { return workerReady(); }, 30s, 100ms)) << "the plugin did not start";
        ASSERT_TRUE(holder->takeFocus(10s)) << "the test's window did not get the focus";
    }

    void TearDown() override {
        engine.reset();
        bit.reset();
    }

    std::shared_ptr<ChromiumProcess> browser() const { return bit->browser(window); }
    // The browser's targets as its /json/list gives them (tabs and service workers).
    QJsonArray listed() const {
        return QJsonDocument::fromJson(ChromiumProcess::httpGet(browser()->port(), "/json/list")).array();
    }
    // The target of the plugin's service worker while one is listed, else empty.
    QString worker() const {
        for (const QJsonValue& t : listed())
            if (t.toObject().value("type").toString() == "service_worker" &&
                t.toObject().value("url").toString().startsWith("chrome-extension://" + extensionID + '/'))
                return t.toObject().value("id").toString();
        return {};
    }
    bool workerRunning() const { return !worker().isEmpty(); }
    // The worker runs its script (its target is listed before the script has run, and a worker stopped
    // while it still starts comes straight back).
    bool workerReady() const {
        const QString target = worker();
        if (target.isEmpty()) return false;
        CDP cdp(browser()->browserWebSocketUrl());
        const auto value = tryRun(cdp.evaluate(target, QStringLiteral("typeof chrome.runtime.id"), false), 15s);
        cdp.close();
        return value.ok() && value.value->toString() == QLatin1String("string");
    }
    // The window's tabs as their addresses, sorted.
    QStringList tabs() const {
        QStringList out;
        for (const QJsonValue& t : listed())
            if (t.toObject().value("type").toString() == "page") out.append(t.toObject().value("url").toString());
        out.sort();
        return out;
    }
    QString tabOn(const QString& url) const {
        for (const QJsonValue& t : listed())
            if (t.toObject().value("type").toString() == "page" && t.toObject().value("url").toString() == url)
                return t.toObject().value("id").toString();
        return {};
    }
    void stopPlugin() {
        ASSERT_EQ(tryRun(stopWorkers(browser()->browserWebSocketUrl()), 30s).error, QString());
        ASSERT_TRUE(pumpUntil([&] { return !workerRunning(); }, 15s, 50ms)) << "the plugin's worker kept running";
    }
    // The disturbances of the last step, looked for during one more second: the manager acts on a
    // browser's request after the browser has answered, so a late raise shows only in a later look.
    QStringList lastDisturbances() {
        QStringList late;
        pumpUntil(
            [&] {
                late += holder->disturbances();
                return !late.isEmpty();
            },
            1s, 50ms);
        return late;
    }
    // The state of a tab, as a page that plays reports it (support/PlayingPage.h), read through a
    // connection of the test's own; an empty state when it cannot be read.
    PageLife life(const QString& target) const {
        CDP cdp(browser()->browserWebSocketUrl());
        const auto state = tryRun(playingpage::read(&cdp, target), 20s);
        cdp.close();
        return state.ok() ? *state.value : PageLife();
    }
    ManagedProfile record() const { return *engine->parts().book.find(window); }

    EngineHarness h;
    WindowManager manager{testDisplay()};
    std::unique_ptr<FocusHolder> holder;
    RoomStandIn rooms;
    OrvStandIn orv;
    std::unique_ptr<BitStandIn> bit;
    std::unique_ptr<Engine> engine;
    const Plugin plugin{QStringLiteral("probe-a"), QStringLiteral("Probe A"), QStringLiteral("1.0.0")};
    QString window;
    QString extensionID;
};

TEST_F(BackgroundTabs, PatrolsLeaveTheFocusAloneAndOpenTheLivePageAsItsWindowsShownTab) {
    const QString address = rooms.prefix() + kRoom;
    const QString blank = QStringLiteral("about:blank");
    // One pass of the patrol over the window, its plugin stopped before; virtual time moves on by 25 s, so
    // that three offline passes confirm offline.
    const auto pass = [&] {
        stopPlugin();
        ASSERT_EQ(holder->disturbances(), QStringList()) << "before the patrol";
        ASSERT_EQ(tryRun(engine->cycle(), 180s).error, QString());
        h.clock->advance(25);
        EXPECT_EQ(record().status, kVerified);
        EXPECT_EQ(record().lastError, QString());
        EXPECT_TRUE(workerRunning()) << "the patrol did not wake the plugin";
    };

    {
        SCOPED_TRACE("the room's state is not known: no live page");
        rooms.setPage(kRoom, roompages::noState(kRoom));
        ASSERT_NO_FATAL_FAILURE(pass());
        EXPECT_EQ(lastDisturbances(), QStringList());
        EXPECT_FALSE(record().targetID.has_value());
        EXPECT_EQ(tabs(), QStringList{blank});
    }
    {
        SCOPED_TRACE("the room goes live: the live page opens as the window's shown tab and runs");
        rooms.setPage(kRoom, playingpage::page(roompages::live(kRoom)));
        ASSERT_NO_FATAL_FAILURE(pass());
        ASSERT_TRUE(record().targetID.has_value());
        EXPECT_EQ(tabs(), QStringList({blank, address}));
        // It may bring its window to the front; it shows no new window.
        EXPECT_EQ(lastDisturbances().filter(QStringLiteral("mapped")), QStringList());

        const QString live = *record().targetID;
        PageLife previous;
        ASSERT_TRUE(pumpUntil([&] { return (previous = life(live)).ticks >= 0; }, 20s, 200ms))
            << "the page's script did not run: " << playingpage::describe(previous).toStdString();
        PageLife now = previous;
        EXPECT_EQ(now.visibility, QStringLiteral("visible")) << playingpage::describe(now).toStdString();
        EXPECT_EQ(life(tabOn(blank)).visibility, QStringLiteral("hidden")) << "the window shows its other tab";
        // Both media start playing once loaded, and keep playing.
        EXPECT_TRUE(pumpUntil(
            [&] {
                now = life(live);
                const bool playing =
                    playingpage::played(previous.video, now.video) && playingpage::played(previous.clip, now.clip);
                previous = now;
                return playing;
            },
            30s, 500ms))
            << playingpage::describe(now).toStdString();
        // Its 100 ms timer runs at its pace (a hidden page's runs about once a second), over 3 s.
        pumpUntil([] { return false; }, 3s, 100ms);
        const PageLife later = life(live);
        EXPECT_GE(playingpage::timerRate(now, later), 5.0)
            << playingpage::describe(now).toStdString() << " / " << playingpage::describe(later).toStdString();
    }
    // The person clicks into their own window again.
    ASSERT_TRUE(holder->takeFocus(10s)) << "the test's window did not get the focus back";
    const std::optional<QString> live = record().targetID;
    {
        SCOPED_TRACE("the room stays live: the open page raises nothing again");
        ASSERT_NO_FATAL_FAILURE(pass());
        EXPECT_EQ(lastDisturbances(), QStringList());
        EXPECT_EQ(record().targetID, live);
        EXPECT_EQ(tabs(), QStringList({blank, address}));
        // Still its window's shown tab, behind the person's window.
        EXPECT_EQ(life(*live).visibility, QStringLiteral("visible"));
    }
    // The room goes offline, and the live page becomes the window's only tab: the close that the third
    // offline pass confirms opens a blank tab first.
    rooms.setPage(kRoom, roompages::offline(kRoom));
    ASSERT_FALSE(ChromiumProcess::httpGet(browser()->port(), "/json/close/" + tabOn(blank)).isEmpty());
    ASSERT_TRUE(pumpUntil([&] { return tabs() == QStringList{address}; }, 5s, 50ms)) << tabs().join(", ").toStdString();
    for (int offline = 1; offline <= 3; ++offline) {
        SCOPED_TRACE(testing::Message() << "offline pass " << offline);
        ASSERT_NO_FATAL_FAILURE(pass());
        EXPECT_EQ(lastDisturbances(), QStringList());
        EXPECT_EQ(record().targetID.has_value(), offline < 3);
    }
    EXPECT_TRUE(pumpUntil([&] { return tabs() == QStringList{blank}; }, 5s, 50ms)) << tabs().join(", ").toStdString();
    EXPECT_EQ(lastDisturbances(), QStringList());
}

TEST_F(BackgroundTabs, TheExtensionPageOperationsLeaveTheFocusAlone) {
    CDP cdp(browser()->browserWebSocketUrl());
    const auto rows = tryRun(cdp.extensionInventory(plugin.name), 60s);
    ASSERT_TRUE(rows.ok()) << rows.error.toStdString();
    ASSERT_EQ(rows.value->size(), 1);
    EXPECT_EQ(holder->disturbances(), QStringList()) << "inventory";
    for (const char* action : {"disable", "enable", "reload"}) {
        EXPECT_EQ(tryRun(cdp.extensionControl(extensionID, QString::fromLatin1(action)), 60s).error, QString()) << action;
        EXPECT_EQ(holder->disturbances(), QStringList()) << action;
    }
    cdp.close();
    // A tab goes shortly after its close has been confirmed.
    EXPECT_TRUE(pumpUntil([&] { return tabs() == QStringList{QStringLiteral("about:blank")}; }, 5s, 50ms))
        << tabs().join(", ").toStdString();
    EXPECT_EQ(lastDisturbances(), QStringList());
}

}  // namespace
