// End to end: the built WendarSetup program in a test-signed installer bundle, the built installer bundle,
// and the launchctl and open stand-ins, run as separate processes.
//
// When the tests run as root, the installer runs under a user id of its own (setpriv), so that it sees only
// its own processes — another test's running console would otherwise make it refuse — and so that it meets
// the permissions an ordinary user has.
#include "SetupFixture.h"

#include "platform/PlistValue.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace wendar::test {
namespace {

using platform::PlistValue;

const QString kSuccess = QStringLiteral("Orv 安装完成；固定设备服务已注册，控制台已打开。\n");
const QString kAgentRelative = QStringLiteral("Library/LaunchAgents/quorlen.orv.wendar.permission-host.plist");

struct Result {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// The user the programs under test run as: a user id of this test process's own when root, else ourselves.
uid_t programUser() {
    static const uid_t uid = ::geteuid() == 0 ? static_cast<uid_t>(50000 + ::getpid() % 10000) : ::geteuid();
    return uid;
}

Result runProgram(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    if (::geteuid() == 0 && programUser() != 0) {
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty()) throw std::runtime_error("setpriv is needed to run the installer as another user");
        const QString id = QString::number(programUser());
        process.setProgram(setpriv);
        process.setArguments(QStringList{QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
                                         QStringLiteral("--clear-groups"), QStringLiteral("--"), program} + arguments);
    } else {
        process.setProgram(program);
        process.setArguments(arguments);
    }
    process.start();
    if (!process.waitForStarted(10000) || !process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        throw std::runtime_error("program did not run to its end: " + program.toStdString());
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

void giveToProgramUser(const QString& root) {
    const auto own = [](const QString& path) {
        if (::lchown(QFile::encodeName(path).constData(), programUser(), programUser()) != 0)
            throw std::runtime_error("lchown failed: " + path.toStdString());
    };
    own(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) own(it.next());
}

// A program of the build, copied where the programs' user can run it: the build folder may lie in a home
// that only its owner can enter.
QString builtProgram(const char* path) {
    static QTemporaryDir copies(tempRoot() + QStringLiteral("/wendar-built-XXXXXX"));
    static const bool open = QFile::setPermissions(copies.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                      QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                                      QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                                      QFileDevice::ExeGroup);
    const QString source = QString::fromUtf8(path);
    const QString copy = copies.path() + QLatin1Char('/') + QFileInfo(source).fileName();
    if (open && !QFileInfo::exists(copy)) QFile::copy(source, copy);  // the copy keeps the modes
    return copy;
}

// The built installer bundle, copied into `folder` (links and modes kept) for the same reason.
QString builtInstaller(const QString& folder) {
    const QString built = qEnvironmentVariable("WENDAR_BUILD_DIR") + QStringLiteral("/bundles/WendarSetup.app");
    // A folder of its own: the fixture's own installer bundle may already stand at <folder>/WendarSetup.app,
    // and copying onto it would mix the two bundles.
    const QString target = folder + QStringLiteral("/built");
    if (!QDir().mkpath(target)) throw std::runtime_error("cannot make the folder for the built installer");
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), built, target + QStringLiteral("/")});
    if (!cp.waitForFinished(60000) || cp.exitCode() != 0) throw std::runtime_error("cannot copy the built installer");
    return target + QStringLiteral("/WendarSetup.app");
}

class SetupProgramTest : public ::testing::Test {
public:
    QTemporaryDir work{QStringLiteral("/tmp/wendar-setup-e2e-XXXXXX")};
    QString root = work.path();
    QString home = root + QStringLiteral("/home");
    QString installer = root + QStringLiteral("/WendarSetup.app");
    QString resources = installer + QStringLiteral("/Contents/Resources");
    QString launchdState = root + QStringLiteral("/launchd");
    SetupBundles bundles{root};
    RecordingTools tools{root + QStringLiteral("/tools")};
    QString domain = QStringLiteral("gui/") + QString::number(programUser());

    // Scripts as the packaged programs: the service records its arguments and stays up a while; the
    // console records that it was opened.
    static QByteArray serviceScript(const QByteArray& version) {
        return "#!/bin/sh\n# " + version + "\necho \"$*\" > \"$HOME/service-" + version + "\"\nexec sleep 30\n";
    }
    static QByteArray consoleScript() { return "#!/bin/sh\necho opened >> \"$HOME/console-opened\"\n"; }

