/*
 * Tests the setup entry points and ToolRunner against fakes rather than a real install. Argument
 * parsing is checked case by case. The command-line runner is checked for its printed outcome and
 * its exit status, and the dialog runner for the alerts it shows, which RecordedAlerts records and
 * answers from a queue. ToolRunner runs small shell scripts written into a temporary folder, so
 * that each exit status, and a death by signal, can be produced on demand.
 */
#include "SetupFixture.h"

#include "util/Errors.h"
#include "setup/SetupEntry.h"
#include "setup/SetupError.h"
#include "setup/ToolRunner.h"
#include "support/TempHome.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace wendar::test {
namespace {

using setup::Alert;
using setup::SetupEntry;

// A switch counts only when an argument equals it exactly; the cases mix order, unrelated
// arguments and near misses.
TEST(SetupEntryTest, SwitchesCountOnlyAsWholeArgumentsInAnyPosition) {
    struct Case {
        QStringList arguments;
        bool install;
        bool maintainHost;
    };
    const QList<Case> cases{
        {{}, false, false},
        {{QStringLiteral("--install")}, true, false},
        {{QStringLiteral("-psn_0_1"), QStringLiteral("--maintain-host"), QStringLiteral("x"), QStringLiteral("--install")}, true, true},
        {{QStringLiteral("--maintain-host")}, false, true},   // dialog mode, which never maintains
        {{QStringLiteral("--install=1"), QStringLiteral("--INSTALL"), QStringLiteral(" --install")}, false, false},
        {{QStringLiteral("--install"), QStringLiteral("--maintain-host ")}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char('|')).toStdString());
        const auto parsed = SetupEntry::parse(c.arguments);
        EXPECT_EQ(parsed.install, c.install);
        EXPECT_EQ(parsed.maintainHost, c.maintainHost);
    }
}

// The runner wrote through the stream's buffer, so it is flushed and rewound before the whole file
// is read back from its start.
QByteArray contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    QByteArray bytes;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, static_cast<qsizetype>(n));
    return bytes;
}

// Each case gives the install callback a behaviour and the stdout and stderr text expected:
// success prints one line to stdout and exits 0, and either error type prints its message alone to
// stderr and exits 1.
TEST(SetupEntryTest, CommandLinePrintsItsOutcomeAndExitsZeroOrOne) {
    struct Case {
        std::function<void(bool)> install;
        int status;
        QByteArray out;
        QByteArray err;
    };
    const QList<Case> cases{
        {[](bool) {}, 0, "Orv 安装完成；固定设备服务已注册，控制台已打开。\n", ""},
        {[](bool) { throw setup::SetupError(QStringLiteral("安装包角色不匹配")); }, 1, "", "安装包角色不匹配\n"},
        {[](bool) { throw PlatformError(QStringLiteral("mkdir /x: Permission denied")); }, 1, "", "mkdir /x: Permission denied\n"},
    };
    for (const Case& c : cases) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        bool sawMaintenance = false;
        // The true passed in must reach the callback unchanged; sawMaintenance checks that the
        // command line passes the maintenance flag through.
        const int status = SetupEntry::runCommandLine([&](bool m) { sawMaintenance = m; c.install(m); }, true, out, err);
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(sawMaintenance);
        EXPECT_EQ(contents(out), c.out);
        EXPECT_EQ(contents(err), c.err);
        std::fclose(out);
        std::fclose(err);
    }
}

class RecordedAlerts : public setup::SetupAlerts {
public:
    QList<int> answers;
    QList<Alert> shown;
    // With no answers queued it returns 0, which the dialog takes as the first button; so a test
    // that queues nothing installs.
    int show(const Alert& alert) override {
        shown.append(alert);
        return answers.isEmpty() ? 0 : answers.takeFirst();
    }
};

