// The install of a window's plugins and its migration journal against the scripted browser world: only a
// closed window is installed; every package is staged before the window opens; same-named old extensions
// are journalled, disabled once the new copy runs and enabled again when a later step fails; a journal
// left by a crash is undone by the next install; one that cannot be undone stays.
#include "DeliveryWorld.h"

#include "core/plugins/ExtensionContract.h"
#include "core/plugins/MigrationJournal.h"
#include "core/plugins/OperationRecords.h"
#include "core/plugins/PluginInstall.h"
#include "core/network/BitClient.h"
#include "support/PackageFixtures.h"
#include "support/ProbeExtension.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

const QString kWindow = QStringLiteral("w-1");  // DeliveryWorld::kWindow
const QString kOld = QStringLiteral("oooooooooooooooooooooooooooooooo");
const QString kOld2 = QStringLiteral("pppppppppppppppppppppppppppppppp");
const QString kPrior = QStringLiteral("kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk");
const QString kWaiting = QStringLiteral("等待窗口关闭后安装");

class Install : public ::testing::Test {
protected:
    Install() {
        w.engine->parts().book.setWindows({ManagedProfile(kWindow, QStringLiteral("窗口一"), {a, b})});
        w.servePackage(a.name, a.version);
        w.servePackage(b.name, b.version);
    }
    QString install() { return tryRun(w.engine->parts().operations.installProfile(kWindow), 30s).error; }
    ManagedProfile window() { return *w.engine->parts().book.find(kWindow); }
    OperationRecords records() { return OperationRecords(w.engine->parts().store); }
    QList<MigrationEntry> journal() { return w.engine->parts().delivery.journal().entries(kWindow); }
    std::optional<QByteArray> rawJournal() { return w.engine->parts().store.loadBytes(OperationRecords::migrationKey(kWindow)); }
    QString idOf(const QString& plugin) { return unpackedExtensionId(w.runFolder(plugin)); }
    // A same-named extension from another folder, enabled.
    void addOld(const QString& id, const Plugin& plugin, bool enabled = true) {
        w.extensions.append(ModelExtension{id, plugin.name, "/elsewhere/" + id, "0.9", enabled, true});
        w.sync();
    }

    Plugin a{QStringLiteral("probe-a"), QStringLiteral("Probe A"), QStringLiteral("1.0.0")};
    Plugin b{QStringLiteral("probe-b"), QStringLiteral("Probe B"), QStringLiteral("2.1")};
    DeliveryWorld w;
};

TEST_F(Install, AClosedWindowIsStagedOpenedLoadedAndVerified) {
    ASSERT_EQ(install(), QString());
    EXPECT_EQ(window().status, QStringLiteral("插件已运行 · 业务页登录待核验"));
    EXPECT_EQ(window().runtime, (QMap<QString, QString>{{a.id, "1.0.0"}, {b.id, "2.1"}}));
    EXPECT_EQ(w.installer->installed, (QStringList{w.runFolder(a.id), w.runFolder(b.id)}));
    EXPECT_EQ(records().extensionID(kWindow, a.id), idOf(a.id));
    EXPECT_EQ(records().extensionID(kWindow, b.id), idOf(b.id));
    EXPECT_EQ(w.browserCalls(), (QStringList{"/browser/open", "/browser/pids/all", "/browser/pids/all"}));
    EXPECT_EQ(w.bodyOf("/browser/open"),
              QJsonObject({{"id", kWindow}, {"queue", true}, {"ignoreDefaultUrls", true}}));
    EXPECT_EQ(w.events(), QStringList{"插件已安装并完成运行时验证"});
    EXPECT_EQ(w.engine->events().first().profile, kWindow);
    EXPECT_EQ(rawJournal(), QByteArray("[]"));
    // No old instances: no wait for the new copies and nothing disabled.
    EXPECT_TRUE(w.controls().isEmpty());
    EXPECT_EQ(w.sleeper->count(300ms), 0);
}

TEST_F(Install, AnOpenWindowIsOnlyMarkedForLater) {
    w.setRunning(true);
    ASSERT_EQ(install(), QString());
    EXPECT_EQ(window().status, kWaiting);
    EXPECT_EQ(w.orv.count(OrvRoute::Package), 0u);
    EXPECT_TRUE(w.browserCalls().isEmpty());
    EXPECT_EQ(w.engine->parts().store.load<QList<ManagedProfile>>("profiles")->value(0).status, kWaiting);

    // Once closed, the next install does the work.
    w.setRunning(false);
    ASSERT_EQ(install(), QString());
    EXPECT_EQ(window().status, QStringLiteral("插件已运行 · 业务页登录待核验"));
}

