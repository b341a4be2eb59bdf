/*
 * Tests Engine::setAutomatic and Engine::restoreLegacy, which hand patrolling between the engine
 * and a legacy launch agent. The fixture swaps the launch-agent tool for a RecordingTool whose
 * calls() lists every bootout and bootstrap run and whose setOutcome picks an exit status or a
 * hang. start() creates the engine with the two preconditions for switching on, a passed self-test
 * and a connected status. Switching on copies the agent's file into the data folder, stops the
 * agent, moves the file aside, saves autoRun true and logs one info event. restoreLegacy puts the
 * backup back, bootstraps the agent and saves autoRun false. Refusals and failed stops must leave
 * files, saved records and events unchanged.
 */
#include "EngineHarness.h"

#include "support/QtPrinters.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace wendar;
using namespace wendar::test;

namespace {

// Refusal text when the "self-test-passed" record is anything other than the bytes true.
const QString kNoSelfTest = QStringLiteral("请先通过本机完整自检，再启用自动巡检");
// Refusal text for a status that does not count as connected; a status that only contains the
// connected word somewhere inside is refused too.
const QString kNotConnected = QStringLiteral("请先连接支持新版Wendar的 Orv 服务");
// Refusal text in the isolated test environment when a managed window has no creation job that
// made it.
const QString kQaForeignWindow = QStringLiteral("本机测试版只能自动巡检由它创建的独立窗口");
// Shown when bootout exits with a status other than 0 or 3, or hangs past the tool's bound.
const QString kNotStopped = QStringLiteral("旧Wendar尚未停止，避免两个控制器同时运行");
const QString kStopped = QStringLiteral("旧Wendar已停用，原配置与启动文件已保留");
const QString kNoBackup = QStringLiteral("这台机器没有由本Wendar保留的旧启动配置");
// Restore is refused when a file at the agent path differs from the backup.
const QString kChanged = QStringLiteral("旧启动配置已被修改，停止自动恢复");
// Restore's bootstrap failed after autoRun false was already saved, so the patrol stays paused.
const QString kNotStarted = QStringLiteral("自动巡检已暂停，旧Wendar启动未成功，请导出诊断检查");
const QString kRestored = QStringLiteral("已暂停原生Wendar巡检并恢复旧Wendar启动配置");

// Byte comparisons against this property list show whether each file was copied, moved or left
// untouched.
const QByteArray kAgentPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Label</key>"
    "<string>com.orv.ext-sync</string></dict></plist>\n";

// The stop call in the form calls() records it, for the agent's label in the current user's GUI
// domain.
QString bootout() { return QStringLiteral("bootout|gui/%1/com.orv.ext-sync").arg(::getuid()); }
// The start call also names the agent's file at its usual path.
QString bootstrap() {
    return QStringLiteral("bootstrap|gui/%1|").arg(::getuid()) + Engine::legacyAgentPath();
}

class AutomaticMode : public ::testing::Test {
protected:
    // The recording tool is installed on the harness before any engine is created, because
    // h.create() picks up h.launchAgents.
    AutomaticMode() : tool(h.home.file(QStringLiteral("tool"))) {
        h.launchAgents = tool.tool();
    }

    // Saves the self-test flag as the bytes true and sets a connected status, so
    // setAutomatic(true) gets past its precondition checks.
    void start() {
        engine = h.create();
        engine->parts().store.saveBytes(QStringLiteral("self-test-passed"), "true");
        engine->setOrvStatus(QStringLiteral("已连接 · 日志已同步"));
    }
    void installLegacyAgent(const QByteArray& bytes = kAgentPlist) { writeFile(Engine::legacyAgentPath(), bytes); }

    bool agentPresent() const { return QFileInfo::exists(Engine::legacyAgentPath()); }
    bool asidePresent() const { return QFileInfo::exists(Engine::legacyAgentAsidePath()); }
    bool backupPresent() const { return QFileInfo::exists(engine->legacyBackupPath()); }
    // nullopt means no "connection" record was ever saved, which tells a refusal apart from a
    // saved false.
    std::optional<bool> savedAutoRun() {
        const auto c = engine->parts().store.load<Connection>(QStringLiteral("connection"));
        if (!c) return std::nullopt;
        return c->autoRun;
    }
    QStringList eventMessages() {
        QStringList out;
        // The store gives events newest first; prepending turns them into an oldest-first list of
        // "level:message" strings.
        for (const Event& e : engine->parts().store.events(false, 10000)) out.prepend(e.level + u':' + e.message);
        return out;
    }

