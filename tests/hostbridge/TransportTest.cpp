/*
 * Tests the host transport: RequestReader splitting a byte stream into length-prefixed frames,
 * checkPeer's order of checks, the private folder's mode, owner and kind, the socket path length
 * limit, and how the runtime folder is chosen. feedAll feeds a reader in fixed-size chunks and
 * turns each event into text, so one expected list can be checked against every chunking.
 */
#include "core/hostbridge/HostTransport.h"
#include "core/hostbridge/VerifiedPeers.h"
#include "platform/CodeIdentityError.h"
#include "platform/linux/ProcProcessTable.h"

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

// The last chunk is whatever is left: 10 bytes in chunks of 4 are fed as 4, 4 and 2. Each frame
// becomes "size:first 8 bytes", and an oversized one becomes "too large".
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
    // Frames one byte over the limit must be skipped without corrupting later frames; a frame
    // exactly at the limit is delivered, and an empty frame yields "0:".
    const QByteArray stream = requestFrame("{\"x\":1}") + requestFrame(over) + requestFrame(exact) + requestFrame({}) +
                              requestFrame("second");
    const QStringList expected{QStringLiteral("7:{\"x\":1}"), QStringLiteral("too large"),
                               QString::number(kMaxRequestBytes) + QStringLiteral(":aaaaaaaa"), QStringLiteral("0:"),
                               QStringLiteral("6:second")};
    // Chunks of 1 and 3 split headers across feeds; the last size feeds the whole stream at once.
    for (const qsizetype chunk : {qsizetype(1), qsizetype(3), qsizetype(4096), stream.size()}) {
        RequestReader reader;
        EXPECT_EQ(feedAll(reader, stream, chunk), expected) << "chunk " << chunk;
    }
}

TEST(RequestReader, ReportsAnOversizedFrameAsSoonAsItsLengthIsRead) {
    RequestReader reader;
    // Only the header is fed, so the event must come from the length alone, before any body byte.
    QByteArray header = requestFrame(QByteArray(kMaxRequestBytes + 1, 'b')).left(kRequestHeaderBytes);
    EXPECT_EQ(feedAll(reader, header, 4), QStringList{QStringLiteral("too large")});
    // A 4 GiB announcement is skipped as it streams; nothing is kept.
    RequestReader huge;
    // An all-ones length followed by 1 MiB in 64 KiB chunks gives one event and no more, because
    // that body never completes.
    EXPECT_EQ(feedAll(huge, QByteArray("\xff\xff\xff\xff", 4) + QByteArray(1 << 20, 'c'), 65536),
              QStringList{QStringLiteral("too large")});
}

TEST(PeerRule, ChecksUserThenRequirementThenIdentity) {
    const pid_t self = ::getpid();
    const QString requirement = QStringLiteral("identifier \"quorlen.orv.wendar.console\"");
    test::FakeCodeIdentity identity(self, requirement);
    const platform::ProcProcessTable processes;
    const uid_t us = ::getuid();

    // Another user is refused before the requirement or the identity is looked at.
    EXPECT_EQ(checkPeer({self, us + 1000, 0}, us, requirement, identity, processes), PeerVerdict::OtherUser);
    EXPECT_EQ(checkPeer({self, us + 1000, 0}, us, QString(), identity, processes), PeerVerdict::OtherUser);
    // No identity calls shows the user check comes first.
    EXPECT_EQ(identity.calls(), 0);

    // An empty requirement is refused before the identity is consulted.
    EXPECT_EQ(checkPeer({self, us, 0}, us, QString(), identity, processes), PeerVerdict::NoRequirement);
    EXPECT_EQ(identity.calls(), 0);

    EXPECT_EQ(checkPeer({self, us, 0}, us, QStringLiteral("identifier \"x\""), identity, processes), PeerVerdict::IdentityRefused);
    // Pids 1 and 0 are not the trusted pid, so the identity throws and the verdict is
    // IdentityRefused.
    EXPECT_EQ(checkPeer({1, us, 0}, us, requirement, identity, processes), PeerVerdict::IdentityRefused);
    EXPECT_EQ(checkPeer({0, us, 0}, us, requirement, identity, processes), PeerVerdict::IdentityRefused);
    EXPECT_EQ(checkPeer({self, us, 0}, us, requirement, identity, processes), PeerVerdict::Accepted);
}

TEST(PeerRule, TheCheckedExecutableMustStillBeTheOneRunning) {
    // An identity check that vouches for a file other than the one the process runs.
    class Stale : public platform::CodeIdentity {
    public:
        platform::SignedIdentity checkBundle(const QString&, const QString&) const override { return {}; }
        // Returns device 1 and inode 1 without throwing. The expected IdentityRefused shows that
        // checkPeer checks the returned code against the running executable.
        platform::ProcessCode checkProcess(pid_t pid, const QString&) const override {
            platform::ProcessCode code;
            code.pid = pid;
            code.device = 1;
            code.inode = 1;
            return code;
        }
    } stale;
    EXPECT_EQ(checkPeer({::getpid(), ::getuid(), 0}, ::getuid(), QStringLiteral("identifier \"x\""), stale,
                        platform::ProcProcessTable()),
              PeerVerdict::IdentityRefused);
}

TEST(PrivateFolder, OwnerModeAndKindAreChecked) {
    QTemporaryDir dir(test::tempRoot() + QStringLiteral("/wendar-run-XXXXXX"));
    const QString folder = dir.path() + QStringLiteral("/private");
    makePrivateFolder(folder);
    EXPECT_FALSE(privateFolderProblem(folder).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    // Only the permission bits are compared, and they must be exactly 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Group bits make the folder a problem, and makePrivateFolder throws instead of repairing it.
    // The mode is restored so the later checks test only the link and the owner.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0750), 0);
    EXPECT_TRUE(privateFolderProblem(folder).has_value());
    EXPECT_THROW(makePrivateFolder(folder), PlatformError);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);

    const QString link = dir.path() + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(folder, link));
    // A symlink to a valid folder is still rejected.
    EXPECT_TRUE(privateFolderProblem(link).has_value());
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), ::getuid() + 1000, static_cast<gid_t>(-1)), 0);
    EXPECT_TRUE(privateFolderProblem(folder).has_value());
}

TEST(SocketAddress, LengthIsChecked) {
    // 1+106 = 107 bytes fits; 108 doesn't, since Linux's 108-byte sun_path needs room for the
    // terminating zero.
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
    // A relative runtime directory is ignored, as if unset.
    qputenv("XDG_RUNTIME_DIR", "relative");
    EXPECT_EQ(runtimeFolder(), home.file(QStringLiteral(".quorlen.orv.wendar")));
    // The variable is restored so later tests see the environment unchanged.
    if (had) qputenv("XDG_RUNTIME_DIR", saved);
    else qunsetenv("XDG_RUNTIME_DIR");
    // socketPath joins a fixed socket name onto the given folder.
    EXPECT_EQ(socketPath(QStringLiteral("/r")), QStringLiteral("/r/quorlen.orv.wendar.permission-host"));
}
