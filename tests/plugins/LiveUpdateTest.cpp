// The live update of one plugin in one window, against the scripted browser and a managed extension
// model: the broadcast precondition, the closed-window reinstall, the lease, the swap under it, and the
// failure path that restores the previous version.
#include "UpdateWorld.h"

#include "core/plugins/LiveUpdate.h"
#include "support/QtPrinters.h"
#include "support/RoomPages.h"
#include "support/TaskRunner.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

const QString kWaitOffline = QStringLiteral("新版已下载 · 等待确认下播");
const QString kWaitIdle = QStringLiteral("新版已下载 · 等待插件空闲");
const QString kRestoreFailed = QStringLiteral("更新恢复失败 · 自动操作已暂停");
const QString kNotConfirmed = QStringLiteral("插件尚未完成路径与身份确认，请先安装：Probe A");
const QString kIncomplete = QStringLiteral("更新恢复记录不完整，需要人工检查；已暂停自动操作");


class LiveUpdateTest : public ::testing::Test {
protected:
    UpdateWorld w;

    // Runs updatePlugin for kWindow under a 30 s limit and keeps only the error text; an empty
    // QString means the run succeeded, so the tests assert success by comparing against QString().
    QString update(const Plugin& plugin) { return tryRun(w.engine->parts().operations.updatePlugin(plugin, kWindow), 30s).error; }
    QString update() { return update(w.plugin()); }
    // Builds a store key as family, window, ':' and plugin id; for example, key("extension-id:")
    // gives the identity key that the confirmed-identity tests remove.
    QString key(const char* family) const { return QLatin1String(family) + kWindow + u':' + kPluginID; }
};

// A window the world does not manage returns no error and leaves everything untouched: no package
// download, no browser command, and no update record.
TEST_F(LiveUpdateTest, AWindowThatIsNotManagedIsLeftAlone) {
    EXPECT_EQ(tryRun(w.engine->parts().operations.updatePlugin(w.plugin(), QStringLiteral("other")), 30s).error, QString());
    EXPECT_EQ(w.orv.count(OrvRoute::Package), 0u);
    EXPECT_EQ(w.browser.total(), 0u);
    EXPECT_FALSE(w.record().has_value());
}

// The package is downloaded in every case, and only the broadcast state decides whether the swap
// follows. A live seat or a live room holds it back. An offline room holds it back until its gate
// settles. With neither a room nor a live seat, the swap goes ahead.
TEST_F(LiveUpdateTest, TheBroadcastPreconditionHoldsTheNewVersionBack) {
    RoomStandIn rooms;
    const QString room = QStringLiteral("7788990011");
    struct Case {
        const char* name;
        QString room;
        bool liveSeat;
        QString page;
        int earlierOffline;  // offline observations before the fresh sample, 30 s apart
        bool proceeds;
    };
    // The two offline-room cases differ only in their earlier samples. One earlier sample plus the
    // fresh one is expected to stay held. Two earlier samples plus the fresh one are expected to
    // settle and proceed.
    const QList<Case> cases = {
        {"live seat without a room", QString(), true, QString(), 0, false},
        {"room live", room, false, roompages::live(room), 0, false},
        {"room offline, gate not settled", room, false, roompages::offline(room), 1, false},
        {"room offline, gate settles with this sample", room, false, roompages::offline(room), 2, true},
        {"no room, no live seat", QString(), false, QString(), 0, true},
    };
    // Each case builds its own UpdateWorld so that records, calls and connections never leak
    // between cases; only the RoomStandIn is shared, and every case that sets a page sets it for
    // the same room.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld x;
        if (!c.page.isEmpty()) rooms.setPage(room, c.page);
        // The virtual clock's current time anchors the earlier observations, so they land exactly
        // 30 s apart before the fresh sample.
        const double now = x.h.clock->now();
        x.engine->parts().book.update(kWindow, [&](ManagedProfile& p) {
            p.room = c.room;
            // A live seat is modelled as an extra plugin in the profile carrying kLiveSeatName.
            if (c.liveSeat) p.plugins.append(Plugin(QStringLiteral("seat"), kLiveSeatName, QStringLiteral("2.0")));
            // The loop counts down so that observations are appended oldest first; with
            // earlierOffline 2 they are stamped now−60 and then now−30.
            for (int i = c.earlierOffline; i > 0; --i)
                p.gate.observe(BroadcastObservation(BroadcastState::Offline, QStringLiteral("x"), now - 30.0 * i));
        });
        const QString error = tryRun(x.engine->parts().operations.updatePlugin(x.plugin(), kWindow), 30s).error;
        EXPECT_EQ(error, QString());
        EXPECT_EQ(x.orv.count(OrvRoute::Package), 1u);  // downloaded first, in every case
        EXPECT_TRUE(x.engine->parts().packageCache.cached(kPluginName).has_value());
        if (c.proceeds) {
            EXPECT_EQ(x.installed(), QStringLiteral("1.0.1"));
            EXPECT_EQ(x.record(), Record({{"state", "verified"}, {"version", "1.0.1"}}));
        } else {
            // When held back, the wait status appears both on the live window and on the saved
            // copy. No browser command or DevTools connection is made, and the installed copy
            // stays at 1.0.0.
            EXPECT_EQ(x.window().status, kWaitOffline);
            ASSERT_TRUE(x.savedWindow().has_value());
            EXPECT_EQ(x.savedWindow()->status, kWaitOffline);
            EXPECT_EQ(x.browser.total(), 0u);
            EXPECT_EQ(x.peer.connectionCount(), 0);
            EXPECT_EQ(x.installed(), QStringLiteral("1.0.0"));
        }
    }
}

