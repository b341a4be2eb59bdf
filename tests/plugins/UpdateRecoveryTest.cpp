// Restoring the version an update replaced (closed window, running extension, stopped extension), the
// user's rollback, and the recovery of updates left half-applied, against the scripted browser and a
// managed extension model.
#include "UpdateWorld.h"

#include "core/plugins/UpdateRecovery.h"
#include "support/PackageFixtures.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include "core/network/BitClient.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {


// These texts are compared verbatim with the error the restore or recovery returns, so any change
// to the engine's wording must be made here too.
const QString kIncomplete = QStringLiteral("更新恢复记录不完整，需要人工检查；已暂停自动操作");
const QString kWaitIdle = QStringLiteral("更新恢复等待插件空闲，仍保持暂停");
const QString kNoVerifiedID = QStringLiteral("缺少已验证插件标识，无法自动恢复");
const QString kOldPackage = QStringLiteral("旧包版本核验失败，仍保持暂停");
const QString kOldRuntime = QStringLiteral("旧插件运行版本未恢复，仍保持暂停");
const QString kNoPrevious = QStringLiteral("没有可恢复的上一版");

// swapped() stores this record. A successful restore replaces it with a rolled-back record whose
// version is this record's previous (1.0.0) and whose rejected field is this record's version
// (1.0.1).
const Record kApplying{{"state", "applying"}, {"version", "1.0.1"}, {"previous", "1.0.0"}, {"owner", "OWNER-1"}};

// The state an update leaves once it has swapped the files: 1.0.1 installed, 1.0.0 kept, the record
// "applying", the extension running the new version under the update's lease.
void swapped(UpdateWorld& x) {
    // The world's constructor already installed 1.0.0, so this second install puts 1.0.1 live
    // while the tests expect 1.0.0 to still be recoverable.
    x.engine->parts().packages.install(probePackage(QStringLiteral("1.0.1")), kWindow, kPluginID);
    // saveUpdate writes through OperationRecords on the engine's own store, which is the record
    // the restore reads and the one record() reads back.
    saveUpdate(*x.engine, kWindow, kPluginID, kApplying);
    // The owner matches the record's OWNER-1. The running-extension tests expect a successful
    // restore to clear it and a failed one to leave it set.
    x.extension->leaseOwner = QStringLiteral("OWNER-1");
    x.extension->restart();
}

// Builds a fresh UpdateRecovery from the delivery part and restores plugin() (version 1.0.1 by
// default) on kWindow with the given record. It returns only the error text, empty on success, and
// bounds the task at 30 s.
QString restore(UpdateWorld& x, const Record& record) {
    UpdateRecovery recovery = x.engine->parts().delivery.recovery();
    return tryRun(recovery.restore(x.plugin(), kWindow, record), 30s).error;
}

// Example: key("extension-id:") gives "extension-id:w-upd:probe-a". The family must bring its own
// trailing colon.
QString key(const char* family) { return QLatin1String(family) + kWindow + u':' + kPluginID; }

TEST(RestoreUpdate, AnIncompleteRecordTouchesNothing) {
    // Each record lacks one required field: no previous, an empty previous, and no owner. Each
    // must be refused before the browser is contacted, before any file moves, without rewriting
    // the record and without logging an event.
    const QList<Record> records = {
        {{"state", "applying"}, {"version", "1.0.1"}, {"owner", "O"}},
        {{"state", "applying"}, {"version", "1.0.1"}, {"previous", ""}, {"owner", "O"}},
        {{"state", "applying"}, {"version", "1.0.1"}, {"previous", "1.0.0"}},
    };
    for (const Record& r : records) {
        // A fresh world per record, so one refusal cannot leave state behind for the next.
        UpdateWorld x;
        swapped(x);
        EXPECT_EQ(restore(x, r), kIncomplete);
        EXPECT_EQ(x.browser.total(), 0u);
        EXPECT_EQ(x.installed(), QStringLiteral("1.0.1"));
        EXPECT_EQ(x.record(), kApplying);
        EXPECT_TRUE(x.events().isEmpty());
    }
    // An empty owner is accepted; no browser connection is the next refusal.
    UpdateWorld y;
    swapped(y);
    y.engine->parts().browser.setClient(nullptr);
    Record emptyOwner = kApplying;
    // insert overwrites the existing owner, so the key stays present with an empty value, unlike
    // the third record above where the key is absent.
    emptyOwner.insert(QStringLiteral("owner"), QString());
    EXPECT_EQ(restore(y, emptyOwner), QStringLiteral("请先连接比特"));
    EXPECT_EQ(y.installed(), QStringLiteral("1.0.1"));
}

