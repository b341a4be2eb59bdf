/*
 * Tests the engine's life cycle through EngineHarness. They cover what a fresh data folder looks
 * like and what construction writes, which records one engine saves and the next loads, and which
 * state each start rebuilds. They also cover how unreadable rows and failing saves are reported,
 * how the event log masks secrets and caps what it shows, and when the published fields signal.
 * Each test has its own harness, so it runs in its own temporary home on its own virtual clock.
 * Engines on one folder must not overlap: while one holds the folder, a second is refused.
 */
#include "EngineHarness.h"

#include "core/hostbridge/HostBridge.h"
#include "util/Text.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

// Compared verbatim with the error thrown when another engine already holds the data folder.
const QString kAlreadyRunning = QStringLiteral("Wendar已在运行，请从菜单栏打开");
// The exact error text of a failed store write, shared by persist() and log().
const QString kSaveFailed = QStringLiteral("任务保存失败，请检查磁盘空间");

// Sets every persisted field away from its default: room, manual, status, runtime, target, a
// broadcast observation and a last error. A save-and-load round trip that dropped any of them
// would fail the equality checks.
ManagedProfile sampleProfile(const QString& id) {
    ManagedProfile p(id, QStringLiteral("窗口 ") + id, {Plugin(QStringLiteral("live-seat"), QStringLiteral("直播席位 · Orv"), QStringLiteral("1.2.0"))});
    p.room = QStringLiteral("123456789");
    p.manual = false;
    p.status = QStringLiteral("插件已运行 · 业务页登录待核验");
    p.runtime.insert(QStringLiteral("live-seat"), QStringLiteral("1.2.0"));
    p.targetID = QStringLiteral("T-1");
    p.gate.observe(BroadcastObservation(BroadcastState::Offline, QStringLiteral("r"), 1000));
    p.lastError = QStringLiteral("上次失败");
    return p;
}

TEST(Engine, FreshHomeStartsFromDefaultsInAPrivateFolderAndWritesNothing) {
    EngineHarness h;
    h.isolatedQA = true;
    const auto engine = h.create();
    const QString folder = h.home.file(QStringLiteral("Library/Application Support/Orv Wendar"));

    EXPECT_EQ(engine->parts().root, folder);
    // The folder must be owner-only (0700) and the database owner read/write only (0600).
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder + QStringLiteral("/state.sqlite")), 0600u);
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/Plugins")).isDir());
    EXPECT_EQ(engine->parts().packages.root(), folder + QStringLiteral("/Plugins"));

    const Connection c = engine->connection();
    EXPECT_EQ(c.bitBase, QStringLiteral("http://127.0.0.1:54345"));
    // A machine ID is "mac-" followed by a lowercase UUID in 8-4-4-4-12 groups.
    EXPECT_TRUE(text::fullMatch(text::wholeText(QStringLiteral("mac-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")),
                                c.machineID))
        << c.machineID.toStdString();
    EXPECT_FALSE(c.autoRun);
    EXPECT_TRUE(engine->profiles().isEmpty());
    EXPECT_TRUE(engine->jobs().isEmpty());
    EXPECT_TRUE(engine->events().isEmpty());
    EXPECT_TRUE(engine->catalog().isEmpty());
    EXPECT_TRUE(engine->available().isEmpty());
    EXPECT_EQ(engine->bitStatus(), QStringLiteral("待检测"));
    EXPECT_EQ(engine->orvStatus(), QStringLiteral("尚未连接"));
    EXPECT_EQ(engine->activity(), QStringLiteral("准备就绪"));
    EXPECT_EQ(engine->error(), QString());
    EXPECT_EQ(engine->selfTestReport(), QString());
    EXPECT_FALSE(engine->busy());
    EXPECT_FALSE(engine->applicationUpdatePending());
    EXPECT_TRUE(engine->isolatedQA());
    EXPECT_TRUE(engine->parts().log.secrets().isEmpty());
    EXPECT_EQ(engine->parts().browser.current(), nullptr);
    EXPECT_EQ(engine->lastCycle(), 0);

    // Construction writes no record: the default connection reaches the store only with persist().
    for (const char* key : {"connection", "profiles", "jobs", "enrollments", "token-receipts"})
        EXPECT_FALSE(engine->parts().store.loadBytes(QString::fromLatin1(key)).has_value()) << key;
}

