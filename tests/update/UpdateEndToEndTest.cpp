// The console updated for real: a signed console bundle running the update controller fetches a signed feed
// from the loopback, verifies and stages the newer build made by the signing tool, waits for the device
// service to report that it is idle, swaps the bundle, quits, and comes back as the new version through the
// relaunch helper. The device service is running throughout and is never touched.
#include "DeviceWorld.h"
#include "UpdateFixture.h"

#include "core/update/UpdateFeed.h"
#include "core/update/UpdateSource.h"
#include "platform/Bundle.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "support/FixtureBundle.h"
#include "support/HttpStandIn.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QTime>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

using namespace wendar;
using namespace wendar::test;

namespace {

class UpdateEndToEnd : public ::testing::Test {
protected:
    DeviceWorld world{DeviceWorld::Secrets::None};
    HttpStandIn server;
    codesign::SigningKey updateKey = codesign::SigningKey::generate();
    QString root = QFileInfo(world.home()).path();
    QString log = root + QStringLiteral("/probe.log");
    QString service = world.makeService();
    QString serviceBefore = treeDigest(service);
    std::unique_ptr<QProcess> console;
    qint64 relaunched = 0;

    QProcess* serviceProcess = nullptr;

    void SetUp() override { serviceProcess = &world.startService(service, {QStringLiteral("--service")}); }

    void TearDown() override {
        if (HasFailure() || qEnvironmentVariableIsSet("WENDAR_UPDATE_E2E_LOG"))
            std::fprintf(stderr, "console log:\n%s\n", lines().join(u'\n').toUtf8().constData());
        if (console && console->state() != QProcess::NotRunning) {
            console->terminate();
            if (!console->waitForFinished(5000)) console->kill();
            console->waitForFinished(5000);
        }
        // The relaunched console is no child of ours: stop it by pid, only when it runs our fixture's program.
        if (relaunched > 0 &&
            QFileInfo(QStringLiteral("/proc/%1/exe").arg(relaunched)).symLinkTarget().startsWith(world.applications())) {
            ::kill(static_cast<pid_t>(relaunched), SIGTERM);
            for (int i = 0; i < 100 && QFileInfo::exists(QStringLiteral("/proc/%1/exe").arg(relaunched)); ++i) QThread::msleep(50);
        }
    }

    QString makeConsole(const QString& parent, const QString& version, bool crashesAfterFirstCheck = false) {
        platform::PlistValue::Dictionary info;
        if (crashesAfterFirstCheck) info.insert(QStringLiteral("ProbeCrashesAfterFirstCheck"), true);
        info.insert(QStringLiteral("OrvHostRequirement"), DeviceWorld::hostRequirement());
        info.insert(QStringLiteral("OrvPermissionClient"), true);
        info.insert(QStringLiteral("OrvDevelopmentBuild"), true);
        info.insert(QString::fromLatin1(UpdateSource::kFeedKey), server.url(QStringLiteral("/feed.json")));
        info.insert(QString::fromLatin1(UpdateSource::kPublicKeyKey), QString::fromLatin1(updateKey.publicKey().toBase64()));
        return makeConsoleBundle(parent, version, &world.signer(), QStringLiteral(WENDAR_UPDATE_PROBE_PROGRAM), info,
                                 {QStringLiteral(WENDAR_RELAUNCH_HELPER)});
    }

    // Builds 1.0.1 and has the signing tool make its archive and feed; serves both (the archive as `edit`
    // leaves it).
    void publishNewerBuild(const std::function<void(QByteArray&)>& edit = {}, bool crashesAfterFirstCheck = false) {
        const QString build = makeConsole(root + QStringLiteral("/build"), QStringLiteral("1.0.1"), crashesAfterFirstCheck);
        const QString key = root + QStringLiteral("/update.key");
        updateKey.writeFile(key);
        QProcess tool;
        tool.setProcessChannelMode(QProcess::ForwardedChannels);
        tool.start(QStringLiteral(WENDAR_CODESIGN_TOOL),
                   {QStringLiteral("make-update"), QStringLiteral("--key"), key, QStringLiteral("--url"),
                    server.url(QStringLiteral("/OrvConsole-1.0.1.wua")), build, root + QStringLiteral("/archive"),
                    root + QStringLiteral("/feed")});
        ASSERT_TRUE(tool.waitForFinished(60000));
        ASSERT_EQ(tool.exitCode(), 0);
        QByteArray archive = readAll(root + QStringLiteral("/archive"));
        if (edit) edit(archive);
        server.on("GET", "/feed.json", HttpStandIn::text(readAll(root + QStringLiteral("/feed")).toStdString(), "application/octet-stream"));
        server.on("GET", "/OrvConsole-1.0.1.wua", HttpStandIn::text(archive.toStdString(), "application/octet-stream"));
    }

