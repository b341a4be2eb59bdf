// The patrol over windows of the browser stand-in, with the Orv stand-in answering the hello, the room
// stand-in serving live-room pages and plugin operations that record their calls.
#include "FleetFixture.h"

#include "core/network/BitClient.h"
#include "core/storage/Vault.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

// Tests one patrol, Engine::cycle, run directly instead of through the loop. As these tests show,
// a gate lets one patrol through per 20 s while autoRun is on. The patrol then calls "recover",
// connects to the browser, verifies windows, sends the hello to Orv, and then handles each
// window's updates, deferred installs and room sampling. Plugin operations are recorded in
// ops->calls as strings such as "update <window> <slug> <version>"; ops->failures makes the
// operation with that exact string fail, and ops->onCall runs on each call. A failure in one
// window is recorded on that window and logged, and the patrol goes on; a failure before the
// per-window work ends the patrol.
const QString kWithdrawn = QStringLiteral("Orv 已取消托管");
// Status of a window whose install waits until the browser no longer lists it as running.
const QString kWaiting = QStringLiteral("等待窗口关闭后安装");
const QString kRoom = QStringLiteral("7788990011");

// The display key "Ext " + id matches the catalog entries' "ext_key" written in the tests.
Plugin plugin(const QString& id, const QString& version) { return Plugin(id, QStringLiteral("Ext ") + id, version); }

class PatrolTest : public FleetFixture {
protected:
    // One patrol; its error text, empty when it finished.
    QString patrol() {
        // Failures come back as text so one table can compare expected errors.
        const auto outcome = tryRun(engine->cycle());
        return outcome.ok() ? QString() : outcome.error;
    }
    // The next patrol is due 20 s after the last one began.
    QString nextPatrol() {
        // Twenty seconds opens the gate again.
        h.clock->advance(20);
        return patrol();
    }
    // Calls recorded since the last look.
    QStringList takeCalls() {
        const QStringList calls = ops->calls;
        ops->calls.clear();
        return calls;
    }
    static QString line(const QString& level, const QString& profile, const QString& message) {
        // Matches the "level profile message" form in which storedEvents() lists events.
        return level + u' ' + profile + u' ' + message;
    }
    int eventsStartingWith(const QString& start) {
        int n = 0;
        for (const QString& e : storedEvents()) n += e.startsWith(start) ? 1 : 0;
        return n;
    }
    QStringList helloEventMessages(int index) {
        QStringList out;
        // QList::value falls back to a default object past the end, so an index beyond the
        // recorded hellos gives an empty list.
        for (const QJsonValue& e : orv.hellos().value(index).value(QStringLiteral("events")).toArray())
            out.append(e.toObject().value(QStringLiteral("message")).toString());
        return out;
    }
};