    // Declared before tool, since tool's initializer and the constructor body both use h.
    EngineHarness h;
    RecordingTool tool;
    std::unique_ptr<Engine> engine;
};

// A refused switch changes nothing: no tool run, no file touched, nothing saved or logged.
TEST_F(AutomaticMode, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::optional<QByteArray> selfTest;  // kv "self-test-passed"; nullopt: absent
        QString orvStatus;
        QString expected;
    };
    // Only the exact bytes true pass the self-test check: false, a quoted JSON string and the
    // number 1 are all refused, and the status cases are refused even with a passed self-test.
    const Case cases[] = {
        {"no self-test", std::nullopt, QStringLiteral("已连接 · 日志已同步"), kNoSelfTest},
        {"self-test failed", QByteArray("false"), QStringLiteral("已连接 · 日志已同步"), kNoSelfTest},
        {"self-test text true", QByteArray("\"true\""), QStringLiteral("已连接 · 日志已同步"), kNoSelfTest},
        {"self-test number", QByteArray("1"), QStringLiteral("已连接 · 日志已同步"), kNoSelfTest},
        {"never connected", QByteArray("true"), QStringLiteral("尚未连接"), kNotConnected},
        {"server without the protocol", QByteArray("true"), QStringLiteral("服务器尚未支持新版Wendar"), kNotConnected},
        {"connected only inside the text", QByteArray("true"), QStringLiteral("未 已连接"), kNotConnected},
    };
    installLegacyAgent();
    // One engine serves every case; each case rewrites the self-test record and the status before
    // switching on.
    engine = h.create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.selfTest) engine->parts().store.saveBytes(QStringLiteral("self-test-passed"), *c.selfTest);
        else engine->parts().store.remove(QStringLiteral("self-test-passed"));
        engine->setOrvStatus(c.orvStatus);
        EXPECT_EQ(errorOf([&] { engine->setAutomatic(true); }), c.expected);
        EXPECT_FALSE(engine->connection().autoRun);
        // A refusal never writes the "connection" record.
        EXPECT_FALSE(savedAutoRun().has_value());
        EXPECT_TRUE(tool.calls().isEmpty());
        EXPECT_EQ(readFile(Engine::legacyAgentPath()), kAgentPlist);
        EXPECT_FALSE(backupPresent());
        EXPECT_FALSE(asidePresent());
        EXPECT_TRUE(eventMessages().isEmpty());
    }
}

TEST_F(AutomaticMode, WithoutTheLegacyAgentSwitchingOnOnlySavesAutoRun) {
    start();
    // With no agent file there is nothing to stop: only autoRun is saved, with no tool call,
    // backup or event.
    engine->setAutomatic(true);
    EXPECT_TRUE(engine->connection().autoRun);
    EXPECT_EQ(savedAutoRun(), true);
    EXPECT_TRUE(tool.calls().isEmpty());
    EXPECT_FALSE(backupPresent());
    EXPECT_TRUE(eventMessages().isEmpty());

    engine->setAutomatic(false);
    EXPECT_FALSE(engine->connection().autoRun);
    EXPECT_EQ(savedAutoRun(), false);
}

TEST_F(AutomaticMode, HandOverStopsTheLegacyAgentAndMovesItsFileAside) {
    // Exit status 0 and 3 both count as a stopped agent; each status gets its own harness and
    // tool, so recorded calls start empty.
    for (const char* status : {"0", "3"}) {
        SCOPED_TRACE(status);
        EngineHarness h2;
        RecordingTool tool2(h2.home.file(QStringLiteral("tool")));
        h2.launchAgents = tool2.tool();
        tool2.setOutcome(QString::fromLatin1(status));
        writeFile(Engine::legacyAgentPath(), kAgentPlist);
        const auto e = h2.create();
        e->parts().store.saveBytes(QStringLiteral("self-test-passed"), "true");
        e->setOrvStatus(QStringLiteral("已连接 · 日志已同步"));

        e->setAutomatic(true);
        EXPECT_EQ(tool2.calls(), QStringList{bootout()});
        EXPECT_FALSE(QFileInfo::exists(Engine::legacyAgentPath()));
        EXPECT_EQ(readFile(Engine::legacyAgentAsidePath()), kAgentPlist);
        EXPECT_EQ(readFile(e->legacyBackupPath()), kAgentPlist);
        // The backup lives in the engine's data folder, apart from the moved-aside copy next to
        // the agent's path.
        EXPECT_EQ(e->legacyBackupPath(), e->parts().root + QStringLiteral("/legacy-launchagent.plist"));
        EXPECT_TRUE(e->connection().autoRun);
        EXPECT_EQ(e->parts().store.load<Connection>(QStringLiteral("connection"))->autoRun, true);
        ASSERT_EQ(e->events().size(), 1);
        EXPECT_EQ(e->events()[0].message, kStopped);
        EXPECT_EQ(e->events()[0].level, QStringLiteral("info"));
        EXPECT_EQ(e->events()[0].profile, QString());
        EXPECT_EQ(e->events()[0].task, QString());

        // Switching on again finds no launch-agent file: only autoRun is set; the backup is not redone.
        e->setAutomatic(false);
        e->setAutomatic(true);
        // Still one call in total: the second switch-on found no file at the agent path.
        EXPECT_EQ(tool2.calls().size(), 1);
        EXPECT_EQ(e->events().size(), 1);
        EXPECT_TRUE(e->connection().autoRun);
    }
}