// A closed window takes the reinstall path instead of the lease. The only operation is one install
// call for the window. No record is written, no DevTools connection is made, and no extension call
// happens.
TEST_F(LiveUpdateTest, AClosedWindowIsReinstalledWithoutLeaseOrRecord) {
    struct Case {
        const char* name;
        QString pluginID;
    };
    for (const Case& c : {Case{"listed plugin", kPluginID}, Case{"plugin not listed", QStringLiteral("other")}}) {
        SCOPED_TRACE(c.name);
        UpdateWorld x;
        x.open = false;
        const QList<Plugin> before = x.window().plugins;
        const Plugin wanted(c.pluginID, kPluginName, QStringLiteral("1.0.1"));
        EXPECT_EQ(tryRun(x.engine->parts().operations.updatePlugin(wanted, kWindow), 30s).error, QString());
        EXPECT_EQ(x.operations->calls, QStringList{QStringLiteral("install:") + kWindow});
        // Only a plugin already listed in the window has its entry replaced by the wanted 1.0.1;
        // an unlisted id leaves the plugin list exactly as it was.
        if (c.pluginID == kPluginID)
            EXPECT_EQ(x.window().plugins, QList<Plugin>{wanted});
        else
            EXPECT_EQ(x.window().plugins, before);
        EXPECT_FALSE(x.record().has_value());
        EXPECT_EQ(x.peer.connectionCount(), 0);
        EXPECT_TRUE(x.extension->calls.isEmpty());
    }
}

