/*
 * Tests PackageManager's on-disk layout, in which each window and plugin slot has a live folder
 * with sibling ".stage", ".rollback", ".rejected" and ".discard" folders. Install writes a stage
 * and then swaps it in, keeping one previous copy. Rollback moves the live copy to ".rejected" and
 * the previous copy back into place. Recover repairs a swap that stopped partway. The helpers
 * snapshot whole trees by mode, content digest and link target without following links, so tests
 * can show that a refused or failed operation changed nothing, including a folder outside the
 * root. Each test gets a fresh manager under its own temporary folder in SetUp.
 */
#include "util/FileOps.h"
#include "core/plugins/PackageManager.h"
#include "util/Errors.h"
#include "util/Text.h"
#include "support/PackageFixtures.h"
#include "support/QtPrinters.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace wendar;
using wendar::test::makePackage;
using wendar::test::manifestBytes;
using wendar::test::packageFile;

namespace {

// A plugin name with a middle dot and spaces, used in every package's manifest; kSlot is the
// plugin id of the slot.
const QString kName = QStringLiteral("Probe · Orv");
const QString kWindow = QStringLiteral("w-1");
const QString kSlot = QStringLiteral("live_seat");

// Version n is "1.n", with a background.js naming n and an icon of 300 + n noise bytes. Even
// versions also carry only-in-even/x.js, so moving between odd and even versions shows whether a
// file absent from the new version survives.
PluginPackage version(int n) {
    const QString v = QStringLiteral("1.%1").arg(n);
    QMap<QString, QByteArray> files{{QStringLiteral("background.js"), "// v" + QByteArray::number(n)},
                                    {QStringLiteral("img/icon.png"), test::noiseBytes(300 + n, n)}};
    if (n % 2 == 0) files.insert(QStringLiteral("only-in-even/x.js"), "even");
    return makePackage(kName, v, files);
}

// Uses lstat, so a link's own mode is read rather than its target's; keeps the permission, setuid,
// setgid and sticky bits, and returns 0 when the path cannot be read.
mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Returns empty bytes when the file cannot be opened, so a missing file compares like an empty
// one.
QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// Every entry below `folder`, never following links: "F <mode> <digest>", "D <mode>" or "L <target>".
void walk(const QString& folder, const QString& prefix, QMap<QString, QString>& out) {
    // Hidden and system entries are included, so dangling links are listed too; sorting by name
    // keeps the recursion order fixed.
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& info : entries) {
        const QString key = prefix + info.fileName();
        // The link test comes before isDir, because isDir follows links; a link is recorded by its
        // target and never walked into.
        if (info.isSymLink()) {
            out.insert(key, QStringLiteral("L ") + info.symLinkTarget());
        } else if (info.isDir()) {
            // Modes are printed in octal, so "D 700" reads like the chmod value.
            out.insert(key, QStringLiteral("D %1").arg(modeOf(info.filePath()), 0, 8));
            walk(info.filePath(), key + u'/', out);
        } else {
            out.insert(key, QStringLiteral("F %1 ").arg(modeOf(info.filePath()), 0, 8) + text::sha256Hex(readAll(info.filePath())));
        }
    }
}

// Keys are paths relative to the folder, so snapshots of the same tree taken before and after an
// operation compare equal only when nothing changed.
QMap<QString, QString> snapshot(const QString& folder) {
    QMap<QString, QString> out;
    walk(folder, {}, out);
    return out;
}

// The files below a folder, by relative path (links and folders left out).
PluginPackage::FileMap filesOf(const QString& folder) {
    PluginPackage::FileMap out;
    // Reuses the snapshot and keeps only "F" entries, rereading each file's content by its
    // relative path.
    const QMap<QString, QString> all = snapshot(folder);
    for (auto it = all.begin(); it != all.end(); ++it)
        if (it.value().startsWith(u'F')) out.insert(it.key(), readAll(folder + u'/' + it.key()));
    return out;
}

