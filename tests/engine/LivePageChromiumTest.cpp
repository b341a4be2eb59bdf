// The managed live page in real browser windows: the browser stand-in opens each window as a headless
// Chromium, the engine finds the stand-in through the browser's configuration file, and the room stand-in
// serves the room page that both the detector and the browser load. Virtual time drives the gate: one
// watch every 20 s, as the patrol runs it.
#include "EngineHarness.h"
#include "Printers.h"

#include "core/devtools/CDP.h"
#include "core/network/BitClient.h"
#include "support/BitStandIn.h"
#include "support/QtPrinters.h"
#include "support/RoomPages.h"
#include "support/TaskRunner.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <functional>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

const QString kRoom = QStringLiteral("600700800");
const QString kOpened = QStringLiteral("已打开托管直播页");
const QString kClosed = QStringLiteral("已关闭托管直播页");

QCoro::Task<> closeTab(QString browserUrl, QString target) {
    CDP cdp(browserUrl);
    const QJsonObject params{{QStringLiteral("targetId"), target}};
    co_await cdp.call(QStringLiteral("Target.closeTarget"), params);
    cdp.close();
}

class LivePageChromium : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ChromiumProcess::available()) << "Chromium is not installed (scripts/setup installs it)";
        window = bit.addWindow(QStringLiteral("直播一"));
        BitStandIn::writeConfig(h.home.path(), bit.config());
        ASSERT_EQ(tryRun(engine->connectBit(), 20s).error, QString());
        ASSERT_EQ(engine->bitStatus(), QStringLiteral("已连接 · 1 个窗口"));
        engine->parts().book.setWindows({ManagedProfile(window, QStringLiteral("直播一"), {})});
        engine->setRoom(window, kRoom, false);
        rooms.setPage(kRoom, roompages::live(kRoom));
        bit.openWindow(window);
    }

    BitStandInOptions options() const {
        BitStandInOptions o;
        o.key = QStringLiteral("bit-key-live-room");
        return o;
    }
    QString address() const { return rooms.prefix() + kRoom; }
    std::shared_ptr<ChromiumProcess> browser() const { return bit.browser(window); }

    // One watch, then virtual time moves on to the next.
    void watch() {
        const auto out = tryRun(engine->watchRoom(*engine->parts().book.find(window)), 60s);
        ASSERT_EQ(out.error, QString());
        h.clock->advance(20);
    }
    void watchOffline(int times) {
        for (int i = 0; i < times; ++i) watch();
    }
    BroadcastState gate() const { return engine->parts().book.find(window)->gate.state; }
    std::optional<QString> recorded() const { return engine->parts().book.find(window)->targetID; }

    // The window's tabs as "<id> <url>", read from its own browser.
    QStringList tabs() const {
        const auto b = browser();
        if (!b) return {};
        QStringList out;
        const QJsonArray list = QJsonDocument::fromJson(ChromiumProcess::httpGet(b->port(), "/json/list")).array();
        for (const QJsonValue& v : list) {
            const QJsonObject t = v.toObject();
            if (t.value("type").toString() == "page") out.append(t.value("id").toString() + ' ' + t.value("url").toString());
        }
        out.sort();
        return out;
    }
    // Whether `condition` holds within 5 s: a tab goes shortly after its close has been confirmed.
    static bool settles(const std::function<bool()>& condition) { return pumpUntil(condition, 5s, 100ms); }
    QStringList roomTabs() const { return tabs().filter(QLatin1Char(' ') + address()); }
    QStringList events() {
        QStringList out;
        for (const Event& e : engine->parts().store.events(false, 1000)) out.prepend(e.message);
        return out;
    }
    void closeByHand(const QString& target) {
        ASSERT_EQ(tryRun(closeTab(browser()->browserWebSocketUrl(), target), 20s).error, QString());
    }

    EngineHarness h;
    std::unique_ptr<Engine> engine = h.create();
    RoomStandIn rooms;
    BitStandIn bit{options()};
    QString window;
};