TEST_F(PatrolTest, OneWindowsFailureStopsNeitherTheNextWindowNorTheHello) {
    // Catalog "1.10" against the installed "1.9" for plugin a; plugin b is already current.
    orv.setCatalog(R"([{"slug":"a","ext_key":"Ext a","version":"1.10"},{"slug":"b","ext_key":"Ext b","version":"2.0"}])");
    const QString w1 = addWindow(QStringLiteral("一号"), {plugin("a", "1.9")});
    const QString w2 = addWindow(QStringLiteral("二号"), {plugin("a", "1.9")});
    const QString w3 = addWindow(QStringLiteral("三号"), {plugin("b", "2.0")}, kRoom);
    installManifest(w1, "a", "1.9");
    installManifest(w2, "a", "1.9");
    installManifest(w3, "b", "2.0");
    // All three are running, so each is verified and not deferred.
    for (const QString& w : {w1, w2, w3}) bit.openWindow(w);
    rooms.setPage(kRoom, roompages::live(kRoom));
    const QString updateFailed = QStringLiteral("插件更新失败：Ext a");
    const QString notRunning = QStringLiteral("插件后台尚未运行：Ext a");
    // The update of w1 and the verification of w2 fail with these texts.
    ops->failures.insert(QStringLiteral("update ") + w1 + QStringLiteral(" a 1.10"), updateFailed);
    ops->failures.insert(QStringLiteral("verify ") + w2, notRunning);

    // The patrol itself succeeds although two windows failed.
    ASSERT_EQ(patrol(), QString());

    // "1.10" is newer than "1.9": both windows get the update, the second one although the first failed.
    EXPECT_EQ(ops->calls, QStringList({QStringLiteral("recover"), QStringLiteral("verify ") + w1,
                                       QStringLiteral("verify ") + w2, QStringLiteral("verify ") + w3,
                                       QStringLiteral("update ") + w1 + QStringLiteral(" a 1.10"),
                                       QStringLiteral("update ") + w2 + QStringLiteral(" a 1.10")}));
    // The verification failure is one "error" event, sent with the hello that still went out after it.
    ASSERT_EQ(orv.hellos().size(), 1);
    // The failed verification's event goes out with the hello, which is sent after verification.
    EXPECT_TRUE(helloEventMessages(0).contains(notRunning));
    EXPECT_EQ(storedEvents().count(line(QStringLiteral("error"), w2, notRunning)), 1);
    // A failed verification leaves lastError empty; it is only an event.
    EXPECT_EQ(window(w2)->lastError, QString());

    // The update failure is recorded on its window, logged and saved.
    EXPECT_EQ(window(w1)->lastError, updateFailed);
    EXPECT_EQ(storedEvents().count(line(QStringLiteral("error"), w1, updateFailed)), 1);
    const auto saved = engine->parts().store.load<QList<ManagedProfile>>(QStringLiteral("profiles"));
    ASSERT_TRUE(saved.has_value());
    // The saved profiles list keeps insertion order, so entry 0 is w1.
    EXPECT_EQ(saved->value(0).lastError, updateFailed);

    // The third window's room went live: the change is logged and the managed live page opened.
    EXPECT_EQ(eventsStartingWith(line(QStringLiteral("info"), w3, QStringLiteral("直播检测：live · "))), 1);
    // Opening the managed live page is its own info event.
    EXPECT_EQ(storedEvents().count(line(QStringLiteral("info"), w3, QStringLiteral("已打开托管直播页"))), 1);
    EXPECT_TRUE(window(w3)->targetID.has_value());
    EXPECT_EQ(window(w3)->lastError, QString());
    // lastCycle is the start time of this patrol.
    EXPECT_EQ(engine->lastCycle(), h.clock->now());
}

TEST_F(PatrolTest, TheInstalledVersionAgainstTheCatalogDecidesEachUpdate) {
    struct Case {
        const char* what;
        const char* catalog;                   // the catalog's version; nullptr: no catalog entry
        std::optional<QJsonValue> installed;   // the installed manifest's "version"; none: not installed
        std::optional<QString> rejected;       // the update record's "rejected"; none: no record
        bool updates;
    };
    // Versions compare piece by piece as numbers, so 1.10 is newer than 1.9, and 1.10.0 equals
    // 1.10. Only the exact rejected version is skipped. A missing catalog entry, a missing install
    // or a non-text installed version means no update.
    const QList<Case> cases = {
        {"1.10 is newer than 1.9", "1.10", QJsonValue("1.9"), std::nullopt, true},
        {"the same version", "1.10", QJsonValue("1.10"), std::nullopt, false},
        {"an older catalog version", "1.9", QJsonValue("1.10"), std::nullopt, false},
        {"more pieces, same value", "1.10.0", QJsonValue("1.10"), std::nullopt, false},
        {"the rejected version", "1.10", QJsonValue("1.9"), QStringLiteral("1.10"), false},
        {"a version after the rejected one", "1.11", QJsonValue("1.9"), QStringLiteral("1.10"), true},
        {"no catalog entry", nullptr, QJsonValue("1.9"), std::nullopt, false},
        {"no run folder", "1.10", std::nullopt, std::nullopt, false},
        {"a version that is not a text", "1.10", QJsonValue(1.9), std::nullopt, false},
    };
    QJsonArray catalog;
    QStringList expected{QStringLiteral("recover")};
    for (int i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Each case gets its own plugin id, p0 to p8, so all cases run in one patrol without
        // affecting each other.
        const QString id = QStringLiteral("p%1").arg(i);
        // The window's own record names another version: only the installed copy counts.
        const QString w = addWindow(QString::fromUtf8(c.what), {plugin(id, QStringLiteral("0.1"))});
        if (c.catalog)
            catalog.append(QJsonObject{{QStringLiteral("slug"), id}, {QStringLiteral("ext_key"), QStringLiteral("Ext ") + id},
                                       {QStringLiteral("version"), QString::fromUtf8(c.catalog)}});
        if (c.installed) installManifest(w, id, *c.installed);
        if (c.rejected) saveUpdateRecord(w, id, {{QStringLiteral("rejected"), *c.rejected}});
        // Expected updates follow case order, which is also window order.
        if (c.updates) expected.append(QStringLiteral("update %1 %2 %3").arg(w, id, QString::fromUtf8(c.catalog)));
    }
    orv.setCatalog(QJsonDocument(catalog).toJson(QJsonDocument::Compact));

    ASSERT_EQ(patrol(), QString());
    EXPECT_EQ(ops->calls, expected);
}

