// The built console program, run as a user runs it: both probes against the real device service in a
// signed fixture world (temporary HOME, runtime folder and test keyring), the failure path of a probe,
// and a second console started while one runs.
#include "DeviceWorld.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

using namespace wendar::test;

namespace {

struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the console inside its bundle to its end; the display is offscreen.
Outcome runConsole(const DeviceWorld& world, const QString& bundle, const QStringList& arguments) {
    QProcess p;
    QProcessEnvironment env = world.environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(bundle + QStringLiteral("/Contents/MacOS/OrvConsole"), arguments);
    Outcome o;
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        o.err = QStringLiteral("(timed out)");
        return o;
    }
    o.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    o.out = QString::fromUtf8(p.readAllStandardOutput());
    o.err = QString::fromUtf8(p.readAllStandardError());
    return o;
}

QString lastLine(const QString& text) {
    const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

class ConsoleProgram : public ::testing::Test {
protected:
    DeviceWorld world;
    QString console = world.makeConsole(DeviceWorld::hostRequirement(), {}, QStringLiteral("quorlen.orv.wendar.console"),
                                        true, QStringLiteral(WENDAR_CONSOLE_PROGRAM));
};

TEST_F(ConsoleProgram, StatusProbePrintsTheServiceReplyAsOneSortedLine) {
    world.startService(world.makeService(), {QStringLiteral("--service")});
    // "--cleanup" without the keychain probe changes nothing.
    for (const QStringList& arguments : {QStringList{QStringLiteral("--permission-host-status")},
                                         QStringList{QStringLiteral("--cleanup"), QStringLiteral("--permission-host-status")}}) {
        const Outcome o = runConsole(world, console, arguments);
        EXPECT_EQ(o.exitCode, 0) << qPrintable(o.err);
        EXPECT_EQ(o.out, QStringLiteral(R"({"accessibility":false,"credential_waiting":[],"host_version":"1.0.0",)"
                                        R"("installing":false,"ok":true})") + u'\n');
    }
}

TEST_F(ConsoleProgram, VaultProbeWritesOnceReadsBackAndCleansUp) {
    world.startService(world.makeService(), {QStringLiteral("--service")});
    const QStringList probe = {QStringLiteral("--local-qa"), QStringLiteral("--permission-host-vault-probe")};
    const Outcome first = runConsole(world, console, probe);
    ASSERT_EQ(first.exitCode, 0) << qPrintable(first.err);
    static const QRegularExpression digest(QStringLiteral("\\A[0-9a-f]{64}\n\\z"));
    EXPECT_TRUE(digest.match(first.out).hasMatch()) << qPrintable(first.out);

    // The item stays: a second run reads the same value (with the status switch ignored).
    const Outcome second = runConsole(world, console, probe + QStringList{QStringLiteral("--permission-host-status")});
    EXPECT_EQ(second.exitCode, 0) << qPrintable(second.err);
    EXPECT_EQ(second.out, first.out);

    const Outcome removed = runConsole(world, console, probe + QStringList{QStringLiteral("--cleanup")});
    EXPECT_EQ(removed.exitCode, 0) << qPrintable(removed.err);
    EXPECT_EQ(removed.out, QStringLiteral("probe removed\n"));

    const Outcome fresh = runConsole(world, console, probe);
    EXPECT_EQ(fresh.exitCode, 0) << qPrintable(fresh.err);
    EXPECT_TRUE(digest.match(fresh.out).hasMatch());
    EXPECT_NE(fresh.out, first.out);
}

TEST_F(ConsoleProgram, ProbeFailuresGoToStandardErrorWithoutAnAlert) {
    // No service runs. The keychain probe outside the test environment fails before sending anything, so
    // its error is the environment rule, not the missing service.
    struct Case {
        QStringList arguments;
        QString error;
    };
    const Case cases[] = {
        {{QStringLiteral("--permission-host-status")}, QStringLiteral("固定设备服务未连接，请打开 Orv Wendar")},
        {{QStringLiteral("--permission-host-vault-probe")}, QStringLiteral("钥匙串升级探针只允许测试环境")},
        {{QStringLiteral("--permission-host-vault-probe"), QStringLiteral("--cleanup")}, QStringLiteral("钥匙串升级探针只允许测试环境")},
        {{QStringLiteral("--local-qa"), QStringLiteral("--permission-host-vault-probe")},
         QStringLiteral("固定设备服务未连接，请打开 Orv Wendar")},
    };
    for (const Case& c : cases) {
        const Outcome o = runConsole(world, console, c.arguments);
        EXPECT_EQ(o.exitCode, 1) << qPrintable(c.arguments.join(u' '));
        EXPECT_EQ(o.out, QString());
        EXPECT_EQ(lastLine(o.err), c.error) << qPrintable(o.err);
    }
}

TEST_F(ConsoleProgram, SecondConsoleIsRefusedWhileTheFirstKeepsRunning) {
    QProcess first;
    QProcessEnvironment env = world.environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    first.setProcessEnvironment(env);
    first.start(console + QStringLiteral("/Contents/MacOS/OrvConsole"), {QStringLiteral("--local-qa")});
    ASSERT_TRUE(first.waitForStarted(10000));
    const QString store = world.home() + QStringLiteral("/Library/Application Support/Orv Wendar GUI QA/state.sqlite");
    QElapsedTimer t;
    t.start();
    while (!QFileInfo::exists(store) && t.elapsed() < 20000 && first.state() == QProcess::Running) QThread::msleep(20);
    ASSERT_TRUE(QFileInfo::exists(store)) << "the first console did not open its data folder";

    // A failed normal start with an argument that begins with the probe prefix reports on standard error.
    const Outcome second =
        runConsole(world, console, {QStringLiteral("--local-qa"), QStringLiteral("--permission-host-unknown")});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(lastLine(second.err), QStringLiteral("Wendar已在运行，请从菜单栏打开"));
    // Without a display nobody could dismiss the alert: the plain second start says it on standard error.
    const Outcome third = runConsole(world, console, {QStringLiteral("--local-qa")});
    EXPECT_EQ(third.exitCode, 1);
    EXPECT_EQ(lastLine(third.err), QStringLiteral("Wendar已在运行，请从菜单栏打开"));

    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    if (!first.waitForFinished(5000)) {
        first.kill();
        first.waitForFinished();
    }
}

}  // namespace