// Writes a package's files into a folder by hand, the way a stage folder looks after a stop.
void writeCopy(const QString& folder, const PluginPackage::FileMap& files, qsizetype count = -1) {
    QDir().mkpath(folder);
    qsizetype written = 0;
    // With count >= 0 only the first count files in key order are written, to look like a stage
    // stopped partway; -1 writes them all.
    for (auto it = files.begin(); it != files.end() && (count < 0 || written < count); ++it, ++written) {
        const QString path = folder + u'/' + it.key();
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        // An ASSERT failure here only returns from this helper; the calling test goes on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(it.value());
    }
}

// Same contract as errorOf above: the describe() text of a thrown std::exception, or empty when
// the step returns normally.
QString failureOf(const std::function<void()>& step) {
    try {
        step();
        return {};
    } catch (const std::exception& e) {
        return describe(e);
    }
}

class PackageManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        // The canonical path has no links in it, so paths built from m_base compare equal to the
        // paths the manager builds under its root.
        m_base = QFileInfo(m_tmp.path()).canonicalFilePath();
        m_outside = m_base + QStringLiteral("/outside");
        // A folder beside the plugin data that hostile packages and links try to reach; tests
        // check its snapshot never changes.
        writeCopy(m_outside, {{QStringLiteral("keep.txt"), "precious"}, {QStringLiteral("deep/keep2.txt"), "also"}});
        // The manager is built only once m_base is known; its root is base/data/Plugins, whose
        // 0700 mode and that of data are checked below.
        m_manager.emplace(m_base + QStringLiteral("/data/Plugins"));
        m_d = m_manager->directory(kWindow, kSlot);
    }

    const PackageManager& pm() const { return *m_manager; }
    // The stage, previous, rejected and discard folders sit beside the live folder, named by
    // suffix.
    QString s() const { return m_d + QStringLiteral(".stage"); }
    QString r() const { return m_d + QStringLiteral(".rollback"); }
    QString j() const { return m_d + QStringLiteral(".rejected"); }
    QString discard() const { return m_d + QStringLiteral(".discard"); }
    // exists() follows links, so a dangling link counts as present only through the isSymLink()
    // check.
    static bool present(const QString& path) { return QFileInfo(path).exists() || QFileInfo(path).isSymLink(); }
    void expectCopy(const QString& folder, const PluginPackage& package) const {
        // Compares every file by relative path with the package's validated files, so an extra or
        // missing file fails as much as changed content.
        EXPECT_EQ(filesOf(folder), package.validated()) << qPrintable(folder);
    }

    QTemporaryDir m_tmp{test::tempRoot() + QStringLiteral("/wendar-pm-XXXXXX")};
    QString m_base;
    QString m_outside;
    std::optional<PackageManager> m_manager;
    QString m_d;
};

}  // namespace

