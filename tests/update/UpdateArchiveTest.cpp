/*
 * Tests the update archive: a magic followed by entries, each a kind byte, a big-endian 16-bit
 * path length, the path, a big-endian 64-bit data length and the data. RawArchive writes such
 * entries directly, so the unpack tests can feed shapes the packer never makes. unpackError turns
 * any thrown exception into its described message and gives an empty string when unpacking
 * succeeds. The tests cover a pack and unpack round trip from memory and from a file, archives out
 * of shape, links that leave the bundle on their own or through other links, and the modes
 * unpacking sets.
 */
#include "core/update/UpdateArchive.h"
#include "util/Errors.h"
#include "support/FixtureBundle.h"
#include "support/QtPrinters.h"
#include "support/TempHome.h"
#include "UpdateFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace wendar;
using namespace wendar::test;

namespace {

// An archive written entry by entry, for shapes the packer never makes.
class RawArchive {
public:
    // Kinds used here are 'd' folder, 'f' file, 'x' executable file and 'l' link, whose data is
    // its target; the path length is cast to 16 bits, so a path over 65535 bytes would wrap.
    RawArchive& entry(char kind, const QByteArray& path, const QByteArray& data = {}) {
        m_bytes.append(kind);
        char len16[2];
        qToBigEndian<quint16>(static_cast<quint16>(path.size()), len16);
        m_bytes.append(len16, 2).append(path);
        char len64[8];
        qToBigEndian<quint64>(static_cast<quint64>(data.size()), len64);
        m_bytes.append(len64, 8).append(data);
        return *this;
    }
    QByteArray bytes() const { return m_bytes; }

private:
    // Every RawArchive starts with the real magic, so an archive with no entries is the magic
    // alone.
    QByteArray m_bytes = QByteArray(UpdateArchive::kMagic);
};

// Any exception other than one derived from std::exception is not caught here and fails the test.
QString unpackError(const QByteArray& archive, const QString& destination) {
    try {
        UpdateArchive::unpack(archive, destination);
    } catch (const std::exception& e) {
        return describe(e);
    }
    return {};
}

TEST(UpdateArchive, RoundTripKeepsFilesModesAndLinks) {
    QTemporaryDir dir(tempRoot() + QStringLiteral("/ua-XXXXXX"));
    const QString bundle = makeConsoleBundle(dir.path() + QStringLiteral("/in"), QStringLiteral("1.0.1"), nullptr);
    // The explicit size keeps the leading zero bytes, which a plain C string would cut off.
    writeFixtureFile(bundle, QStringLiteral("Contents/Resources/deep/data.bin"), QByteArray("\0\1\2 binary", 10));
    writeFixtureFile(bundle, QStringLiteral("Contents/Resources/.hidden"), "h");
    QDir().mkpath(bundle + QStringLiteral("/Contents/Resources/empty"));
    // One link to a file and one to a folder, both relative and both staying inside the bundle.
    QFile::link(QStringLiteral("deep/data.bin"), bundle + QStringLiteral("/Contents/Resources/alias"));
    QFile::link(QStringLiteral("../MacOS"), bundle + QStringLiteral("/Contents/Resources/programs"));

    const QByteArray archive = UpdateArchive::pack(bundle);
    // Packing the same tree twice must give identical bytes.
    EXPECT_EQ(UpdateArchive::pack(bundle), archive);  // the same tree packs to the same bytes
    const QString out = dir.path() + QStringLiteral("/out");
    QDir().mkpath(out);
    const QString unpacked = UpdateArchive::unpack(archive, out);
    // unpack returns the bundle folder it created inside the destination.
    EXPECT_EQ(unpacked, out + QStringLiteral("/OrvConsole.app"));
    EXPECT_EQ(treeDigest(unpacked), treeDigest(bundle));
    EXPECT_TRUE(QFileInfo(unpacked + QStringLiteral("/Contents/MacOS/OrvConsole")).isExecutable());
    EXPECT_FALSE(QFileInfo(unpacked + QStringLiteral("/Contents/Info.plist")).isExecutable());
    // symLinkTarget gives the resolved absolute path, so it must point into the unpacked tree, not
    // the source one.
    EXPECT_EQ(QFileInfo(unpacked + QStringLiteral("/Contents/Resources/alias")).symLinkTarget(),
              unpacked + QStringLiteral("/Contents/Resources/deep/data.bin"));

    // The same from a file, read a piece at a time.
    const QString file = dir.path() + QStringLiteral("/archive.wua");
    writeFixtureFile(dir.path(), QStringLiteral("archive.wua"), archive);
    QFile in(file);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QString fromFile = dir.path() + QStringLiteral("/from-file");
    QDir().mkpath(fromFile);
    // The QFile overload reads the same archive from a file instead of from memory.
    EXPECT_EQ(treeDigest(UpdateArchive::unpack(in, fromFile)), treeDigest(bundle));
}

TEST(UpdateArchive, PackRefusesALinkLeavingTheBundle) {
    QTemporaryDir dir(tempRoot() + QStringLiteral("/ua-XXXXXX"));
    const QString bundle = makeConsoleBundle(dir.path(), QStringLiteral("1.0.1"), nullptr);
    // Three levels up from Contents leads past the bundle's own folder.
    QFile::link(QStringLiteral("../../../etc"), bundle + QStringLiteral("/Contents/outside"));
    EXPECT_THROW(UpdateArchive::pack(bundle), PlatformError);
}

TEST(UpdateArchive, UnpackRefusesArchivesOutOfShape) {
    struct Case {
        const char* what;
        QByteArray archive;
    };
    // The smallest accepted shape: the top application folder, its Contents folder listed before
    // its file.
    const QByteArray good = RawArchive().entry('d', "A.app").entry('d', "A.app/Contents").entry('f', "A.app/Contents/x", "1").bytes();
    const Case cases[] = {
        {"bad magic", QByteArray("WNDRUPD2") + good.mid(8)},
        {"cut inside an entry", good.left(good.size() - 1)},
        {"cut inside a length", good.left(20)},
        {"empty", QByteArray(UpdateArchive::kMagic)},
        {"top is a file", RawArchive().entry('f', "A.app", "x").bytes()},
        {"top is not an application", RawArchive().entry('d', "A").entry('f', "A/x", "1").bytes()},
        {"climbs out", RawArchive().entry('d', "A.app").entry('f', "A.app/../evil", "1").bytes()},
        {"absolute", RawArchive().entry('d', "A.app").entry('f', "/tmp/evil", "1").bytes()},
        {"dot part", RawArchive().entry('d', "A.app").entry('d', "A.app/./B").bytes()},
        {"empty part", RawArchive().entry('d', "A.app").entry('f', "A.app//x", "1").bytes()},
        {"second top", RawArchive().entry('d', "A.app").entry('d', "B.app").bytes()},
        {"folder not listed first", RawArchive().entry('d', "A.app").entry('f', "A.app/Contents/x", "1").bytes()},
        {"duplicate file", RawArchive().entry('d', "A.app").entry('f', "A.app/x", "1").entry('f', "A.app/x", "2").bytes()},
        {"file through a link", RawArchive().entry('d', "A.app").entry('l', "A.app/L", ".").entry('f', "A.app/L/x", "1").bytes()},
        {"absolute link", RawArchive().entry('d', "A.app").entry('l', "A.app/L", "/etc").bytes()},
        {"link climbing out", RawArchive().entry('d', "A.app").entry('d', "A.app/C").entry('l', "A.app/C/L", "../../x").bytes()},
        {"folder with data", RawArchive().entry('d', "A.app").entry('d', "A.app/C", "x").bytes()},
        {"unknown kind", RawArchive().entry('d', "A.app").entry('p', "A.app/fifo").bytes()},
        {"length beyond the archive", RawArchive().entry('d', "A.app").bytes() + QByteArray("f\0\1x\xff\xff\xff\xff\xff\xff\xff\xff", 12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir(tempRoot() + QStringLiteral("/ua-XXXXXX"));
        // Every case gets the same single message for content out of shape.
        EXPECT_EQ(unpackError(c.archive, dir.path()), QStringLiteral("更新包内容不合法"));
        // Nothing may have been written beside the destination or in /tmp, the places the climbing
        // and absolute paths aim at.
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(dir.path()).path() + QStringLiteral("/evil")));
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/evil")));
    }
    QTemporaryDir dir(tempRoot() + QStringLiteral("/ua-XXXXXX"));
    // The good archive unpacks without error, so each case above fails only for its own defect.
    EXPECT_EQ(unpackError(good, dir.path()), QString());
}

// Links judged by where they lead once the links on their way are followed: chains whose every link is
// harmless as written but that end outside the bundle are refused before any link is made; the internal
// links real bundles carry (a framework's "Current" and the links through it, listed before the folders
// they lead to) pass.
TEST(UpdateArchive, LinksAreJudgedByWhereTheyLeadThroughTheOtherLinks) {
    // Three nested folders, A.app/C/D, that every case builds on.
    const auto base = [] { return RawArchive().entry('d', "A.app").entry('d', "A.app/C").entry('d', "A.app/C/D"); };
    // l1 -> "..", l2 -> "l1/..", ..., each one folder further up, then "esc" -> "l<n>/etc": /etc, once
    // <n> exceeds the depth of the temporary folder.
    const auto chainToEtc = [&](int n) {
        RawArchive a = base();
        a.entry('l', "A.app/C/l1", "..");
        for (int i = 2; i <= n; ++i)
            a.entry('l', "A.app/C/l" + QByteArray::number(i), "l" + QByteArray::number(i - 1) + "/..");
        return a.entry('l', "A.app/C/esc", "l" + QByteArray::number(n) + "/etc").bytes();
    };
    // l1 -> "D", l2 -> "l1", ..., l<n> -> "l<n-1>": inside, through <n> links.
    const auto straightChain = [&](int n) {
        RawArchive a = base();
        a.entry('l', "A.app/C/l1", "D");
        for (int i = 2; i <= n; ++i) a.entry('l', "A.app/C/l" + QByteArray::number(i), "l" + QByteArray::number(i - 1));
        return a.bytes();
    };
    // As in real frameworks, the links through Versions/Current come before Versions is listed,
    // and Current itself comes last.
    const QByteArray framework = base()
                                     .entry('d', "A.app/C/F.framework")
                                     .entry('l', "A.app/C/F.framework/F", "Versions/Current/F")
                                     .entry('l', "A.app/C/F.framework/Resources", "Versions/Current/Resources")
                                     .entry('d', "A.app/C/F.framework/Versions")
                                     .entry('d', "A.app/C/F.framework/Versions/A")
                                     .entry('x', "A.app/C/F.framework/Versions/A/F", "bin")
                                     .entry('d', "A.app/C/F.framework/Versions/A/Resources")
                                     .entry('l', "A.app/C/F.framework/Versions/Current", "A")
                                     .bytes();
    struct Case {
        const char* what;
        QByteArray archive;
        bool accepted;
    };
    const Case cases[] = {
        {"'..' then '<it>/..'", base().entry('l', "A.app/C/l1", "..").entry('l', "A.app/C/l2", "l1/..").bytes(), false},
        {"a chain to /etc", chainToEtc(30), false},
        {"a chain to /etc, the links listed last first",
         base().entry('l', "A.app/C/l3", "l2/etc").entry('l', "A.app/C/l2", "l1/../..").entry('l', "A.app/C/l1", "..").bytes(),
         false},
        {"through a deeper link back to the top, then up",
         base().entry('l', "A.app/C/D/top", "../..").entry('l', "A.app/C/x", "D/top/../y").bytes(), false},
        {"through a link in the middle of the target",
         base().entry('l', "A.app/C/D/up", "..").entry('l', "A.app/up2", "C/D/up/../../..").bytes(), false},
        {"two links that lead to each other", base().entry('l', "A.app/C/a", "b").entry('l', "A.app/C/b", "a").bytes(), false},
        {"one link more than may be followed", straightChain(UpdateArchive::kMaxLinkHops + 1), false},
        {"as many links as may be followed", straightChain(UpdateArchive::kMaxLinkHops), true},
        {"a framework's links", framework, true},
        {"a chain that stays inside",
         base().entry('l', "A.app/C/l1", "..").entry('l', "A.app/C/l2", "l1/C/D").entry('l', "A.app/C/l3", "l2/../../C/./l1").bytes(),
         true},
        {"a link to the bundle folder itself", base().entry('l', "A.app/C/D/top", "../..").bytes(), true},
        {"a link to nothing yet", base().entry('l', "A.app/C/later", "D/none").bytes(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir outer(tempRoot() + QStringLiteral("/ua-XXXXXX"));
        const QString staging = outer.path() + QStringLiteral("/staging");
        QDir().mkpath(staging);
        // Taken before unpacking, so no entry may appear beside the staging folder.
        const QStringList beside = folderEntries(outer.path());
        const QString error = unpackError(c.archive, staging);
        EXPECT_EQ(folderEntries(outer.path()), beside);
        if (c.accepted) {
            EXPECT_EQ(error, QString());
        } else {
            EXPECT_EQ(error, QStringLiteral("更新包内容不合法"));
            // Refused before any link was made: nothing can be reached through the staging folder.
            EXPECT_EQ(treeDigest(staging), QStringLiteral("A.app/\nA.app/C/\nA.app/C/D/"));
        }
    }
    // The links of the framework case are in place, each leading where it says.
    QTemporaryDir dir(tempRoot() + QStringLiteral("/ua-XXXXXX"));
    // Unpacks the framework case for real; F resolves through Current to Versions/A/F.
    const QString bundle = UpdateArchive::unpack(framework, dir.path());
    EXPECT_EQ(QFileInfo(bundle + QStringLiteral("/C/F.framework/F")).canonicalFilePath(),
              QFileInfo(bundle + QStringLiteral("/C/F.framework/Versions/A/F")).canonicalFilePath());

    // The packer judges the links of a bundle on disk the same way.
    QTemporaryDir packDir(tempRoot() + QStringLiteral("/ua-XXXXXX"));
    const QString packed = makeConsoleBundle(packDir.path(), QStringLiteral("1.0.1"), nullptr);
    // Contents/l1 leads to the bundle folder, so "l1/.." is its parent, outside.
    QFile::link(QStringLiteral(".."), packed + QStringLiteral("/Contents/l1"));
    QFile::link(QStringLiteral("l1/.."), packed + QStringLiteral("/Contents/l2"));
    EXPECT_THROW(UpdateArchive::pack(packed), PlatformError);
}

TEST(UpdateArchive, UnpackSetsModesWhateverTheUmask) {
    QTemporaryDir dir(tempRoot() + QStringLiteral("/ua-XXXXXX"));
    // A umask of 077 would strip the group and other bits from any mode left to it; it is restored
    // before the assertions, so a failing ASSERT cannot leave it changed.
    const mode_t old = ::umask(077);
    const QString bundle =
        UpdateArchive::unpack(RawArchive().entry('d', "A.app").entry('x', "A.app/run", "#!").entry('f', "A.app/doc", "d").bytes(),
                              dir.path());
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(bundle + QStringLiteral("/run")).constData(), &st), 0);
    // 'x' entries get 0755, 'f' entries 0644 and folders 0755, whatever the umask was.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(QFile::encodeName(bundle + QStringLiteral("/doc")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(QFile::encodeName(bundle).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
