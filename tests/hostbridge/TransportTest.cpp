#include "core/hostbridge/HostTransport.h"
#include "core/hostbridge/VerifiedPeers.h"
#include "platform/CodeIdentityError.h"

#include "StubService.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace wendar;
using namespace wendar::transport;

namespace {

QStringList feedAll(RequestReader& reader, const QByteArray& bytes, qsizetype chunk) {
    QStringList seen;
    for (qsizetype at = 0; at < bytes.size(); at += chunk) {
        reader.feed(bytes.constData() + at, qMin(chunk, bytes.size() - at), [&](RequestReader::Event e) {
            if (e.kind == RequestReader::Event::Kind::TooLarge) seen.append(QStringLiteral("too large"));
            else seen.append(QString::number(e.body.size()) + QLatin1Char(':') + QString::fromLatin1(e.body.left(8)));
        });
    }
    return seen;
}

}  // namespace

TEST(RequestReader, SplitsFramesAndSkipsOversizedBodiesUnread) {
    const QByteArray exact(kMaxRequestBytes, 'a');
    const QByteArray over(kMaxRequestBytes + 1, 'b');
    const QByteArray stream = requestFrame("{\"x\":1}") + requestFrame(over) + requestFrame(exact) + requestFrame({}) +
                              requestFrame("second");
    const QStringList expected{QStringLiteral("7:{\"x\":1}"), QStringLiteral("too large"),
                               QString::number(kMaxRequestBytes) + QStringLiteral(":aaaaaaaa"), QStringLiteral("0:"),
                               QStringLiteral("6:second")};
    for (const qsizetype chunk : {qsizetype(1), qsizetype(3), qsizetype(4096), stream.size()}) {
        RequestReader reader;
        EXPECT_EQ(feedAll(reader, stream, chunk), expected) << "chunk " << chunk;
    }
}

TEST(RequestReader, ReportsAnOversizedFrameAsSoonAsItsLengthIsRead) {
    RequestReader reader;
    QByteArray header = requestFrame(QByteArray(kMaxRequestBytes + 1, 'b')).left(kRequestHeaderBytes);
    EXPECT_EQ(feedAll(reader, header, 4), QStringList{QStringLiteral("too large")});
    // A 4 GiB announcement is skipped as it streams; nothing is kept.
    RequestReader huge;
    EXPECT_EQ(feedAll(huge, QByteArray("\xff\xff\xff\xff", 4) + QByteArray(1 << 20, 'c'), 65536),
              QStringList{QStringLiteral("too large")});
}

TEST(PeerRule, ChecksUserThenRequirementThenIdentity) {
    const pid_t self = ::getpid();
    const QString requirement = QStringLiteral("identifier \"quorlen.orv.wendar.console\"");
    test::FakeCodeIdentity identity(self, requirement);
    const uid_t us = ::getuid();

    // Another user is refused before the requirement or the identity is looked at.
    EXPECT_EQ(checkPeer({self, us + 1000, 0}, us, requirement, identity), PeerVerdict::OtherUser);
    EXPECT_EQ(checkPeer({self, us + 1000, 0}, us, QString(), identity), PeerVerdict::OtherUser);
    EXPECT_EQ(identity.calls(), 0);

    EXPECT_EQ(checkPeer({self, us, 0}, us, QString(), identity), PeerVerdict::NoRequirement);
    EXPECT_EQ(identity.calls(), 0);

    EXPECT_EQ(checkPeer({self, us, 0}, us, QStringLiteral("identifier \"x\""), identity), PeerVerdict::IdentityRefused);
    EXPECT_EQ(checkPeer({1, us, 0}, us, requirement, identity), PeerVerdict::IdentityRefused);
    EXPECT_EQ(checkPeer({0, us, 0}, us, requirement, identity), PeerVerdict::IdentityRefused);
    EXPECT_EQ(checkPeer({self, us, 0}, us, requirement, identity), PeerVerdict::Accepted);
}

TEST(PeerRule, TheCheckedExecutableMustStillBeTheOneRunning) {
    // An identity check that vouches for a file other than the one the process runs.
    class Stale : public platform::CodeIdentity {
    public:
        platform::SignedIdentity checkBundle(const QString&, const QString&) const override { return {}; }
        platform::ProcessCode checkProcess(pid_t pid, const QString&) const override {
            platform::ProcessCode code;
            code.pid = pid;
            code.device = 1;
            code.inode = 1;
            return code;
        }
    } stale;
    EXPECT_EQ(checkPeer({::getpid(), ::getuid(), 0}, ::getuid(), QStringLiteral("identifier \"x\""), stale),
              PeerVerdict::IdentityRefused);
}

// The fields after the command name are counted from its last ')': a program named with spaces and
// parentheses must not shift the start time.
TEST(ProcessFingerprint, ReadsTheStartTimeAfterAnyCommandNameAndTheRunningFile) {
    QTemporaryDir dir;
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
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    struct stat file {};
    ASSERT_EQ(::stat(QFile::encodeName(program).constData(), &file), 0);

    const auto fingerprint = fingerprintOf(pid);
    ASSERT_TRUE(fingerprint.has_value());
    EXPECT_EQ(fingerprint->pid, pid);
    EXPECT_EQ(fingerprint->startTime, fields.at(19).toULongLong());
    EXPECT_EQ(fingerprint->inode, file.st_ino);
    EXPECT_EQ(fingerprint->device, file.st_dev);
    EXPECT_NE(fingerprintOf(::getpid())->startTime, 0u);
    child.kill();
    child.waitForFinished(10000);
    EXPECT_FALSE(fingerprintOf(pid).has_value());
    EXPECT_FALSE(fingerprintOf(0).has_value());
}

TEST(PrivateFolder, OwnerModeAndKindAreChecked) {
    QTemporaryDir dir(test::tempRoot() + QStringLiteral("/wendar-run-XXXXXX"));
    const QString folder = dir.path() + QStringLiteral("/private");
    makePrivateFolder(folder);
    EXPECT_FALSE(privateFolderProblem(folder).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0750), 0);
    EXPECT_TRUE(privateFolderProblem(folder).has_value());
    EXPECT_THROW(makePrivateFolder(folder), PlatformError);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);

    const QString link = dir.path() + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(folder, link));
    EXPECT_TRUE(privateFolderProblem(link).has_value());
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), ::getuid() + 1000, static_cast<gid_t>(-1)), 0);
    EXPECT_TRUE(privateFolderProblem(folder).has_value());
}

TEST(SocketAddress, LengthIsChecked) {
    EXPECT_TRUE(fitsSocketAddress(QStringLiteral("/") + QString(106, QLatin1Char('a'))));
    EXPECT_FALSE(fitsSocketAddress(QStringLiteral("/") + QString(107, QLatin1Char('a'))));
}

TEST(RuntimeFolder, FollowsTheRuntimeDirectoryElseHome) {
    test::TempHome home;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const bool had = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(runtimeFolder(), QStringLiteral("/run/user/1000/quorlen.orv.wendar"));
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(runtimeFolder(), home.file(QStringLiteral(".quorlen.orv.wendar")));
    qputenv("XDG_RUNTIME_DIR", "relative");
    EXPECT_EQ(runtimeFolder(), home.file(QStringLiteral(".quorlen.orv.wendar")));
    if (had) qputenv("XDG_RUNTIME_DIR", saved);
    else qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(socketPath(QStringLiteral("/r")), QStringLiteral("/r/quorlen.orv.wendar.permission-host"));
}