TEST(RestoreUpdate, AClosedWindowGetsTheFilesBackAndANoteForTheLease) {
    // error empty means success is expected. rejected is the value the rolled-back record must
    // carry in its "rejected" field.
    struct Case {
        const char* name;
        std::function<void(UpdateWorld&)> arrange;
        Record input;
        QString error;
        QString rejected;
    };
    // The first case arranges nothing, so only 1.0.0 is on disk. The "input without a version"
    // case expects an empty rejected field, showing that rejected is taken from the input record
    // and not from disk.
    const QList<Case> cases = {
        {"already the previous version on disk", [](UpdateWorld&) {}, kApplying, QString(), "1.0.1"},
        {"new version on disk, previous kept", swapped, kApplying, QString(), "1.0.1"},
        {"swap interrupted after the first move",
         [](UpdateWorld& x) {
             swapped(x);
             // Moving and then deleting the live folder leaves no live copy at all, only what was
             // kept beside it. The restore must still end on 1.0.0.
             QDir().rename(x.runFolder(), x.runFolder() + QStringLiteral(".stage-gone"));
             QDir(x.runFolder() + QStringLiteral(".stage-gone")).removeRecursively();
         },
         kApplying, QString(), "1.0.1"},
        {"input without a version", swapped,
         Record{{"state", "applying"}, {"previous", "1.0.0"}, {"owner", "OWNER-1"}}, QString(), ""},
        {"the kept copy is another version",
         [](UpdateWorld& x) {
             // After the constructor's 1.0.0, these two installs leave 1.0.1 live behind a kept
             // copy that does not match the record's previous 1.0.0. The test expects the
             // kOldPackage refusal, 0.9.0 installed, the record unchanged and no resume note.
             x.engine->parts().packages.install(probePackage(QStringLiteral("0.9.0")), kWindow, kPluginID);
             x.engine->parts().packages.install(probePackage(QStringLiteral("1.0.1")), kWindow, kPluginID);
             saveUpdate(*x.engine, kWindow, kPluginID, kApplying);
         },
         kApplying, kOldPackage, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld x;
        c.arrange(x);
        // Set after arranging so that "/browser/ports" stops listing the window. The restore then
        // works on files alone, and the zero connection count checks that no DevTools connection
        // is opened.
        x.open = false;
        EXPECT_EQ(restore(x, c.input), c.error);
        EXPECT_EQ(x.peer.connectionCount(), 0);
        if (c.error.isEmpty()) {
            EXPECT_EQ(x.installed(), QStringLiteral("1.0.0"));
            // With no running extension whose lease could be released, the owner is carried into a
            // resume note that names the restored version.
            EXPECT_EQ(x.resume(), Record({{"owner", "OWNER-1"}, {"version", "1.0.0"}}));
            EXPECT_EQ(x.record(), Record({{"state", "rolled-back"}, {"version", "1.0.0"}, {"rejected", c.rejected}}));
            EXPECT_EQ(x.events(), QStringList{QStringLiteral("更新已恢复上一版：Probe A 1.0.0")});
        } else {
            EXPECT_EQ(x.installed(), QStringLiteral("0.9.0"));
            EXPECT_EQ(x.record(), kApplying);
            EXPECT_FALSE(x.resume().has_value());
            EXPECT_TRUE(x.events().isEmpty());
        }
    }
}

TEST(RestoreUpdate, ARunningExtensionIsPausedRestoredCheckedAndReleased) {
    UpdateWorld x;
    swapped(x);
    EXPECT_EQ(restore(x, kApplying), QString());
    // The whole list is compared, so the order is fixed: pause, then wait for idle, then reload
    // onto the restored files, and release only after that.
    EXPECT_EQ(x.extension->calls, QStringList({"pause", "idle", "reload", "release"}));
    EXPECT_EQ(x.extension->version, QStringLiteral("1.0.0"));
    EXPECT_FALSE(x.extension->leaseOwner.has_value());
    EXPECT_EQ(x.installed(), QStringLiteral("1.0.0"));
    EXPECT_EQ(x.record(), Record({{"state", "rolled-back"}, {"version", "1.0.0"}, {"rejected", "1.0.1"}}));
    // The lease is released on the extension directly, so no resume note is written, unlike the
    // closed-window path.
    EXPECT_FALSE(x.resume().has_value());
    EXPECT_EQ(x.operations->calls, QStringList{QStringLiteral("verify:") + kWindow});
    // settles counts only pauses of exactly 500 ms. This path is expected to take one, to verify
    // kWindow once, and to open two DevTools connections.
    EXPECT_EQ(x.settles(), 1);
    EXPECT_EQ(x.peer.connectionCount(), 2);
}

TEST(RestoreUpdate, ARunningExtensionThatWillNotHoldStillOrComeBackKeepsTheLease) {
    struct Case {
        const char* name;
        std::function<void(ScriptedExtension&)> arrange;
        QString error;
        QString installed;
    };
    // busy and missing globals are refused before the files move, so 1.0.1 stays on disk. A wrong
    // version reported after the reload fails once 1.0.0 is already back on disk. In every case
    // the lease and the applying record stay.
    const QList<Case> cases = {
        {"busy", [](ScriptedExtension& e) { e.busy = true; }, kWaitIdle, "1.0.1"},
        {"without the lease globals", [](ScriptedExtension& e) { e.globals = false; }, kWaitIdle, "1.0.1"},
        {"reports another version after the reload",
         [](ScriptedExtension& e) { e.reportedVersion = QStringLiteral("1.0.1"); }, kOldRuntime, "1.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld x;
        swapped(x);
        c.arrange(*x.extension);
        EXPECT_EQ(restore(x, kApplying), c.error);
        EXPECT_EQ(x.extension->leaseOwner, QStringLiteral("OWNER-1"));
        EXPECT_FALSE(x.extension->calls.contains(QStringLiteral("release")));
        EXPECT_EQ(x.installed(), c.installed);
        EXPECT_EQ(x.record(), kApplying);
        EXPECT_TRUE(x.events().isEmpty());
    }
}

TEST(RestoreUpdate, AStoppedExtensionIsDisabledFirstThenEnabledAndReloadedAfterTheFiles) {
    struct Case {
        const char* name;
        bool lingering;
        int reloadLag;
        int settles;
    };
    const QList<Case> cases = {
        {"stopped, and waking it does not help", false, 0, 1 + 1},  // the lookup's wake pause, then the restore's own
        // The lookup's unanswered command ends its connection; the rest goes over a new one.
        {"just switched off, its worker still listed and silent", true, 0, 1},
        // The worker the switch-on started runs 1.0.1 until the reload has replaced it: the verification
        // must not meet it.
        {"the reload confirmed seconds before it replaces the worker", false, 5, 1 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld x;
        swapped(x);  // running 1.0.1
        // Switched off and stopped after swapped() started it on 1.0.1. The lingering and
        // reloadLag flags are set before publish().
        x.extension->enabled = false;
        x.extension->running = false;
        x.extension->lingering = c.lingering;
        x.extension->reloadLag = c.reloadLag;
        x.extension->publish();
        EXPECT_EQ(restore(x, kApplying), QString());
        // Only the tail from the first page-disable is compared, because the lookup before it
        // issues different calls in each case. From there the order is fixed: disable, enable,
        // reload, then release.
        EXPECT_EQ(x.extension->calls.mid(x.extension->calls.indexOf(QStringLiteral("page-disable"))),
                  QStringList({"page-disable", "page-enable", "page-reload", "release"}));
        EXPECT_TRUE(x.extension->enabled);
        EXPECT_EQ(x.extension->version, QStringLiteral("1.0.0"));
        EXPECT_FALSE(x.extension->leaseOwner.has_value());
        EXPECT_EQ(x.record(), Record({{"state", "rolled-back"}, {"version", "1.0.0"}, {"rejected", "1.0.1"}}));
        EXPECT_EQ(x.settles(), c.settles);
    }
}

TEST(RestoreUpdate, AStoppedExtensionEndsDisabledWhenTheRestoreFails) {
    struct Case {
        const char* name;
        std::function<void(UpdateWorld&)> arrange;
        QString error;
    };
    const QList<Case> cases = {
        {"verification fails",
         [](UpdateWorld& x) {
             // Every call returns the same text whatever its number, so every verification attempt
             // fails.
             x.operations->failVerify = [](int) -> std::optional<QString> { return QStringLiteral("插件尚未运行：Probe A"); };
         },
         QStringLiteral("插件尚未运行：Probe A")},
        {"reload never settles", [](UpdateWorld& x) { x.extension->pageReloadSettles = false; }, QString()},
        // The wait for the replaced worker ends after its looks; the verification then meets the old one.
        {"reload confirmed but never carried out", [](UpdateWorld& x) { x.extension->reloadLag = 1000; },
         QStringLiteral("插件运行版本与安装版本不同")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld x;
        swapped(x);
        x.extension->enabled = false;
        x.extension->running = false;
        x.extension->publish();
        c.arrange(x);
        const QString error = restore(x, kApplying);
        if (c.error.isEmpty())
            EXPECT_FALSE(error.isEmpty());
        else
            EXPECT_EQ(error, c.error);
        // Whatever the failure, the extension is left switched off and the record stays applying
        // with no event logged.
        EXPECT_FALSE(x.extension->enabled);
        EXPECT_EQ(x.record(), kApplying);
        EXPECT_TRUE(x.events().isEmpty());
    }

    // Without a stored id nothing on disk changes.
    UpdateWorld y;
    swapped(y);
    // This is the same key the constructor stored the unpacked id under. Without it the restore
    // refuses with kNoVerifiedID before disabling the page or touching the files.
    y.engine->parts().store.remove(key("extension-id:"));
    EXPECT_EQ(restore(y, kApplying), kNoVerifiedID);
    EXPECT_EQ(y.installed(), QStringLiteral("1.0.1"));
    EXPECT_FALSE(y.extension->calls.contains(QStringLiteral("page-disable")));
}

TEST(Rollback, RefusalsChangeNothing) {
    UpdateWorld x;
    x.engine->parts().packages.install(probePackage(QStringLiteral("1.0.1")), kWindow, kPluginID);
    const auto rollback = [&x] { return tryRun(x.engine->rollbackPlugin(x.plugin(), kWindow), 30s).error; };

    // With no client the connect refusal comes first. With a client back and the window still open
    // (open starts true), the close-window refusal follows.
    x.engine->parts().browser.setClient(nullptr);
    EXPECT_EQ(rollback(), QStringLiteral("请先连接比特"));
    x.engine->parts().browser.setClient(std::make_shared<BitClient>(x.browser.base(), QString(), std::make_shared<HTTP>()));
    EXPECT_EQ(rollback(), QStringLiteral("请先关闭该窗口，再恢复上一版插件"));
    EXPECT_EQ(x.installed(), QStringLiteral("1.0.1"));
    EXPECT_FALSE(x.record().has_value());

    // Never installed in that window.
    x.open = false;
    // A window where nothing was installed gets kNoPrevious and gets no update record.
    EXPECT_EQ(tryRun(x.engine->rollbackPlugin(x.plugin(), QStringLiteral("w-never")), 30s).error, kNoPrevious);
    EXPECT_FALSE(loadUpdate(*x.engine, QStringLiteral("w-never"), kPluginID).has_value());
}

TEST(Rollback, PutsThePreviousCopyBackOnceAndVerifiesIt) {
    UpdateWorld x;
    // A real update to 1.0.1 first, so that a kept copy and an update record exist for the
    // rollback to use.
    ASSERT_EQ(tryRun(x.engine->parts().operations.updatePlugin(x.plugin(), kWindow), 30s).error, QString());
    const auto recordedVersion = [&x] { return x.engine->parts().book.find(kWindow)->plugins.first().version; };
    EXPECT_EQ(recordedVersion(), QStringLiteral("1.0.1"));
    x.open = false;
    x.operations->calls.clear();
    // The running version now follows the disk, so the verification after the rollback sees 1.0.0
    // on both sides while the window stays closed.
    x.operations->runningVersion = [&x] { return x.installed(); };

    EXPECT_EQ(tryRun(x.engine->rollbackPlugin(x.plugin(), kWindow), 30s).error, QString());
    EXPECT_EQ(x.installed(), QStringLiteral("1.0.0"));
    EXPECT_EQ(recordedVersion(), QStringLiteral("1.0.0"));
    // The kept copy is used up. The rejected 1.0.1 stays beside the live folder under ".rejected",
    // and the record names it without a version field.
    EXPECT_EQ(x.kept(), QString());
    EXPECT_EQ(QFileInfo(x.runFolder() + QStringLiteral(".rejected/manifest.json")).exists(), true);
    EXPECT_EQ(x.record(), Record({{"state", "rolled-back"}, {"rejected", "1.0.1"}}));
    EXPECT_EQ(x.browser.count("/browser/open"), 1u);
    EXPECT_EQ(x.events().last(), QStringLiteral("已恢复并验证上一版插件：Probe A"));

    // Closed again so the close-window refusal cannot hide the real answer: with the kept copy
    // gone, a second rollback finds no previous version.
    x.open = false;
    EXPECT_EQ(tryRun(x.engine->rollbackPlugin(x.plugin(), kWindow), 30s).error, kNoPrevious);
    EXPECT_EQ(x.installed(), QStringLiteral("1.0.0"));
}

TEST(RecoverUpdates, RestoresOnlyWhatIsStillApplying) {
    UpdateWorld x;
    // Nothing pending: only store reads, even without a browser connection.
    x.engine->parts().browser.setClient(nullptr);
    EXPECT_EQ(tryRun(x.engine->parts().operations.recoverUpdates(), 30s).error, QString());
    EXPECT_EQ(x.browser.total(), 0u);

    // Two plugins: the first verified, the second left applying in a closed window.
    x.engine->parts().browser.setClient(std::make_shared<BitClient>(x.browser.base(), QString(), std::make_shared<HTTP>()));
    const QString second = QStringLiteral("probe-b");
    // A second plugin, Probe B, in the same window. Its files are installed below as 2.0.0 and
    // then 2.0.1, so 2.0.0 is the kept copy.
    x.engine->parts().book.update(kWindow, [&](ManagedProfile& p) {
        p.plugins.append(Plugin(second, QStringLiteral("Probe B"), QStringLiteral("2.0.0")));
    });
    const Record verified{{"state", "verified"}, {"version", "1.0.0"}};
    // A verified record must come through recovery unchanged.
    saveUpdate(*x.engine, kWindow, kPluginID, verified);
    x.engine->parts().packages.install(probePackage(QStringLiteral("2.0.0"), QStringLiteral("Probe B")), kWindow, second);
    x.engine->parts().packages.install(probePackage(QStringLiteral("2.0.1"), QStringLiteral("Probe B")), kWindow, second);
    const Record applying{{"state", "applying"}, {"version", "2.0.1"}, {"previous", "2.0.0"}, {"owner", "O2"}};
    saveUpdate(*x.engine, kWindow, second, applying);
    // A record without a state is not restored.
    saveUpdate(*x.engine, QStringLiteral("w-other"), kPluginID, Record{{"version", "1"}});
    x.open = false;

    EXPECT_EQ(tryRun(x.engine->parts().operations.recoverUpdates(), 30s).error, QString());
    EXPECT_EQ(x.record(), verified);
    EXPECT_EQ(loadUpdate(*x.engine, kWindow, second),
              Record({{"state", "rolled-back"}, {"version", "2.0.0"}, {"rejected", "2.0.1"}}));
    EXPECT_EQ(x.engine->parts().packages.installed(kWindow, second)->value(QStringLiteral("version")).toString(),
              QStringLiteral("2.0.0"));
    // The resume key joins window and plugin with ":", the same as the world's resume() does for
    // probe-a.
    EXPECT_EQ(x.engine->parts().store.load<Record>(QStringLiteral("resume:") + kWindow + QStringLiteral(":") + second),
              Record({{"owner", "O2"}, {"version", "2.0.0"}}));

    // Done once: a second recovery finds nothing to restore.
    const QStringList events = x.events();
    EXPECT_EQ(tryRun(x.engine->parts().operations.recoverUpdates(), 30s).error, QString());
    EXPECT_EQ(x.events(), events);
}

TEST(RecoverUpdates, AnUnfinishedMigrationStopsEverythingFirst) {
    UpdateWorld x;
    swapped(x);
    x.engine->parts().browser.setClient(nullptr);
    const QByteArray journal = QByteArrayLiteral(
        R"([{"directory":"/x","oldIDs":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],"plugin":{"id":"probe-a","name":"Probe A","version":"1.0.0"}}])");
    // A journal of an unfinished migration, stored under "migration:" plus the window.
    x.engine->parts().store.saveBytes(QStringLiteral("migration:") + kWindow, journal);
    // Only a non-empty error is required. The applying record and the 1.0.1 files must remain
    // exactly as swapped() left them.
    EXPECT_FALSE(tryRun(x.engine->parts().operations.recoverUpdates(), 30s).error.isEmpty());
    EXPECT_EQ(x.record(), kApplying);
    EXPECT_EQ(x.installed(), QStringLiteral("1.0.1"));
}

}  // namespace

namespace {

// The states a crash leaves while the files are swapped, and the files the previous copy must have after
// the recovery: exactly those of its package, nothing of the new one.
TEST(RecoverUpdates, EveryStateOfAnInterruptedSwapEndsOnTheWholePreviousCopy) {
    struct Case {
        const char* name;
        std::function<void(UpdateWorld&)> crash;
    };
    // Writes the new version's stage beside the live folder. complete=false leaves out
    // background.js to model a half-written stage.
    const auto stageNew = [](UpdateWorld& x, bool complete) {
        const QString stage = x.runFolder() + QStringLiteral(".stage");
        QDir().mkpath(stage);
        writeFile(stage + QStringLiteral("/manifest.json"), manifestBytes(kPluginName, QStringLiteral("1.0.1")));
        if (complete) writeFile(stage + QStringLiteral("/background.js"), QByteArrayLiteral("// new"));
    };
    const QList<Case> cases = {
        {"record stored, nothing written yet", [](UpdateWorld&) {}},
        {"stage half written", [&](UpdateWorld& x) { stageNew(x, false); }},
        {"live copy moved aside, stage not yet in place",
         [&](UpdateWorld& x) {
             stageNew(x, true);
             QDir().rename(x.runFolder(), x.runFolder() + QStringLiteral(".rollback"));
         }},
        {"swap complete", [](UpdateWorld& x) {
             x.engine->parts().packages.install(probePackage(QStringLiteral("1.0.1")), kWindow, kPluginID);
         }},
    };
    // Each crash state runs with the window open and with it closed, eight runs in all.
    for (const bool open : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (open ? ", window open" : ", window closed"));
            UpdateWorld x;
            // validated() gives the 1.0.0 package as file names mapped to bytes, the exact content
            // the live folder must end with.
            const QMap<QString, QByteArray> previous = probePackage(QStringLiteral("1.0.0")).validated();
            saveUpdate(*x.engine, kWindow, kPluginID, kApplying);
            x.extension->leaseOwner = QStringLiteral("OWNER-1");
            c.crash(x);
            // Restarted after the crash state is arranged, as a browser coming back would be.
            x.extension->restart();
            x.open = open;

            ASSERT_EQ(tryRun(x.engine->parts().operations.recoverUpdates(), 30s).error, QString());
            QMap<QString, QByteArray> files;
            // Only top-level files are listed. Both versions have the same file names, so any
            // new-version content left behind shows up as a byte difference.
            for (const QString& name : QDir(x.runFolder()).entryList(QDir::Files))
                files.insert(name, readFile(x.runFolder() + u'/' + name));
            EXPECT_EQ(files, previous);
            EXPECT_EQ(x.record(), Record({{"state", "rolled-back"}, {"version", "1.0.0"}, {"rejected", "1.0.1"}}));
            // An open window ends with the extension on 1.0.0 and its lease released. A closed one
            // ends with a resume note for the owner instead.
            if (open) {
                EXPECT_EQ(x.extension->version, QStringLiteral("1.0.0"));
                EXPECT_FALSE(x.extension->leaseOwner.has_value());
            } else {
                EXPECT_EQ(x.resume(), Record({{"owner", "OWNER-1"}, {"version", "1.0.0"}}));
            }
        }
    }
}

}  // namespace