TEST_F(PatrolTest, TheFirstCatalogEntryOfAPluginIsTheOneInstalled) {
    // With a duplicate slug, the first entry (1.2) is used and the later 1.3 is ignored.
    orv.setCatalog(R"([{"slug":"a","ext_key":"Ext a","version":"1.2"},{"slug":"a","ext_key":"Ext a","version":"1.3"}])");
    const QString w = addWindow(QStringLiteral("窗"), {plugin("a", "1.0")});
    installManifest(w, "a", "1.0");
    ASSERT_EQ(patrol(), QString());
    EXPECT_EQ(ops->calls, QStringList({QStringLiteral("recover"), QStringLiteral("update ") + w + QStringLiteral(" a 1.2")}));
}

TEST_F(PatrolTest, ADeferredInstallWaitsWhileItsWindowIsOpenAndRunsOnceItCloses) {
    // The window starts out waiting for its install, with a room to watch.
    const QString w = addWindow(QStringLiteral("待装"), {plugin("a", "1.0")}, kRoom, kWaiting);
    bit.openWindow(w);
    rooms.setPage(kRoom, roompages::noState(kRoom));
    // As the real verification would: a window without a proven plugin is marked for attention.
    ops->onCall = [this, w](const QString& call) {
        if (call == QStringLiteral("verify ") + w)
            engine->parts().book.update(w, [](ManagedProfile& p) { p.status = QStringLiteral("需要处理"); });
        if (call == QStringLiteral("install ") + w)
            engine->parts().book.update(w, [](ManagedProfile& p) { p.status = QStringLiteral("插件已运行 · 测试账号"); });
    };

    // Open: neither verified (nothing is installed yet) nor installed; its room is still watched.
    ASSERT_EQ(patrol(), QString());
    EXPECT_EQ(takeCalls(), QStringList({QStringLiteral("recover")}));
    EXPECT_EQ(window(w)->status, kWaiting);
    // Even a waiting window has its room sampled once per patrol.
    EXPECT_EQ(rooms.fetches(kRoom), 1u);
    ASSERT_EQ(nextPatrol(), QString());
    EXPECT_EQ(takeCalls(), QStringList({QStringLiteral("recover")}));
    EXPECT_EQ(window(w)->status, kWaiting);

    // Closed (the browser now lists no running window at all): installed, once.
    bit.closeWindow(w);
    ASSERT_EQ(nextPatrol(), QString());
    EXPECT_EQ(takeCalls(), QStringList({QStringLiteral("recover"), QStringLiteral("install ") + w}));
    // The install changed the status from kWaiting, so later patrols do not install again.
    ASSERT_EQ(nextPatrol(), QString());
    EXPECT_EQ(takeCalls(), QStringList({QStringLiteral("recover")}));
    EXPECT_EQ(window(w)->lastError, QString());
}