TEST_F(LiveUpdateTest, AnOpenWindowIsUpdatedUnderTheLease) {
    EXPECT_EQ(update(), QString());

    EXPECT_EQ(w.record(), Record({{"state", "verified"}, {"version", "1.0.1"}}));
    EXPECT_EQ(w.installed(), QStringLiteral("1.0.1"));
    // The version that ran before the swap is kept aside, so it stays available for a restore.
    EXPECT_EQ(w.kept(), QStringLiteral("1.0.0"));
    EXPECT_EQ(w.extension->version, QStringLiteral("1.0.1"));
    // The extension sees acquire, reload and release in that order, and afterwards holds no lease
    // owner.
    EXPECT_EQ(w.extension->calls, QStringList({"acquire", "reload", "release"}));
    EXPECT_FALSE(w.extension->leaseOwner.has_value());
    EXPECT_EQ(w.operations->calls, QStringList{QStringLiteral("verify:") + kWindow});
    EXPECT_EQ(w.settles(), 1);
    EXPECT_EQ(w.events(), QStringList{QStringLiteral("插件自动更新已生效：Probe A 1.0.1")});
    // The single success event is info-level, is tied to the window, and carries no task.
    const Event event = w.engine->events().first();
    EXPECT_EQ(event.level, QStringLiteral("info"));
    EXPECT_EQ(event.profile, kWindow);
    EXPECT_EQ(event.task, QString());
    // The window's record names the version that now runs (the hello reports it).
    EXPECT_EQ(w.window().plugins, QList<Plugin>{w.plugin(QStringLiteral("1.0.1"))});
    EXPECT_EQ(w.window().runtime.value(kPluginID), QStringLiteral("1.0.1"));

    // The owner is a fresh upper-case UUID, and each release used a connection of its own.
    const QRegularExpression uuid(QStringLiteral("\\A[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\z"));
    QString owner;
    // The owner is taken from the evaluated expression that writes the lease expiry; if several
    // expressions match, the last one wins.
    for (const PeerCommand& c : w.peer.commands()) {
        const QString e = c.params.value(QStringLiteral("expression")).toString();
        if (e.contains(QStringLiteral("orvUpdUntil:Date.now()"))) owner = ownerIn(e);
    }
    EXPECT_TRUE(uuid.match(owner).hasMatch()) << owner.toStdString();
    // Two connections are expected: one for the update itself and one for the release.
    EXPECT_EQ(w.peer.connectionCount(), 2);
}

