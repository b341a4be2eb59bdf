// The legacy agent's hand-over and restore against the launchctl stand-in run as the program it is: the
// legacy agent really runs, stops and starts again.
#include "EngineHarness.h"

#include "core/hostbridge/HostBridge.h"
#include "platform/PlistValue.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace wendar;
using namespace wendar::test;

namespace {

using platform::PlistValue;

const QString kLabel = QStringLiteral("com.orv.ext-sync");

bool alive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) != "Z";
}

class LegacyAgentStandin : public ::testing::Test {
protected:
    EngineHarness h;
    QString domain = QStringLiteral("gui/") + QString::number(::getuid());
    QString pidFile = h.home.file(QStringLiteral("legacy.pid"));
    ScopedVariable state{"WENDAR_LAUNCHD_STATE", h.home.file(QStringLiteral("launchd")).toLocal8Bit()};
    ScopedVariable tool{"WENDAR_LAUNCHCTL_TOOL", WENDAR_LAUNCHCTL_STANDIN};

    void TearDown() override { launchctl({QStringLiteral("bootout"), domain + u'/' + kLabel}); }

    int launchctl(const QStringList& arguments) const {
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(QStringLiteral(WENDAR_LAUNCHCTL_STANDIN), arguments);
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    bool loaded() const { return launchctl({QStringLiteral("print"), domain + u'/' + kLabel}) == 0; }

    // The legacy agent: a program that writes its pid and stays up, started when loaded.
    void installLegacyAgent() const {
        const QString script = h.home.file(QStringLiteral("legacy.sh"));
        writeFile(script, QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec sleep 300\n").arg(pidFile).toUtf8());
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        PlistValue::Dictionary agent;
        agent.insert(QStringLiteral("Label"), PlistValue(kLabel));
        agent.insert(QStringLiteral("ProgramArguments"), PlistValue(PlistValue::Array{PlistValue(script)}));
        agent.insert(QStringLiteral("RunAtLoad"), PlistValue(true));
        writeFile(Engine::legacyAgentPath(), QByteArray());
        PlistValue(agent).writeFile(Engine::legacyAgentPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    qint64 agentPid() const {
        if (!pumpUntil([&] { return QFileInfo(pidFile).size() > 0; })) return 0;
        return readFile(pidFile).trimmed().toLongLong();
    }
};

TEST_F(LegacyAgentStandin, HandOverStopsTheAgentAndRestoreStartsItAgain) {
    installLegacyAgent();
    ASSERT_EQ(launchctl({QStringLiteral("bootstrap"), domain, Engine::legacyAgentPath()}), 0);
    const qint64 first = agentPid();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(alive(first));

    // The console's environment: the test environment is off here, the tool is found as the program finds it.
    const EngineEnvironment environment = EngineEnvironment::standard(HostBridge(HostBridge::Environment{}));
    ASSERT_FALSE(environment.isolatedQA);
    const auto engine = Engine::create(std::nullopt, h.vault, environment);
    engine->parts().store.saveBytes(QStringLiteral("self-test-passed"), "true");
    engine->setOrvStatus(QStringLiteral("已连接 · 日志已同步"));

    engine->setAutomatic(true);
    EXPECT_TRUE(pumpUntil([&] { return !alive(first); }));
    EXPECT_FALSE(loaded());
    EXPECT_FALSE(QFileInfo::exists(Engine::legacyAgentPath()));
    EXPECT_TRUE(QFileInfo::exists(Engine::legacyAgentAsidePath()));

    QFile::remove(pidFile);
    engine->restoreLegacy();
    EXPECT_TRUE(loaded());
    const qint64 second = agentPid();
    ASSERT_GT(second, 0);
    EXPECT_TRUE(alive(second));
    EXPECT_FALSE(engine->connection().autoRun);

    // Restoring while it runs already: the tool refuses to load it twice, and the patrol stays paused.
    EXPECT_EQ(errorOf([&] { engine->restoreLegacy(); }), QStringLiteral("自动巡检已暂停，旧Wendar启动未成功，请导出诊断检查"));

    // On again after the restore: stopped, and its file gone so that it does not come back at the next login.
    engine->setAutomatic(true);
    EXPECT_TRUE(pumpUntil([&] { return !alive(second); }));
    EXPECT_FALSE(loaded());
    EXPECT_FALSE(QFileInfo::exists(Engine::legacyAgentPath()));
    EXPECT_TRUE(engine->connection().autoRun);
}

}  // namespace
