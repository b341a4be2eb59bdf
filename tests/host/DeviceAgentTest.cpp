// The device service as its launch agent runs it: loaded through the launch-agent stand-in, started again by
// the next request after it ended, however it ended, and ended with the agent. The real service program and
// the console-side client in signed fixture bundles, the real stand-in.

#include "DeviceWorld.h"

#include "core/hostbridge/HostTransport.h"
#include "platform/PlistValue.h"
#include "support/TaskRunner.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

using wendar::test::DeviceWorld;
using wendar::test::pumpUntil;

namespace {

const QString kStatus = QStringLiteral(R"({"operation":"status"})");

class DeviceAgent : public ::testing::Test {
public:
    DeviceWorld world{DeviceWorld::Secrets::None};
    QString service = world.makeService();
    QString console = world.makeConsole();
    QString target = QStringLiteral("gui/") + QString::number(::getuid()) + QStringLiteral("/quorlen.orv.wendar.permission-host");

    void TearDown() override { launchctl({QStringLiteral("bootout"), target}); }

    DeviceWorld::Run launchctl(const QStringList& arguments) const {
        return DeviceWorld::run(QStringLiteral(WENDAR_LAUNCHCTL_STANDIN), arguments, world.environment(), 30000, true);
    }

    // The launch agent the installer writes for the service.
    void load() {
        wendar::platform::PlistValue::Dictionary services;
        services.insert(QString::fromLatin1(wendar::transport::kServiceName), true);
        wendar::platform::PlistValue::Dictionary agent;
        agent.insert(QStringLiteral("Label"), QString::fromLatin1(wendar::transport::kServiceName));
        agent.insert(QStringLiteral("ProgramArguments"),
                     wendar::platform::PlistValue::Array{service + QStringLiteral("/Contents/MacOS/OrvDeviceHost"),
                                                         QStringLiteral("--service")});
        agent.insert(QStringLiteral("MachServices"), services);
        const QString path = world.home() + QStringLiteral("/agent.plist");
        wendar::platform::PlistValue(agent).writeFile(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const auto loaded = launchctl({QStringLiteral("bootstrap"), QStringLiteral("gui/") + QString::number(::getuid()), path});
        ASSERT_EQ(loaded.exitCode, 0) << loaded.lines.join(QLatin1Char('\n')).toStdString();
    }

    // A value of `launchctl print` ("pid", "keeper pid"); 0 when it shows none.
    qint64 printed(const QString& name) const {
        const QRegularExpression line(QStringLiteral("^\\t") + name + QStringLiteral(" = ([0-9]+)$"));
        for (const QString& l : launchctl({QStringLiteral("print"), target}).lines)
            if (const auto m = line.match(l); m.hasMatch()) return m.captured(1).toLongLong();
        return 0;
    }

    bool answers() const {
        const auto r = world.client(console, {QStringLiteral("request"), kStatus});
        EXPECT_EQ(r.exitCode, 0) << r.first().toStdString();
        return r.exitCode == 0 && r.first().startsWith(QStringLiteral("ok {"));
    }
};

bool gone(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
}

TEST_F(DeviceAgent, AServiceThatEndedIsStartedAgainByTheNextRequestAndNoRequestIsLostMeanwhile) {
    load();
    ASSERT_TRUE(answers());
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        const qint64 ended = printed(QStringLiteral("pid"));
        ASSERT_GT(ended, 0);
        ::kill(static_cast<pid_t>(ended), signal);
        ASSERT_TRUE(pumpUntil([&] { return gone(ended); }));
        // Nothing starts it but a client: a while later it is still loaded and not running.
        QThread::msleep(1500);
        EXPECT_EQ(printed(QStringLiteral("pid")), 0);
        EXPECT_GT(printed(QStringLiteral("keeper pid")), 0);

        // Clients that come while it starts all get their answers.
        std::vector<std::unique_ptr<QProcess>> clients;
        for (int i = 0; i < 12; ++i) {
            auto& c = clients.emplace_back(std::make_unique<QProcess>());
            c->setProcessEnvironment(world.environment());
            c->start(console + QStringLiteral("/Contents/MacOS/OrvConsole"), {QStringLiteral("request"), kStatus});
        }
        for (auto& c : clients) {
            ASSERT_TRUE(c->waitForFinished(30000));
            EXPECT_EQ(c->exitCode(), 0) << c->readAllStandardOutput().toStdString();
        }
        const qint64 started = printed(QStringLiteral("pid"));
        EXPECT_GT(started, 0);
        EXPECT_NE(started, ended);
        EXPECT_TRUE(answers());
    }
}

TEST_F(DeviceAgent, OpenedByHandWhileLoadedItOpensTheConsoleAndLeavesTheSocketToTheAgent) {
    load();
    const qint64 first = printed(QStringLiteral("pid"));
    ASSERT_GT(first, 0);
    ::kill(static_cast<pid_t>(first), SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return gone(first); }));

    // Opened by hand, it finds the agent's socket: it opens the console and leaves; its knock starts the
    // service as a client's connection would.
    EXPECT_EQ(world.run(service + QStringLiteral("/Contents/MacOS/OrvDeviceHost"), {}).exitCode, 0);
    ASSERT_TRUE(pumpUntil([&] { return world.opened() == QStringList{console}; }));
    EXPECT_TRUE(pumpUntil([&] { return printed(QStringLiteral("pid")) > 0; }));
    EXPECT_TRUE(answers());

    // A copy started by hand while the service runs leaves the socket to it as well.
    EXPECT_EQ(world.run(service + QStringLiteral("/Contents/MacOS/OrvDeviceHost"), {QStringLiteral("--service")}).exitCode, 0);
    const qint64 running = printed(QStringLiteral("pid"));
    ASSERT_GT(running, 0);
    ::kill(static_cast<pid_t>(running), SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return gone(running); }));
    EXPECT_TRUE(answers());
}

TEST_F(DeviceAgent, UnloadingEndsTheServiceItsKeeperAndItsSocket) {
    load();
    ASSERT_TRUE(answers());
    const qint64 program = printed(QStringLiteral("pid"));
    const qint64 keeper = printed(QStringLiteral("keeper pid"));
    ASSERT_GT(program, 0);
    ASSERT_GT(keeper, 0);
    // The socket waits in the private folder, for its user only.
    EXPECT_EQ(QFileInfo(world.socketPath()).permissions() & 0x0077, 0);
    EXPECT_EQ(QFileInfo(QFileInfo(world.socketPath()).path()).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser | QFileDevice::ExeUser);

    EXPECT_EQ(launchctl({QStringLiteral("bootout"), target}).exitCode, 0);
    EXPECT_TRUE(gone(program));
    EXPECT_TRUE(gone(keeper));
    EXPECT_FALSE(QFileInfo::exists(world.socketPath()));
    EXPECT_EQ(world.client(console, {QStringLiteral("request"), kStatus}).first(),
              QStringLiteral("error 固定设备服务未连接，请打开 Orv Wendar"));
    EXPECT_EQ(launchctl({QStringLiteral("print"), target}).exitCode, 113);
}

}  // namespace