TEST_F(LiveUpdateTest, ARefusedLeaseLeavesTheOldVersionWaiting) {
    struct Case {
        const char* name;
        std::function<void(ScriptedExtension&)> arrange;
        std::optional<QString> leaseAfter;
    };
    // Only the foreign-owner case ends with a lease still in force, and that lease is the other
    // owner's, left untouched. The other cases end with no lease at all.
    const QList<Case> cases = {
        {"extension without the lease globals", [](ScriptedExtension& e) { e.globals = false; }, std::nullopt},
        {"another owner's lease in force", [](ScriptedExtension& e) { e.leaseOwner = QStringLiteral("OTHER"); },
         QStringLiteral("OTHER")},
        {"busy once the lease is written", [](ScriptedExtension& e) { e.busyAfterLease = true; }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld x;
        c.arrange(*x.extension);
        EXPECT_EQ(tryRun(x.engine->parts().operations.updatePlugin(x.plugin(), kWindow), 30s).error, QString());
        EXPECT_EQ(x.window().status, kWaitIdle);
        ASSERT_TRUE(x.savedWindow().has_value());
        EXPECT_EQ(x.savedWindow()->status, kWaitIdle);
        EXPECT_EQ(x.extension->leaseOwner, c.leaseAfter);
        // Every refusal shows the same trace: acquire then release, never a reload, the disk at
        // 1.0.0, nothing kept, no record, no operations call, and no event. The window is left
        // showing the wait-for-idle status.
        EXPECT_EQ(x.extension->calls, QStringList({"acquire", "release"}));
        EXPECT_EQ(x.installed(), QStringLiteral("1.0.0"));
        EXPECT_EQ(x.kept(), QString());
        EXPECT_FALSE(x.record().has_value());
        EXPECT_TRUE(x.operations->calls.isEmpty());
        EXPECT_TRUE(x.events().isEmpty());
    }
}

TEST_F(LiveUpdateTest, AFailureUnderTheLeaseBeforeTheSwapEndsThisRunsLease) {
    // The lease is granted, then the installed copy's manifest cannot be read: nothing was recorded as
    // applying, so nothing is restored, but the extension must not stay paused.
    struct Case {
        const char* name;
        std::optional<Record> earlier;
    };
    const QList<Case> cases = {
        {"no earlier record", std::nullopt},
        {"an earlier verified update", Record({{"state", "verified"}, {"version", "1.0.0"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld x;
        // A stored earlier record, when the case has one, must survive the failed run unchanged.
        if (c.earlier) saveUpdate(*x.engine, kWindow, kPluginID, *c.earlier);
        // The run folder's manifest is overwritten with a JSON array, so reading it as an object
        // fails under the lease and before any swap.
        QFile manifest(x.runFolder() + QStringLiteral("/manifest.json"));
        ASSERT_TRUE(manifest.open(QIODevice::WriteOnly | QIODevice::Truncate));
        manifest.write("[\"1.0.0\"]");
        manifest.close();

        EXPECT_EQ(tryRun(x.engine->parts().operations.updatePlugin(x.plugin(), kWindow), 30s).error, QStringLiteral("响应不是 JSON 对象"));
        EXPECT_EQ(x.extension->calls, QStringList({"acquire", "release"}));
        EXPECT_FALSE(x.extension->leaseOwner.has_value());
        EXPECT_EQ(x.record(), c.earlier);
        EXPECT_EQ(x.kept(), QString());  // nothing swapped
        // The manual flag stays off, which separates this case from the failed-restore path.
        EXPECT_FALSE(x.window().manual);
        EXPECT_TRUE(x.operations->calls.isEmpty());
        // Two connections are expected even though the run failed, because the release still goes
        // out.
        EXPECT_EQ(x.peer.connectionCount(), 2);  // the release on a connection of its own
    }
}

// With the identity key gone, the update fails with kNotConfirmed before any extension call: no
// record is written and the disk stays at 1.0.0.
TEST_F(LiveUpdateTest, WithoutAConfirmedIdentityNothingIsTouched) {
    w.engine->parts().store.remove(key("extension-id:"));
    EXPECT_EQ(update(), kNotConfirmed);
    EXPECT_FALSE(w.record().has_value());
    EXPECT_EQ(w.installed(), QStringLiteral("1.0.0"));
    EXPECT_TRUE(w.extension->calls.isEmpty());
}

TEST_F(LiveUpdateTest, ABusyReloadStillGoesOnToVerification) {
    // The extension turns busy once it holds the lease and refuses the reload: the files are swapped all the
    // same, and the verification decides.
    w.operations->failVerify = [](int) -> std::optional<QString> { return std::nullopt; };
    w.operations->runningVersion = [] { return QStringLiteral("1.0.1"); };
    bool turned = false;
    // Runs on every command the peer receives. Once "acquire" shows in the extension's calls, it
    // makes the extension busy exactly once; the turned flag stops it from repeating.
    QObject::connect(&w.peer, &DevToolsPeer::commandReceived, &w.peer, [&](qint64, const QString&) {
        if (!turned && w.extension->calls.contains(QStringLiteral("acquire"))) {
            w.extension->busy = true;
            turned = true;
        }
    });
    EXPECT_EQ(update(), QString());
    EXPECT_EQ(w.extension->version, QStringLiteral("1.0.0"));  // the reload was refused
    EXPECT_EQ(w.operations->calls, QStringList{QStringLiteral("verify:") + kWindow});
    EXPECT_EQ(w.record(), Record({{"state", "verified"}, {"version", "1.0.1"}}));
}

// Only the first verification fails, so the restore's own verification afterwards passes.
TEST_F(LiveUpdateTest, AFailedVerificationRestoresThePreviousVersion) {
    w.operations->failVerify = [](int n) -> std::optional<QString> {
        if (n == 1) return QStringLiteral("插件尚未运行：Other");
        return std::nullopt;
    };
    EXPECT_EQ(update(), QStringLiteral("插件尚未运行：Other"));

    EXPECT_EQ(w.installed(), QStringLiteral("1.0.0"));
    EXPECT_EQ(w.extension->version, QStringLiteral("1.0.0"));
    EXPECT_FALSE(w.extension->leaseOwner.has_value());
    EXPECT_EQ(w.record(), Record({{"state", "rolled-back"}, {"version", "1.0.0"}, {"rejected", "1.0.1"}}));
    // The call order is acquire, reload to the new version, then pause, idle, and reload back to
    // the old version, then release.
    EXPECT_EQ(w.extension->calls, QStringList({"acquire", "reload", "pause", "idle", "reload", "release"}));
    EXPECT_EQ(w.events(), QStringList{QStringLiteral("更新已恢复上一版：Probe A 1.0.0")});
    EXPECT_FALSE(w.window().manual);
    ASSERT_TRUE(w.savedWindow().has_value());
    // Two settles are expected: one after the failed update and one after the restore.
    EXPECT_EQ(w.settles(), 2);
}

TEST_F(LiveUpdateTest, AFailedRestorePausesAutomaticWork) {
    // The worker keeps reporting the new version after the restore's reload.
    w.operations->failVerify = [](int n) -> std::optional<QString> {
        if (n == 1) return QStringLiteral("插件尚未运行：Other");
        return std::nullopt;
    };
    // After the restore's reload the extension still reports 1.0.1, so the check that the old
    // version is running fails.
    w.extension->reportedVersion = QStringLiteral("1.0.1");
    EXPECT_EQ(update(), QStringLiteral("旧插件运行版本未恢复，仍保持暂停"));

    EXPECT_EQ(w.window().status, kRestoreFailed);
    EXPECT_TRUE(w.window().manual);
    ASSERT_TRUE(w.savedWindow().has_value());
    EXPECT_EQ(w.savedWindow()->status, kRestoreFailed);
    EXPECT_TRUE(w.savedWindow()->manual);
    // The record stays "applying" and the restore's lease stays held, leaving the extension
    // paused. Meanwhile the window is marked manual with the failed-restore status, both live and
    // saved.
    EXPECT_EQ(w.record()->value(QStringLiteral("state")), QStringLiteral("applying"));
    EXPECT_TRUE(w.extension->leaseOwner.has_value());  // still paused under the restore's lease
    EXPECT_EQ(w.installed(), QStringLiteral("1.0.0"));  // never a live half-update on disk
}

TEST_F(LiveUpdateTest, AnEarlierUnfinishedRecordIsRestoredWhenThisRunFailsEarly) {
    // This run fails before its own record (no confirmed identity); what is stored decides.
    struct Case {
        const char* name;
        Record stored;
        QString error;
    };
    // Each case stores an unfinished record and then fails early on the missing identity. A
    // complete record gives the specific missing-identity error. An empty previous version or a
    // missing owner gives kIncomplete. In every case the stored record is left as it was.
    const QList<Case> cases = {
        {"complete record", {{"state", "applying"}, {"version", "1.0.1"}, {"previous", "1.0.0"}, {"owner", "OLD"}},
         QStringLiteral("缺少已验证插件标识，无法自动恢复")},
        {"no installed copy before", {{"state", "applying"}, {"version", "1.0.1"}, {"previous", ""}, {"owner", "OLD"}},
         kIncomplete},
        {"no owner", {{"state", "applying"}, {"version", "1.0.1"}, {"previous", "1.0.0"}}, kIncomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld x;
        // This removes the same identity key that key("extension-id:") builds.
        x.engine->parts().store.remove(QStringLiteral("extension-id:") + kWindow + u':' + kPluginID);
        saveUpdate(*x.engine, kWindow, kPluginID, c.stored);
        EXPECT_EQ(tryRun(x.engine->parts().operations.updatePlugin(x.plugin(), kWindow), 30s).error, c.error);
        EXPECT_EQ(x.window().status, kRestoreFailed);
        EXPECT_TRUE(x.window().manual);
        EXPECT_EQ(x.record(), c.stored);
        EXPECT_EQ(x.installed(), QStringLiteral("1.0.0"));
    }

    // With a record that is not "applying", only this run's lease is ended, which needs the identity too.
    UpdateWorld y;
    y.engine->parts().store.remove(QStringLiteral("extension-id:") + kWindow + u':' + kPluginID);
    const Record verified{{"state", "verified"}, {"version", "1.0.0"}};
    saveUpdate(*y.engine, kWindow, kPluginID, verified);
    EXPECT_EQ(tryRun(y.engine->parts().operations.updatePlugin(y.plugin(), kWindow), 30s).error, kNotConfirmed);
    EXPECT_EQ(y.record(), verified);
    EXPECT_FALSE(y.window().manual);
}

}  // namespace