TEST(SetupEntryTest, DialogAsksFirstInstallsWithoutMaintenanceAndShowsAFailure) {
    const QString askText = QStringLiteral(
        "程序将安装到你的应用程序目录，并保留已有连接和插件。固定设备服务保存系统权限，之后日常更新只替换控制台。");
    // Cancel, or an alert closed without a button: nothing is installed.
    for (const int answer : {1, -1}) {
        RecordedAlerts alerts;
        alerts.answers = {answer};
        int installs = 0;
        // Answer 1 is the second button and -1 a closed alert; both must return 0 without calling
        // install.
        EXPECT_EQ(SetupEntry::runDialog(alerts, [&](bool) { ++installs; }), 0);
        EXPECT_EQ(installs, 0);
        ASSERT_EQ(alerts.shown.size(), 1);
        EXPECT_EQ(alerts.shown[0].message, QStringLiteral("安装 Orv Wendar"));
        EXPECT_EQ(alerts.shown[0].informative, askText);
        EXPECT_EQ(alerts.shown[0].buttons, (QStringList{QStringLiteral("安装并打开"), QStringLiteral("取消")}));
    }
    // Install: success shows nothing more; a failure is shown in "安装未完成" with the platform's button.
    {
        RecordedAlerts alerts;
        QList<bool> maintenance;
        EXPECT_EQ(SetupEntry::runDialog(alerts, [&](bool m) { maintenance.append(m); }), 0);
        EXPECT_EQ(maintenance, QList<bool>{false});
        // Success adds no second alert, so only the question was shown.
        EXPECT_EQ(alerts.shown.size(), 1);
    }
    {
        RecordedAlerts alerts;
        EXPECT_EQ(SetupEntry::runDialog(alerts, [](bool) { throw setup::SetupError(QStringLiteral("安装资源缺失")); }), 0);
        ASSERT_EQ(alerts.shown.size(), 2);
        EXPECT_EQ(alerts.shown[1].message, QStringLiteral("安装未完成"));
        EXPECT_EQ(alerts.shown[1].informative, QStringLiteral("安装资源缺失"));
        // An empty button list leaves the choice of button to the platform.
        EXPECT_TRUE(alerts.shown[1].buttons.isEmpty());
    }
}

TEST(ToolRunnerTest, StatusesFailuresAndToolsThatCannotStart) {
    QTemporaryDir dir(tempRoot() + QStringLiteral("/wendar-tools-XXXXXX"));
    const QString tool = dir.path() + QStringLiteral("/launchctl");
    // The script prints noise on both streams and exits with its first argument, so the status can
    // be chosen per call and output does not affect it.
    writeFile(tool, "#!/bin/sh\necho noise; echo noise >&2; exit \"$1\"\n", 0755);
    const setup::ToolRunner runner;

    EXPECT_EQ(runner.run(tool, {QStringLiteral("0")}, false), 0);
    // With failures allowed, a nonzero status such as 113 is returned instead of thrown.
    EXPECT_EQ(runner.run(tool, {QStringLiteral("113")}, true), 113);
    try {
        runner.run(tool, {QStringLiteral("5")}, false);
        ADD_FAILURE() << "status 5 passed";
    } catch (const setup::SetupError& e) {
        // The message names the tool by its file name, not its full path, together with the
        // status.
        EXPECT_EQ(e.message(), QStringLiteral("安装步骤失败：launchctl，状态 5"));
    }

    // A tool that cannot be started is the platform's failure, even when failures are allowed.
    for (const bool allowFailure : {false, true}) {
        try {
            runner.run(dir.path() + QStringLiteral("/open"), {}, allowFailure);
            ADD_FAILURE() << "a missing tool ran";
        } catch (const setup::SetupError& e) {
            ADD_FAILURE() << "a missing tool gave the installer's text: " << e.what();
        } catch (const PlatformError& e) {
            // The error must not carry the installer's step-failure prefix.
            EXPECT_FALSE(e.description().startsWith(QStringLiteral("安装步骤失败"))) << e.what();
        }
    }

    // A tool ended by a signal never counts as success.
    const QString killed = dir.path() + QStringLiteral("/killed");
    // The shell sends SIGTERM to itself, so it never reaches a normal exit.
    writeFile(killed, "#!/bin/sh\nkill -TERM $$\n", 0755);
    EXPECT_NE(runner.run(killed, {}, true), 0);
    EXPECT_THROW(runner.run(killed, {}, false), setup::SetupError);
}

}  // namespace
}  // namespace wendar::test
