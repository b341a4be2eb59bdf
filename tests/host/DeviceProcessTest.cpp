// The service program's process: start-up with and without --service, one instance per user, opening the
// console, and the client's refusal of a service it cannot trust.

#include "DeviceWorld.h"

#include "RawClient.h"
#include "StubService.h"
#include "core/hostbridge/HostTransport.h"
#include "support/FixtureBundle.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <gtest/gtest.h>

using wendar::test::DeviceWorld;
using wendar::test::pumpUntil;

TEST(DeviceProcess, OpensTheConsoleOnlyWhenStartedByHand) {
    DeviceWorld world(DeviceWorld::Secrets::None);
    const QString service = world.makeService();
    const QString console = world.makeConsole();

    QProcess& first = world.startService(service, {QStringLiteral("--verbose"), QStringLiteral("--service")});
    // An answered request: the launch is over, and whatever it opened has been recorded.
    EXPECT_EQ(world.client(console, {"request", R"({"operation":"status"})"}).exitCode, 0);
    ASSERT_TRUE(pumpUntil([&] { return world.openToolIdle(); }));
    EXPECT_TRUE(world.opened().isEmpty());

    // Started again by hand while it runs: opens the console and leaves.
    const auto again = world.run(service + QStringLiteral("/Contents/MacOS/OrvDeviceHost"), {});
    EXPECT_EQ(again.exitCode, 0);
    ASSERT_TRUE(pumpUntil([&] { return world.opened().size() == 1; }));
    EXPECT_EQ(world.opened(), QStringList{console});
    // A second --service start leaves too, without opening anything; the first keeps serving.
    EXPECT_EQ(world.run(service + QStringLiteral("/Contents/MacOS/OrvDeviceHost"), {QStringLiteral("--service")}).exitCode, 0);
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(world.client(console, {"request", R"({"operation":"status"})"}).exitCode, 0);

    // Ended: the socket goes with it, and a start by hand opens the console once at launch.
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(5000));
    EXPECT_FALSE(QFileInfo::exists(world.socketPath()));
    world.startService(service, {});
    EXPECT_EQ(world.client(console, {"request", R"({"operation":"status"})"}).exitCode, 0);
    ASSERT_TRUE(pumpUntil([&] { return world.openToolIdle(); }));
    EXPECT_EQ(world.opened(), (QStringList{console, console}));
}

TEST(DeviceProcess, NeverOpensAConsoleThatFailsItsCheck) {
    DeviceWorld world(DeviceWorld::Secrets::None);
    const QString service = world.makeService();
    const QString console = world.makeConsole();
    wendar::test::writeFixtureFile(console, QStringLiteral("Contents/Resources/extra"), "tampered");
    world.startService(service, {});
    // The tampered console is refused as a caller too; that refusal comes after the launch's opening.
    EXPECT_EQ(world.client(console, {"request", R"({"operation":"status"})"}).first(),
              QStringLiteral("error 固定设备服务未连接，请打开 Orv Wendar"));
    ASSERT_TRUE(pumpUntil([&] { return world.openToolIdle(); }));
    EXPECT_TRUE(world.opened().isEmpty());
}

TEST(DeviceProcess, WithoutAClientRequirementNobodyIsAcceptedAndNothingIsOpened) {
    for (const auto& requirement : {std::optional<QString>(), std::optional<QString>(QString())}) {
        DeviceWorld world(DeviceWorld::Secrets::None);
        const QString service = world.makeService(requirement);
        const QString console = world.makeConsole();
        world.startService(service, {});
        EXPECT_EQ(world.client(console, {"request", R"({"operation":"status"})"}).first(),
                  QStringLiteral("error 固定设备服务未连接，请打开 Orv Wendar"));
        // The refusal comes from the running service, after its launch's opening.
        ASSERT_TRUE(pumpUntil([&] { return world.openToolIdle(); }));
        EXPECT_TRUE(world.opened().isEmpty());
    }
}

