// A window's live room and its managed live page, against a scripted browser: the local API and the
// window's DevTools version document on one loopback server, and a scripted DevTools peer as the window's
// browser, so that every answer (a tab that is missing, an answer without an id, a failed close) can be
// arranged. The room pages come from the room stand-in; virtual time drives the broadcast gate.
#include "EngineHarness.h"
#include "Printers.h"

#include "core/network/BitClient.h"
#include "core/network/DouyinDetector.h"
#include "util/BuildSettings.h"
#include "support/DevToolsPeer.h"
#include "support/HttpStandIn.h"
#include "support/QtPrinters.h"
#include "support/RoomPages.h"
#include "support/TaskRunner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

// The one managed window every test works on, and a room number that passes normalisation as
// typed, so it is stored unchanged.
const QString kWindow = QStringLiteral("w-live");
const QString kRoom = QStringLiteral("7788990011");
// The engine's messages are compared verbatim, both as thrown errors and as logged event messages.
const QString kBadRoom = QStringLiteral("请填写抖音直播间数字房间号或完整直播链接");
const QString kNotConnected = QStringLiteral("请先连接比特");
const QString kChangeBlocked = QStringLiteral("请先关闭当前托管直播页，再更换房间");
const QString kOpened = QStringLiteral("已打开托管直播页");
const QString kClosed = QStringLiteral("已关闭托管直播页");

// A room with manual off is the only combination the watch samples, as
// WindowsThatAreNotWatchedAreNeverSampled shows for a manual or roomless window.
ManagedProfile watchedWindow(const QString& room = kRoom) {
    ManagedProfile p(kWindow, QStringLiteral("直播一"), {});
    p.room = room;
    p.manual = false;
    return p;
}

// The store's list is reversed by prepending each message, so a test can compare the whole history
// in the order it happened.
QStringList messages(const QList<Event>& events) {
    QStringList out;
    for (const Event& e : events) out.prepend(e.message);  // oldest first
    return out;
}

// ---- The room setting ----

class RoomSetting : public ::testing::Test {
protected:
    // The links typed here are those of the live-room site, whose pages are https: a build may point its
    // room pages elsewhere (the practice world of scripts/run serves them over loopback http).
    RoomSetting() {
        // The engine already exists when this body runs, so the override counts only if the room
        // prefix is read when a room is set.
        BuildSettings settings = BuildSettings::current();
        settings.roomPagePrefix = QStringLiteral("https://live.rooms.test/");
        BuildSettings::override(settings);
        // The window starts without a room and without a recorded tab, and nothing is saved yet,
        // which the savedProfiles checks depend on.
        engine->parts().book.setWindows({ManagedProfile(kWindow, QStringLiteral("直播一"), {})});
    }
    // Resetting keeps the https prefix from reaching later tests in the same process.
    ~RoomSetting() override { BuildSettings::reset(); }

    EngineHarness h;
    // It is declared after h because it is created from it.
    std::unique_ptr<Engine> engine = h.create();

    QString setRoom(const QString& room, bool manual) {
        // errorOf yields the thrown message, or an empty string when setRoom returns normally.
        return errorOf([&] { engine->setRoom(kWindow, room, manual); });
    }
    // The value is nullopt when the engine never wrote the profiles key, which is how the tests
    // show that a refusal saved nothing.
    std::optional<QList<ManagedProfile>> savedProfiles() {
        return engine->parts().store.load<QList<ManagedProfile>>(QStringLiteral("profiles"));
    }
};

TEST_F(RoomSetting, BadRoomsAreRefusedAndChangeNothing) {
    // The bad addresses are built from the prefix's own host, so each is refused for its shape and
    // not for a foreign host.
    const QString prefix = BuildSettings::current().roomPagePrefix;
    const QString host = QUrl(prefix).host();
    // In order: blank, too short (4 digits), too long (26), not all digits, http instead of https,
    // a query, a fragment, a deeper path, an explicit port, a user part, and another host.
    const QStringList bad = {
        QStringLiteral(" "),
        QStringLiteral("1234"),
        QStringLiteral("12345678901234567890123456"),
        QStringLiteral("12345a"),
        QStringLiteral("http://") + host + QStringLiteral("/123456"),
        prefix + QStringLiteral("123456?from=share"),
        prefix + QStringLiteral("123456#top"),
        prefix + QStringLiteral("live/123456"),
        QStringLiteral("https://") + host + QStringLiteral(":8443/123456"),
        QStringLiteral("https://user@") + host + QStringLiteral("/123456"),
        QStringLiteral("https://rooms.example.net/123456"),
    };
    const QList<ManagedProfile> before = engine->profiles();
    for (const QString& room : bad) {
        SCOPED_TRACE(room.toStdString());
        EXPECT_EQ(setRoom(room, false), kBadRoom);
    }
    // A refusal changes neither the in-memory list nor the store.
    EXPECT_EQ(engine->profiles(), before);
    EXPECT_FALSE(savedProfiles().has_value());
}