    static QByteArray readAll(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QStringList lines() const { return QString::fromUtf8(readAll(log)).split(u'\n', Qt::SkipEmptyParts); }

    // Waits (up to 90 s: a loaded machine hashes slowly) for the `nth` line that begins with `prefix`;
    // returns it, or "" when none came.
    QString waitForLine(const QString& prefix, int nth = 1) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 90000) {
            int seen = 0;
            for (const QString& line : lines())
                if (line.startsWith(prefix) && ++seen == nth) return line;
            QThread::msleep(50);
        }
        return {};
    }

    // Waits (up to 20 s) until the Applications folder holds only the two applications.
    QStringList applicationsOnceSettled() {
        QElapsedTimer timer;
        timer.start();
        while (folderEntries(world.applications()).size() > 2 && timer.elapsed() < 20000) QThread::msleep(50);
        return folderEntries(world.applications());
    }

    void startConsole(const QString& bundle, const QString& settleMs = QString()) {
        std::fprintf(stderr, "%s test: start\n", qPrintable(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"))));
        console = std::make_unique<QProcess>();
        QProcessEnvironment env = world.environment();
        env.insert(QStringLiteral("WENDAR_UPDATE_PROBE_LOG"), log);
        if (!settleMs.isEmpty()) env.insert(QStringLiteral("WENDAR_RELAUNCH_SETTLE_MS"), settleMs);
        console->setProcessEnvironment(env);
        console->setProcessChannelMode(QProcess::ForwardedChannels);
        console->start(bundle + QStringLiteral("/Contents/MacOS/OrvConsole"), {});
        ASSERT_TRUE(console->waitForStarted(5000));
    }

    void expectServiceUntouched() {
        EXPECT_EQ(treeDigest(service), serviceBefore);
        // Asked of the process itself: the state alone changes only once an event loop has seen the end.
        EXPECT_FALSE(serviceProcess->waitForFinished(0)) << "the device service ended";
        EXPECT_EQ(serviceProcess->state(), QProcess::Running);
    }
};

TEST_F(UpdateEndToEnd, TheConsoleIsUpdatedAndRelaunchedWhileTheDeviceServiceStays) {
    const QString installed = makeConsole(world.applications(), QStringLiteral("1.0.0"));
    publishNewerBuild();
    startConsole(installed);

    const QString first = waitForLine(QStringLiteral("started 1.0.0 "));
    ASSERT_FALSE(first.isEmpty()) << lines().join(u'\n').toStdString();
    const QString second = waitForLine(QStringLiteral("started 1.0.1 "));
    ASSERT_FALSE(second.isEmpty()) << lines().join(u'\n').toStdString();
    relaunched = second.section(u' ', 2).toLongLong();

    // The old console quit by itself before the new one took the data folder over.
    ASSERT_TRUE(console->waitForFinished(10000));
    EXPECT_EQ(console->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(console->exitCode(), 0);
    EXPECT_NE(relaunched, console->processId());
    const QStringList expected = {
        QStringLiteral("status 已开启自动更新，空闲时安装并保留系统权限"),
        QStringLiteral("status 发现新版 1.0.1，正在验证更新"),
        QStringLiteral("status 新版已验证，等待当前任务完成后自动安装"),
        QStringLiteral("event info 控制台更新已验证：1.0.1"),
    };
    // What the first console said before the new one started (the new one soon reports its own status).
    QStringList seen;
    for (const QString& line : lines()) {
        if (line.startsWith(QStringLiteral("started 1.0.1 "))) break;
        if (expected.contains(line)) seen << line;
    }
    EXPECT_EQ(seen, expected);
    for (const QString& line : lines()) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("engine-failed"))) << line.toStdString();
        EXPECT_FALSE(line.startsWith(QStringLiteral("status 更新未完成"))) << line.toStdString();
    }