// The tool refuses, hangs or cannot be started: the agent may still run, so automatic mode stays off and
// the launch-agent file stays where it is. The backup, made before the stop, stays.
TEST_F(AutomaticMode, FailedStopLeavesAutomaticModeOff) {
    struct Case {
        const char* name;
        QString outcome;
        QString expected;
    };
    // Exit 1, exit 5 and a hang all leave the agent possibly running; the calls accumulate to
    // three bootouts over the loop.
    const Case cases[] = {
        {"exit 1", QStringLiteral("1"), kNotStopped},
        {"exit 5", QStringLiteral("5"), kNotStopped},
        {"hangs past the bound", QStringLiteral("hang"), kNotStopped},
    };
    installLegacyAgent();
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool.setOutcome(c.outcome);
        EXPECT_EQ(errorOf([&] { engine->setAutomatic(true); }), c.expected);
        EXPECT_FALSE(engine->connection().autoRun);
        EXPECT_FALSE(savedAutoRun().has_value());
        EXPECT_EQ(readFile(Engine::legacyAgentPath()), kAgentPlist);
        EXPECT_FALSE(asidePresent());
        // The backup is written before the bootout, so it is already there when the stop fails.
        EXPECT_EQ(readFile(engine->legacyBackupPath()), kAgentPlist);
        EXPECT_TRUE(eventMessages().isEmpty());
    }
    EXPECT_EQ(tool.calls(), (QStringList{bootout(), bootout(), bootout()}));
}

TEST_F(AutomaticMode, ToolThatCannotStartFailsWithThePlatformError) {
    installLegacyAgent();
    // A tool path with no program behind it makes the start itself fail; that platform error is
    // shown rather than kNotStopped.
    h.launchAgents = std::make_shared<ProcessLaunchAgentTool>(h.home.file(QStringLiteral("no-such-tool")));
    start();
    const QString error = errorOf([&] { engine->setAutomatic(true); });
    EXPECT_FALSE(error.isEmpty());
    EXPECT_NE(error, kNotStopped);
    EXPECT_FALSE(engine->connection().autoRun);
    EXPECT_TRUE(agentPresent());
}

TEST_F(AutomaticMode, TestEnvironmentOnlyManagesWindowsItCreatedAndNeverTouchesTheLegacyAgent) {
    // In the isolated test environment the tool is never run and the agent's file is never
    // touched; switching on is allowed only when every managed window was made by a creation job.
    h.isolatedQA = true;
    installLegacyAgent();
    start();
    // No managed windows at all.
    engine->setAutomatic(true);
    EXPECT_TRUE(engine->connection().autoRun);
    engine->setAutomatic(false);

    CreationJob job;
    job.profileID = QStringLiteral("made");
    // A job with no profileID yet matches no window and causes no refusal.
    CreationJob unsubmitted;  // no window yet
    engine->parts().book.setJobs({unsubmitted, job});
    engine->parts().book.setWindows({ManagedProfile(QStringLiteral("made"), QStringLiteral("一"), {})});
    engine->setAutomatic(true);
    EXPECT_TRUE(engine->connection().autoRun);
    engine->setAutomatic(false);

    // "adopted" has no job with its ID, so switching on is refused.
    engine->parts().book.setWindows({ManagedProfile(QStringLiteral("made"), QStringLiteral("一"), {}),
                         ManagedProfile(QStringLiteral("adopted"), QStringLiteral("二"), {})});
    EXPECT_EQ(errorOf([&] { engine->setAutomatic(true); }), kQaForeignWindow);
    EXPECT_FALSE(engine->connection().autoRun);
    // false, not nullopt: the earlier switch-off saved it.
    EXPECT_EQ(savedAutoRun(), false);

    EXPECT_TRUE(tool.calls().isEmpty());
    EXPECT_EQ(readFile(Engine::legacyAgentPath()), kAgentPlist);
    EXPECT_FALSE(backupPresent());
    EXPECT_FALSE(asidePresent());
}