// Construction alone makes a fresh random ID each time, because nothing is saved. Only after
// persist() does the next engine load the same ID.
TEST(Engine, MachineIdIsNewUntilTheFirstSaveThenKept) {
    EngineHarness h;
    QString first;
    {
        const auto engine = h.create();
        first = engine->connection().machineID;
    }
    QString second;
    {
        const auto engine = h.create();
        second = engine->connection().machineID;
        engine->persist();
    }
    EXPECT_NE(first, second);
    EXPECT_EQ(h.create()->connection().machineID, second);
}

TEST(Engine, SecondEngineOnTheSameFolderIsRefusedAndTheFirstKeepsWorking) {
    EngineHarness h;
    const auto engine = h.create();
    // The refusal also applies when the second engine would otherwise be destroyed at once, as a
    // temporary inside errorOf.
    EXPECT_EQ(errorOf([&] { h.create(); }), kAlreadyRunning);
    // Through another spelling of the same folder as well.
    EXPECT_EQ(errorOf([&] { h.create(h.home.path() + QStringLiteral("/Library/../Library/Application Support/Orv Wendar")); }),
              kAlreadyRunning);
    // The failed attempts must leave the first engine's hold intact; its saves still succeed.
    EXPECT_EQ(errorOf([&] { engine->persist(); }), QString());
}

// Splits the state in two. The connection, windows, jobs, enrollments, receipts and events are
// persisted; the server status, catalog, log secrets and last cycle are rebuilt fresh by the next
// engine.
TEST(Engine, RecordsSavedByOneEngineAreLoadedByTheNext) {
    EngineHarness h;
    Connection connection(QStringLiteral("http://127.0.0.1:50000"), QStringLiteral("https://orv.example.test"),
                          QStringLiteral("mac-0b7c9c50-4a5e-4f0e-9a57-0d1f3c2b1a00"), true);
    CreationJob job;
    job.name = QStringLiteral("新窗口");
    job.profileID = QStringLiteral("w1");
    job.submitted = true;
    const QList<ManagedProfile> profiles{sampleProfile(QStringLiteral("w1")), ManagedProfile(QStringLiteral("w2"), QStringLiteral("二"), {})};
    const QMap<QString, QString> enrollments{{QStringLiteral("w2"), QStringLiteral("REQ-1")}};
    const QMap<QString, QString> receipts{{QStringLiteral("w1:live-seat"), QStringLiteral("ab12")}};
    {
        const auto engine = h.create();
        engine->parts().book.setConnection(connection);
        engine->parts().book.setWindows(profiles);
        engine->parts().book.setJobs({job});
        engine->parts().book.setEnrollments(enrollments);
        engine->parts().book.setTokenReceipts(receipts);
        engine->persist();
        // Both events are logged after persist() and still reach the next engine, so log() stores
        // each event on its own.
        engine->log(QStringLiteral("first"), QStringLiteral("info"), QString(), QString());
        // One virtual second later, so "second" sorts first in events(), which lists the newest
        // first.
        h.clock->advance(1);
        engine->log(QStringLiteral("second"), QStringLiteral("warn"), QStringLiteral("w1"), QStringLiteral("job"));
        // Not persisted.
        engine->setOrvStatus(QStringLiteral("已连接 · 日志已同步"));
        engine->setCatalog({Plugin(QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("1"))});
        engine->parts().log.addSecret(QStringLiteral("secret"));
        // A patrol starts (and fails, with no browser to connect): the patrol gate moves on.
        tryRun(engine->cycle(), std::chrono::seconds(10));
        EXPECT_NE(engine->lastCycle(), 0);
    }
    const auto next = h.create();
    EXPECT_EQ(next->connection(), connection);
    EXPECT_EQ(next->profiles(), profiles);
    EXPECT_EQ(next->jobs(), QList<CreationJob>{job});
    EXPECT_EQ(next->parts().book.enrollments(), enrollments);
    EXPECT_EQ(next->parts().book.tokenReceipts(), receipts);
    ASSERT_EQ(next->events().size(), 2);
    EXPECT_EQ(next->events()[0].message, QStringLiteral("second"));
    EXPECT_EQ(next->events()[0].profile, QStringLiteral("w1"));
    EXPECT_EQ(next->events()[0].task, QStringLiteral("job"));
    EXPECT_EQ(next->events()[1].message, QStringLiteral("first"));
    EXPECT_EQ(next->orvStatus(), QStringLiteral("尚未连接"));
    EXPECT_TRUE(next->catalog().isEmpty());
    EXPECT_TRUE(next->parts().log.secrets().isEmpty());
    EXPECT_EQ(next->lastCycle(), 0);
}