TEST_F(PackageManagerTest, InstallsKeepOnePreviousCopyAndRollbackWalksBackOnce) {
    // A fixed umask makes the 0644 file and 0755 subfolder modes predictable; under it the root,
    // data, window and slot folders are expected to be 0700.
    const mode_t mask = ::umask(022);
    const QString window = pm().root() + u'/' + kWindow;
    EXPECT_EQ(modeOf(pm().root()), 0700u);
    EXPECT_EQ(modeOf(m_base + QStringLiteral("/data")), 0700u);
    EXPECT_FALSE(pm().installed(kWindow, kSlot).has_value());

    pm().install(version(1), kWindow, kSlot);
    EXPECT_EQ(modeOf(window), 0700u);
    EXPECT_EQ(modeOf(m_d), 0700u);
    EXPECT_EQ(modeOf(m_d + QStringLiteral("/background.js")), 0644u);
    EXPECT_EQ(modeOf(m_d + QStringLiteral("/img")), 0755u);
    expectCopy(m_d, version(1));
    // The first install leaves neither a previous copy nor a stage behind.
    EXPECT_FALSE(present(r()));
    EXPECT_FALSE(present(s()));
    EXPECT_EQ(pm().installed(kWindow, kSlot)->value(QStringLiteral("version")).toString(), QStringLiteral("1.1"));

    // Each install moves the live copy to .rollback and drops the one there before, so only one
    // previous copy is kept.
    pm().install(version(2), kWindow, kSlot);
    expectCopy(m_d, version(2));
    expectCopy(r(), version(1));
    pm().install(version(3), kWindow, kSlot);
    expectCopy(m_d, version(3));
    expectCopy(r(), version(2));
    EXPECT_FALSE(present(s()));

    // Rollback makes the previous copy live, moves the rejected one to .rejected and leaves no
    // .rollback.
    pm().rollback(kWindow, kSlot);
    expectCopy(m_d, version(2));
    expectCopy(j(), version(3));
    EXPECT_FALSE(present(r()));
    const auto before = snapshot(m_base);
    // With no previous copy the second rollback fails, and the snapshot of the whole base, outside
    // folder included, must not change.
    EXPECT_EQ(failureOf([&] { pm().rollback(kWindow, kSlot); }), QStringLiteral("没有可恢复的上一版"));
    EXPECT_EQ(snapshot(m_base), before);

    pm().install(version(4), kWindow, kSlot);  // an install never touches the rejected copy
    expectCopy(m_d, version(4));
    expectCopy(r(), version(2));
    expectCopy(j(), version(3));
    pm().rollback(kWindow, kSlot);  // the next rollback replaces it
    expectCopy(m_d, version(2));
    expectCopy(j(), version(4));
    ::umask(mask);
}