TEST_F(RoomSetting, AnUnknownWindowIsIgnored) {
    const QList<ManagedProfile> before = engine->profiles();
    // A window that is not managed is skipped silently: no error, no change, no save.
    EXPECT_EQ(errorOf([&] { engine->setRoom(QStringLiteral("not-managed"), QStringLiteral("1234"), false); }),
              QString());
    EXPECT_EQ(engine->profiles(), before);
    EXPECT_FALSE(savedProfiles().has_value());
}

TEST_F(RoomSetting, StoresTheNormalisedRoomAndTheFlagAndResetsTheGate) {
    const QString prefix = BuildSettings::current().roomPagePrefix;
    struct Case {
        QString typed;
        bool manual;
        QString stored;
    };
    // Surrounding whitespace is trimmed, a full link with or without a trailing slash yields its
    // digits, and an empty text clears the room.
    const QList<Case> cases = {
        {QStringLiteral("  123456789 \n"), false, QStringLiteral("123456789")},
        {prefix + QStringLiteral("55667788/"), true, QStringLiteral("55667788")},
        {prefix + QStringLiteral("55667788"), false, QStringLiteral("55667788")},
        {QString(), true, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // The gate is moved away from its default before each case, so that every call's reset can
        // be seen.
        engine->parts().book.update(kWindow, [](ManagedProfile& p) {
            p.gate.observe(BroadcastObservation(BroadcastState::Live, QStringLiteral("x"), 100));
        });
        EXPECT_EQ(setRoom(c.typed, c.manual), QString());
        const ManagedProfile p = *engine->parts().book.find(kWindow);
        EXPECT_EQ(p.room, c.stored);
        EXPECT_EQ(p.manual, c.manual);
        EXPECT_EQ(p.gate, BroadcastGate());
        ASSERT_TRUE(savedProfiles().has_value());
        // value(0) is the only window, and the saved copy must equal the one in memory.
        EXPECT_EQ(savedProfiles()->value(0), p);
    }
}

// A recorded targetID stands for an open managed page, and the room cannot change under it.
TEST_F(RoomSetting, ARecordedLivePageBlocksAChangeOfRoomOnly) {
    engine->parts().book.update(kWindow, [](ManagedProfile& p) {
        p.room = kRoom;
        p.manual = false;
        p.targetID = QStringLiteral("T1");
        p.gate.observe(BroadcastObservation(BroadcastState::Live, QStringLiteral("x"), 100));
    });
    const ManagedProfile before = *engine->parts().book.find(kWindow);
    // Both another room and clearing the room count as a change, and both leave the profile and
    // the store exactly as they were.
    for (const QString& other : {QStringLiteral("1122334455"), QString()}) {
        EXPECT_EQ(setRoom(other, false), kChangeBlocked);
        EXPECT_EQ(*engine->parts().book.find(kWindow), before);
    }
    EXPECT_FALSE(savedProfiles().has_value());

    // The same room again (typed differently) only changes the flag, and resets the gate.
    EXPECT_EQ(setRoom(QStringLiteral(" ") + kRoom, true), QString());
    const ManagedProfile after = *engine->parts().book.find(kWindow);
    EXPECT_EQ(after.room, kRoom);
    EXPECT_TRUE(after.manual);
    // The recorded tab survives, because only a change of room is blocked.
    EXPECT_EQ(after.targetID, QStringLiteral("T1"));
    EXPECT_EQ(after.gate, BroadcastGate());
}

TEST_F(RoomSetting, AFailedSaveLeavesTheChangeInMemory) {
    RawStore raw(engine->parts().root);
    // The trigger aborts any insert of the profiles key, so the save fails while the rest of the
    // store keeps working.
    raw.exec(QStringLiteral("CREATE TRIGGER fi BEFORE INSERT ON kv WHEN NEW.k='profiles' BEGIN SELECT RAISE(ABORT,'x'); END;"));
    // The engine reports the save failure but keeps the change it already made in memory.
    EXPECT_EQ(setRoom(kRoom, false), QStringLiteral("任务保存失败，请检查磁盘空间"));
    EXPECT_EQ(engine->parts().book.find(kWindow)->room, kRoom);
    EXPECT_FALSE(engine->parts().book.find(kWindow)->manual);
}

// ---- The managed live page ----

class LivePage : public ::testing::Test {
protected:
    LivePage() {
        // The version document names the peer as the browser's debugger endpoint, so every
        // DevTools command reaches the scripted peer.
        const std::string version = R"({"Browser":"Chrome/156","webSocketDebuggerUrl":")" + peer.url().toStdString() + R"("})";
        browser.on("GET", "/json/version", HttpStandIn::json(version));
        browser.on("POST", "/browser/ports", [this](const httplib::Request&, httplib::Response& res) {
            QJsonObject data;
            // The window is listed only while running, and its port is this server's own, so the
            // version lookup comes back here.
            if (running) data.insert(kWindow, browser.port());
            const QJsonObject reply{{QStringLiteral("success"), true}, {QStringLiteral("data"), data}};
            res.set_content(QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString(), "application/json");
        });
        browser.on("POST", "/browser/open", [this](const httplib::Request&, httplib::Response& res) {
            // Opening marks the window as running, so the next ports request lists it.
            running = true;
            res.set_content(R"({"success":true,"data":{}})", "application/json");
        });
        engine->parts().browser.setClient(std::make_shared<BitClient>(browser.base(), QString(), std::make_shared<HTTP>()));
        engine->parts().book.setWindows({watchedWindow()});
        // By default the room's page reports it live.
        rooms.setPage(kRoom, roompages::live(kRoom));
    }

    // The bare room address is the only URL that counts as the room's tab. A query string or
    // another host does not.
    QString address() const { return rooms.prefix() + kRoom; }
    QString livePage(bool open, const QString& window = kWindow) {
        // tryRun waits up to 20 s for the coroutine and yields its error text, which is empty on
        // success.
        return tryRun(engine->livePage(window, open), 20s).error;
    }
    // The watch receives a copy of the window as it stands now, not a live reference into the
    // book.
    QString watch() { return tryRun(engine->watchRoom(*engine->parts().book.find(kWindow)), 20s).error; }
    std::optional<QString> recorded() const { return engine->parts().book.find(kWindow)->targetID; }
    std::optional<QString> saved() {
        const auto profiles = engine->parts().store.load<QList<ManagedProfile>>(QStringLiteral("profiles"));
        // The value is nullopt both when nothing was saved and when the saved window has no tab
        // recorded.
        return profiles ? profiles->value(0).targetID : std::nullopt;
    }
    QStringList events() { return messages(engine->parts().store.events(false, 1000)); }
    // Methods are counted across every DevTools connection the peer has seen.
    int count(const QString& method) const { return static_cast<int>(peer.methods().count(method)); }
    // The close code of the last DevTools connection, once the peer has seen it end.
    std::optional<int> lastCloseCode() {
        // Waiting until the client is gone ensures the close code read is that connection's. 1000
        // is the WebSocket code for a normal closure.
        pumpUntil([&] { return !peer.clientConnected(); });
        return peer.closeCode();
    }
    // This is the shape of a target as the peer lists it: the id, the kind of target and its URL.
    QJsonObject tab(const QString& id, const QString& url, const QString& type = QStringLiteral("page")) const {
        return QJsonObject{{QStringLiteral("targetId"), id}, {QStringLiteral("type"), type}, {QStringLiteral("url"), url}};
    }

    EngineHarness h;
    std::unique_ptr<Engine> engine = h.create();
    RoomStandIn rooms;
    DevToolsPeer peer;
    // The flag is atomic because the HTTP handlers read and write it on the server's threads.
    std::atomic<bool> running{true};
    HttpStandIn browser;  // last: its threads stop before what its handlers use
};

TEST_F(LivePage, NoWindowOrNoRoomMeansNoBrowserTraffic) {
    // With no client at all, an unknown window and a roomless window must still return early and
    // quietly, so those checks come before the client check.
    engine->parts().browser.setClient(nullptr);
    EXPECT_EQ(livePage(true, QStringLiteral("not-managed")), QString());
    engine->parts().book.update(kWindow, [](ManagedProfile& p) { p.room.clear(); });
    EXPECT_EQ(livePage(true), QString());
    EXPECT_EQ(livePage(false), QString());
    EXPECT_EQ(browser.total(), 0u);
    EXPECT_EQ(peer.connectionCount(), 0);

    // With a room, a missing browser connection is an error.
    engine->parts().book.update(kWindow, [](ManagedProfile& p) {
        p.room = kRoom;
        p.targetID = QStringLiteral("T");
    });
    const QList<ManagedProfile> before = engine->profiles();
    // Once a room is set, the missing client is reported for both open and close, and the recorded
    // tab T is kept.
    EXPECT_EQ(livePage(true), kNotConnected);
    EXPECT_EQ(livePage(false), kNotConnected);
    EXPECT_EQ(engine->profiles(), before);

    // A stored room that does not normalise fails before anything is asked.
    engine->parts().browser.setClient(std::make_shared<BitClient>(browser.base(), QString(), std::make_shared<HTTP>()));
    // The stored room is normalised before any request, so a bad stored room fails with no HTTP
    // and no event.
    engine->parts().book.update(kWindow, [](ManagedProfile& p) { p.room = QStringLiteral("12ab"); });
    EXPECT_EQ(livePage(true), kBadRoom);
    EXPECT_EQ(browser.total(), 0u);
    EXPECT_TRUE(events().isEmpty());
}

TEST_F(LivePage, OpeningTwiceCreatesOneTab) {
    EXPECT_EQ(livePage(true), QString());
    ASSERT_EQ(count(QStringLiteral("Target.createTarget")), 1);
    // The bare address: the page becomes the window's shown tab (one opened behind would stay hidden).
    EXPECT_EQ(peer.commands().last().params, QJsonObject({{QStringLiteral("url"), address()}}));
    // The peer numbers its tabs from tab-1, so this id comes from the single createTarget.
    EXPECT_EQ(recorded(), QStringLiteral("tab-1"));
    EXPECT_EQ(saved(), QStringLiteral("tab-1"));
    EXPECT_EQ(lastCloseCode(), 1000);
    ASSERT_EQ(events(), QStringList{kOpened});
    const Event opened = engine->events().first();
    EXPECT_EQ(opened.level, QStringLiteral("info"));
    EXPECT_EQ(opened.profile, kWindow);
    EXPECT_EQ(opened.task, QString());

    // The second open finds the recorded tab-1 through Target.getTargets and creates nothing. It
    // still opens a second DevTools connection and closes it normally.
    EXPECT_EQ(livePage(true), QString());
    EXPECT_EQ(count(QStringLiteral("Target.createTarget")), 1);
    EXPECT_EQ(recorded(), QStringLiteral("tab-1"));
    EXPECT_EQ(peer.connectionCount(), 2);
    EXPECT_EQ(lastCloseCode(), 1000);
    EXPECT_EQ(events(), QStringList{kOpened});
}

TEST_F(LivePage, ATabOfTheRoomThatIsNotRecordedIsLeftAlone) {
    struct Case {
        const char* name;
        std::optional<QString> recorded;
    };
    // A page on the room's address suppresses a new tab, but it is not adopted: the record stays
    // empty or keeps the stale id.
    for (const Case& c : {Case{"nothing recorded", std::nullopt}, Case{"another id recorded", QStringLiteral("gone")}}) {
        SCOPED_TRACE(c.name);
        peer.setTargets({tab(QStringLiteral("users-tab"), address())});
        engine->parts().book.update(kWindow, [&](ManagedProfile& p) { p.targetID = c.recorded; });
        EXPECT_EQ(livePage(true), QString());
        EXPECT_EQ(count(QStringLiteral("Target.createTarget")), 0);
        EXPECT_EQ(recorded(), c.recorded);
    }
    // A service worker or another page type on the room's address is no tab of it.
    peer.setTargets({tab(QStringLiteral("sw"), address(), QStringLiteral("service_worker"))});
    engine->parts().book.update(kWindow, [](ManagedProfile& p) { p.targetID.reset(); });
    EXPECT_EQ(livePage(true), QString());
    // The service worker is not counted, so a page is created.
    EXPECT_EQ(count(QStringLiteral("Target.createTarget")), 1);
}

TEST_F(LivePage, OpeningAClosedWindowStartsItFirst) {
    // With the window not listed as running, the engine first posts /browser/open with the
    // window's id and queue set, then continues to create the tab.
    running = false;
    EXPECT_EQ(livePage(true), QString());
    const auto opens = browser.requests("/browser/open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(QJsonDocument::fromJson(opens[0].bodyBytes()).object(),
              QJsonObject({{QStringLiteral("id"), kWindow}, {QStringLiteral("queue"), true}}));
    EXPECT_EQ(count(QStringLiteral("Target.createTarget")), 1);
    EXPECT_EQ(recorded(), QStringLiteral("tab-1"));
}

TEST_F(LivePage, ClosingAClosedWindowOnlyForgetsTheTab) {
    engine->parts().book.update(kWindow, [](ManagedProfile& p) { p.targetID = QStringLiteral("tab-7"); });
    running = false;
    // For a window that is not running, close only clears the record and saves it. It needs no
    // DevTools, no start and no version lookup, and logs nothing.
    EXPECT_EQ(livePage(false), QString());
    EXPECT_FALSE(recorded().has_value());
    ASSERT_TRUE(engine->parts().store.load<QList<ManagedProfile>>(QStringLiteral("profiles")).has_value());
    EXPECT_FALSE(saved().has_value());
    EXPECT_EQ(peer.connectionCount(), 0);
    EXPECT_EQ(browser.count("/browser/open"), 0u);
    EXPECT_EQ(browser.count("/json/version"), 0u);
    EXPECT_TRUE(events().isEmpty());
}

TEST_F(LivePage, ClosingTheOnlyTabLeavesABlankOne) {
    ASSERT_EQ(livePage(true), QString());
    EXPECT_EQ(livePage(false), QString());
    const QStringList methods = peer.methods();
    // The blank background tab is created before the live tab is closed, so the window never has
    // zero tabs. The peer ends holding only tab-2.
    EXPECT_EQ(methods.mid(methods.lastIndexOf(QStringLiteral("Target.getTargets"))),
              QStringList({QStringLiteral("Target.getTargets"), QStringLiteral("Target.createTarget"),
                           QStringLiteral("Target.closeTarget")}));
    EXPECT_EQ(peer.commands().at(peer.commands().size() - 2).params,
              QJsonObject({{QStringLiteral("url"), QStringLiteral("about:blank")}, {QStringLiteral("background"), true}}));
    EXPECT_EQ(peer.commands().last().params, QJsonObject({{QStringLiteral("targetId"), QStringLiteral("tab-1")}}));
    EXPECT_EQ(peer.openTabs(), QStringList{QStringLiteral("tab-2")});
    EXPECT_FALSE(recorded().has_value());
    EXPECT_FALSE(saved().has_value());
    EXPECT_EQ(lastCloseCode(), 1000);
    EXPECT_EQ(events(), QStringList({kOpened, kClosed}));

    // Beside another tab, the live page is simply closed; with nothing recorded, closing does nothing.
    peer.setTargets({tab(QStringLiteral("other"), QStringLiteral("about:blank"))});
    ASSERT_EQ(livePage(true), QString());
    EXPECT_EQ(livePage(false), QString());
    EXPECT_EQ(count(QStringLiteral("Target.createTarget")), 3);
    EXPECT_EQ(count(QStringLiteral("Target.closeTarget")), 2);
    EXPECT_EQ(livePage(false), QString());
    EXPECT_EQ(count(QStringLiteral("Target.closeTarget")), 2);
}

TEST_F(LivePage, ATabThatLeftTheRoomPageIsForgottenNotClosed) {
    // The recorded tab T has navigated away or gained a query. It is forgotten and saved as
    // forgotten, but never closed, since it may no longer be the live page.
    for (const QString& url : {QStringLiteral("https://elsewhere.example/"), address() + QStringLiteral("?from=nav")}) {
        SCOPED_TRACE(url.toStdString());
        peer.setTargets({tab(QStringLiteral("T"), url)});
        engine->parts().book.update(kWindow, [](ManagedProfile& p) { p.targetID = QStringLiteral("T"); });
        EXPECT_EQ(livePage(false), QString());
        EXPECT_FALSE(recorded().has_value());
        EXPECT_FALSE(saved().has_value());
    }
    EXPECT_EQ(count(QStringLiteral("Target.closeTarget")), 0);
    EXPECT_EQ(count(QStringLiteral("Target.createTarget")), 0);
    EXPECT_TRUE(events().isEmpty());
}

TEST_F(LivePage, FailuresAreThrownAndLeaveWhatTheBrowserDid) {
    // No target id in the answer: nothing recorded.
    peer.setHook([this](const PeerCommand& c) {
        if (c.method != QStringLiteral("Target.createTarget")) return false;
        peer.answer(c.id, QJsonObject{{QStringLiteral("targetId"), 42}});
        return true;
    });
    EXPECT_EQ(livePage(true), QStringLiteral("直播页未创建"));
    EXPECT_FALSE(recorded().has_value());
    EXPECT_EQ(lastCloseCode(), 1000);

    // A close that fails keeps the record, so the next close tries again.
    peer.setHook([this](const PeerCommand& c) {
        if (c.method != QStringLiteral("Target.closeTarget")) return false;
        peer.answerError(c.id, -32000, QStringLiteral("close refused"));
        return true;
    });
    // Blank tab B beside T means no blank tab is needed, so the refused closeTarget is the only
    // failing step. The kept record lets the next close try again.
    peer.setTargets({tab(QStringLiteral("T"), address()), tab(QStringLiteral("B"), QStringLiteral("about:blank"))});
    engine->parts().book.update(kWindow, [](ManagedProfile& p) { p.targetID = QStringLiteral("T"); });
    EXPECT_FALSE(livePage(false).isEmpty());
    EXPECT_EQ(recorded(), QStringLiteral("T"));
    EXPECT_EQ(lastCloseCode(), 1000);
    EXPECT_TRUE(events().isEmpty());

    // The window leaves the list while the tab is being created: the tab stays, the call fails.
    peer.setTargets({});
    engine->parts().book.update(kWindow, [](ManagedProfile& p) { p.targetID.reset(); });
    // The hook returns false, so the peer still answers createTarget normally. The window is gone
    // by the time the answer arrives, so the new tab stays open and no record is written.
    peer.setHook([this](const PeerCommand& c) {
        if (c.method == QStringLiteral("Target.createTarget")) engine->parts().book.setWindows({});
        return false;
    });
    EXPECT_EQ(livePage(true), QStringLiteral("未接管这个窗口"));
    EXPECT_EQ(peer.openTabs().size(), 1);
    EXPECT_EQ(lastCloseCode(), 1000);
    EXPECT_TRUE(events().isEmpty());
}

// ---- The watch: detector, gate and live page together ----

TEST_F(LivePage, TheGateConfirmsOfflineBeforeTheLivePageCloses) {
    const QString live = QStringLiteral("直播检测：live · 抖音当前房间明确状态");
    const QString waiting = QStringLiteral("直播检测：unknown · 抖音当前房间明确状态");
    const QString offline = QStringLiteral("直播检测：offline · 抖音当前房间明确状态");

    // A live first sample moves the gate to Live and opens the page: the detection event comes
    // first, then the opened event.
    EXPECT_EQ(watch(), QString());
    EXPECT_EQ(engine->parts().book.find(kWindow)->gate.state, BroadcastState::Live);
    EXPECT_EQ(recorded(), QStringLiteral("tab-1"));
    EXPECT_EQ(events(), QStringList({live, kOpened}));

    // Still live: the page is checked again, nothing new is opened or logged.
    h.clock->advance(20);
    EXPECT_EQ(watch(), QString());
    EXPECT_EQ(count(QStringLiteral("Target.createTarget")), 1);
    EXPECT_EQ(count(QStringLiteral("Target.getTargets")), 2);

    // Offline every 20 s: three observations span only 40 s, the fourth confirms.
    rooms.setPage(kRoom, roompages::offline(kRoom));
    for (int i = 0; i < 3; ++i) {
        h.clock->advance(20);
        EXPECT_EQ(watch(), QString());
        EXPECT_EQ(engine->parts().book.find(kWindow)->gate.state, BroadcastState::Unknown);
        EXPECT_EQ(recorded(), QStringLiteral("tab-1"));
    }
    EXPECT_EQ(count(QStringLiteral("Target.getTargets")), 2);  // an unknown state touches no page
    // The fourth offline sample at 100 s, 60 s after the first, confirms Offline with offlineCount
    // 4. The page is then closed and forgotten.
    h.clock->advance(20);
    EXPECT_EQ(watch(), QString());
    const ManagedProfile p = *engine->parts().book.find(kWindow);
    EXPECT_EQ(p.gate.state, BroadcastState::Offline);
    EXPECT_EQ(p.gate.offlineCount, 4);
    EXPECT_FALSE(p.targetID.has_value());
    EXPECT_EQ(count(QStringLiteral("Target.closeTarget")), 1);
    EXPECT_EQ(events(), QStringList({live, kOpened, waiting, offline, kClosed}));
    // The gate is saved with the window.
    EXPECT_EQ(engine->parts().store.load<QList<ManagedProfile>>(QStringLiteral("profiles"))->value(0).gate, p.gate);

    // Still offline: closing again finds nothing recorded.
    h.clock->advance(20);
    EXPECT_EQ(watch(), QString());
    EXPECT_EQ(count(QStringLiteral("Target.closeTarget")), 1);
    EXPECT_EQ(events().size(), 5);
}

TEST_F(LivePage, WindowsThatAreNotWatchedAreNeverSampled) {
    ManagedProfile manual = watchedWindow();
    manual.manual = true;
    ManagedProfile roomless = watchedWindow(QString());
    // A manual or roomless window is neither fetched nor touched in the browser, and its gate
    // stays default.
    for (const ManagedProfile& w : {manual, roomless}) {
        engine->parts().book.setWindows({w});
        EXPECT_EQ(tryRun(engine->watchRoom(w)).error, QString());
        EXPECT_EQ(engine->parts().book.find(kWindow)->gate, BroadcastGate());
    }
    EXPECT_EQ(rooms.fetches(kRoom), 0u);
    EXPECT_EQ(browser.total(), 0u);
}

TEST_F(LivePage, AnUnknownSampleChangesNoStateAndTouchesNoPage) {
    // An HTTP 500 from the room page is an unknown sample. It stamps lastAt with the virtual
    // clock's now but logs nothing and asks the browser nothing.
    rooms.setStatus(kRoom, 500);
    EXPECT_EQ(watch(), QString());
    EXPECT_EQ(engine->parts().book.find(kWindow)->gate.state, BroadcastState::Unknown);
    EXPECT_EQ(engine->parts().book.find(kWindow)->gate.lastAt, h.clock->now());
    EXPECT_TRUE(events().isEmpty());
    EXPECT_EQ(browser.total(), 0u);
}

TEST_F(LivePage, AWindowRemovedWhileItsRoomIsSampledGetsNothing) {
    // The room page answers only after 300 ms, so the removal at 50 ms lands while the sample is
    // still in flight.
    rooms.server().on("GET", "/" + kRoom.toStdString(), [this](const httplib::Request&, httplib::Response& res) {
        rooms.server().pause(300ms);
        res.set_content(roompages::live(kRoom).toStdString(), "text/html; charset=utf-8");
    });
    const ManagedProfile snapshot = *engine->parts().book.find(kWindow);
    QTimer::singleShot(50ms, engine.get(), [this] { engine->parts().book.setWindows({}); });
    // The watch still succeeds, but the result is not applied: no profile reappears, nothing is
    // saved or logged, and the browser is never asked.
    EXPECT_EQ(tryRun(engine->watchRoom(snapshot)).error, QString());
    EXPECT_TRUE(engine->profiles().isEmpty());
    EXPECT_FALSE(engine->parts().store.loadBytes(QStringLiteral("profiles")).has_value());
    EXPECT_TRUE(events().isEmpty());
    EXPECT_EQ(browser.total(), 0u);
}

TEST_F(LivePage, AFailingLivePageIsThrownWithTheGateAlreadyMoved) {
    // Without a client, detection still runs. The gate moves to Live and the live event is logged
    // before the live page throws kNotConnected.
    engine->parts().browser.setClient(nullptr);
    EXPECT_EQ(watch(), kNotConnected);
    EXPECT_EQ(engine->parts().book.find(kWindow)->gate.state, BroadcastState::Live);
    EXPECT_EQ(events(), QStringList{QStringLiteral("直播检测：live · 抖音当前房间明确状态")});
}

}  // namespace
