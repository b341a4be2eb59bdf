/*
 * Checks running processes against signed bundles through LinuxCodeIdentity::checkProcess, and
 * reads /proc through ProcProcessTable. Child starts a program with the argument 60 and waits
 * until /proc/<pid>/exe points into the program's folder, so a check sees the new image rather
 * than the test binary. ProcessTest builds and signs a host bundle whose main executable comes
 * from /bin/sleep. The cases show a process passes only if it is its bundle's main executable, the
 * bundle still satisfies the requirement, and the running file is still the one on disk.
 * ProcProcessTable's fingerprints come from /proc/<pid>/stat and the executable's device and
 * inode.
 */
#include "platform/CodeIdentityError.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/ProcProcessTable.h"

#include "support/FixtureBundle.h"
#include "support/TestSigner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn takes the environment explicitly; passing environ gives the child this process's
// environment.
extern char** environ;

using namespace wendar;
using namespace wendar::platform;

namespace {

const QString kHostRequirement = QStringLiteral(
    R"(identifier "quorlen.orv.wendar" and anchor apple generic and certificate leaf[subject.OU] = "TESTTEAM01")");

// A child process running `sleep 60` from a given file; killed and reaped on destruction.
class Child {
public:
    explicit Child(const QString& program) {
        const QByteArray path = QFile::encodeName(program);
        char* argv[] = {const_cast<char*>(path.constData()), const_cast<char*>("60"), nullptr};
        EXPECT_EQ(::posix_spawn(&m_pid, path.constData(), nullptr, nullptr, argv, environ), 0);
        // Wait until the new program image is in place (until then /proc shows the test program).
        for (int i = 0; i < 500; ++i) {
            char buffer[4096];
            // readlink does not add a terminating NUL, so the buffer is wrapped using the returned
            // length n.
            const ssize_t n = ::readlink(("/proc/" + std::to_string(m_pid) + "/exe").c_str(), buffer, sizeof buffer);
            if (n > 0 && QByteArray(buffer, n).startsWith(QFileInfo(program).canonicalPath().toLocal8Bit())) break;
            QThread::msleep(10);
        }
    }
    ~Child() { stop(); }
    pid_t pid() const { return m_pid; }
    // This sends SIGKILL without reaping, which leaves a zombie until stop() calls waitpid.
    void kill() { ::kill(m_pid, SIGKILL); }
    void stop() {
        // The guard makes stop() safe to call twice, so the destructor after an explicit stop does
        // nothing. It also keeps kill() away from -1 and 0, which would signal every permitted
        // process or the whole process group.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

class ProcessTest : public ::testing::Test {
protected:
    QString hostBundle(const QString& parent) {
        // Each scenario gets its own parent folder, so bundles of the same name do not collide.
        QDir().mkpath(parent);
        const QString path = test::createFixtureBundle(parent, QStringLiteral("Orv Wendar.app"), QStringLiteral("quorlen.orv.wendar"),
                                                       QStringLiteral("OrvDeviceHost"), QStringLiteral("/bin/sleep"));
        m_signer.sign(path);
        return path;
    }
    LinuxCodeIdentity identity() const { return LinuxCodeIdentity(m_signer.roots()); }
    void expectRefused(pid_t pid, const QString& requirement, const char* says) {
        try {
            identity().checkProcess(pid, requirement);
            ADD_FAILURE() << "passed";
        } catch (const CodeIdentityError& e) {
            EXPECT_TRUE(e.description().contains(QString::fromUtf8(says))) << e.what();
        }
    }

    QTemporaryDir m_dir;
    test::TestSigner m_signer;
};

}  // namespace

TEST_F(ProcessTest, AProcessOfASatisfyingBundlePasses) {
    const QString bundle = hostBundle(m_dir.filePath("a"));
    Child child(bundle + "/Contents/MacOS/OrvDeviceHost");
    // The executable and bundle paths come back canonical. The device and inode must match the
    // file now on disk at that path.
    const ProcessCode code = identity().checkProcess(child.pid(), kHostRequirement);
    EXPECT_EQ(code.pid, child.pid());
    EXPECT_EQ(code.executable, QFileInfo(bundle + "/Contents/MacOS/OrvDeviceHost").canonicalFilePath());
    EXPECT_EQ(code.bundlePath, QFileInfo(bundle).canonicalFilePath());
    EXPECT_EQ(code.identity.identifier, QStringLiteral("quorlen.orv.wendar"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(code.executable).constData(), &st), 0);
    EXPECT_EQ(code.device, st.st_dev);
    EXPECT_EQ(code.inode, st.st_ino);

    expectRefused(child.pid(), R"(identifier "quorlen.orv.wendar.console")", "identifier is \"quorlen.orv.wendar\"");
    // A requirement that cannot be parsed is refused through checkProcess too, even though the
    // process itself would satisfy the valid part.
    expectRefused(child.pid(), "identifier \"quorlen.orv.wendar\" or anchor apple generic", "not understood");
}

TEST_F(ProcessTest, AProcessOutsideASatisfyingBundleFails) {
    {
        SCOPED_TRACE("not in a bundle");
        Child child(QStringLiteral("/bin/sleep"));
        expectRefused(child.pid(), kHostRequirement, "is not the main executable of a bundle");
    }
    {
        SCOPED_TRACE("another program inside the bundle");
        const QString bundle = m_dir.filePath("b/Orv Wendar.app");
        hostBundle(m_dir.filePath("b"));
        // The helper is signed as part of the bundle, yet it is refused because it is not the
        // bundle's main executable.
        QFile::copy("/bin/sleep", bundle + "/Contents/MacOS/helper");
        m_signer.sign(bundle);
        Child child(bundle + "/Contents/MacOS/helper");
        expectRefused(child.pid(), kHostRequirement, "is not the main executable of a bundle");
    }
    {
        SCOPED_TRACE("bundle changed after the start");
        const QString bundle = hostBundle(m_dir.filePath("c"));
        Child child(bundle + "/Contents/MacOS/OrvDeviceHost");
        // The bundle is checked again when the process is checked, so a file added after the start
        // fails it.
        test::writeFixtureFile(bundle, "Contents/MacOS/extra", "x");
        expectRefused(child.pid(), kHostRequirement, "Contents/MacOS/extra was added");
    }
    {
        SCOPED_TRACE("signed by a key that is not trusted");
        const QString bundle = hostBundle(m_dir.filePath("d"));
        test::TestSigner().sign(bundle);
        Child child(bundle + "/Contents/MacOS/OrvDeviceHost");
        expectRefused(child.pid(), kHostRequirement, "anchor apple generic");
    }
    {
        SCOPED_TRACE("executable replaced after the start, bundle signed again");
        const QString bundle = hostBundle(m_dir.filePath("e"));
        const QString exe = bundle + "/Contents/MacOS/OrvDeviceHost";
        Child child(exe);
        // Writing over a running executable fails on Linux, so a new file is renamed over it
        // instead. The path then names a new inode, while the process keeps running the old one.
        QFile::copy("/bin/true", m_dir.filePath("e/new"));
        ASSERT_EQ(::rename(QFile::encodeName(m_dir.filePath("e/new")).constData(), QFile::encodeName(exe).constData()), 0);
        m_signer.sign(bundle);
        ASSERT_NO_THROW(identity().checkBundle(bundle, kHostRequirement));  // the bundle alone passes
        // The bundle passes on its own, so the refusal can come only from the running file no
        // longer matching the executable's path.
        expectRefused(child.pid(), kHostRequirement, "replaced or deleted since it started");
    }
    {
        SCOPED_TRACE("no such process");
        Child child(QStringLiteral("/bin/sleep"));
        const pid_t gone = child.pid();
        child.stop();
        // The process has been reaped, so its /proc entry is gone. Pid 0 is refused before any
        // lookup.
        expectRefused(gone, kHostRequirement, "cannot read its executable");
        expectRefused(0, kHostRequirement, "not a process id");
    }
}

// The child and the test process itself both exist. The child's record carries this user's uid and
// the bundle it runs from. userProcesses includes the child and is sorted by pid.
TEST_F(ProcessTest, TheProcessTableReadsProc) {
    ProcProcessTable table;
    const QString bundle = hostBundle(m_dir.filePath("t"));
    const QString exe = QFileInfo(bundle + "/Contents/MacOS/OrvDeviceHost").canonicalFilePath();
    Child child(exe);
    EXPECT_TRUE(table.exists(child.pid()));
    EXPECT_TRUE(table.exists(::getpid()));
    EXPECT_EQ(table.executable(child.pid()), exe);
    const auto p = table.process(child.pid());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->uid, ::getuid());
    EXPECT_EQ(p->bundleIdentifier, QStringLiteral("quorlen.orv.wendar"));
    EXPECT_EQ(p->bundlePath, QFileInfo(bundle).canonicalFilePath());
    const QList<RunningProcess> mine = table.userProcesses();
    const auto it = std::find_if(mine.begin(), mine.end(), [&](const RunningProcess& r) { return r.pid == child.pid(); });
    ASSERT_NE(it, mine.end());
    EXPECT_EQ(it->bundleIdentifier, QStringLiteral("quorlen.orv.wendar"));
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));

    // Replaced on disk: no executable location any more, but still that bundle's process.
    QFile::copy("/bin/true", m_dir.filePath("t/new"));
    ::rename(QFile::encodeName(m_dir.filePath("t/new")).constData(), QFile::encodeName(exe).constData());
    // After the rename, the /proc link for the process names a file that is no longer at that
    // path. executable becomes nullopt, but the process is still attributed to the bundle.
    EXPECT_EQ(table.executable(child.pid()), std::nullopt);
    const auto replaced = table.process(child.pid());
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->executable, std::nullopt);
    EXPECT_EQ(replaced->bundleIdentifier, QStringLiteral("quorlen.orv.wendar"));

    // A process that has ended is gone, even while it lingers as a zombie.
    const pid_t pid = child.pid();
    child.kill();
    bool gone = false;
    // Polls up to 5 seconds for the killed but unreaped child to stop counting as existing.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !table.exists(pid);
        if (!gone) QThread::msleep(10);
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(table.process(pid));
    child.stop();
    EXPECT_FALSE(table.exists(pid));
    EXPECT_FALSE(table.exists(-1));
}