    void SetUp() override {
        ASSERT_TRUE(work.isValid());
        QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                        QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                        QFileDevice::ExeOther);
        QDir().mkpath(home);
        QDir().mkpath(installer + QStringLiteral("/Contents/MacOS"));
        QDir().mkpath(installer + QStringLiteral("/Contents/Helpers"));
        QFile::copy(builtProgram(WENDAR_SETUP_PROGRAM), installer + QStringLiteral("/Contents/MacOS/WendarSetup"));
        QFile::copy(builtProgram(WENDAR_LAUNCHCTL_STANDIN), installer + QStringLiteral("/Contents/Helpers/launchctl"));
        QFile::copy(builtProgram(WENDAR_OPEN_STANDIN), installer + QStringLiteral("/Contents/Helpers/open"));
        PlistValue::Dictionary info;
        info.insert(QStringLiteral("CFBundleIdentifier"), PlistValue("quorlen.orv.wendar.setup"));
        info.insert(QStringLiteral("CFBundleExecutable"), PlistValue("WendarSetup"));
        info.insert(QStringLiteral("OrvSigningCertificate"), PlistValue(bundles.rootHash()));
        PlistValue(info).writeFile(installer + QStringLiteral("/Contents/Info.plist"),
                                   QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        bundles.makeHost(resources, QStringLiteral("1"), serviceScript("1"));
        bundles.makeConsole(resources, QStringLiteral("1"), consoleScript());
    }

    void TearDown() override {
        // Whatever an agent started is ended with its unloading.
        runProgram(builtProgram(WENDAR_LAUNCHCTL_STANDIN), {QStringLiteral("bootout"), domain + QStringLiteral("/quorlen.orv.wendar.permission-host")},
                   environment());
    }

    QProcessEnvironment environment(bool recordingTools = false) const {
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("WENDAR_LAUNCHD_STATE"), launchdState);
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (qEnvironmentVariableIsSet(name)) env.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
        if (recordingTools) {
            env.insert(QStringLiteral("WENDAR_LAUNCHCTL_TOOL"), tools.launchctl());
            env.insert(QStringLiteral("WENDAR_OPEN_TOOL"), tools.open());
        }
        return env;
    }

    Result setup(const QStringList& arguments, const QProcessEnvironment& env) {
        giveToProgramUser(root);
        return runProgram(installer + QStringLiteral("/Contents/MacOS/WendarSetup"), arguments, env);
    }

    void replaceSource(const QString& name, const std::function<void()>& make) {
        QDir(resources + QLatin1Char('/') + name).removeRecursively();
        make();
    }

    QString homeFile(const QString& relative) const { return home + QLatin1Char('/') + relative; }
};

TEST_F(SetupProgramTest, CommandLineInstallStartsTheServiceAndOpensTheConsoleThroughTheBundledStandIns) {
    Result r = setup({QStringLiteral("--install")}, environment());
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(QString::fromUtf8(r.out), kSuccess);
    EXPECT_EQ(r.err, QByteArray());

    // launchctl (the stand-in the installer's bundle carries) loaded the agent and started the service with
    // "--service"; open started the installed console.
    ASSERT_TRUE(pumpUntil([&] { return QFileInfo::exists(homeFile(QStringLiteral("service-1"))); }));
    EXPECT_EQ(readFile(homeFile(QStringLiteral("service-1"))), "--service\n");
    ASSERT_TRUE(pumpUntil([&] { return QFileInfo::exists(homeFile(QStringLiteral("console-opened"))); }));
    const Result printed = runProgram(builtProgram(WENDAR_LAUNCHCTL_STANDIN),
                                      {QStringLiteral("print"), domain + QStringLiteral("/quorlen.orv.wendar.permission-host")}, environment());
    EXPECT_EQ(printed.status, 0);
    EXPECT_TRUE(printed.out.contains("state = running")) << printed.out.toStdString();
    EXPECT_TRUE(printed.out.contains(QFile::encodeName(homeFile(kAgentRelative)))) << printed.out.toStdString();

    // A maintenance install of another service stops the running one, replaces it and starts the new one.
    replaceSource(QStringLiteral("Orv Wendar.app"), [&] { bundles.makeHost(resources, QStringLiteral("2"), serviceScript("2")); });
    r = setup({QStringLiteral("--maintain-host"), QStringLiteral("--install")}, environment());
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(QString::fromUtf8(r.out), kSuccess);
    ASSERT_TRUE(pumpUntil([&] { return QFileInfo::exists(homeFile(QStringLiteral("service-2"))); }));
    EXPECT_EQ(readFile(homeFile(QStringLiteral("service-2"))), "--service\n");
    // open starts the console without waiting for it: its second line may come a little later.
    pumpUntil([&] { return readFile(homeFile(QStringLiteral("console-opened"))).count('\n') >= 2; });
    EXPECT_EQ(readFile(homeFile(QStringLiteral("console-opened"))), "opened\nopened\n");
}