// Each case starts from a live v2, a previous v1 and a partial stage. The refused install must
// give the expected error and leave the whole tree, outside folder included, identical in modes,
// contents and links.
TEST_F(PackageManagerTest, HostilePackagesAreRefusedAndChangeNothing) {
    const QString kFileRefused = QStringLiteral("插件包校验失败，未修改已安装版本");
    // Adds one file to an otherwise valid version 5 package.
    auto extra = [](const PackageFile& f) {
        PluginPackage p = version(5);
        p.files.append(f);
        return p;
    };
    // Each 20 MiB file is under the decoded-size limit on its own; the two together are not.
    const QByteArray twentyMiB = test::noiseBytes(20 * 1024 * 1024, 7);
    struct Case {
        const char* what;
        std::function<PluginPackage()> package;
        QString expected;
        // Cases use the standard window and slot unless they name others; arrange runs after the
        // standard layout is built.
        QString profile = kWindow;
        QString plugin = kSlot;
        std::function<void()> arrange = {};
    };
    const std::vector<Case> cases = {
        {"path traversal", [&] { return extra(packageFile(QStringLiteral("../../../outside/keep.txt"), "evil")); },
         kFileRefused},
        {"traversal inside the path", [&] { return extra(packageFile(QStringLiteral("img/../../x.js"), "evil")); },
         kFileRefused},
        {"absolute path", [&] { return extra(packageFile(m_outside + QStringLiteral("/keep.txt"), "evil")); },
         kFileRefused},
        {"backslash traversal", [&] { return extra(packageFile(QStringLiteral("..\\..\\x.js"), "evil")); }, kFileRefused},
        {"duplicate path", [&] { return extra(packageFile(QStringLiteral("background.js"), "evil")); }, kFileRefused},
        {"case-only duplicate", [&] { return extra(packageFile(QStringLiteral("Background.JS"), "evil")); }, kFileRefused},
        {"wrong size", [&] {
             // The recorded size is one byte more than the content's three.
             PackageFile f = packageFile(QStringLiteral("a.js"), "abc");
             f.size = 4;
             return extra(f);
         }, kFileRefused},
        {"wrong digest", [&] {
             PackageFile f = packageFile(QStringLiteral("a.js"), "abc");
             // The recorded digest is that of other bytes, while the size still matches.
             f.sha256 = text::sha256Hex("abd");
             return extra(f);
         }, kFileRefused},
        {"bad Base64", [&] {
             PackageFile f = packageFile(QStringLiteral("a.js"), "abcd");
             // The Base64 text is replaced with the case's text, which the package check refuses.
             f.b64 = QStringLiteral("YWJjZA");
             return extra(f);
         }, kFileRefused},
        {"manifest of another name", [] {
             PluginPackage p = version(5);
             // files[0] is the manifest; this one names another plugin, with the right version.
             p.files[0] = packageFile(QStringLiteral("manifest.json"), manifestBytes(QStringLiteral("Other"), p.version));
             return p;
         }, QStringLiteral("插件身份或 manifest 不匹配")},
        {"manifest of another version", [] {
             PluginPackage p = version(5);
             p.files[0] = packageFile(QStringLiteral("manifest.json"), manifestBytes(kName, QStringLiteral("9.9")));
             return p;
         }, QStringLiteral("插件身份或 manifest 不匹配")},
        {"1001 files", [] {
             QMap<QString, QByteArray> files;
             // 1000 files plus the manifest give 1001 files, which is refused.
             for (int i = 0; i < 1000; ++i) files.insert(QStringLiteral("f/%1.js").arg(i), "x");
             return makePackage(kName, QStringLiteral("1.5"), files);
         }, QStringLiteral("插件包版本或文件数量非法")},
        {"more than 32 MiB decoded", [&] {
             return makePackage(kName, QStringLiteral("1.5"),
                                {{QStringLiteral("a.bin"), twentyMiB}, {QStringLiteral("b.bin"), twentyMiB}});
         }, QStringLiteral("插件包解压后过大")},
        {"window id that leaves the root", [] { return version(5); }, QStringLiteral("插件或窗口标识不合法"),
         QStringLiteral("..")},
        {"plugin id with a separator", [] { return version(5); }, QStringLiteral("插件或窗口标识不合法"), kWindow,
         QStringLiteral("a/../../x")},
        {"run folder swapped for a link to a folder outside", [] { return version(5); },
         QStringLiteral("插件运行目录不能是符号链接"), kWindow, kSlot, [&] {
             // The live folder becomes a link to the outside folder; the install must refuse it
             // rather than write through the link.
             QDir(m_d).removeRecursively();
             ASSERT_TRUE(QFile::link(m_outside, m_d));
         }},
        {"dangling run-folder link beside a rollback copy", [] { return version(5); },
         QStringLiteral("插件运行目录不能是符号链接"), kWindow, kSlot, [&] {
             // Same check with a dangling link while the .rollback copy still exists beside it.
             QDir(m_d).removeRecursively();
             ASSERT_TRUE(QFile::link(m_base + QStringLiteral("/nowhere"), m_d));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A live copy, a previous copy and a left-over stage: none of them may change.
        fileops::removeTree(pm().root());
        QDir().mkpath(pm().root());
        pm().install(version(1), kWindow, kSlot);
        pm().install(version(2), kWindow, kSlot);
        // A stage holding only two files of v3, as left by a stop partway through writing.
        writeCopy(s(), version(3).validated(), 2);
        if (c.arrange) c.arrange();
        const PluginPackage package = c.package();
        const auto before = snapshot(m_base);
        EXPECT_EQ(failureOf([&] { pm().install(package, c.profile, c.plugin); }), c.expected);
        EXPECT_EQ(snapshot(m_base), before);
    }
}

// Each case leaves the folders as a stop at one step of an install or rollback would. recover must
// then give one complete live copy of the expected version, and a later install must finish
// normally.
TEST_F(PackageManagerTest, InterruptedSwapComesBackAsOneCompleteCopy) {
    const PluginPackage v1 = version(1), v2 = version(2), v3 = version(3);
    struct Case {
        const char* what;
        std::function<void()> crash;      // leaves the folders as a stop at that point would
        const PluginPackage* afterRecover;
    };
    // Every case starts from live v2 and previous v1, and afterRecover names the version that must
    // be live once recover has run.
    const std::vector<Case> cases = {
        {"stop while the stage is written", [&] { writeCopy(s(), v3.validated(), 2); }, &v2},
        {"stop after the stage was verified", [&] { writeCopy(s(), v3.validated()); }, &v2},
        {"stop while the copy before the previous one was deleted", [&] {
             writeCopy(s(), v3.validated());
             // The old previous copy renamed to .discard with one file already deleted, as a
             // removal stopped partway.
             ASSERT_TRUE(QDir().rename(r(), discard()));
             ASSERT_TRUE(QFile::remove(discard() + QStringLiteral("/background.js")));
             // A rollback now finds nothing to restore instead of making a partial copy live.
             const auto before = snapshot(m_base);
             EXPECT_EQ(failureOf([&] { pm().rollback(kWindow, kSlot); }), QStringLiteral("没有可恢复的上一版"));
             EXPECT_EQ(snapshot(m_base), before);
         }, &v2},
        {"stop after the old previous copy was removed", [&] {
             writeCopy(s(), v3.validated());
             QDir(r()).removeRecursively();
         }, &v2},
        {"stop after the live copy was moved aside", [&] {
             writeCopy(s(), v3.validated());
             QDir(r()).removeRecursively();
             // The live copy moved to .rollback before the stage moved in, leaving no live copy,
             // so installed() has no value.
             ASSERT_TRUE(QDir().rename(m_d, r()));
             EXPECT_FALSE(pm().installed(kWindow, kSlot).has_value());
         }, &v2},
        {"stop after the stage became live", [&] {
             QDir(r()).removeRecursively();
             ASSERT_TRUE(QDir().rename(m_d, r()));
             // The stage has become live as v3 with v2 as the previous copy; recover keeps v3.
             writeCopy(m_d, v3.validated());
         }, &v3},
        {"stop in a rollback after the live copy moved", [&] {
             // A rollback stopped after moving live v2 to .rejected but before moving v1 back;
             // recover brings v1 live.
             QDir(j()).removeRecursively();
             ASSERT_TRUE(QDir().rename(m_d, j()));
         }, &v1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fileops::removeTree(pm().root());
        QDir().mkpath(pm().root());
        pm().install(v1, kWindow, kSlot);
        pm().install(v2, kWindow, kSlot);
        c.crash();

        pm().recover(kWindow, kSlot);
        expectCopy(m_d, *c.afterRecover);
        EXPECT_EQ(pm().installed(kWindow, kSlot)->value(QStringLiteral("version")).toString(), c.afterRecover->version);

        // The repeated install completes: the new copy live, the recovered copy kept, no stage left.
        const PluginPackage v4 = version(4);
        pm().install(v4, kWindow, kSlot);
        expectCopy(m_d, v4);
        // The recovered copy becomes the previous copy, and neither a stage nor a discard folder
        // is left.
        expectCopy(r(), *c.afterRecover);
        EXPECT_FALSE(present(s()));
        EXPECT_FALSE(present(discard()));
    }
    // Without a recover first, the next install repairs the interrupted swap by itself.
    fileops::removeTree(pm().root());
    QDir().mkpath(pm().root());
    pm().install(v1, kWindow, kSlot);
    pm().install(v2, kWindow, kSlot);
    // No live copy, v2 as the previous copy and a one-file stage; install v3 alone must end with
    // v3 live and v2 kept.
    writeCopy(s(), v3.validated(), 1);
    QDir(r()).removeRecursively();
    ASSERT_TRUE(QDir().rename(m_d, r()));
    pm().install(v3, kWindow, kSlot);
    expectCopy(m_d, v3);
    expectCopy(r(), v2);
}

// Clearing a stage, previous or rejected folder must remove links themselves and never the folders
// or files they point to.
TEST_F(PackageManagerTest, RemovalsNeverFollowLinks) {
    const auto outside = snapshot(m_outside);
    const QString outsideFile = m_outside + QStringLiteral("/keep.txt");

    // The stage folder itself is a link to a folder outside.
    pm().install(version(1), kWindow, kSlot);
    // The stage path is itself a link to the outside folder; the next install must drop the link
    // and leave the outside untouched.
    ASSERT_TRUE(QFile::link(m_outside, s()));
    pm().install(version(2), kWindow, kSlot);
    EXPECT_EQ(snapshot(m_outside), outside);
    expectCopy(m_d, version(2));

    // A stage, a previous copy and a rejected copy holding links to a folder and a file outside.
    writeCopy(s(), version(3).validated(), 1);
    // Each of the three folders gets a link to the outside folder one level down and a link to an
    // outside file at its top.
    for (const QString& folder : {s(), r(), j()}) {
        QDir().mkpath(folder + QStringLiteral("/sub"));
        ASSERT_TRUE(QFile::link(m_outside, folder + QStringLiteral("/sub/escape")));
        ASSERT_TRUE(QFile::link(outsideFile, folder + QStringLiteral("/file-link")));
    }
    pm().install(version(3), kWindow, kSlot);  // removes the stage first, then the previous copy
    pm().rollback(kWindow, kSlot);             // removes the rejected copy
    EXPECT_FALSE(present(s()));
    EXPECT_EQ(snapshot(m_outside), outside);
    // After install v3 and the rollback, v2 is live again and v3 is the rejected copy, while the
    // outside tree is unchanged.
    expectCopy(m_d, version(2));
    expectCopy(j(), version(3));
}

TEST_F(PackageManagerTest, WriteFailureLeavesTheLiveCopies) {
    pm().install(version(1), kWindow, kSlot);
    pm().install(version(2), kWindow, kSlot);
    // A file and a folder of one name pass validation but cannot both be written.
    const PluginPackage clash = makePackage(kName, QStringLiteral("1.9"), {{QStringLiteral("a"), "file"}, {QStringLiteral("a/b"), "x"}});
    const QString error = failureOf([&] { pm().install(clash, kWindow, kSlot); });
    // The error carries the system's message for the failed write.
    EXPECT_TRUE(error.contains(QStringLiteral("Not a directory"))) << qPrintable(error);
    // The failed write leaves the live and previous copies as they were.
    expectCopy(m_d, version(2));
    expectCopy(r(), version(1));
    // The stage left over from the failed write is cleared before the new one is written.
    pm().install(version(3), kWindow, kSlot);  // the left-over stage is replaced
    expectCopy(m_d, version(3));
    expectCopy(r(), version(2));
}

// Window and plugin ids share one rule and one error text. 80 'a' and "A-z_0" are accepted; 81
// characters, empty, dot, slash, comma, space, newline and a non-ASCII letter are refused.
TEST_F(PackageManagerTest, IdsRootAndManifest) {
    struct Case { QString id; bool ok; };
    const Case cases[] = {
        {QString(80, u'a'), true},  {QStringLiteral("A-z_0"), true}, {QString(81, u'a'), false},
        {QString(), false},         {QStringLiteral("."), false},    {QStringLiteral("a.b"), false},
        {QStringLiteral("a/b"), false}, {QStringLiteral("a,b"), false}, {QStringLiteral("a b"), false},
        {QStringLiteral("a\n"), false}, {QStringLiteral("é"), false},
    };
    for (const auto& c : cases) {
        const QString error = failureOf([&] { pm().directory(c.id, kSlot); });
        EXPECT_EQ(error, c.ok ? QString() : QStringLiteral("插件或窗口标识不合法")) << qPrintable(c.id);
        // The plugin-id check must give the same result as the window-id check for every sample.
        EXPECT_EQ(failureOf([&] { pm().directory(kWindow, c.id); }), error);
    }
    // The slot folder is root/window/plugin.
    EXPECT_EQ(pm().directory(kWindow, kSlot), pm().root() + QStringLiteral("/w-1/live_seat"));

    // A root path containing a comma is refused in the constructor, because launch arguments are
    // comma-separated, and nothing is created on disk.
    EXPECT_EQ(failureOf([&] { PackageManager(m_base + QStringLiteral("/a,b/Plugins")); }),
              QStringLiteral("运行目录含逗号，无法安全传给比特启动参数"));
    EXPECT_FALSE(QFileInfo::exists(m_base + QStringLiteral("/a,b")));
    QDir().mkpath(m_base + QStringLiteral("/open"));
    ASSERT_EQ(::chmod(QFile::encodeName(m_base + QStringLiteral("/open")).constData(), 0755), 0);
    // A root that already exists is taken as it is; its 0755 mode is not tightened.
    PackageManager existing(m_base + QStringLiteral("/open"));
    EXPECT_EQ(modeOf(m_base + QStringLiteral("/open")), 0755u);  // an existing root is accepted unchanged

    pm().install(version(1), kWindow, kSlot);
    QFile manifest(m_d + QStringLiteral("/manifest.json"));
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly | QIODevice::Truncate));
    manifest.write("[1]");
    manifest.close();
    // A manifest that is valid JSON but not an object is refused with the not-an-object error.
    EXPECT_EQ(failureOf([&] { pm().installed(kWindow, kSlot); }), QStringLiteral("响应不是 JSON 对象"));
    // Anyone may have changed the file since: one longer than a package could hold is refused unread.
    ASSERT_EQ(::truncate(QFile::encodeName(m_d + QStringLiteral("/manifest.json")).constData(), 64LL << 20), 0);
    EXPECT_TRUE(failureOf([&] { pm().installed(kWindow, kSlot); }).endsWith(QStringLiteral(": file larger than 33554432 bytes")));
    QFile::remove(m_d + QStringLiteral("/manifest.json"));
    // With the manifest gone, installed() reports an error rather than no value.
    EXPECT_FALSE(failureOf([&] { pm().installed(kWindow, kSlot); }).isEmpty());
}

// Arguments are comma-separated pieces, and empty pieces are dropped. Each --load-extension= piece
// and the paths directly after it, up to the next piece starting with "--", are merged into one
// piece at the end. Existing paths come first and keep their duplicates; an added path already
// present is not added again.
TEST(PackageManagerLaunchArgs, MergesIntoOneLoadExtensionPiece) {
    struct Case { const char* existing; QStringList add; QString expected; };
    const Case cases[] = {
        {"--a,--load-extension=/a,/b,--b", {"/b", "/c"}, "--a,--b,--load-extension=/a,/b,/c"},
        {"", {"/x"}, "--load-extension=/x"},
        {"--a,,--b=1,,", {}, "--a,--b=1"},
        {"--load-extension=/a,--x,/stray,--load-extension=/b", {"/a"}, "--x,/stray,--load-extension=/a,/b"},
        {"--load-extension=/a,/a", {"/a"}, "--load-extension=/a,/a"},
        {"--start-maximized", {"/p/w-1/live_seat", "/p/w-1/other"},
         "--start-maximized,--load-extension=/p/w-1/live_seat,/p/w-1/other"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PackageManager::launchArgs(QString::fromUtf8(c.existing), c.add), c.expected) << c.existing;
    // Relative paths, paths containing a comma or a newline, and empty paths are refused, since
    // any of them would break the comma-separated argument.
    for (const QString& bad : {QStringLiteral("relative/x"), QStringLiteral("/a,b"), QStringLiteral("/a\nb"), QString()})
        EXPECT_EQ(failureOf([&] { PackageManager::launchArgs({}, {QStringLiteral("/ok"), bad}); }),
                  QStringLiteral("插件路径不能用于启动参数"));
}