// A stored record that cannot be read fails construction, and the row is left for a later look: an engine
// started from defaults would overwrite it with its first save.
TEST(Engine, UnreadableStoredRecordFailsConstructionAndStaysStored) {
    struct Case {
        const char* key;
        const char* value;
    };
    // Each value is valid JSON whose shape the record's reader rejects, e.g. an object where a
    // list of windows is expected, or a number as an enrollment's value.
    const Case cases[] = {
        {"connection", R"({"bitBase":"http://127.0.0.1:54345","machineID":"mac-x","orvBase":"https://o"})"},
        {"profiles", R"({})"},
        {"profiles", R"([{"id":"w1"}])"},
        {"jobs", R"("jobs")"},
        {"enrollments", R"({"w1":1})"},
        {"token-receipts", R"([])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // A fresh harness per case, so each case starts in a new home with no earlier row or lock.
        EngineHarness h;
        h.create();  // makes the store
        {
            // Scoped so this connection is closed before the next engine opens the folder.
            Store store(h.dataFolder(), false);
            store.saveBytes(QString::fromLatin1(c.key), QByteArray(c.value));
        }
        EXPECT_NE(errorOf([&] { h.create(); }), QString());
        Store store(h.dataFolder(), false);
        // The rejected row is still exactly the bytes written, so construction did not replace it
        // with defaults.
        EXPECT_EQ(store.loadBytes(QString::fromLatin1(c.key)), QByteArray(c.value));
    }
}

TEST(Engine, EventLogThatCannotBeReadFailsConstruction) {
    EngineHarness h;
    h.create();
    {
        RawStore raw(h.dataFolder());
        // A row whose body is not JSON; the engine reads the event log while it is constructed.
        raw.exec(QStringLiteral("INSERT INTO events(id,at,body) VALUES('X',1,'not json')"));
    }
    // The row's JSON error.
    EXPECT_NE(errorOf([&] { h.create(); }), QString());
}

TEST(Engine, PackageFolderWithACommaFailsConstruction) {
    EngineHarness h;
    // A comma in the data folder's path is refused before the engine goes on.
    EXPECT_EQ(errorOf([&] { h.create(h.home.file(QStringLiteral("data,folder"))); }),
              QStringLiteral("运行目录含逗号，无法安全传给比特启动参数"));
    // The lock went with the failed construction.
    EXPECT_EQ(errorOf([&] { Store(h.home.file(QStringLiteral("data,folder")), true); }), QString());
}

// The trigger makes only the "profiles" write fail. "connection" is written before it, and the
// three records after it are never attempted, so they stay absent.
TEST(Engine, PersistStopsAtTheFirstFailingSave) {
    EngineHarness h;
    const auto engine = h.create();
    engine->parts().book.setWindows({sampleProfile(QStringLiteral("w1"))});
    engine->parts().book.setEnrollments({{QStringLiteral("w1"), QStringLiteral("R")}});
    RawStore raw(engine->parts().root);
    raw.exec(QStringLiteral("CREATE TRIGGER f BEFORE INSERT ON kv WHEN NEW.k='profiles' BEGIN SELECT RAISE(ABORT,'x'); END;"));

    EXPECT_EQ(errorOf([&] { engine->persist(); }), kSaveFailed);
    EXPECT_TRUE(engine->parts().store.loadBytes(QStringLiteral("connection")).has_value());
    for (const char* key : {"profiles", "jobs", "enrollments", "token-receipts"})
        EXPECT_FALSE(engine->parts().store.loadBytes(QString::fromLatin1(key)).has_value()) << key;
}

// Duplicate and empty secrets are dropped, which leaves one entry.
TEST(Engine, LogHidesSecretsAndShowsTheNewest200) {
    EngineHarness h;
    const auto engine = h.create();
    engine->parts().log.addSecret(QStringLiteral("tok-8f3a9c"));
    engine->parts().log.addSecret(QStringLiteral("tok-8f3a9c"));
    engine->parts().log.addSecret(QString());
    EXPECT_EQ(engine->parts().log.secrets(), QStringList{QStringLiteral("tok-8f3a9c")});

    SignalCount changed(engine.get(), &Engine::eventsChanged);
    // 205 events one second apart. The signal fires once per event, but events() keeps only the
    // newest 200: index 0 is event 204, and index 199 is event 204 − 199 = 5.
    for (int i = 0; i < 205; ++i) {
        h.clock->advance(1);
        engine->log(QStringLiteral("第%1次 token tok-8f3a9c 用完").arg(i), QStringLiteral("info"), QString(), QString());
    }
    EXPECT_EQ(changed.count(), 205);
    const QList<Event> events = engine->events();
    ASSERT_EQ(events.size(), 200);
    EXPECT_TRUE(events[0].message.startsWith(QStringLiteral("第204次")));
    EXPECT_EQ(events[0].at, h.clock->now());
    EXPECT_EQ(events[0].level, QStringLiteral("info"));
    // Event ids are uppercase UUIDs.
    EXPECT_TRUE(text::fullMatch(text::wholeText(QStringLiteral("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")), events[0].id));
    EXPECT_TRUE(events[199].message.startsWith(QStringLiteral("第5次")));
    // Every stored row is masked, not only the ones shown.
    for (const Event& e : engine->parts().store.events(false, 10000)) {
        EXPECT_FALSE(e.message.contains(QStringLiteral("tok-8f3a9c"))) << e.message.toStdString();
        EXPECT_TRUE(e.message.contains(QStringLiteral("[已隐藏]"))) << e.message.toStdString();
    }
}

TEST(Engine, FailedLogLeavesTheShownEventsAsTheyWere) {
    EngineHarness h;
    const auto engine = h.create();
    engine->log(QStringLiteral("kept"), QStringLiteral("info"), QString(), QString());
    RawStore raw(engine->parts().root);
    raw.exec(QStringLiteral("CREATE TRIGGER f BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT,'x'); END;"));
    // The trigger aborts every insert into events, so this log() fails with the save-failed
    // message.
    EXPECT_EQ(errorOf([&] { engine->log(QStringLiteral("lost"), QStringLiteral("info"), QString(), QString()); }), kSaveFailed);
    // The failed event is not added to the shown list either.
    ASSERT_EQ(engine->events().size(), 1);
    EXPECT_EQ(engine->events()[0].message, QStringLiteral("kept"));
}

TEST(Engine, PublishedFieldsSignalRealChangesAndWindowsAreChangedById) {
    EngineHarness h;
    const auto engine = h.create();
    SignalCount status(engine.get(), &Engine::bitStatusChanged);
    SignalCount profiles(engine.get(), &Engine::profilesChanged);
    // Setting the current value emits nothing; only the change to a new value counts, giving one
    // emission.
    engine->setBitStatus(QStringLiteral("待检测"));
    engine->setBitStatus(QStringLiteral("连接中断"));
    EXPECT_EQ(status.count(), 1);

    engine->parts().book.setWindows({sampleProfile(QStringLiteral("w1")), sampleProfile(QStringLiteral("w2"))});
    EXPECT_TRUE(engine->parts().book.update(QStringLiteral("w2"), [](ManagedProfile& p) { p.lastError = QStringLiteral("x"); }));
    EXPECT_FALSE(engine->parts().book.update(QStringLiteral("gone"), [](ManagedProfile& p) { p.lastError = QStringLiteral("y"); }));
    // setWindows and the successful update emit one change each. An update of a missing id returns
    // false and emits nothing.
    EXPECT_EQ(profiles.count(), 2);
    EXPECT_EQ(engine->parts().book.find(QStringLiteral("w2"))->lastError, QStringLiteral("x"));
    EXPECT_EQ(engine->parts().book.find(QStringLiteral("w1"))->lastError, QStringLiteral("上次失败"));
    EXPECT_FALSE(engine->parts().book.find(QStringLiteral("gone")).has_value());
}

// The "--local-qa" argument turns on isolated QA, and WENDAR_LAUNCHCTL_TOOL chooses the program of
// the process-based launch-agent tool.
TEST(Engine, StandardEnvironmentTakesTheTestEnvironmentFromTheDeviceServiceRules) {
    HostBridge::Environment qa;
    qa.arguments = QStringList{QStringLiteral("OrvConsole"), QStringLiteral("--local-qa")};
    // Restored when the test ends, so later tests see the variable as it was.
    const ScopedVariable tool("WENDAR_LAUNCHCTL_TOOL", "/opt/test/launchctl");
    const EngineEnvironment environment = EngineEnvironment::standard(HostBridge(qa));
    EXPECT_TRUE(environment.isolatedQA);
    const auto* process = dynamic_cast<const ProcessLaunchAgentTool*>(environment.launchAgents.get());
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->program(), QStringLiteral("/opt/test/launchctl"));
}

TEST(Engine, VersionFallsBackWithoutABundleVersion) {
    // The test program runs outside a bundle.
    EXPECT_EQ(Engine::version(), QStringLiteral("3.0.0"));
    // With no bundle version the fallback is used; a given version is returned as it is.
    EXPECT_EQ(Engine::versionFrom(std::nullopt), QStringLiteral("3.0.0"));
    EXPECT_EQ(Engine::versionFrom(QStringLiteral("3.4.1")), QStringLiteral("3.4.1"));
}

}  // namespace