// A maintenance install killed right after it unloaded the running service: the next plain install refuses to
// replace the service that stays installed, and leaves that service loaded and running again.
TEST_F(SetupProgramTest, APlainInstallAfterARunKilledPastTheUnloadLoadsThePreviousServiceAgain) {
    Result r = setup({QStringLiteral("--install")}, environment());
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    ASSERT_TRUE(pumpUntil([&] { return QFileInfo::exists(homeFile(QStringLiteral("service-1"))); }));

    // The bundled launchctl, wrapped so that the installer calling it is killed as soon as an unload is done.
    const QString killing = root + QStringLiteral("/killing-launchctl");
    writeFile(killing,
              "#!/bin/sh\n\"" + QFile::encodeName(installer) + "/Contents/Helpers/launchctl\" \"$@\"\nstatus=$?\n"
              "if [ \"$1\" = bootout ]; then kill -KILL \"$PPID\"; fi\nexit $status\n",
              0755);
    replaceSource(QStringLiteral("Orv Wendar.app"), [&] { bundles.makeHost(resources, QStringLiteral("2"), serviceScript("2")); });
    auto env = environment();
    env.insert(QStringLiteral("WENDAR_LAUNCHCTL_TOOL"), killing);
    r = setup({QStringLiteral("--maintain-host"), QStringLiteral("--install")}, env);
    EXPECT_EQ(r.status, -1);
    const QString target = domain + QStringLiteral("/quorlen.orv.wendar.permission-host");
    const auto printed = [&] {
        return runProgram(builtProgram(WENDAR_LAUNCHCTL_STANDIN), {QStringLiteral("print"), target}, environment());
    };
    ASSERT_NE(printed().status, 0);
    EXPECT_TRUE(QFileInfo::exists(homeFile(QStringLiteral("Applications/Orv Wendar.app"))));
    QFile::remove(homeFile(QStringLiteral("service-1")));

    r = setup({QStringLiteral("--install")}, environment());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(QString::fromUtf8(r.err),
              QStringLiteral("现有固定设备服务与安装包不同，已保留原服务。请使用控制台内的检查更新；设备服务升级需要单独维护。\n"));
    const Result after = printed();
    EXPECT_EQ(after.status, 0);
    EXPECT_TRUE(after.out.contains("state = running")) << after.out.toStdString();
    EXPECT_TRUE(pumpUntil([&] { return QFileInfo::exists(homeFile(QStringLiteral("service-1"))); }));
    EXPECT_FALSE(QFileInfo::exists(homeFile(QStringLiteral("service-2"))));

    // Loaded again, the next refusal asks launchd nothing.
    auto recording = environment(true);
    r = setup({QStringLiteral("--install")}, recording);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tools.log(), QStringList());
}