TEST_F(Install, AWindowOpenedDuringADownloadStopsBeforeStaging) {
    w.onPorts = [](int call) { return call == 2; };  // opened while the first package downloaded
    ASSERT_EQ(install(), QString());
    EXPECT_EQ(window().status, kWaiting);
    EXPECT_EQ(w.orv.count(OrvRoute::Package), 1u);
    EXPECT_FALSE(w.engine->parts().packages.installed(kWindow, a.id).has_value());
    EXPECT_TRUE(w.installer->installed.isEmpty());
    EXPECT_TRUE(w.browserCalls().isEmpty());
}

TEST_F(Install, RefusalsBeforeTheWindowOpens) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        QString error, status;
        std::size_t downloads;
    };
    const QList<Case> cases = {
        {"no permission", [&] { w.installer->permitted = false; }, PluginInstall::accessibilityRequired(), "安装中", 0},
        {"a package that fails validation",
         [&] { w.orv.setPackage(b.name, R"({"ext_key":"Probe B","version":"2.1","files":[]})"); },
         "插件包版本或文件数量非法", "安装中", 2},
        {"not managed", [&] { w.engine->parts().book.setWindows({}); }, "未接管这个窗口", "", 0},
        {"no browser connection", [&] { w.engine->parts().browser.setClient(nullptr); }, "请先连接比特", ManagedProfile::kInitialStatus, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        w.orv.server().clearRequests();
        const QList<ManagedProfile> before = w.engine->profiles();
        c.arrange();
        EXPECT_EQ(install(), c.error);
        if (w.engine->parts().book.find(kWindow)) {
            EXPECT_EQ(window().status, c.status);
        }
        EXPECT_EQ(w.orv.count(OrvRoute::Package), c.downloads);
        EXPECT_TRUE(w.browserCalls().isEmpty());
        EXPECT_TRUE(w.installer->installed.isEmpty());
        // Put the world back.
        w.installer->permitted = true;
        w.servePackage(b.name, b.version);
        w.engine->parts().book.setWindows(before.isEmpty() ? QList<ManagedProfile>{ManagedProfile(kWindow, "窗口一", {a, b})} : before);
        w.engine->parts().browser.setClient(std::make_shared<BitClient>(w.browser.base(), QString(), std::make_shared<HTTP>()));
    }
}

TEST_F(Install, OldSameNamedInstancesAreDisabledOnceTheNewCopyRuns) {
    addOld(kOld, a);
    addOld(kOld2, a);
    addOld(QStringLiteral("dddddddddddddddddddddddddddddddd"), a, false);  // disabled: not journalled, not touched
    records().saveExtensionID(kWindow, a.id, kPrior);
    ASSERT_EQ(install(), QString());
    EXPECT_EQ(w.controls(), (QStringList{"disable " + kOld, "disable " + kOld2}));
    EXPECT_FALSE(w.extension(kOld)->enabled);
    EXPECT_TRUE(w.extension(idOf(a.id))->enabled);
    EXPECT_EQ(records().extensionID(kWindow, a.id), idOf(a.id));
    EXPECT_EQ(rawJournal(), QByteArray("[]"));
    EXPECT_EQ(window().status, QStringLiteral("插件已运行 · 业务页登录待核验"));
}

TEST_F(Install, ANewCopyThatStartsAtTheLastLookStillReplacesTheOldOne) {
    addOld(kOld, a);
    w.installer->startsRunning = false;
    // The new copies' workers come up only once fourteen looks have failed.
    const auto modelHook = w.peer.hook();
    w.peer.setHook([this, modelHook](const PeerCommand& c) {
        if (c.method == QLatin1String("Target.getTargets") && w.sleeper->count(300ms) >= 14) {
            for (ModelExtension& e : w.extensions) e.running = true;
            w.sync();
        }
        return modelHook(c);
    });
    ASSERT_EQ(install(), QString());
    EXPECT_EQ(w.sleeper->count(300ms), 14);
    EXPECT_EQ(w.controls(), QStringList{"disable " + kOld});
    EXPECT_EQ(records().extensionID(kWindow, a.id), idOf(a.id));
    EXPECT_EQ(rawJournal(), QByteArray("[]"));
}