TEST_F(LivePageChromium, ARoomGoingLiveOpensOnePageAndAConfirmedOfflineClosesIt) {
    const QStringList before = tabs();
    ASSERT_EQ(before.size(), 1);

    watch();
    EXPECT_EQ(gate(), BroadcastState::Live);
    ASSERT_TRUE(recorded().has_value());
    EXPECT_EQ(roomTabs(), QStringList{*recorded() + ' ' + address()});

    // Repeated "live": the recorded tab is found again, no second one is made.
    const std::optional<QString> first = recorded();
    watch();
    watch();
    EXPECT_EQ(recorded(), first);
    EXPECT_EQ(roomTabs().size(), 1);
    EXPECT_EQ(tabs().size(), 2);

    // Offline: the page stays while the gate builds its run, and goes once offline is confirmed.
    rooms.setPage(kRoom, roompages::offline(kRoom));
    watchOffline(3);
    EXPECT_EQ(gate(), BroadcastState::Unknown);
    EXPECT_EQ(roomTabs().size(), 1);
    EXPECT_EQ(recorded(), first);
    watch();
    EXPECT_EQ(gate(), BroadcastState::Offline);
    EXPECT_FALSE(recorded().has_value());
    EXPECT_TRUE(settles([&] { return tabs() == before; })) << tabs().join(", ").toStdString();  // its own tab stays
    EXPECT_TRUE(browser()->running());
    EXPECT_EQ(events().filter(QStringLiteral("托管直播页")), QStringList({kOpened, kClosed}));

    // Live again: one new page.
    rooms.setPage(kRoom, roompages::live(kRoom));
    watch();
    EXPECT_EQ(roomTabs().size(), 1);
    EXPECT_NE(recorded(), first);
}

TEST_F(LivePageChromium, APageClosedByHandIsNoticed) {
    watch();
    ASSERT_TRUE(recorded().has_value());
    closeByHand(*recorded());
    ASSERT_TRUE(settles([&] { return roomTabs().isEmpty(); }));

    // While live, the next watch opens it again and records the new tab.
    const std::optional<QString> gone = recorded();
    watch();
    ASSERT_TRUE(recorded().has_value());
    EXPECT_NE(recorded(), gone);
    EXPECT_EQ(roomTabs(), QStringList{*recorded() + ' ' + address()});

    // Closed by hand again, then the room goes offline: the record is cleared, nothing is closed.
    closeByHand(*recorded());
    ASSERT_TRUE(settles([&] { return roomTabs().isEmpty(); }));
    rooms.setPage(kRoom, roompages::offline(kRoom));
    watchOffline(4);
    EXPECT_EQ(gate(), BroadcastState::Offline);
    EXPECT_FALSE(recorded().has_value());
    EXPECT_FALSE(engine->parts().store.load<QList<ManagedProfile>>(QStringLiteral("profiles"))->value(0).targetID.has_value());
    EXPECT_EQ(events().filter(QStringLiteral("托管直播页")), QStringList({kOpened, kOpened}));
}

TEST_F(LivePageChromium, AWindowThatIsNotRunningIsLeftAloneWhenTheRoomGoesOffline) {
    watch();
    ASSERT_TRUE(recorded().has_value());
    bit.closeWindow(window);  // the user closes the window with the live page in it
    bit.server().clearRequests();

    rooms.setPage(kRoom, roompages::offline(kRoom));
    watchOffline(4);
    EXPECT_EQ(gate(), BroadcastState::Offline);
    EXPECT_FALSE(recorded().has_value());
    EXPECT_FALSE(bit.window(window)->open);
    EXPECT_EQ(bit.server().count("/browser/open"), 0u);
    EXPECT_EQ(bit.server().count("/browser/ports"), 1u);  // asked once, when offline was confirmed
    EXPECT_EQ(events().filter(QStringLiteral("托管直播页")), QStringList{kOpened});
}

TEST_F(LivePageChromium, ALiveRoomStartsItsClosedWindowAndOpensThePageThere) {
    bit.closeWindow(window);
    watch();
    ASSERT_TRUE(bit.window(window)->open);
    EXPECT_EQ(bit.server().count("/browser/open"), 1u);
    ASSERT_TRUE(recorded().has_value());
    EXPECT_EQ(roomTabs(), QStringList{*recorded() + ' ' + address()});
}

TEST_F(LivePageChromium, ClosingTheWindowsOnlyTabKeepsABlankOne) {
    const QStringList start = tabs();
    ASSERT_EQ(start.size(), 1);
    watch();
    ASSERT_TRUE(recorded().has_value());
    closeByHand(start.first().section(' ', 0, 0));
    const QStringList onlyLive{*recorded() + ' ' + address()};
    ASSERT_TRUE(settles([&] { return tabs() == onlyLive; })) << tabs().join(", ").toStdString();

    rooms.setPage(kRoom, roompages::offline(kRoom));
    watchOffline(4);
    EXPECT_FALSE(recorded().has_value());
    EXPECT_TRUE(settles([&] {
        const QStringList now = tabs();
        return now.size() == 1 && now.first().endsWith(QStringLiteral(" about:blank"));
    })) << tabs().join(", ").toStdString();
    EXPECT_TRUE(browser()->running());
    EXPECT_EQ(events().filter(QStringLiteral("托管直播页")), QStringList({kOpened, kClosed}));
}

}  // namespace