TEST_F(PatrolTest, AFailureBeforeThePerWindowWorkEndsThePatrol) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        QString error;
        QStringList calls;
        bool hello;
    };
    const QString recoveryFailed = QStringLiteral("旧插件已被移除，无法恢复原状态");
    const QList<Case> cases = {
        {"no browser",
         [this] {
             // With the browser's config file and its stored "bit-key" both gone, there is no
             // browser to connect to; the patrol ends before "recover".
             QFile::remove(h.home.file(BitStandIn::configRelativePath()));
             h.keychain->items.remove(qMakePair(Vault::serviceName(false), QStringLiteral("bit-key")));
         },
         QStringLiteral("请先打开比特浏览器并启用本地 API，Wendar会自动读取并保存连接"), {}, false},
        {"recovery fails", [this, &recoveryFailed] { ops->failures.insert(QStringLiteral("recover"), recoveryFailed); },
         recoveryFailed, {QStringLiteral("recover")}, false},
        {"the browser goes after connecting", [this] { portsLeft = 0; },
         QStringLiteral("比特操作未完成：/browser/ports（请在比特中确认 API 已启用、账号与窗口可用）"),
         {QStringLiteral("recover")}, false},
        {"the hello fails", [this] { orv.setOverride(OrvRoute::Hello, OrvReply::error(401)); },
         QString(), {QStringLiteral("recover"), QStringLiteral("verify *")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Scripts, failures, calls, browser config and windows are reset per case so nothing
        // carries over; portsLeft goes back to -1.
        orv.clearScripts();
        portsLeft = -1;
        ops->failures.clear();
        ops->calls.clear();
        BitStandIn::writeConfig(h.home.path(), bit.config());
        engine->parts().book.setWindows({});
        const QString w = addWindow(QStringLiteral("窗"), {plugin("a", "1.0")}, kRoom, QStringLiteral("插件已运行 · 甲"));
        installManifest(w, "a", "1.0");
        orv.setCatalog(R"([{"slug":"a","ext_key":"Ext a","version":"9.0"}])");
        bit.openWindow(w);
        rooms.setPage(kRoom, roompages::live(kRoom));
        c.arrange();
        const std::size_t hellos = orv.count(OrvRoute::Hello);
        const std::size_t fetches = rooms.fetches(kRoom);

        // Twenty seconds since the previous case's patrol, so the gate lets this one run.
        h.clock->advance(20);
        const QString error = patrol();
        if (c.error.isEmpty())
            EXPECT_FALSE(error.isEmpty());
        else
            EXPECT_EQ(error, c.error);
        QStringList calls = c.calls;
        // "*" in the expected calls stands for this case's window id.
        calls.replaceInStrings(QStringLiteral("*"), w);
        // Nothing of the per-window work ran: no update, no room sample, no record on the window.
        EXPECT_EQ(ops->calls, calls);
        // The hello goes out only in the case where verification ran.
        EXPECT_EQ(orv.count(OrvRoute::Hello) - hellos, c.hello ? 1u : 0u);
        EXPECT_EQ(rooms.fetches(kRoom), fetches);
        EXPECT_EQ(window(w)->lastError, QString());
        // Whatever happened after the gate, the patrol counts as run.
        EXPECT_EQ(engine->lastCycle(), h.clock->now());
    }
}

TEST_F(PatrolTest, TheGateLetsOnePatrolThroughEveryTwentySecondsWhileAutomaticModeIsOn) {
    const double start = h.clock->now();
    // With autoRun off, the patrol returns no error but touches nothing: no calls, no browser
    // request, and lastCycle stays 0.
    engine->parts().book.updateConnection([](Connection& c) { c.autoRun = false; });
    EXPECT_EQ(patrol(), QString());
    EXPECT_EQ(engine->lastCycle(), 0.0);
    EXPECT_TRUE(ops->calls.isEmpty());
    EXPECT_EQ(bit.server().total(), 0u);

    engine->parts().book.updateConnection([](Connection& c) { c.autoRun = true; });
    // The first gated patrol sets lastCycle to the start time.
    EXPECT_EQ(patrol(), QString());
    EXPECT_EQ(engine->lastCycle(), start);
    // At 19.5 s the gate holds: lastCycle stays and no second hello is sent.
    h.clock->advance(19.5);
    EXPECT_EQ(patrol(), QString());
    EXPECT_EQ(engine->lastCycle(), start);
    EXPECT_EQ(orv.count(OrvRoute::Hello), 1u);
    // At exactly 20 s the next patrol goes through.
    h.clock->advance(0.5);
    EXPECT_EQ(patrol(), QString());
    EXPECT_EQ(engine->lastCycle(), start + 20);
    EXPECT_EQ(orv.count(OrvRoute::Hello), 2u);
}

TEST_F(PatrolTest, WithdrawnWindowsAreLeftAloneIncludingThoseTheHelloWithdraws) {
    orv.setCatalog(R"([{"slug":"a","ext_key":"Ext a","version":"2.0"}])");
    // One window is withdrawn already, and the hello withdraws the other through setBlocked.
    const QString before = addWindow(QStringLiteral("已撤"), {plugin("a", "1.0")}, kRoom, kWithdrawn);
    const QString during = addWindow(QStringLiteral("将撤"), {plugin("a", "1.0")}, kRoom, kWaiting);
    for (const QString& w : {before, during}) installManifest(w, "a", "1.0");
    bit.openWindow(before);
    rooms.setPage(kRoom, roompages::live(kRoom));
    // Orv's hello answer names this window as blocked, which turns its status into kWithdrawn.
    orv.setBlocked({during});

    ASSERT_EQ(patrol(), QString());
    // Neither window is updated despite catalog 2.0, and the live room is not fetched.
    EXPECT_EQ(ops->calls, QStringList({QStringLiteral("recover")}));
    EXPECT_EQ(rooms.fetches(kRoom), 0u);
    EXPECT_EQ(window(during)->status, kWithdrawn);
}

TEST_F(PatrolTest, OnlyWatchedRoomsAreSampledAndAnUnreadablePageChangesNothing) {
    const QString unreadable = QStringLiteral("1122334455");
    const QString manual = QStringLiteral("5566778899");
    const QString watched = addWindow(QStringLiteral("读不到"), {}, unreadable);
    const QString takenOver = addWindow(QStringLiteral("手动"), {plugin("a", "1.0")}, manual, kWaiting);
    engine->parts().book.update(takenOver, [](ManagedProfile& p) { p.manual = true; });
    // A window without a room is never sampled.
    addWindow(QStringLiteral("无房间"));
    orv.setCatalog(R"([{"slug":"a","ext_key":"Ext a","version":"2.0"}])");
    installManifest(takenOver, "a", "1.0");
    // The room page answers HTTP 500.
    rooms.setStatus(unreadable, 500);
    rooms.setPage(manual, roompages::live(manual));

    ASSERT_EQ(patrol(), QString());
    EXPECT_EQ(rooms.fetches(unreadable), 1u);
    // A window under manual takeover keeps its room unsampled, even though the room is live.
    EXPECT_EQ(rooms.fetches(manual), 0u);
    // The unreadable page is "unknown", the state the gate already holds: no event, no page, no error.
    EXPECT_EQ(window(watched)->gate.state, BroadcastState::Unknown);
    // The failed read stores no error on the window.
    EXPECT_EQ(window(watched)->lastError, QString());
    EXPECT_FALSE(window(watched)->targetID.has_value());
    // No live page was opened, so there is no peer connection.
    EXPECT_EQ(peer.connectionCount(), 0);
    // A window under manual takeover still gets its update and its install.
    EXPECT_EQ(ops->calls, QStringList({QStringLiteral("recover"), QStringLiteral("update ") + takenOver + QStringLiteral(" a 2.0"),
                                       QStringLiteral("install ") + takenOver}));
    // No stored event is at error level.
    for (const QString& e : storedEvents()) EXPECT_FALSE(e.startsWith(QStringLiteral("error"))) << e.toStdString();
}

TEST_F(PatrolTest, EachPeerServesThePatrolsOverOneConnection) {
    QStringList ids;
    for (int i = 0; i < 4; ++i) {
        // Rooms 4400000 to 4400003, all offline.
        const QString room = QString::number(4400000 + i);
        ids.append(addWindow(QStringLiteral("席位 %1").arg(i), {}, room));
        rooms.setPage(room, roompages::offline(room));
    }
    // Four patrols 20 s apart: the rooms are offline from the fourth on, and each window's live page is
    // then looked after (the browser is asked for the running windows).
    ASSERT_EQ(patrol(), QString());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(nextPatrol(), QString());
    ASSERT_EQ(window(ids.at(0))->gate.state, BroadcastState::Offline);
    // 4 windows times 4 patrols gives 16 room fetches.
    EXPECT_EQ(rooms.server().total(), 16u);
    // One Orv request per patrol, four in total.
    EXPECT_EQ(orv.server().total(), 4u);
    // At least eight port listings: the patrol's own, plus more once the live pages are looked
    // after.
    EXPECT_GE(bit.server().count("/browser/ports"), 4u + 4u);

    // Every patrol connects to the browser anew with a client of its own; the rest keep their connection.
    EXPECT_EQ(bit.server().connections(), 4u);
    // All room fetches share one connection, and all Orv requests share another.
    EXPECT_EQ(rooms.server().connections(), 1u);
    EXPECT_EQ(orv.server().connections(), 1u);
}

TEST_F(PatrolTest, ABrowserThatGoesMidPatrolFailsOnlyTheWindowsThatNeedIt) {
    // A waiting window without a room needs the browser's running list to know whether it closed.
    const QString waiting = addWindow(QStringLiteral("待装"), {plugin("a", "1.0")}, QString(), kWaiting);
    const QString next = addWindow(QStringLiteral("下一个"), {plugin("a", "1.0")});
    orv.setCatalog(R"([{"slug":"a","ext_key":"Ext a","version":"2.0"}])");
    installManifest(next, "a", "1.0");
    portsLeft = 1;  // the list before the verification answers; the browser is gone after it

    ASSERT_EQ(patrol(), QString());
    const QString gone = QStringLiteral("比特操作未完成：/browser/ports（请在比特中确认 API 已启用、账号与窗口可用）");
    // The second listing fails, so the waiting window gets the error on lastError and as an event,
    // and keeps its status.
    EXPECT_EQ(window(waiting)->lastError, gone);
    EXPECT_EQ(window(waiting)->status, kWaiting);
    EXPECT_EQ(storedEvents().count(line(QStringLiteral("error"), waiting, gone)), 1);
    // The next window's update needs no listing, so it still runs.
    EXPECT_EQ(ops->calls, QStringList({QStringLiteral("recover"), QStringLiteral("update ") + next + QStringLiteral(" a 2.0")}));
}

TEST_F(PatrolTest, AWindowFailureThatCannotBeRecordedEndsThePatrol) {
    const QString w1 = addWindow(QStringLiteral("一号"), {plugin("a", "1.0")});
    const QString w2 = addWindow(QStringLiteral("二号"), {plugin("a", "1.0")});
    orv.setCatalog(R"([{"slug":"a","ext_key":"Ext a","version":"2.0"}])");
    installManifest(w1, "a", "1.0");
    installManifest(w2, "a", "1.0");
    // w1's update fails, so recording it needs a new event.
    ops->failures.insert(QStringLiteral("update ") + w1 + QStringLiteral(" a 2.0"), QStringLiteral("插件更新失败"));
    // The hello's own event acknowledgements still work; storing a new event fails.
    ops->onCall = [this](const QString& call) {
        if (call.startsWith(QStringLiteral("update "))) {
            RawStore raw(h.dataFolder());
            // The trigger is added during the update call, so the failure event of w1 cannot be
            // inserted.
            raw.exec(QStringLiteral("CREATE TRIGGER f BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT,'events full'); END;"));
        }
    };

    // The patrol fails and w2's update never runs, though w1's lastError was already written.
    EXPECT_NE(patrol(), QString());
    EXPECT_EQ(ops->calls, QStringList({QStringLiteral("recover"), QStringLiteral("update ") + w1 + QStringLiteral(" a 2.0")}));
    EXPECT_EQ(window(w1)->lastError, QStringLiteral("插件更新失败"));
}

TEST_F(PatrolTest, ASecretInAWindowFailureIsHiddenInItsRecordAndItsEvent) {
    const QString w = addWindow(QStringLiteral("窗"), {plugin("a", "1.0")});
    orv.setCatalog(R"([{"slug":"a","ext_key":"Ext a","version":"2.0"}])");
    installManifest(w, "a", "1.0");
    // Registering the text as a secret makes the log mask it wherever it appears.
    engine->parts().log.addSecret(QStringLiteral("tok-secret-77"));
    // The failure message embeds the secret.
    ops->failures.insert(QStringLiteral("update ") + w + QStringLiteral(" a 2.0"), QStringLiteral("令牌 tok-secret-77 被拒绝"));

    ASSERT_EQ(patrol(), QString());
    // The secret appears masked in both the window record and the event.
    EXPECT_EQ(window(w)->lastError, QStringLiteral("令牌 [已隐藏] 被拒绝"));
    EXPECT_EQ(storedEvents().count(line(QStringLiteral("error"), w, QStringLiteral("令牌 [已隐藏] 被拒绝"))), 1);
}

}  // namespace