TEST(DeviceProcess, AConsoleWithoutTheServiceRequirementNeverConnects) {
    DeviceWorld world(DeviceWorld::Secrets::None);
    const QString folder = QFileInfo(world.socketPath()).path();
    wendar::test::StubService stub(folder);
    for (const auto& requirement : {std::optional<QString>(), std::optional<QString>(QString())}) {
        const QString console = world.makeConsole(requirement, world.home() + QStringLiteral("/c") + QString::number(requirement.has_value()));
        EXPECT_EQ(world.client(console, {"vault", "set", "bit-key", "secret"}).first(),
                  QStringLiteral("error 未配置固定设备服务身份，停止请求"));
    }
    // Connections are taken in the order they came: once this one is counted, an earlier one would be too.
    wendar::test::RawClient marker(world.socketPath());
    ASSERT_TRUE(pumpUntil([&] { return stub.connections() > 0; }));
    EXPECT_EQ(stub.connections(), 1);
}

// Any program of the same user that passes the check can open connections and leave them unused; a
// client is still answered while a thousand of them are held.
TEST(DeviceProcess, ConnectionsHeldIdleDoNotLockOutAClient) {
    DeviceWorld world(DeviceWorld::Secrets::None);
    world.startService(world.makeService(), {QStringLiteral("--service")});
    const QString console = world.makeConsole();
    EXPECT_EQ(world.client(console, {"hold", "1100", R"({"operation":"status"})"}).lines,
              (QStringList{QStringLiteral("held 1100"),
                           QStringLiteral(R"(ok {"accessibility":false,"credential_waiting":[],"host_version":"1.0.0","installing":false,"ok":true})")}));
}

TEST(DeviceProcess, TheClientRefusesAServiceImpostorBeforeSendingTheSecret) {
    DeviceWorld world(DeviceWorld::Secrets::None);
    const QString console = world.makeConsole();
    {
        // A socket served by another program (this test).
        wendar::test::StubService stub(QFileInfo(world.socketPath()).path());
        stub.answer(wendar::transport::replyFrame(wendar::transport::ReplyKind::Data, R"({"ok":true})"));
        EXPECT_EQ(world.client(console, {"vault", "set", "bit-key", "secret"}).first(),
                  QStringLiteral("error 固定设备服务身份校验失败或连接中断"));
        pumpUntil([&] { return stub.connections() == 1; });
        EXPECT_TRUE(stub.received().isEmpty());
    }
    // The real service program, run outside any signed bundle.
    QProcess service;
    service.setProcessEnvironment(world.environment());
    service.start(QStringLiteral(WENDAR_DEVICE_HOST_PROGRAM), {QStringLiteral("--service")});
    ASSERT_TRUE(service.waitForStarted(5000));
    ASSERT_TRUE(pumpUntil([&] { return QFileInfo::exists(world.socketPath()); }));
    EXPECT_EQ(world.client(console, {"vault", "set", "bit-key", "secret"}).first(),
              QStringLiteral("error 固定设备服务身份校验失败或连接中断"));
    service.terminate();
    EXPECT_TRUE(service.waitForFinished(5000));
}

TEST(DeviceProcess, AKeyringThatNeverAnswersIsCutOffByTheTimeOut) {
    DeviceWorld world(DeviceWorld::Secrets::NoService);
    QProcess silent;
    silent.setProcessEnvironment(world.environment());
    silent.start(QStringLiteral(WENDAR_SILENT_SECRETS), {});
    ASSERT_TRUE(silent.waitForReadyRead(5000));
    ASSERT_EQ(silent.readLine().trimmed(), QByteArray("owned"));

    QProcessEnvironment env = world.environment();
    env.insert(QStringLiteral("WENDAR_TEST_KEYCHAIN_TIMEOUT_MS"), QStringLiteral("400"));
    QProcess probe;
    probe.setProcessEnvironment(env);
    QElapsedTimer elapsed;
    elapsed.start();
    probe.start(QStringLiteral(WENDAR_PROBE_PROGRAM_PATH), {QStringLiteral("keychain"), QStringLiteral("get"),
                                                            QStringLiteral("quorlen.orv.wendar"), QStringLiteral("bit-key")});
    ASSERT_TRUE(probe.waitForFinished(10000));
    EXPECT_LT(elapsed.elapsed(), 5000);
    // G_IO_ERROR_CANCELLED
    EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(),
              QStringLiteral("error 无法读取钥匙串（19），请解锁 macOS 钥匙串"));
    silent.kill();
    silent.waitForFinished();
}