// The fields after the command name are counted from its last ')': a program named with spaces and
// parentheses must not shift the start time.
TEST(ProcessFingerprint, ReadsTheStartTimeAfterAnyCommandNameAndTheRunningFile) {
    const ProcProcessTable table;
    QTemporaryDir dir;
    // The name puts spaces and both kinds of parentheses inside the command-name field of
    // /proc/<pid>/stat.
    const QString program = dir.path() + QStringLiteral("/a) 1 2 (b) 3");
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    QProcess child;
    child.start(program, {QStringLiteral("30")});
    ASSERT_TRUE(child.waitForStarted(10000));
    const pid_t pid = static_cast<pid_t>(child.processId());

    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    ASSERT_TRUE(stat.open(QIODevice::ReadOnly));
    const QByteArray line = stat.readAll();
    ASSERT_TRUE(line.contains("(a) 1 2 (b) 3)"));
    // This skips past the last ')' and the following space. Index 0 is then stat field 3, so index
    // 19 is field 22, the start time in clock ticks since boot.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    struct stat file {};
    ASSERT_EQ(::stat(QFile::encodeName(program).constData(), &file), 0);

    const auto fingerprint = table.fingerprint(pid);
    ASSERT_TRUE(fingerprint.has_value());
    EXPECT_EQ(fingerprint->pid, pid);
    EXPECT_EQ(fingerprint->startTime, fields.at(19).toULongLong());
    EXPECT_EQ(table.startTime(pid), fingerprint->startTime);
    EXPECT_EQ(fingerprint->inode, file.st_ino);
    EXPECT_EQ(fingerprint->device, file.st_dev);
    // The test process's own fingerprint must carry a nonzero start time.
    EXPECT_NE(table.fingerprint(::getpid())->startTime, 0u);
    child.kill();
    child.waitForFinished(10000);
    // After the child is killed and waited for, both fingerprint and startTime return nothing, as
    // they do for pid 0.
    EXPECT_FALSE(table.fingerprint(pid).has_value());
    EXPECT_FALSE(table.startTime(pid).has_value());
    EXPECT_FALSE(table.fingerprint(0).has_value());
}