TEST_F(SetupProgramTest, CommandLineFailuresGoToStandardErrorWithStatusOne) {
    // A running console of this user, as a real process: a bundle whose executable is a copy of sleep.
    const QString sleeper = root + QStringLiteral("/running");
    bundles.makeBundle(sleeper, QStringLiteral("OrvConsole.app"), QStringLiteral("quorlen.orv.wendar.console"),
                       QStringLiteral("OrvConsole"), readFile(QStandardPaths::findExecutable(QStringLiteral("sleep"))));
    giveToProgramUser(root);
    QProcess running;
    if (::geteuid() == 0) {
        const QString id = QString::number(programUser());
        running.start(QStandardPaths::findExecutable(QStringLiteral("setpriv")),
                      {QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id, QStringLiteral("--clear-groups"), QStringLiteral("--"),
                       sleeper + QStringLiteral("/OrvConsole.app/Contents/MacOS/OrvConsole"), QStringLiteral("30")});
    } else {
        running.start(sleeper + QStringLiteral("/OrvConsole.app/Contents/MacOS/OrvConsole"), {QStringLiteral("30")});
    }
    ASSERT_TRUE(running.waitForStarted());
    ASSERT_TRUE(pumpUntil([&] {   // setpriv has exec'd the console
        return QFileInfo(QStringLiteral("/proc/%1/exe").arg(running.processId())).symLinkTarget().endsWith(QStringLiteral("/OrvConsole"));
    }));
    Result r = setup({QStringLiteral("--install")}, environment(true));
    running.kill();
    running.waitForFinished();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_EQ(QString::fromUtf8(r.err), QStringLiteral("请先退出正在运行的 Orv Wendar，再点安装。连接和插件会保留。\n"));

    writeFile(resources + QStringLiteral("/OrvConsole.app/Contents/Resources/strings/zh.txt"), "改");
    r = setup({QStringLiteral("--install")}, environment(true));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_EQ(QString::fromUtf8(r.err), QStringLiteral("程序签名验证失败：OrvConsole.app\n"));
    EXPECT_TRUE(QDir(home).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_EQ(tools.log(), QStringList());
}

QList<QJsonObject> alertLog(const QString& path) {
    QList<QJsonObject> out;
    if (!QFileInfo::exists(path)) return out;
    for (const QByteArray& line : readFile(path).split('\n'))
        if (!line.isEmpty()) out.append(QJsonDocument::fromJson(line).object());
    return out;
}

TEST_F(SetupProgramTest, DialogModeAsksFirstInstallsWithoutMaintenanceAndShowsAFailure) {
    const QString askText = QStringLiteral(
        "程序将安装到你的应用程序目录，并保留已有连接和插件。固定设备服务保存系统权限，之后日常更新只替换控制台。");
    const QJsonArray askButtons{QStringLiteral("安装并打开"), QStringLiteral("取消")};
    const QString alerts = root + QStringLiteral("/alerts.jsonl");
    const auto run = [&](const QStringList& arguments, const QJsonArray& answers) {
        QFile::remove(alerts);
        auto env = environment(true);
        env.insert(QStringLiteral("WENDAR_TEST_ALERTS"), alerts);
        env.insert(QStringLiteral("WENDAR_TEST_ALERT_ANSWERS"), QString::fromUtf8(QJsonDocument(answers).toJson(QJsonDocument::Compact)));
        writeFile(alerts, "", 0666);
        return setup(arguments, env);
    };

    // Cancelled, or closed without a button: nothing happens, status 0.
    for (const QString& answer : {QStringLiteral("取消"), QString()}) {
        const Result r = run({}, QJsonArray{answer});
        EXPECT_EQ(r.status, 0);
        const auto shown = alertLog(alerts);
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0].value(QStringLiteral("message")).toString(), QStringLiteral("安装 Orv Wendar"));
        EXPECT_EQ(shown[0].value(QStringLiteral("informative")).toString(), askText);
        EXPECT_EQ(shown[0].value(QStringLiteral("buttons")).toArray(), askButtons);
        EXPECT_EQ(shown[0].value(QStringLiteral("default")).toString(), QStringLiteral("安装并打开"));
        EXPECT_EQ(shown[0].value(QStringLiteral("answer")).toString(), answer);
        EXPECT_TRUE(QDir(home).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        EXPECT_EQ(tools.log(), QStringList());
    }

    // Installed: nothing more is shown; the console was opened by the install.
    Result r = run({}, QJsonArray{QStringLiteral("安装并打开")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(alertLog(alerts).size(), 1);
    EXPECT_EQ(tools.log().last(), QStringLiteral("open ") + home + QStringLiteral("/Applications/OrvConsole.app"));
    EXPECT_EQ(r.out, QByteArray());

    // "--maintain-host" alone is dialog mode, which never maintains: a different service is refused, and the
    // refusal is shown in the second alert. Still status 0.
    replaceSource(QStringLiteral("Orv Wendar.app"), [&] { bundles.makeHost(resources, QStringLiteral("2"), serviceScript("2")); });
    r = run({QStringLiteral("--maintain-host")}, QJsonArray{QStringLiteral("安装并打开")});
    EXPECT_EQ(r.status, 0);
    const auto shown = alertLog(alerts);
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[1].value(QStringLiteral("message")).toString(), QStringLiteral("安装未完成"));
    EXPECT_EQ(shown[1].value(QStringLiteral("informative")).toString(),
              QStringLiteral("现有固定设备服务与安装包不同，已保留原服务。请使用控制台内的检查更新；设备服务升级需要单独维护。"));
    EXPECT_EQ(shown[1].value(QStringLiteral("buttons")).toArray().size(), 1);
    EXPECT_EQ(shown[1].value(QStringLiteral("default")), shown[1].value(QStringLiteral("buttons")).toArray().first());
}

TEST_F(SetupProgramTest, TheBuiltInstallerInstallsTheBuiltBundles) {
    const QString built = builtInstaller(root);
    const QString program = built + QStringLiteral("/Contents/MacOS/WendarSetup");
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
    giveToProgramUser(root);
    const Result r = runProgram(program, {QStringLiteral("--install")}, environment(true));
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(QString::fromUtf8(r.out), kSuccess);
    for (const QString& name : {QStringLiteral("Orv Wendar.app"), QStringLiteral("OrvConsole.app")}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(snapshot(home + QStringLiteral("/Applications/") + name), snapshot(built + QStringLiteral("/Contents/Resources/") + name));
        EXPECT_TRUE(QFileInfo(home + QStringLiteral("/Applications/") + name + QStringLiteral("/Contents/Helpers/launchctl")).isExecutable());
    }
    EXPECT_EQ(tools.log(), (QStringList{QStringLiteral("launchctl print ") + domain + QStringLiteral("/quorlen.orv.wendar.permission-host"),
                                        QStringLiteral("launchctl print ") + domain + QStringLiteral("/quorlen.orv.wendar.permission-host"),
                                        QStringLiteral("launchctl bootstrap ") + domain + QLatin1Char(' ') + homeFile(kAgentRelative),
                                        QStringLiteral("open ") + home + QStringLiteral("/Applications/OrvConsole.app")}));
}

TEST_F(SetupProgramTest, TheBuiltInstallerLoadsTheRealDeviceServiceThroughTheLaunchctlStandIn) {
    const QString program = builtInstaller(root) + QStringLiteral("/Contents/MacOS/WendarSetup");
    giveToProgramUser(root);
    auto env = environment();
    env.insert(QStringLiteral("WENDAR_OPEN_TOOL"), tools.open());   // the console itself is not started here
    const Result r = runProgram(program, {QStringLiteral("--install")}, env);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(QString::fromUtf8(r.out), kSuccess);

    // The installed device service, started with "--service" by the launchctl stand-in of the installer's
    // bundle, listens on its socket; unloading the agent ends it and its socket goes away.
    const QString socket = home + QStringLiteral("/.quorlen.orv.wendar/quorlen.orv.wendar.permission-host");
    ASSERT_TRUE(pumpUntil([&] { return QFileInfo(socket).exists(); })) << socket.toStdString();
    const QString target = domain + QStringLiteral("/quorlen.orv.wendar.permission-host");
    const Result printed = runProgram(builtProgram(WENDAR_LAUNCHCTL_STANDIN), {QStringLiteral("print"), target}, environment());
    EXPECT_TRUE(printed.out.contains("state = running")) << printed.out.toStdString();
    EXPECT_TRUE(printed.out.contains("/Applications/Orv Wendar.app/Contents/MacOS/OrvDeviceHost\n\t\t--service\n"))
        << printed.out.toStdString();

    // A restart of the machine ends the service and the agent's keeper, and leaves the agent's record where it
    // outlives the restart (here in the home): the README's command for after a restart loads the service
    // again, as it stands there.
    for (const char* name : {"\tpid = ", "\tkeeper pid = "}) {
        const qsizetype at = printed.out.indexOf(name);
        ASSERT_GE(at, 0) << name;
        const pid_t pid = printed.out.mid(at + qsizetype(std::strlen(name))).split('\n').first().toInt();
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(pumpUntil([&] { return !QFile::exists(QStringLiteral("/proc/%1/exe").arg(pid)); }));
    }
    EXPECT_EQ(runProgram(builtProgram(WENDAR_LAUNCHCTL_STANDIN), {QStringLiteral("print"), target}, environment()).status, 113);
    const Result loaded = runProgram(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("~/Applications/OrvConsole.app/Contents/Helpers/launchctl bootstrap gui/$(id -u) "
                                              "~/Library/LaunchAgents/quorlen.orv.wendar.permission-host.plist")},
        environment());
    EXPECT_EQ(loaded.status, 0) << loaded.err.toStdString();
    EXPECT_TRUE(runProgram(builtProgram(WENDAR_LAUNCHCTL_STANDIN), {QStringLiteral("print"), target}, environment())
                    .out.contains("state = running"));

    EXPECT_EQ(runProgram(builtProgram(WENDAR_LAUNCHCTL_STANDIN), {QStringLiteral("bootout"), target}, environment()).status, 0);
    EXPECT_TRUE(pumpUntil([&] { return !QFileInfo(socket).exists(); }));
    EXPECT_EQ(tools.log(), QStringList{QStringLiteral("open ") + home + QStringLiteral("/Applications/OrvConsole.app")});
}

}  // namespace
}  // namespace wendar::test
