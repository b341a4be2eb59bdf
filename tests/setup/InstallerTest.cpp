#include "SetupFixture.h"

#include "util/Errors.h"
#include "util/FileOps.h"
#include "platform/BundleInfo.h"
#include "platform/PlistValue.h"
#include "platform/TrustedRoots.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "setup/BundleVerifier.h"
#include "setup/FileOperations.h"
#include "setup/Installer.h"
#include "setup/LaunchAgent.h"
#include "setup/SetupError.h"
#include "setup/ToolRunner.h"
#include "support/TempHome.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace wendar::test {
namespace {

using platform::PlistValue;
using setup::FileOperations;

constexpr char kAgentRelative[] = "Library/LaunchAgents/quorlen.orv.wendar.permission-host.plist";
constexpr char kBackupsRelative[] = "Library/Application Support/Orv Device Setup/Backups";

class FakeProcessTable : public platform::ProcessTable {
public:
    QList<platform::RunningProcess> running;
    bool exists(pid_t) const override { return false; }
    std::optional<QString> executable(pid_t) const override { return std::nullopt; }
    std::optional<platform::RunningProcess> process(pid_t) const override { return std::nullopt; }
    QList<platform::RunningProcess> userProcesses() const override { return running; }
    std::optional<quint64> startTime(pid_t) const override { return std::nullopt; }
    std::optional<platform::ProcessFingerprint> fingerprint(pid_t) const override { return std::nullopt; }
};

// Copies like the real thing, but the copy of the n-th regular file stops half way with a full disk.
class FailingFileOperations : public FileOperations {
public:
    explicit FailingFileOperations(int failAt) : m_failAt(failAt) {}
    int copies = 0;

protected:
    void copyFile(const fileops::Entry& source, const fileops::Entry& target, mode_t mode) override {
        if (++copies != m_failAt) return FileOperations::copyFile(source, target, mode);
        const QByteArray bytes = readFile(source.shown);
        writeFile(target.shown, bytes.left(bytes.size() / 2), 0600);
        throw PlatformError(QStringLiteral("write ") + target.shown + QStringLiteral(": No space left on device"));
    }

private:
    int m_failAt;
};

// Copies like the real thing, but the n-th regular file arrives with its last byte changed.
class CorruptingFileOperations : public FileOperations {
public:
    explicit CorruptingFileOperations(int corruptAt) : m_corruptAt(corruptAt) {}

protected:
    void copyFile(const fileops::Entry& source, const fileops::Entry& target, mode_t mode) override {
        FileOperations::copyFile(source, target, mode);
        if (++m_copies != m_corruptAt) return;
        QByteArray bytes = readFile(target.shown);
        bytes[bytes.size() - 1] = static_cast<char>(bytes.back() ^ 1);
        writeFile(target.shown, bytes, static_cast<int>(mode & 07777));
    }

private:
    int m_corruptAt;
    int m_copies = 0;
};

void copyTree(const QString& source, const QString& target) {
    FileOperations().copyTree(fileops::pathEntry(source), fileops::pathEntry(target));
}

QMap<QString, QString> without(QMap<QString, QString> map, const QString& prefix) {
    for (auto it = map.begin(); it != map.end();) it = it.key().startsWith(prefix) ? map.erase(it) : std::next(it);
    return map;
}

class InstallerTest : public ::testing::Test {
public:
    TempHome home;
    QTemporaryDir work{tempRoot() + QStringLiteral("/wendar-setup-XXXXXX")};
    SetupBundles bundles{work.path()};
    RecordingTools tools{work.path() + QStringLiteral("/tools")};
    QString resources = work.path() + QStringLiteral("/WendarSetup.app/Contents/Resources");
    PlistValue::Dictionary installerInfo;
    FakeProcessTable processes;
    const platform::LinuxCodeIdentity identity{platform::TrustedRoots()};
    const QString uid = QString::number(::getuid());

    void SetUp() override {
        bundles.makeHost(resources, QStringLiteral("1"));
        bundles.makeConsole(resources, QStringLiteral("1"));
        installerInfo.insert(QStringLiteral("OrvSigningCertificate"), PlistValue(bundles.rootHash()));
    }

    // One install; "" on success, otherwise the failure's text.
    QString install(bool maintenance, FileOperations* files = nullptr) {
        const setup::BundleVerifier verifier(platform::BundleInfo(installerInfo), identity);
        const setup::ToolRunner runner;
        FileOperations plain;
        setup::InstallPlace place;
        place.home = home.path();
        place.resourcesPath = resources;
        place.uid = ::getuid();
        place.launchctl = tools.launchctl();
        place.open = tools.open();
        try {
            setup::Installer(place, verifier, runner, processes, files ? *files : plain).install(maintenance);
            return {};
        } catch (const std::exception& e) {
            const QString text = describe(e);
            return text.isEmpty() ? QStringLiteral("(empty failure text)") : text;
        }
    }

    QString source(const char* name) const { return QDir(resources).filePath(QString::fromUtf8(name)); }
    QString installed(const char* name) const { return home.file(QStringLiteral("Applications/") + QString::fromUtf8(name)); }
    QString agentPath() const { return home.file(QString::fromLatin1(kAgentRelative)); }

    void replaceSource(const char* name, const std::function<void()>& make) {
        QDir(source(name)).removeRecursively();
        make();
    }

    QStringList backupFolders() const {
        return QDir(home.file(QString::fromLatin1(kBackupsRelative))).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Time | QDir::Reversed);
    }
    // The backup folder a run added, given the folders before it.
    QString newBackup(const QStringList& before) const {
        for (const QString& b : backupFolders())
            if (!before.contains(b)) return home.file(QString::fromLatin1(kBackupsRelative) + QLatin1Char('/') + b);
        return {};
    }

    QString print() const { return QStringLiteral("launchctl print gui/") + uid + QStringLiteral("/quorlen.orv.wendar.permission-host"); }
    QString bootstrap() const { return QStringLiteral("launchctl bootstrap gui/") + uid + QLatin1Char(' ') + agentPath(); }
    QString bootout() const { return QStringLiteral("launchctl bootout gui/") + uid + QStringLiteral("/quorlen.orv.wendar.permission-host"); }
    QString openConsole() const { return QStringLiteral("open ") + installed("OrvConsole.app"); }
};

int modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