TEST_F(Install, AFailedStepAfterLoadingPutsTheOldInstancesBack) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        QString error, status;
        int looks;  // pauses of 0.3 s waiting for the new copy's background
    };
    const QList<Case> cases = {
        {"the new copy never runs", [&] { w.installer->startsRunning = false; }, "新插件后台未启动，保留旧插件",
         "首次安装验证", 15},
        {"the native install fails", [&] { w.installer->failure = "文件夹选择失败"; }, "文件夹选择失败", "首次安装验证", 0},
        {"verification fails", [&] {
             w.h.vault->set(Vault::pluginTokenAccount(kWindow, a.id), "tok");
             w.answer(contract::binding("tok", w.engine->connection().orvBase), Evaluation::of(false));
         },
         "插件连接配置未保存", "需要处理", 0},
    };
    for (int i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (i > 0) {
            // Reset the window's browser: the old instance enabled, the managed copy gone.
            w.extensions.clear();
            w.installer->startsRunning = true;
            w.installer->failure.clear();
            w.setRunning(false);
        }
        addOld(kOld, a);
        records().saveExtensionID(kWindow, a.id, kPrior);
        cases[i].arrange();
        w.sleeper->pauses.clear();
        EXPECT_EQ(install(), cases[i].error);
        EXPECT_EQ(window().status, cases[i].status);
        EXPECT_EQ(w.sleeper->count(300ms), cases[i].looks);
        EXPECT_TRUE(w.extension(kOld)->enabled);
        const ModelExtension* managed = w.extension(idOf(a.id));
        if (managed) {
            EXPECT_FALSE(managed->enabled);
        }
        EXPECT_EQ(records().extensionID(kWindow, a.id), kPrior);
        EXPECT_EQ(rawJournal(), QByteArray("[]"));
        EXPECT_TRUE(w.events().contains("未完成的插件迁移已恢复原插件启用状态"));
        // The window was open already: the recovery leaves it open.
        EXPECT_FALSE(w.browserCalls().contains("/browser/close"));
    }
}

TEST_F(Install, ARemovedOldInstanceKeepsTheJournal) {
    addOld(kOld, a);
    w.installer->startsRunning = false;
    // The old instance is removed while the install waits for the new copy.
    const auto modelHook = w.peer.hook();
    w.peer.setHook([this, modelHook](const PeerCommand& c) {
        if (c.method == QLatin1String("Target.getTargets") && w.extension(kOld)) {
            w.extensions.removeIf([](const ModelExtension& e) { return e.id == kOld; });
            w.sync();
        }
        return modelHook(c);
    });
    const QString expected = QStringLiteral("安装失败且旧插件恢复尚未完成：旧插件已被移除，无法恢复原状态");
    EXPECT_EQ(install(), expected);
    ASSERT_EQ(journal().size(), 1);
    EXPECT_EQ(journal()[0].oldIDs, QStringList{kOld});
    EXPECT_EQ(journal()[0].plugin, a);
    EXPECT_EQ(journal()[0].directory, w.runFolder(a.id));

    // Every later install stops at the recovery, with the journal in place.
    EXPECT_EQ(install(), QStringLiteral("旧插件已被移除，无法恢复原状态"));
    EXPECT_EQ(journal().size(), 1);
    // And journalling the plugin again is refused.
    auto cdp = tryRun(w.engine->parts().browser.current()->cdp(kWindow), 10s);
    ASSERT_TRUE(cdp.ok()) << cdp.error.toStdString();
    addOld(kOld2, a);
    MigrationJournal migration = w.engine->parts().delivery.journal();
    EXPECT_EQ(tryRun(migration.prepare(cdp.value->get(), kWindow, a), 10s).error,
              QStringLiteral("上次插件迁移尚未恢复，停止重试"));
}

TEST_F(Install, AJournalLeftByACrashIsUndoneByTheNextInstall) {
    // A crash after the old instance was disabled: the managed copy runs, the old one is off.
    const QString managed = idOf(a.id);
    w.engine->parts().packages.install(makePackage(a.name, a.version), kWindow, a.id);
    w.extensions.append(ModelExtension{managed, a.name, w.runFolder(a.id), a.version, true, true});
    addOld(kOld, a, false);
    const MigrationEntry entry{a, w.runFolder(a.id), {kOld}, std::nullopt};
    w.engine->parts().store.save(OperationRecords::migrationKey(kWindow), QList<MigrationEntry>{entry});
    records().saveExtensionID(kWindow, a.id, managed);

    // The journal is undone first (the closed window opened and closed again), then the install runs.
    ASSERT_EQ(install(), QString());
    const QStringList calls = w.browserCalls();
    ASSERT_GE(calls.size(), 3);
    EXPECT_EQ(calls.mid(0, 3), (QStringList{"/browser/open", "/browser/close", "/browser/open"}));
    EXPECT_EQ(w.controls().mid(0, 2), (QStringList{"disable " + managed, "enable " + kOld}));
    EXPECT_EQ(w.events().first(), "未完成的插件迁移已恢复原插件启用状态");
    // The install then journals the re-enabled old instance again and completes the migration.
    EXPECT_FALSE(w.extension(kOld)->enabled);
    EXPECT_EQ(rawJournal(), QByteArray("[]"));
}