    // The new build is in place and signed; the kept previous one goes once the new one runs.
    EXPECT_EQ(platform::Bundle::open(installed).info().shortVersion(), QStringLiteral("1.0.1"));
    EXPECT_NO_THROW(platform::LinuxCodeIdentity(world.signer().roots()).checkBundle(installed, consoleRequirement()));
    EXPECT_EQ(applicationsOnceSettled(), (QStringList{QStringLiteral("Orv Wendar.app"), QStringLiteral("OrvConsole.app")}));
    EXPECT_TRUE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(relaunched)).symLinkTarget().startsWith(installed));
    expectServiceUntouched();
}

TEST_F(UpdateEndToEnd, OneChangedBitInTheArchiveAbortsWithNothingStaged) {
    const QString installed = makeConsole(world.applications(), QStringLiteral("1.0.0"));
    const QString before = treeDigest(installed);
    publishNewerBuild([](QByteArray& archive) { archive[archive.size() / 3] = static_cast<char>(archive[archive.size() / 3] ^ 0x04); });
    startConsole(installed);

    const QString aborted = waitForLine(QStringLiteral("event warn 控制台更新未完成："));
    EXPECT_EQ(aborted, QStringLiteral("event warn 控制台更新未完成：更新包签名校验失败")) << lines().join(u'\n').toStdString();
    EXPECT_FALSE(waitForLine(QStringLiteral("status 更新未完成，当前版本继续运行")).isEmpty());
    EXPECT_EQ(server.count("/OrvConsole-1.0.1.wua"), 1u);
    EXPECT_EQ(console->state(), QProcess::Running);
    EXPECT_EQ(folderEntries(world.applications()), (QStringList{QStringLiteral("Orv Wendar.app"), QStringLiteral("OrvConsole.app")}));
    EXPECT_EQ(treeDigest(installed), before);
    for (const QString& line : lines()) EXPECT_FALSE(line.startsWith(QStringLiteral("started 1.0.1"))) << line.toStdString();
    expectServiceUntouched();
}

// The new version checks for updates at once (which clears what earlier updates left beside the bundle)
// and then crashes while the relaunch helper still waits to see it come up (its settle time stretched, so
// that a loaded machine cannot make the crash come late): the helper must still hold the previous bundle,
// put it back whole and start it. The feed announces 1.0.1 to the first two checks only, so the console
// that comes back finds itself up to date and stays.
TEST_F(UpdateEndToEnd, ANewVersionThatCrashesAfterItsFirstCheckIsReplacedByThePreviousOne) {
    const QString installed = makeConsole(world.applications(), QStringLiteral("1.0.0"));
    const QString before = treeDigest(installed);
    publishNewerBuild({}, true);
    UpdateFeed current = UpdateFeed::parse(readAll(root + QStringLiteral("/feed")));
    current.version = QStringLiteral("1.0.0");
    const std::string newer = readAll(root + QStringLiteral("/feed")).toStdString();
    const std::string same = current.toJson().toStdString();
    auto feeds = std::make_shared<std::atomic<int>>(0);
    server.on("GET", "/feed.json", [feeds, newer, same](const httplib::Request&, httplib::Response& res) {
        res.set_content(feeds->fetch_add(1) < 2 ? newer : same, "application/octet-stream");
    });
    startConsole(installed, QStringLiteral("120000"));

    ASSERT_FALSE(waitForLine(QStringLiteral("started 1.0.1 ")).isEmpty()) << lines().join(u'\n').toStdString();
    ASSERT_EQ(waitForLine(QStringLiteral("checked ")), QStringLiteral("checked 1.0.1")) << lines().join(u'\n').toStdString();
    const QString back = waitForLine(QStringLiteral("started 1.0.0 "), 2);
    ASSERT_FALSE(back.isEmpty()) << lines().join(u'\n').toStdString();
    relaunched = back.section(u' ', 2).toLongLong();
    ASSERT_TRUE(console->waitForFinished(10000));
    EXPECT_EQ(console->exitCode(), 0);

    // The previous bundle is back, exactly as it was, and runs; nothing is left beside it.
    EXPECT_EQ(treeDigest(installed), before);
    EXPECT_NO_THROW(platform::LinuxCodeIdentity(world.signer().roots()).checkBundle(installed, consoleRequirement()));
    EXPECT_EQ(applicationsOnceSettled(), (QStringList{QStringLiteral("Orv Wendar.app"), QStringLiteral("OrvConsole.app")}));
    EXPECT_TRUE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(relaunched)).symLinkTarget().startsWith(installed));
    expectServiceUntouched();
}

}  // namespace