// The launch-agent file belongs to another program: one far larger than any property list is refused
// before anything is read whole, copied or stopped.
TEST_F(AutomaticMode, AnOversizedLaunchAgentFileIsRefusedUnread) {
    installLegacyAgent();
    // Truncating to 64 MiB makes a sparse file whose size alone exceeds the 1048576-byte limit; it
    // is refused before any read, copy or bootout.
    ASSERT_EQ(::truncate(QFile::encodeName(Engine::legacyAgentPath()).constData(), 64LL << 20), 0);  // sparse
    start();
    const QString error = errorOf([&] { engine->setAutomatic(true); });
    EXPECT_TRUE(error.endsWith(QStringLiteral(": file larger than 1048576 bytes"))) << error.toStdString();
    EXPECT_TRUE(tool.calls().isEmpty());
    EXPECT_FALSE(backupPresent());
    EXPECT_FALSE(asidePresent());
    EXPECT_FALSE(engine->connection().autoRun);
}

TEST_F(AutomaticMode, RestoreRefusalsChangeNothing) {
    installLegacyAgent();
    start();
    engine->setAutomatic(true);
    EXPECT_EQ(eventMessages().size(), 1);

    // The backup is gone (it is never removed by us; here the user did it).
    const QByteArray backup = readFile(engine->legacyBackupPath());
    QFile::remove(engine->legacyBackupPath());
    EXPECT_EQ(errorOf([&] { engine->restoreLegacy(); }), kNoBackup);
    writeFile(engine->legacyBackupPath(), backup);

    // A launch-agent file that differs from the backup.
    installLegacyAgent(kAgentPlist + "<!-- edited -->\n");
    EXPECT_EQ(errorOf([&] { engine->restoreLegacy(); }), kChanged);

    EXPECT_TRUE(engine->connection().autoRun);
    EXPECT_EQ(savedAutoRun(), true);
    // Only the first hand-over's bootout: neither refused restore ran the tool.
    EXPECT_EQ(tool.calls(), QStringList{bootout()});
    EXPECT_EQ(eventMessages().size(), 1);
}

TEST_F(AutomaticMode, RestoreWithoutABackupOnAFreshMachine) {
    start();
    EXPECT_EQ(errorOf([&] { engine->restoreLegacy(); }), kNoBackup);
    EXPECT_FALSE(savedAutoRun().has_value());
    EXPECT_TRUE(tool.calls().isEmpty());
}