TEST(MigrationJournalRules, JournallingAndRecovery) {
    DeliveryWorld w;
    const Plugin a(QStringLiteral("probe-a"), QStringLiteral("Probe A"), QStringLiteral("1.0.0"));
    w.engine->parts().book.setWindows({ManagedProfile(kWindow, QStringLiteral("窗口一"), {a})});
    MigrationJournal journal = w.engine->parts().delivery.journal();

    // No journal: no browser call, even without a browser connection.
    w.engine->parts().browser.setClient(nullptr);
    EXPECT_EQ(tryRun(journal.recover(kWindow), 10s).error, QString());
    EXPECT_EQ(w.browser.total(), 0u);
    w.engine->parts().browser.setClient(std::make_shared<BitClient>(w.browser.base(), QString(), std::make_shared<HTTP>()));

    w.setRunning(true);
    auto cdp = tryRun(w.engine->parts().browser.current()->cdp(kWindow), 10s);
    ASSERT_TRUE(cdp.ok()) << cdp.error.toStdString();
    auto prepare = [&] { return tryRun(journal.prepare(cdp.value->get(), kWindow, a), 10s).error; };

    // Only the managed copy itself, or a disabled same-named one: nothing journalled.
    w.extensions = {ModelExtension{"mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm", a.name, w.runFolder(a.id), "1.0.0", true, true},
                    ModelExtension{kOld2, a.name, "/elsewhere", "0.9", false, true}};
    w.sync();
    EXPECT_EQ(prepare(), QString());
    EXPECT_FALSE(w.engine->parts().store.loadBytes(OperationRecords::migrationKey(kWindow)).has_value());

    // Two enabled old ones are both journalled; without an earlier managed id none is kept.
    w.extensions.append(ModelExtension{kOld, a.name, "/elsewhere/1", "0.9", true, true});
    w.extension(kOld2)->enabled = true;
    w.sync();
    EXPECT_EQ(prepare(), QString());
    const auto raw = w.engine->parts().store.loadBytes(OperationRecords::migrationKey(kWindow));
    ASSERT_TRUE(raw.has_value());
    EXPECT_FALSE(raw->contains("priorManagedID"));
    ASSERT_EQ(journal.entries(kWindow).size(), 1);
    EXPECT_EQ(journal.entries(kWindow)[0].oldIDs, (QStringList{kOld2, kOld}));

    // Recovery on the open window: managed copy disabled, both old ones enabled, the id row deleted, the
    // window left open; a second recovery finds nothing to do.
    OperationRecords(w.engine->parts().store).saveExtensionID(kWindow, a.id, "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm");
    w.extension(kOld)->enabled = false;
    w.extension(kOld2)->enabled = false;
    w.sync();
    EXPECT_EQ(tryRun(journal.recover(kWindow), 10s).error, QString());
    EXPECT_EQ(w.controls(), (QStringList{"disable mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm", "enable " + kOld2, "enable " + kOld}));
    EXPECT_FALSE(OperationRecords(w.engine->parts().store).extensionID(kWindow, a.id).has_value());
    EXPECT_TRUE(w.running());
    EXPECT_FALSE(w.browserCalls().contains("/browser/close"));
    EXPECT_EQ(w.engine->parts().store.loadBytes(OperationRecords::migrationKey(kWindow)), QByteArray("[]"));
    EXPECT_EQ(tryRun(journal.recover(kWindow), 10s).error, QString());
    EXPECT_EQ(w.controls().size(), 3);

    // An entry with an earlier managed id writes it back.
    const MigrationEntry withPrior{a, w.runFolder(a.id), {kOld}, kPrior};
    w.engine->parts().store.save(OperationRecords::migrationKey(kWindow), QList<MigrationEntry>{withPrior});
    EXPECT_EQ(tryRun(journal.recover(kWindow), 10s).error, QString());
    EXPECT_EQ(OperationRecords(w.engine->parts().store).extensionID(kWindow, a.id), kPrior);
}

}  // namespace