TEST_F(InstallerTest, FreshInstallThenSameBuildThenChangedConsoleThenFailedCopiesRollBack) {
    // A fresh account: both bundles copied exactly, the agent written, loaded, the console opened.
    ASSERT_EQ(install(false), QString());
    EXPECT_EQ(snapshot(installed("Orv Wendar.app")), snapshot(source("Orv Wendar.app")));
    EXPECT_EQ(snapshot(installed("OrvConsole.app")), snapshot(source("OrvConsole.app")));

    PlistValue::Dictionary mach;
    mach.insert(QStringLiteral("quorlen.orv.wendar.permission-host"), PlistValue(true));
    PlistValue::Dictionary expected;
    expected.insert(QStringLiteral("Label"), PlistValue("quorlen.orv.wendar.permission-host"));
    expected.insert(QStringLiteral("ProgramArguments"),
                    PlistValue(PlistValue::Array{PlistValue(home.path() + QStringLiteral("/Applications/Orv Wendar.app/Contents/MacOS/OrvDeviceHost")),
                                                 PlistValue("--service")}));
    expected.insert(QStringLiteral("MachServices"), PlistValue(mach));
    expected.insert(QStringLiteral("ProcessType"), PlistValue("Interactive"));
    EXPECT_TRUE(PlistValue::readFile(agentPath()) == PlistValue(expected));
    EXPECT_TRUE(readFile(agentPath()).startsWith("<?xml"));
    EXPECT_EQ(modeOf(agentPath()), 0600);

    ASSERT_EQ(backupFolders().size(), 1);
    static const QRegularExpression kUuid(QStringLiteral("\\A[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\z"));
    EXPECT_TRUE(kUuid.match(backupFolders().first()).hasMatch()) << backupFolders().first().toStdString();
    const QString firstBackup = home.file(QString::fromLatin1(kBackupsRelative) + QLatin1Char('/') + backupFolders().first());
    EXPECT_EQ(modeOf(firstBackup), 0700);
    EXPECT_TRUE(snapshot(firstBackup).isEmpty());
    EXPECT_EQ(QDir(home.file(QStringLiteral("Applications"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("Orv Wendar.app"), QStringLiteral("OrvConsole.app")}));
    EXPECT_EQ(tools.log(), (QStringList{print(), print(), bootstrap(), openConsole()}));

    // The same build again: the service and the agent are not touched, nothing is loaded again; the
    // console is swapped for an equal copy and the old one kept.
    const auto hostBefore = snapshot(installed("Orv Wendar.app"), true);
    const auto applicationsBefore = snapshot(home.file(QStringLiteral("Applications")));
    const auto agentBefore = snapshot(home.file(QStringLiteral("Library/LaunchAgents")), true);
    QStringList backups = backupFolders();
    tools.clearLog();
    ASSERT_EQ(install(false), QString());
    EXPECT_EQ(snapshot(installed("Orv Wendar.app"), true), hostBefore);
    EXPECT_EQ(snapshot(home.file(QStringLiteral("Applications"))), applicationsBefore);
    EXPECT_EQ(snapshot(home.file(QStringLiteral("Library/LaunchAgents")), true), agentBefore);
    EXPECT_EQ(tools.log(), (QStringList{print(), print(), openConsole()}));
    EXPECT_EQ(snapshot(newBackup(backups) + QStringLiteral("/OrvConsole.app")), snapshot(source("OrvConsole.app")));

    // A changed console replaces the installed one; the previous one is kept in the run's backup.
    const auto consoleV1 = snapshot(installed("OrvConsole.app"));
    replaceSource("OrvConsole.app", [&] { bundles.makeConsole(resources, QStringLiteral("2")); });
    backups = backupFolders();
    tools.clearLog();
    ASSERT_EQ(install(false), QString());
    EXPECT_EQ(snapshot(installed("OrvConsole.app")), snapshot(source("OrvConsole.app")));
    EXPECT_NE(snapshot(installed("OrvConsole.app")), consoleV1);
    EXPECT_EQ(snapshot(newBackup(backups) + QStringLiteral("/OrvConsole.app")), consoleV1);
    EXPECT_EQ(snapshot(installed("Orv Wendar.app"), true), hostBefore);
    EXPECT_EQ(tools.log(), (QStringList{print(), print(), openConsole()}));

    // A maintenance install of a new service and console whose copy fails half way, once in the service's
    // copy and once in the console's (after the new service was already put in place): the previous
    // installation comes back exactly, the same files in the same places, and the service is loaded again.
    replaceSource("Orv Wendar.app", [&] { bundles.makeHost(resources, QStringLiteral("2")); });
    replaceSource("OrvConsole.app", [&] { bundles.makeConsole(resources, QStringLiteral("3")); });
    const QString backupsPrefix = QString::fromLatin1("Library/Application Support/Orv Device Setup");
    for (const int failAt : {2, 7}) {
        SCOPED_TRACE(failAt);
        const auto before = without(snapshot(home.path(), true), backupsPrefix);
        backups = backupFolders();
        tools.clearLog();
        FailingFileOperations failing(failAt);
        EXPECT_TRUE(install(true, &failing).endsWith(QStringLiteral(": No space left on device")));
        EXPECT_EQ(failing.copies, failAt);
        EXPECT_EQ(without(snapshot(home.path(), true), backupsPrefix), before);
        EXPECT_TRUE(snapshot(newBackup(backups)).isEmpty());
        EXPECT_EQ(tools.log(), (QStringList{print(), bootout(), bootstrap()}));
        EXPECT_TRUE(tools.loaded());
    }

    // The same maintenance install without a failure: the service is unloaded, replaced and loaded again.
    const auto hostV1 = snapshot(installed("Orv Wendar.app"));
    const auto consoleV2 = snapshot(installed("OrvConsole.app"));
    backups = backupFolders();
    tools.clearLog();
    ASSERT_EQ(install(true), QString());
    EXPECT_EQ(snapshot(installed("Orv Wendar.app")), snapshot(source("Orv Wendar.app")));
    EXPECT_EQ(snapshot(installed("OrvConsole.app")), snapshot(source("OrvConsole.app")));
    EXPECT_EQ(snapshot(newBackup(backups) + QStringLiteral("/Orv Wendar.app")), hostV1);
    EXPECT_EQ(snapshot(newBackup(backups) + QStringLiteral("/OrvConsole.app")), consoleV2);
    EXPECT_EQ(tools.log(), (QStringList{print(), bootout(), print(), bootstrap(), openConsole()}));
    EXPECT_EQ(snapshot(home.file(QStringLiteral("Library/LaunchAgents")), true), agentBefore);
}

// A case's name as a test name: its description with every other character than a letter or digit as "_".
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

struct Refusal {
    const char* name;
    std::function<void(InstallerTest&)> arrange;
    bool maintenance;
    QString text;
};

void setCertificate(InstallerTest& t, const PlistValue& value) {
    t.installerInfo.insert(QStringLiteral("OrvSigningCertificate"), value);
}

void editAgent(InstallerTest& t, const std::function<void(PlistValue::Dictionary&)>& edit) {
    auto agent = *PlistValue::readFile(t.agentPath()).toDictionary();
    edit(agent);
    PlistValue(agent).writeFile(t.agentPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void addRunning(InstallerTest& t, const QString& identifier, std::optional<QString> executable) {
    platform::RunningProcess p;
    p.pid = 4242;
    p.uid = ::getuid();
    p.bundleIdentifier = identifier;
    p.executable = std::move(executable);
    t.processes.running.append(p);
}

void makeOwnBundle(InstallerTest& t, const char* fileName, const QString& identifier, const QString& roleKey,
                   const PlistValue& role, const codesign::SigningKey* signer = nullptr) {
    t.replaceSource(fileName, [&] {
        PlistValue::Dictionary extra;
        extra.insert(roleKey, role);
        const QString executable = QString::fromUtf8(fileName) == QStringLiteral("OrvConsole.app")
                                       ? QStringLiteral("OrvConsole") : QStringLiteral("OrvDeviceHost");
        t.bundles.makeBundle(t.resources, QString::fromUtf8(fileName), identifier, executable, "#!/bin/sh\n", extra, signer);
    });
}

const std::vector<Refusal>& refusals() {
    using T = InstallerTest;
    const QString signatureHost = QStringLiteral("程序签名验证失败：Orv Wendar.app");
    const QString signatureConsole = QStringLiteral("程序签名验证失败：OrvConsole.app");
    const QString roles = QStringLiteral("安装包角色不匹配");
    const QString certificate = QStringLiteral("安装包缺少验签信息");
    const QString agentDiffers = QStringLiteral("已有设备服务启动配置不同，已保留原配置");
    const QString quitFirst = QStringLiteral("请先退出正在运行的 Orv Wendar，再点安装。连接和插件会保留。");
    const QString hostDiffers =
        QStringLiteral("现有固定设备服务与安装包不同，已保留原服务。请使用控制台内的检查更新；设备服务升级需要单独维护。");
    const QString host = QStringLiteral("quorlen.orv.wendar");
    const QString console = QStringLiteral("quorlen.orv.wendar.console");
    const QString hostRole = QStringLiteral("OrvPermissionHost");
    const QString consoleRole = QStringLiteral("OrvPermissionClient");

    static const std::vector<Refusal> cases{
        {"packaged console with one byte changed", [](T& t) {
             writeFile(t.source("OrvConsole.app") + QStringLiteral("/Contents/Resources/strings/zh.txt"), "安裝");
         }, false, signatureConsole},
        {"packaged service with an extra file", [](T& t) {
             writeFile(t.source("Orv Wendar.app") + QStringLiteral("/Contents/MacOS/extra"), "x");
         }, false, signatureHost},
        {"packaged service with a file missing", [](T& t) {
             QFile::remove(t.source("Orv Wendar.app") + QStringLiteral("/Contents/Resources/private.bin"));
         }, true, signatureHost},
        {"packaged service with a link leaving it", [](T& t) {
             const QString link = t.source("Orv Wendar.app") + QStringLiteral("/Contents/Resources/current");
             QFile::remove(link);
             QFile::link(QStringLiteral("/etc/passwd"), link);
         }, false, signatureHost},
        {"console signed as another identifier", [=](T& t) {
             makeOwnBundle(t, "OrvConsole.app", QStringLiteral("quorlen.orv.wendar.other"), consoleRole, PlistValue(true));
         }, false, signatureConsole},
        {"service bundle holding a console identity", [=](T& t) {
             makeOwnBundle(t, "Orv Wendar.app", console, hostRole, PlistValue(true));
         }, false, signatureHost},
        {"service signed under another root", [=](T& t) {
             const auto other = codesign::SigningKey::generate();
             makeOwnBundle(t, "Orv Wendar.app", host, hostRole, PlistValue(true), &other);
         }, true, signatureHost},
        {"service role is the string true", [=](T& t) {
             makeOwnBundle(t, "Orv Wendar.app", host, hostRole, PlistValue("true"));
         }, false, roles},
        {"console role is false", [=](T& t) {
             makeOwnBundle(t, "OrvConsole.app", console, consoleRole, PlistValue(false));
         }, false, roles},
        {"console role missing", [=](T& t) {
             makeOwnBundle(t, "OrvConsole.app", console, QStringLiteral("OrvSomethingElse"), PlistValue(true));
         }, false, roles},
        {"certificate of 39 digits", [](T& t) { setCertificate(t, PlistValue(t.bundles.rootHash().left(39))); }, false, certificate},
        {"certificate of 41 digits", [](T& t) { setCertificate(t, PlistValue(t.bundles.rootHash() + QLatin1Char('0'))); }, false, certificate},
        {"certificate with a letter g", [](T& t) { setCertificate(t, PlistValue(QStringLiteral("g") + t.bundles.rootHash().mid(1))); }, false, certificate},
        {"certificate with a line feed", [](T& t) { setCertificate(t, PlistValue(t.bundles.rootHash() + QLatin1Char('\n'))); }, false, certificate},
        {"certificate not a string", [](T& t) { setCertificate(t, PlistValue(qint64(1))); }, false, certificate},
        {"certificate missing", [](T& t) { t.installerInfo.remove(QStringLiteral("OrvSigningCertificate")); }, false, certificate},
        {"certificate of another root", [](T& t) { setCertificate(t, PlistValue(QString(40, QLatin1Char('a')))); }, false, signatureHost},
        {"no resources folder", [](T& t) { t.resources = t.work.path() + QStringLiteral("/Elsewhere.app/Contents/Resources"); },
         false, QStringLiteral("安装资源缺失")},
        {"a running console beside the service", [=](T& t) {
             addRunning(t, host, QStringLiteral("/x/Orv Wendar.app/Contents/MacOS/OrvDeviceHost"));
             addRunning(t, console, QStringLiteral("/x/OrvConsole.app/Contents/MacOS/OrvConsole"));
         }, true, quitFirst},
        {"a running service bundle with another executable", [=](T& t) {
             addRunning(t, host, QStringLiteral("/x/Orv Wendar.app/Contents/MacOS/Other"));
         }, false, quitFirst},
        {"a running console without an executable location", [=](T& t) { addRunning(t, console, std::nullopt); }, false, quitFirst},
        {"a different installed service", [](T& t) {
             ASSERT_EQ(t.install(false), QString());
             t.replaceSource("Orv Wendar.app", [&] { t.bundles.makeHost(t.resources, QStringLiteral("2")); });
         }, false, hostDiffers},
        {"an installed service failing its signature", [](T& t) {
             ASSERT_EQ(t.install(false), QString());
             writeFile(t.installed("Orv Wendar.app") + QStringLiteral("/Contents/MacOS/OrvDeviceHost"), "#!/bin/sh\n", 0755);
         }, true, signatureHost},
        {"an installed console failing its signature", [](T& t) {
             ASSERT_EQ(t.install(false), QString());
             writeFile(t.installed("OrvConsole.app") + QStringLiteral("/Contents/Resources/new"), "x");
         }, true, signatureConsole},
        // A link of the user's is followed to check what it points at; a link to nothing is no signed console
        // (its volume not mounted, say) and is left alone.
        {"an installed console that is a link to nothing", [](T& t) {
             ASSERT_EQ(t.install(false), QString());
             fileops::removeTree(t.installed("OrvConsole.app"));
             ASSERT_TRUE(QFile::link(t.work.path() + QStringLiteral("/unmounted/OrvConsole.app"), t.installed("OrvConsole.app")));
         }, false, signatureConsole},
        {"an agent with another program path", [](T& t) {
             ASSERT_EQ(t.install(false), QString());
             editAgent(t, [](PlistValue::Dictionary& a) {
                 a.insert(QStringLiteral("ProgramArguments"),
                          PlistValue(PlistValue::Array{PlistValue("/elsewhere/OrvDeviceHost"), PlistValue("--service")}));
             });
         }, true, agentDiffers},
        {"an agent with an extra key", [](T& t) {
             ASSERT_EQ(t.install(false), QString());
             editAgent(t, [](PlistValue::Dictionary& a) { a.insert(QStringLiteral("RunAtLoad"), PlistValue(true)); });
         }, false, agentDiffers},
        {"an agent whose Mach service is the string true", [](T& t) {
             ASSERT_EQ(t.install(false), QString());
             editAgent(t, [](PlistValue::Dictionary& a) {
                 PlistValue::Dictionary mach;
                 mach.insert(QStringLiteral("quorlen.orv.wendar.permission-host"), PlistValue("true"));
                 a.insert(QStringLiteral("MachServices"), PlistValue(mach));
             });
         }, true, agentDiffers},
    };
    return cases;
}

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class InstallerRefusalTest : public InstallerTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(InstallerRefusalTest, IsRefusedWithItsTextAndChangesNothing) {
    GetParam().arrange(*this);
    if (HasFatalFailure()) return;
    const auto before = snapshot(home.path(), true);
    tools.clearLog();
    EXPECT_EQ(install(GetParam().maintenance), GetParam().text);
    EXPECT_EQ(snapshot(home.path(), true), before);
    EXPECT_EQ(tools.log(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallerRefusalTest, ::testing::ValuesIn(refusals()), caseName<Refusal>);

TEST_F(InstallerTest, LoadedServiceThatIsNotInstalledIsNotReplacedOnAFirstInstall) {
    tools.setLoaded(true);
    EXPECT_EQ(install(false), QStringLiteral("设备服务已运行，首次安装不会替换它"));
    EXPECT_EQ(tools.log(), QStringList{print()});
    EXPECT_FALSE(QFileInfo::exists(installed("Orv Wendar.app")));
    EXPECT_FALSE(QFileInfo::exists(agentPath()));
    // What the checks made before launchd was asked stays: the folders and the run's empty backup folder.
    ASSERT_EQ(backupFolders().size(), 1);
    EXPECT_TRUE(snapshot(home.file(QString::fromLatin1(kBackupsRelative))).size() == 1);
    EXPECT_TRUE(QDir(home.file(QStringLiteral("Applications"))).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

TEST_F(InstallerTest, InstalledServiceWithoutItsRoleIsReplacedWithoutMaintenance) {
    makeOwnBundle(*this, "Orv Wendar.app", QStringLiteral("quorlen.orv.wendar"), QStringLiteral("OrvOther"), PlistValue(true));
    QDir().mkpath(home.file(QStringLiteral("Applications")));
    copyTree(source("Orv Wendar.app"), installed("Orv Wendar.app"));
    const auto old = snapshot(installed("Orv Wendar.app"));
    replaceSource("Orv Wendar.app", [&] { bundles.makeHost(resources, QStringLiteral("1")); });

    ASSERT_EQ(install(false), QString());
    EXPECT_EQ(snapshot(installed("Orv Wendar.app")), snapshot(source("Orv Wendar.app")));
    ASSERT_EQ(backupFolders().size(), 1);
    EXPECT_EQ(snapshot(newBackup({}) + QStringLiteral("/Orv Wendar.app")), old);
}

TEST_F(InstallerTest, RunningServiceAloneAndAnUpperCaseCertificateDoNotStopTheInstall) {
    addRunning(*this, QStringLiteral("quorlen.orv.wendar"), QStringLiteral("/x/Orv Wendar.app/Contents/MacOS/OrvDeviceHost"));
    setCertificate(*this, PlistValue(bundles.rootHash().toUpper()));
    EXPECT_EQ(install(false), QString());
    EXPECT_EQ(tools.log(), (QStringList{print(), print(), bootstrap(), openConsole()}));
}

// ---- Staging folders of earlier runs, and links and folders someone else placed ----

constexpr char kLeftoverName[] = ".orv-setup-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// The entries of `map` below any of the names.
QMap<QString, QString> below(const QMap<QString, QString>& map, const QStringList& names) {
    QMap<QString, QString> out;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        for (const QString& name : names)
            if (it.key() == name || it.key().startsWith(name + QLatin1Char('/'))) out.insert(it.key(), it.value());
    return out;
}

// A run killed before its clean-up leaves its staging folder behind; the next run that gets as far as
// staging removes it. Only a folder of this user, named as a run names it and holding nothing but what a
// run puts there, is taken for one: whatever else bears such a name is left exactly as it is.
TEST_F(InstallerTest, StagingFoldersLeftByAKilledRunAreRemovedByTheNextRunAndNothingElse) {
    const QString applications = home.file(QStringLiteral("Applications"));
    const QString left = applications + QLatin1Char('/') + QString::fromLatin1(kLeftoverName);
    QDir().mkpath(left + QStringLiteral("/OrvConsole.app/Contents"));
    QStringList others{QStringLiteral(".orv-setup-notes"), QStringLiteral(".orv-setup-1B2C3D4E-5F60-4A6B-8C7D-9E0F1A2B3C4D"),
                       QStringLiteral(".orv-setup-2C3D4E5F-6071-4A6B-8C7D-9E0F1A2B3C4D")};
    QDir().mkpath(applications + QLatin1Char('/') + others[0]);
    // Someone's folder with a run's name, holding a bundle beside a file of its own; a file with a run's name.
    writeFile(applications + QLatin1Char('/') + others[1] + QStringLiteral("/OrvConsole.app/Contents/x"), "x");
    writeFile(applications + QLatin1Char('/') + others[1] + QStringLiteral("/diary.txt"), "mine");
    writeFile(applications + QLatin1Char('/') + others[2], "a file");
    if (::geteuid() == 0) {
        // A folder shaped like a run's leftover, but another user's.
        others.append(QStringLiteral(".orv-setup-3D4E5F60-7182-4A6B-8C7D-9E0F1A2B3C4D"));
        const QString theirs = applications + QLatin1Char('/') + others.last();
        QDir().mkpath(theirs + QStringLiteral("/OrvConsole.app"));
        for (const QString& path : {theirs, theirs + QStringLiteral("/OrvConsole.app")})
            ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), 4242, 4242), 0);
    }
    const auto before = below(snapshot(applications, true), others);

    ASSERT_EQ(install(false), QString());
    EXPECT_FALSE(QFileInfo::exists(left));
    EXPECT_EQ(below(snapshot(applications, true), others), before);
}

void mustLink(const QString& target, const QString& link) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0) << link.toStdString();
}

void mustRename(const QString& from, const QString& to) {
    ASSERT_EQ(::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()), 0) << from.toStdString();
}

// A folder outside the home that looks like what a killed run leaves in its staging folder: both bundles,
// each with a note that names another inode (as if both had been exchanged for the installed ones).
void fillLikeALeftover(InstallerTest& t, const QString& folder) {
    QDir().mkpath(folder);
    for (const char* name : {"Orv Wendar.app", "OrvConsole.app"}) {
        copyTree(t.installed(name), folder + QLatin1Char('/') + QString::fromUtf8(name));
        mustLink(QStringLiteral("1"), folder + QLatin1Char('/') + QString::fromUtf8(name) + QStringLiteral(".incoming"));
    }
}

struct Planted {
    const char* name;
    // Plants the thing into the home of a first install, pointing into `outside` (a folder beside the home);
    // returns the link the installer must refuse.
    std::function<QString(InstallerTest&, const QString& outside)> plant;
};

// Moves the home's `relative` to `target` (on another file system too) and puts a link to it in its place.
QString movedBehindLink(InstallerTest& t, const QString& relative, const QString& target) {
    const QString path = t.home.file(relative);
    QDir().mkpath(QFileInfo(target).path());
    FileOperations().move(fileops::pathEntry(path), fileops::pathEntry(target));
    mustLink(target, path);
    return path;
}

const std::vector<Planted>& plantedLinks() {
    using T = InstallerTest;
    static const std::vector<Planted> cases{
        {"a link named like a staging folder, to a folder holding both bundles and their notes",
         [](T& t, const QString& outside) {
             fillLikeALeftover(t, outside);
             const QString link = t.home.file(QStringLiteral("Applications/") + QString::fromLatin1(kLeftoverName));
             mustLink(outside, link);
             return link;
         }},
        {"a staging folder left by a killed run whose replaced console is a link",
         [](T& t, const QString& outside) {
             fillLikeALeftover(t, outside);
             const QString left = t.home.file(QStringLiteral("Applications/") + QString::fromLatin1(kLeftoverName));
             QDir().mkpath(left);
             mustLink(QStringLiteral("1"), left + QStringLiteral("/OrvConsole.app.incoming"));
             mustLink(outside + QStringLiteral("/OrvConsole.app"), left + QStringLiteral("/OrvConsole.app"));
             return left + QStringLiteral("/OrvConsole.app");
         }},
        {"Backups a link", [](T& t, const QString& outside) {
             fileops::removeTree(t.home.file(QString::fromLatin1(kBackupsRelative)));
             const QString link = t.home.file(QString::fromLatin1(kBackupsRelative));
             mustLink(outside, link);
             return link;
         }},
        {"the installer's own support folder a link", [](T& t, const QString& outside) {
             return movedBehindLink(t, QStringLiteral("Library/Application Support/Orv Device Setup"), outside + QStringLiteral("/moved"));
         }},
        // The user's Library behind a link is followed; the installer's own folders in it still are not.
        {"Backups a link, in a Library that is a link", [](T& t, const QString& outside) {
             movedBehindLink(t, QStringLiteral("Library"), outside + QStringLiteral("/moved"));
             const QString backups = outside + QStringLiteral("/moved/Application Support/Orv Device Setup/Backups");
             mustRename(backups, outside + QStringLiteral("/backups"));
             mustLink(outside + QStringLiteral("/backups"), backups);
             return t.home.file(QString::fromLatin1(kBackupsRelative));
         }},
        {"a link named like a staging folder, in an Applications folder that is a link", [](T& t, const QString& outside) {
             movedBehindLink(t, QStringLiteral("Applications"), outside + QStringLiteral("/moved"));
             QDir().mkpath(outside + QStringLiteral("/elsewhere"));
             mustLink(outside + QStringLiteral("/elsewhere"), outside + QStringLiteral("/moved/") + QString::fromLatin1(kLeftoverName));
             return t.home.file(QStringLiteral("Applications/") + QString::fromLatin1(kLeftoverName));
         }},
        // A killed run's exchange leaves an installed link in its staging folder with a note naming the copy
        // now installed; a link there with any other note is not a run's.
        {"a staging folder holding a link to a console, with no console installed",
         [](T& t, const QString& outside) {
             fillLikeALeftover(t, outside);
             const QString left = t.home.file(QStringLiteral("Applications/") + QString::fromLatin1(kLeftoverName));
             QDir().mkpath(left);
             mustLink(QString::number(fileops::inode(t.installed("OrvConsole.app"))), left + QStringLiteral("/OrvConsole.app.incoming"));
             mustLink(outside + QStringLiteral("/OrvConsole.app"), left + QStringLiteral("/OrvConsole.app"));
             fileops::removeTree(t.installed("OrvConsole.app"));
             return left + QStringLiteral("/OrvConsole.app");
         }},
    };
    return cases;
}

void PrintTo(const Planted& planted, std::ostream* os) { *os << planted.name; }

class InstallerPlantedLinkTest : public InstallerTest, public ::testing::WithParamInterface<Planted> {};

// Whatever the link points at, the install stops with the link's path before anything is moved: the home
// and the folder outside are exactly as they were, and launchd is not asked.
TEST_P(InstallerPlantedLinkTest, IsRefusedBeforeAnythingIsMovedAndNothingOutsideIsTouched) {
    ASSERT_EQ(install(false), QString());
    replaceSource("OrvConsole.app", [&] { bundles.makeConsole(resources, QStringLiteral("2")); });
    const QString outside = work.path() + QStringLiteral("/outside");
    QDir().mkpath(outside);
    writeFile(outside + QStringLiteral("/notes.txt"), "someone else's");
    const QString link = GetParam().plant(*this, outside);
    if (HasFatalFailure()) return;
    const auto homeBefore = snapshot(home.path(), true);
    const auto outsideBefore = snapshot(outside, true);
    tools.clearLog();

    EXPECT_EQ(install(false), QStringLiteral("安装位置中有符号链接，已停止安装：") + link);
    EXPECT_EQ(snapshot(home.path(), true), homeBefore);
    EXPECT_EQ(snapshot(outside, true), outsideBefore);
    EXPECT_EQ(tools.log(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallerPlantedLinkTest, ::testing::ValuesIn(plantedLinks()), caseName<Planted>);

// ---- The user's folders and bundles behind links ----

// Where the user keeps what the links point at: a folder beside the home, and one on another file system
// (/dev/shm, when it is one; otherwise a second folder beside the home).
struct Elsewhere {
    QString folder;
    QString otherFileSystem;
};

struct UserLink {
    enum class Fate {
        Followed,   // a folder of the user's: the link stays, the install goes through it
        Replaced,   // an installed bundle: the new bundle takes the link's place, the link goes to the backup
        Kept,       // the installed service, unchanged: left as it is
    };
    struct Linked {
        const char* relative;    // moved from the home to the same place elsewhere, a link put in its place
        bool otherFileSystem;
    };
    const char* name;
    // Made in this order after a first install; the last is the link looked at.
    std::vector<Linked> links;
    Fate fate;
    bool maintenance;   // a new service is packaged and replaces the installed one
};

const std::vector<UserLink>& userLinks() {
    using F = UserLink::Fate;
    static const std::vector<UserLink> cases{
        {"the Applications folder a link to a folder on another file system", {{"Applications", true}}, F::Followed, true},
        {"the Applications folder a link to another folder", {{"Applications", false}}, F::Followed, false},
        {"Library a link", {{"Library", false}}, F::Followed, true},
        {"Application Support a link", {{"Library/Application Support", false}}, F::Followed, false},
        {"LaunchAgents a link", {{"Library/LaunchAgents", false}}, F::Followed, false},
        {"the installed console a link to a console elsewhere", {{"Applications/OrvConsole.app", false}}, F::Replaced, false},
        {"the installed console a link, in an Applications folder on another file system",
         {{"Applications", true}, {"Applications/OrvConsole.app", false}}, F::Replaced, true},
        {"the installed service a link, replaced in maintenance", {{"Applications/Orv Wendar.app", false}}, F::Replaced, true},
        {"the installed service a link, unchanged", {{"Applications/Orv Wendar.app", false}}, F::Kept, false},
    };
    return cases;
}

void PrintTo(const UserLink& link, std::ostream* os) { *os << link.name; }

class InstallerUserLinkTest : public InstallerTest, public ::testing::WithParamInterface<UserLink> {
public:
    QTemporaryDir otherFileSystem{QStringLiteral("/dev/shm/wendar-setup-XXXXXX")};

    Elsewhere elsewhere() {
        const Elsewhere e{work.path() + QStringLiteral("/elsewhere"),
                          otherFileSystem.isValid() && deviceOf(otherFileSystem.path()) != deviceOf(work.path())
                              ? otherFileSystem.path()
                              : work.path() + QStringLiteral("/other")};
        if (e.otherFileSystem.startsWith(work.path())) std::printf("[ note     ] no other file system at /dev/shm: another folder instead\n");
        return e;
    }

    static dev_t deviceOf(const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : 0;
    }

    // Everything in the home and where its links lead, but the runs' backup folders (looked at on their own).
    QMap<QString, QString> everything(const Elsewhere& e) const {
        QMap<QString, QString> all;
        for (const QString& root : {home.path(), e.folder, e.otherFileSystem}) {
            const auto part = snapshot(root);
            for (auto it = part.cbegin(); it != part.cend(); ++it)
                if (!it.key().contains(QStringLiteral("Orv Device Setup/Backups/"))) all.insert(root + QLatin1Char('/') + it.key(), it.value());
        }
        return all;
    }
};

// The install goes through a link at a folder of the user's, and replaces an installed bundle that is a
// link by the new bundle, keeping the link itself (never what it points at) in the run's backup. A run
// whose load fails puts everything back: the link in its place, as it was.
TEST_P(InstallerUserLinkTest, InstallsThroughTheLinkAndPutsItBackOnAFailure) {
    const UserLink& c = GetParam();
    ASSERT_EQ(install(false), QString());
    const auto hostV1 = snapshot(installed("Orv Wendar.app"));
    const auto consoleV1 = snapshot(installed("OrvConsole.app"));
    replaceSource("OrvConsole.app", [&] { bundles.makeConsole(resources, QStringLiteral("2")); });
    if (c.maintenance) replaceSource("Orv Wendar.app", [&] { bundles.makeHost(resources, QStringLiteral("2")); });
    // No agent and nothing loaded: the run writes the agent and loads it.
    QFile::remove(agentPath());
    tools.setLoaded(false);
    const Elsewhere e = elsewhere();
    QString link;
    for (const UserLink::Linked& linked : c.links) {
        const QString relative = QString::fromUtf8(linked.relative);
        link = movedBehindLink(*this, relative, (linked.otherFileSystem ? e.otherFileSystem : e.folder) + QLatin1Char('/') + relative);
    }
    if (HasFatalFailure()) return;
    const std::optional<QString> linkText = fileops::linkText(link);
    ASSERT_TRUE(linkText);
    const auto pointedAt = snapshot(*linkText, true);
    const auto before = everything(e);

    tools.setStatus(QStringLiteral("bootstrap"), 5);
    EXPECT_EQ(install(c.maintenance), QStringLiteral("安装步骤失败：launchctl，状态 5"));
    EXPECT_EQ(everything(e), before);
    EXPECT_EQ(fileops::linkText(link), linkText);
    if (c.fate != UserLink::Fate::Followed) {
        EXPECT_EQ(snapshot(*linkText, true), pointedAt);
    }
    tools.clearStatus(QStringLiteral("bootstrap"));

    const QStringList backups = backupFolders();
    tools.clearLog();
    ASSERT_EQ(install(c.maintenance), QString());
    EXPECT_EQ(snapshot(installed("OrvConsole.app")), snapshot(source("OrvConsole.app")));
    EXPECT_EQ(snapshot(installed("Orv Wendar.app")), c.maintenance ? snapshot(source("Orv Wendar.app")) : hostV1);
    const QString backup = newBackup(backups);
    EXPECT_EQ(snapshot(backup + QStringLiteral("/OrvConsole.app")), consoleV1);
    if (c.maintenance) {
        EXPECT_EQ(snapshot(backup + QStringLiteral("/Orv Wendar.app")), hostV1);
    }
    EXPECT_EQ(QDir(home.file(QStringLiteral("Applications"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("Orv Wendar.app"), QStringLiteral("OrvConsole.app")}));
    EXPECT_TRUE(PlistValue::readFile(agentPath()) ==
                setup::LaunchAgent::desired(installed("Orv Wendar.app") + QStringLiteral("/Contents/MacOS/OrvDeviceHost")));
    EXPECT_EQ(modeOf(agentPath()), 0600);
    EXPECT_EQ(tools.log(), (QStringList{print(), print(), bootstrap(), openConsole()}));

    if (c.fate == UserLink::Fate::Replaced) {
        EXPECT_EQ(fileops::kindOf(link), fileops::Kind::Folder);
        EXPECT_EQ(fileops::linkText(backup + QLatin1Char('/') + QFileInfo(link).fileName()), linkText);
    } else {
        EXPECT_EQ(fileops::linkText(link), linkText);
    }
    if (c.fate != UserLink::Fate::Followed) {
        EXPECT_EQ(snapshot(*linkText, true), pointedAt);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallerUserLinkTest, ::testing::ValuesIn(userLinks()), caseName<UserLink>);

// A maintenance run killed after it unloaded the service leaves a mark in the installer's support folder;
// the next run that fails loads the installed service again, also through a linked Library or Application
// Support.
TEST_F(InstallerTest, AFailedRunAfterAKilledUnloadLoadsTheInstalledServiceAgainThroughTheUsersLinks) {
    int round = 0;
    for (const QString& relative : {QStringLiteral("Library"), QStringLiteral("Library/Application Support")}) {
        SCOPED_TRACE(relative.toStdString());
        for (const QString& entry : QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            fileops::removeTree(home.file(entry));
        replaceSource("Orv Wendar.app", [&] { bundles.makeHost(resources, QStringLiteral("1")); });
        tools.setLoaded(false);
        ASSERT_EQ(install(false), QString());
        movedBehindLink(*this, relative, work.path() + QStringLiteral("/elsewhere-%1/linked").arg(round++));
        const QString mark = home.file(QStringLiteral("Library/Application Support/Orv Device Setup/service-unloaded"));
        ASSERT_TRUE(QDir().mkpath(mark));
        tools.setLoaded(false);
        tools.clearLog();

        // Another service packaged: refused without maintenance, after which the installed one is loaded.
        replaceSource("Orv Wendar.app", [&] { bundles.makeHost(resources, QStringLiteral("2")); });
        EXPECT_EQ(install(false), QStringLiteral(
            "现有固定设备服务与安装包不同，已保留原服务。请使用控制台内的检查更新；设备服务升级需要单独维护。"));
        EXPECT_EQ(tools.log(), (QStringList{print(), bootstrap()}));
        EXPECT_TRUE(tools.loaded());
        EXPECT_FALSE(fileops::exists(mark));
    }
}

// Copies like the real thing; before the first file, lets a test change what the run is working in.
class InterferingFileOperations : public FileOperations {
public:
    std::function<void(const fileops::Entry& firstTarget)> interfere;

protected:
    void copyFile(const fileops::Entry& source, const fileops::Entry& target, mode_t mode) override {
        if (interfere) std::exchange(interfere, nullptr)(target);
        FileOperations::copyFile(source, target, mode);
    }
};

// Whether one of the folders below the roots named `name` holds exactly `bundle`.
bool keptBelow(const QStringList& roots, const QString& name, const QMap<QString, QString>& bundle) {
    for (const QString& root : roots) {
        QDirIterator it(root, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            if (it.next(), it.fileName() == name && snapshot(it.filePath()) == bundle) return true;
    }
    return false;
}

// A folder the run has made or opened and that is then replaced by a link to elsewhere is not followed:
// the run goes on in the folder it opened, installs, keeps the replaced console in a backup, and writes
// nothing outside.
TEST_F(InstallerTest, FoldersReplacedByLinksWhileTheRunUsesThemAreNotFollowed) {
    struct Swap {
        const char* name;
        std::function<QString(InstallerTest&, const fileops::Entry& firstTarget)> folder;
    };
    const std::vector<Swap> swaps{
        {"the staging folder", [](InstallerTest&, const fileops::Entry& target) {
             static const QRegularExpression kStaging(QStringLiteral("\\A(.*/\\.orv-setup-[0-9A-F-]{36})/"));
             return kStaging.match(target.shown).captured(1);
         }},
        {"Backups", [](InstallerTest& t, const fileops::Entry&) { return t.home.file(QString::fromLatin1(kBackupsRelative)); }},
        {"the installer's own support folder", [](InstallerTest& t, const fileops::Entry&) {
             return t.home.file(QStringLiteral("Library/Application Support/Orv Device Setup"));
         }},
    };
    const QString packaged = resources;
    const QString earlier = work.path() + QStringLiteral("/Earlier.app/Contents/Resources");
    bundles.makeHost(earlier, QStringLiteral("1"));
    bundles.makeConsole(earlier, QStringLiteral("1"));
    replaceSource("OrvConsole.app", [&] { bundles.makeConsole(resources, QStringLiteral("2")); });
    const auto consoleV1 = snapshot(QDir(earlier).filePath(QStringLiteral("OrvConsole.app")));

    int round = 0;
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.name);
        for (const QString& entry : QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            fileops::removeTree(home.file(entry));
        tools.setLoaded(false);
        resources = earlier;
        ASSERT_EQ(install(false), QString());
        resources = packaged;
        const QString outside = work.path() + QStringLiteral("/outside-%1").arg(round);
        const QString moved = work.path() + QStringLiteral("/moved-%1").arg(round++);
        writeFile(outside + QStringLiteral("/notes.txt"), "someone else's");
        const auto outsideBefore = snapshot(outside, true);

        InterferingFileOperations files;
        QString swapped;
        files.interfere = [&](const fileops::Entry& target) {
            swapped = swap.folder(*this, target);
            mustRename(swapped, moved);
            mustLink(outside, swapped);
        };
        EXPECT_EQ(install(false, &files), QString());
        EXPECT_FALSE(swapped.isEmpty());
        EXPECT_EQ(snapshot(outside, true), outsideBefore);
        EXPECT_EQ(snapshot(installed("OrvConsole.app")), snapshot(source("OrvConsole.app")));
        EXPECT_TRUE(keptBelow({moved, home.file(QString::fromLatin1(kBackupsRelative))}, QStringLiteral("OrvConsole.app"), consoleV1));
    }
}

// Refuses every exchange with `error`, as a file system without exchanges does with EINVAL.
class RefusingFileOperations : public FileOperations {
public:
    explicit RefusingFileOperations(int error) : m_error(error) {}
    int refused = 0;

protected:
    int exchangeEntries(const fileops::Entry&, const fileops::Entry&) override {
        ++refused;
        return m_error;
    }

private:
    int m_error;
};

// On a file system that cannot exchange (EINVAL), each bundle is replaced by the two moves, the installed
// one into the backup and then the new one into place, and a later failure puts the previous ones back the
// same way. Any other failure of the exchange still fails the install, with everything put back.
TEST_F(InstallerTest, ExchangeRefusedByTheFileSystemFallsBackToTheTwoMoves) {
    ASSERT_EQ(install(false), QString());
    const auto hostV1 = snapshot(installed("Orv Wendar.app"));
    const auto consoleV1 = snapshot(installed("OrvConsole.app"));
    replaceSource("Orv Wendar.app", [&] { bundles.makeHost(resources, QStringLiteral("2")); });
    replaceSource("OrvConsole.app", [&] { bundles.makeConsole(resources, QStringLiteral("2")); });
    const QString backupsPrefix = QString::fromLatin1("Library/Application Support/Orv Device Setup");
    const auto before = without(snapshot(home.path(), true), backupsPrefix);

    // Another failure of the exchange: the install fails with the system's text and nothing is changed.
    tools.clearLog();
    RefusingFileOperations failing(EIO);
    const QString failed = install(true, &failing);
    EXPECT_TRUE(failed.startsWith(QStringLiteral("exchange ")) && failed.endsWith(QStringLiteral(": Input/output error")))
        << failed.toStdString();
    EXPECT_EQ(failing.refused, 1);
    EXPECT_EQ(without(snapshot(home.path(), true), backupsPrefix), before);
    EXPECT_EQ(tools.log(), (QStringList{print(), bootout(), bootstrap()}));

    // Refused with EINVAL, and the load fails after both were replaced: the previous bundles come back.
    tools.setStatus(QStringLiteral("bootstrap"), 5);
    RefusingFileOperations refusedThenFailed(EINVAL);
    EXPECT_EQ(install(true, &refusedThenFailed), QStringLiteral("安装步骤失败：launchctl，状态 5"));
    EXPECT_EQ(refusedThenFailed.refused, 2);
    EXPECT_EQ(without(snapshot(home.path(), true), backupsPrefix), before);
    tools.clearStatus(QStringLiteral("bootstrap"));

    // Refused with EINVAL: installed by the moves, the previous bundles kept in the run's backup.
    const QStringList backups = backupFolders();
    tools.clearLog();
    RefusingFileOperations refusing(EINVAL);
    ASSERT_EQ(install(true, &refusing), QString());
    EXPECT_EQ(refusing.refused, 2);
    EXPECT_EQ(snapshot(installed("Orv Wendar.app")), snapshot(source("Orv Wendar.app")));
    EXPECT_EQ(snapshot(installed("OrvConsole.app")), snapshot(source("OrvConsole.app")));
    EXPECT_EQ(snapshot(newBackup(backups) + QStringLiteral("/Orv Wendar.app")), hostV1);
    EXPECT_EQ(snapshot(newBackup(backups) + QStringLiteral("/OrvConsole.app")), consoleV1);
    EXPECT_EQ(tools.log(), (QStringList{print(), print(), bootstrap(), openConsole()}));
    EXPECT_EQ(QDir(home.file(QStringLiteral("Applications"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("Orv Wendar.app"), QStringLiteral("OrvConsole.app")}));
}

TEST_F(InstallerTest, FailedLoadPutsBackThePreviousInstallationAndRemovesTheNewAgent) {
    ASSERT_EQ(install(false), QString());
    QFile::remove(agentPath());
    tools.setLoaded(false);
    replaceSource("OrvConsole.app", [&] { bundles.makeConsole(resources, QStringLiteral("2")); });
    const QString backupsPrefix = QString::fromLatin1("Library/Application Support/Orv Device Setup");
    const auto before = without(snapshot(home.path(), true), backupsPrefix);
    tools.setStatus(QStringLiteral("bootstrap"), 5);
    tools.clearLog();

    EXPECT_EQ(install(false), QStringLiteral("安装步骤失败：launchctl，状态 5"));
    EXPECT_EQ(without(snapshot(home.path(), true), backupsPrefix), before);
    EXPECT_FALSE(QFileInfo::exists(agentPath()));
    // The service was not loaded before, so nothing is loaded again.
    EXPECT_EQ(tools.log(), (QStringList{print(), print(), bootstrap()}));
}

TEST_F(InstallerTest, StagedCopyFailingItsSignatureUndoesAMaintenanceReplacement) {
    ASSERT_EQ(install(false), QString());
    QFile::remove(agentPath());   // no agent before this run: none may be left after it
    replaceSource("Orv Wendar.app", [&] { bundles.makeHost(resources, QStringLiteral("2")); });
    replaceSource("OrvConsole.app", [&] { bundles.makeConsole(resources, QStringLiteral("2")); });
    const QString backupsPrefix = QString::fromLatin1("Library/Application Support/Orv Device Setup");
    const auto before = without(snapshot(home.path(), true), backupsPrefix);
    tools.clearLog();

    CorruptingFileOperations corrupting(7);   // a file of the console's staged copy
    EXPECT_EQ(install(true, &corrupting), QStringLiteral("程序签名验证失败：OrvConsole.app"));
    EXPECT_EQ(without(snapshot(home.path(), true), backupsPrefix), before);
    EXPECT_FALSE(QFileInfo::exists(agentPath()));
    // The service was loaded and this run unloaded it to replace it: it is loaded again.
    EXPECT_EQ(tools.log(), (QStringList{print(), bootout(), bootstrap()}));
    EXPECT_TRUE(tools.loaded());
}

TEST_F(InstallerTest, FailureToOpenTheConsoleIsReportedButEverythingStaysInstalled) {
    tools.setStatus(QStringLiteral("open"), 1);
    EXPECT_EQ(install(false), QStringLiteral("安装步骤失败：open，状态 1"));
    EXPECT_EQ(snapshot(installed("OrvConsole.app")), snapshot(source("OrvConsole.app")));
    EXPECT_EQ(snapshot(installed("Orv Wendar.app")), snapshot(source("Orv Wendar.app")));
    EXPECT_TRUE(QFileInfo::exists(agentPath()));
    EXPECT_TRUE(tools.loaded());
    EXPECT_EQ(tools.log(), (QStringList{print(), print(), bootstrap(), openConsole()}));
}

TEST_F(InstallerTest, ToolThatCannotStartFailsWithThePlatformsErrorAndChangesNothingAfterTheChecks) {
    const auto before = snapshot(home.path(), true);
    setup::InstallPlace place;
    const setup::BundleVerifier verifier(platform::BundleInfo(installerInfo), identity);
    const setup::ToolRunner runner;
    FileOperations files;
    place.home = home.path();
    place.resourcesPath = resources;
    place.uid = ::getuid();
    place.launchctl = work.path() + QStringLiteral("/missing/launchctl");
    place.open = tools.open();
    try {
        setup::Installer(place, verifier, runner, processes, files).install(false);
        ADD_FAILURE() << "install succeeded";
    } catch (const setup::SetupError& e) {
        ADD_FAILURE() << "a missing tool gave the installer's own text: " << e.what();
    } catch (const PlatformError& e) {
        EXPECT_FALSE(e.description().isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(installed("OrvConsole.app")));
    EXPECT_FALSE(QFileInfo::exists(agentPath()));
}


// ---- Kill trials ----

enum class Before { Nothing, EarlierBuild, EarlierConsole };

struct KillTrial {
    const char* name;
    Before before;      // nothing installed; an earlier build of both (loaded); the packaged service beside an earlier console
    bool maintenance;
    bool loadFails;     // launchctl bootstrap fails, so that the run puts everything back
    bool noExchange;    // the file system refuses exchanges (EINVAL): the run makes the two moves instead
    int moves;          // the run's moves and exchanges
    QString outcome;    // what the run ends with when nothing kills it
    bool linkedConsole = false;   // the installed console is a link to a console elsewhere
};

// Runs the install in a child process that kills itself right after its n-th move or exchange. Returns what
// the child printed when it ended by itself, a null string when it was killed there.
QString killedAfter(InstallerTest& t, const KillTrial& trial, int n) {
    QProcess child;
    QStringList arguments{t.home.path(), t.resources, t.bundles.rootHash(), t.tools.launchctl(), t.tools.open(),
                          trial.maintenance ? QStringLiteral("maintain") : QStringLiteral("install"), QString::number(n)};
    if (trial.noExchange) arguments.append(QStringLiteral("no-exchange"));
    child.start(QStringLiteral(WENDAR_SETUP_KILL_CHILD), arguments);
    if (!child.waitForStarted(10000) || !child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished(10000);
        return QStringLiteral("did not finish");
    }
    const QString out = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    if (child.exitStatus() == QProcess::CrashExit)
        return child.exitCode() == SIGKILL && out.isEmpty() ? QString() : QStringLiteral("crashed: ") + out;
    return out;
}

// Every application is the previous or the new bundle, whole, at every moment: after a kill at each move
// and exchange of an install (and of its rollback), both are there, each exactly the one before or the
// packaged one; the next run completes, and every replaced bundle is kept in a backup folder. Only on a file
// system that cannot exchange may a kill between the two moves leave an application missing.
TEST_F(InstallerTest, KilledAtEachMoveLeavesEveryApplicationWholeAndTheNextRunCompletes) {
    const QString earlier = work.path() + QStringLiteral("/Earlier.app/Contents/Resources");
    bundles.makeHost(earlier, QStringLiteral("0"));
    bundles.makeConsole(earlier, QStringLiteral("0"));
    const QString earlierConsole = work.path() + QStringLiteral("/EarlierConsole.app/Contents/Resources");
    QDir().mkpath(earlierConsole);
    copyTree(source("Orv Wendar.app"), earlierConsole + QStringLiteral("/Orv Wendar.app"));
    copyTree(QDir(earlier).filePath(QStringLiteral("OrvConsole.app")), earlierConsole + QStringLiteral("/OrvConsole.app"));
    const QString packagedResources = resources;

    const QString failedLoad = QStringLiteral("安装步骤失败：launchctl，状态 5");
    const std::vector<KillTrial> trials{
        {"first install", Before::Nothing, false, false, false, 2, QStringLiteral("done 2")},
        {"console update", Before::EarlierConsole, false, false, false, 2, QStringLiteral("done 2")},
        {"maintenance replacing both", Before::EarlierBuild, true, false, false, 4, QStringLiteral("done 4")},
        {"maintenance put back after a failed load", Before::EarlierBuild, true, true, false, 8, QStringLiteral("error 8 ") + failedLoad},
        {"console update without exchanges", Before::EarlierConsole, false, false, true, 2, QStringLiteral("done 2")},
        {"maintenance put back after a failed load, without exchanges", Before::EarlierBuild, true, true, true, 6,
         QStringLiteral("error 6 ") + failedLoad},
        {"console update, the installed console a link", Before::EarlierConsole, false, false, false, 2,
         QStringLiteral("done 2"), true},
    };
    const QString console = QStringLiteral("OrvConsole.app");
    const QString linkedConsole = work.path() + QStringLiteral("/linked/OrvConsole.app");
    const QStringList names{QStringLiteral("Orv Wendar.app"), QStringLiteral("OrvConsole.app")};
    for (const KillTrial& trial : trials) {
        const QString before = trial.before == Before::EarlierBuild     ? earlier
                               : trial.before == Before::EarlierConsole ? earlierConsole
                                                                        : QString();
        QMap<QString, QMap<QString, QString>> previous;   // by bundle name; empty: none installed
        QMap<QString, QMap<QString, QString>> packaged;
        for (const QString& name : names) {
            if (!before.isEmpty()) previous[name] = snapshot(QDir(before).filePath(name));
            packaged[name] = snapshot(QDir(packagedResources).filePath(name));
        }
        int kills = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE(QStringLiteral("%1, killed after move %2").arg(QString::fromUtf8(trial.name)).arg(n).toStdString());
            // A fresh account, with what was installed before the killed run.
            for (const QString& entry : QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
                fileops::removeTree(home.file(entry));
            tools.setLoaded(false);
            tools.clearStatus(QStringLiteral("bootstrap"));
            if (!before.isEmpty()) {
                resources = before;
                ASSERT_EQ(install(false), QString());
                resources = packagedResources;
            }
            QMap<QString, QString> pointedAt;
            if (trial.linkedConsole) {
                fileops::removeTree(QFileInfo(linkedConsole).path());
                QDir().mkpath(QFileInfo(linkedConsole).path());
                mustRename(installed("OrvConsole.app"), linkedConsole);
                mustLink(linkedConsole, installed("OrvConsole.app"));
                pointedAt = snapshot(linkedConsole, true);
            }
            if (trial.loadFails) tools.setStatus(QStringLiteral("bootstrap"), 5);

            const QString outcome = killedAfter(*this, trial, n);
            if (!outcome.isNull()) {
                EXPECT_EQ(outcome, trial.outcome);
                break;
            }
            ++kills;
            ASSERT_LE(kills, trial.moves) << "more moves than the run makes";
            for (const QString& name : names) {
                SCOPED_TRACE(name.toStdString());
                const QString path = home.file(QStringLiteral("Applications/") + name);
                const auto now = snapshot(path);
                const bool wasThere = previous.contains(name);
                EXPECT_TRUE(now == packaged[name] || (wasThere && now == previous[name]) ||
                            ((!wasThere || trial.noExchange) && !QFileInfo::exists(path)))
                    << (QFileInfo::exists(path) ? "neither the previous nor the new bundle" : "missing");
                // The previous console is the link itself, never a copy of what it points at.
                if (trial.linkedConsole && name == console && now != packaged[name]) {
                    EXPECT_EQ(fileops::linkText(path), linkedConsole);
                }
            }

            // The next run, with launchd answering again.
            tools.clearStatus(QStringLiteral("bootstrap"));
            RefusingFileOperations refusing(EINVAL);
            ASSERT_EQ(install(trial.maintenance, trial.noExchange ? &refusing : nullptr), QString());
            for (const QString& name : names) {
                SCOPED_TRACE(name.toStdString());
                EXPECT_EQ(snapshot(home.file(QStringLiteral("Applications/") + name)), packaged[name]);
                if (!previous.contains(name) || previous[name] == packaged[name]) continue;
                bool kept = false;
                for (const QString& folder : backupFolders()) {
                    const QString keptAt = home.file(QString::fromLatin1(kBackupsRelative) + QLatin1Char('/') + folder +
                                                     QLatin1Char('/') + name);
                    kept = kept || (trial.linkedConsole && name == console ? fileops::linkText(keptAt) == linkedConsole
                                                                           : snapshot(keptAt) == previous[name]);
                }
                EXPECT_TRUE(kept) << "the replaced bundle is in no backup folder";
            }
            if (trial.linkedConsole) {
                EXPECT_EQ(snapshot(linkedConsole, true), pointedAt);
            }
            for (const QString& folder : backupFolders())
                EXPECT_EQ(modeOf(home.file(QString::fromLatin1(kBackupsRelative) + QLatin1Char('/') + folder)), 0700);
            EXPECT_EQ(QDir(home.file(QStringLiteral("Applications"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                      names);
            EXPECT_TRUE(tools.loaded());
        }
        EXPECT_EQ(kills, trial.moves);
        std::printf("[ trials   ] %s: %d kills, one after each move\n", trial.name, kills);
    }
}

}  // namespace
}  // namespace wendar::test