TEST_F(AutomaticMode, RestorePutsTheBackupBackAndStartsTheLegacyAgent) {
    installLegacyAgent();
    start();
    engine->setAutomatic(true);
    ASSERT_FALSE(agentPresent());

    engine->restoreLegacy();
    // The bootout comes from the hand-over, then restore bootstraps the agent's path.
    EXPECT_EQ(tool.calls(), (QStringList{bootout(), bootstrap()}));
    EXPECT_EQ(readFile(Engine::legacyAgentPath()), kAgentPlist);
    // The moved-aside copy stays after the restore; the file at the agent path is written from the
    // backup.
    EXPECT_EQ(readFile(Engine::legacyAgentAsidePath()), kAgentPlist);
    EXPECT_EQ(readFile(engine->legacyBackupPath()), kAgentPlist);
    EXPECT_FALSE(engine->connection().autoRun);
    EXPECT_EQ(savedAutoRun(), false);
    EXPECT_EQ(eventMessages(), (QStringList{QStringLiteral("info:") + kStopped, QStringLiteral("info:") + kRestored}));

    // Restoring again: the file is there and equal to the backup, so it is bootstrapped as it is.
    struct stat before {};
    ::stat(QFile::encodeName(Engine::legacyAgentPath()).constData(), &before);
    // The inode is the same before and after: the file equal to the backup is not rewritten, only
    // bootstrapped once more.
    engine->restoreLegacy();
    struct stat after {};
    ::stat(QFile::encodeName(Engine::legacyAgentPath()).constData(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(tool.calls(), (QStringList{bootout(), bootstrap(), bootstrap()}));
}

// After the save of autoRun false the patrol stays paused whatever the tool does; the message says so.
TEST_F(AutomaticMode, FailedStartLeavesThePatrolPaused) {
    // Exit 1, exit 3 and a hang all fail the bootstrap, although exit 3 counts as success for a
    // bootout.
    for (const QString& outcome : {QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("hang")}) {
        SCOPED_TRACE(outcome.toStdString());
        EngineHarness h2;
        RecordingTool tool2(h2.home.file(QStringLiteral("tool")));
        h2.launchAgents = tool2.tool();
        writeFile(Engine::legacyAgentPath(), kAgentPlist);
        const auto e = h2.create();
        e->parts().store.saveBytes(QStringLiteral("self-test-passed"), "true");
        e->setOrvStatus(QStringLiteral("已连接 · 日志已同步"));
        // The hand-over runs with the tool's default outcome and succeeds; the failing outcome is
        // set only for the restore.
        e->setAutomatic(true);

        tool2.setOutcome(outcome);
        EXPECT_EQ(errorOf([&] { e->restoreLegacy(); }), kNotStarted);
        EXPECT_FALSE(e->connection().autoRun);
        // autoRun false was saved before the bootstrap, and it stays false even though the
        // bootstrap failed.
        EXPECT_EQ(e->parts().store.load<Connection>(QStringLiteral("connection"))->autoRun, false);
        EXPECT_EQ(readFile(Engine::legacyAgentPath()), kAgentPlist);
        // The failed start logs no event.
        EXPECT_EQ(e->events().size(), 1);  // only the hand-over's
    }
}

// Switching on after a restore: the moved-aside copy exists already. The launch-agent file must not stay
// behind to start the legacy agent at the next login; it is preserved in the moved-aside copy and the
// backup, so it goes.
TEST_F(AutomaticMode, SwitchingOnAfterARestoreRemovesTheRestoredFile) {
    installLegacyAgent();
    start();
    engine->setAutomatic(true);
    engine->restoreLegacy();
    ASSERT_TRUE(agentPresent());
    ASSERT_TRUE(asidePresent());

    // The restored file equals the moved-aside copy and the backup, so it is removed after a fresh
    // bootout instead of being kept.
    engine->setAutomatic(true);
    EXPECT_EQ(tool.calls(), (QStringList{bootout(), bootstrap(), bootout()}));
    EXPECT_FALSE(agentPresent());
    EXPECT_EQ(readFile(Engine::legacyAgentAsidePath()), kAgentPlist);
    EXPECT_EQ(readFile(engine->legacyBackupPath()), kAgentPlist);
    EXPECT_EQ(savedAutoRun(), true);
    // Each hand-over logs kStopped again.
    EXPECT_EQ(eventMessages().last(), QStringLiteral("info:") + kStopped);

    // And the cycle can be repeated.
    engine->restoreLegacy();
    EXPECT_EQ(readFile(Engine::legacyAgentPath()), kAgentPlist);
    EXPECT_EQ(savedAutoRun(), false);
}

TEST_F(AutomaticMode, SwitchingOnAfterARestoreKeepsAFileThatMatchesNoCopy) {
    installLegacyAgent();
    start();
    engine->setAutomatic(true);
    engine->restoreLegacy();
    // The legacy agent's own installer rewrote its file after the restore.
    const QByteArray rewritten = kAgentPlist + "<!-- v2 -->\n";
    // The file at the agent path now matches neither the moved-aside copy nor the backup.
    installLegacyAgent(rewritten);

    engine->setAutomatic(true);
    EXPECT_EQ(tool.calls(), (QStringList{bootout(), bootstrap(), bootout()}));
    // A file that matches no copy is kept as it is, the copies keep the original bytes, and a
    // warning is logged just before kStopped.
    EXPECT_EQ(readFile(Engine::legacyAgentPath()), rewritten);
    EXPECT_EQ(readFile(Engine::legacyAgentAsidePath()), kAgentPlist);
    EXPECT_EQ(readFile(engine->legacyBackupPath()), kAgentPlist);
    EXPECT_EQ(savedAutoRun(), true);
    const QStringList messages = eventMessages();
    ASSERT_GE(messages.size(), 2);
    EXPECT_TRUE(messages[messages.size() - 2].startsWith(QStringLiteral("warn:"))) << messages.join(u'\n').toStdString();
    EXPECT_EQ(messages.last(), QStringLiteral("info:") + kStopped);
}

TEST_F(AutomaticMode, SwitchingOffLeavesTheLegacyAgentAlone) {
    installLegacyAgent();
    start();
    // Switching off runs no tool, makes no backup and leaves the agent's file as it is; it only
    // saves autoRun false.
    engine->setAutomatic(false);
    EXPECT_EQ(savedAutoRun(), false);
    EXPECT_TRUE(tool.calls().isEmpty());
    EXPECT_EQ(readFile(Engine::legacyAgentPath()), kAgentPlist);
    EXPECT_FALSE(backupPresent());
}

}  // namespace
