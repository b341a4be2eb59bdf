/*
 * Tests the setup file operations on real temporary folders. copyTree must reproduce a tree's
 * folders, modes and links, and must refuse special files and an existing target. removeTree must
 * never follow links and accepts a tree that is already gone. move must work across file systems.
 * Folder must create only new folders, refuse links by name, and keep acting on the folder it
 * opened after its name is redirected. Each case compares snapshots taken before and after, so
 * that any change elsewhere shows.
 */
#include "SetupFixture.h"

#include "util/Errors.h"
#include "util/FileOps.h"
#include "setup/FileOperations.h"
#include "setup/Folder.h"
#include "setup/SetupError.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace wendar::test {
namespace {

using setup::FileOperations;

// A small tree with what bundles hold: nested folders, files of several modes, links inside and a read-only
// folder.
QString makeTree(const QString& root) {
    const QString tree = root + QStringLiteral("/tree");
    writeFile(tree + QStringLiteral("/a/run"), "#!/bin/sh\n", 0750);
    writeFile(tree + QStringLiteral("/a/secret"), "s", 0600);
    // data is written before b/c is made read-only (0555), since writing into it afterwards would
    // fail; the copy must still recreate a file inside a read-only folder.
    writeFile(tree + QStringLiteral("/b/c/data"), QByteArray(200000, 'd'), 0644);
    // run-link is relative and points inside the tree, and dangling points at nothing; a copy must
    // keep each link's text rather than follow it.
    QFile::link(QStringLiteral("../a/run"), tree + QStringLiteral("/b/run-link"));
    QFile::link(QStringLiteral("missing"), tree + QStringLiteral("/b/dangling"));
    ::chmod(QFile::encodeName(tree + QStringLiteral("/b/c")).constData(), 0555);
    return tree;
}

TEST(FileOperationsTest, CopyKeepsFoldersModesAndLinksExactly) {
    QTemporaryDir dir(tempRoot() + QStringLiteral("/wendar-files-XXXXXX"));
    const QString tree = makeTree(dir.path());
    FileOperations files;
    files.copyTree(fileops::pathEntry(tree), fileops::pathEntry(dir.path() + QStringLiteral("/copy")));
    EXPECT_EQ(snapshot(dir.path() + QStringLiteral("/copy")), snapshot(tree));
    // An existing target is never written into.
    EXPECT_THROW(files.copyTree(fileops::pathEntry(tree), fileops::pathEntry(dir.path() + QStringLiteral("/copy"))), PlatformError);
}

TEST(FileOperationsTest, CopyRefusesWhatABundleCannotHold) {
    QTemporaryDir dir(tempRoot() + QStringLiteral("/wendar-files-XXXXXX"));
    const QString tree = makeTree(dir.path());
    // A FIFO is neither a regular file, a folder nor a link, so copyTree refuses the whole tree
    // with PlatformError.
    ASSERT_EQ(::mkfifo(QFile::encodeName(tree + QStringLiteral("/a/fifo")).constData(), 0600), 0);
    EXPECT_THROW(FileOperations().copyTree(fileops::pathEntry(tree), fileops::pathEntry(dir.path() + QStringLiteral("/copy"))), PlatformError);
}

TEST(FileOperationsTest, RemoveNeverFollowsALink) {
    QTemporaryDir dir(tempRoot() + QStringLiteral("/wendar-files-XXXXXX"));
    const QString outside = dir.path() + QStringLiteral("/outside");
    writeFile(outside + QStringLiteral("/keep"), "k");
    const QString tree = makeTree(dir.path());
    // A link inside the tree points at a folder outside it; removing the tree must drop only the
    // link and leave outside/keep as it was.
    QFile::link(outside, tree + QStringLiteral("/b/c-outside"));
    const auto before = snapshot(outside);

    fileops::removeTree(tree);
    EXPECT_FALSE(fileops::exists(tree));
    EXPECT_EQ(snapshot(outside), before);
    fileops::removeTree(tree);   // nothing there: not an error
}

TEST(FileOperationsTest, MoveAcrossFileSystemsCopiesThenRemovesTheSource) {
    QTemporaryDir dir(tempRoot() + QStringLiteral("/wendar-files-XXXXXX"));
    // /dev/shm is commonly a separate memory file system on Linux; the device ids compared below
    // decide whether the cross-file-system path is really exercised, and the test is skipped when
    // it is not.
    QTemporaryDir other(QStringLiteral("/dev/shm/wendar-files-XXXXXX"));
    ASSERT_TRUE(other.isValid());
    struct stat a {}, b {};
    ::stat(QFile::encodeName(dir.path()).constData(), &a);
    ::stat(QFile::encodeName(other.path()).constData(), &b);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system as the test folder";

    const QString tree = makeTree(dir.path());
    const auto before = snapshot(tree);
    FileOperations files;
    // rename cannot cross devices, so move must copy and then remove the source; the snapshot
    // shows the copy is exact, and the check below shows the source is gone.
    files.move(fileops::pathEntry(tree), fileops::pathEntry(other.path() + QStringLiteral("/moved")));
    EXPECT_EQ(snapshot(other.path() + QStringLiteral("/moved")), before);
    EXPECT_FALSE(fileops::exists(tree));

    // A move onto something that exists fails and leaves both.
    writeFile(dir.path() + QStringLiteral("/x"), "x");
    EXPECT_THROW(files.move(fileops::pathEntry(dir.path() + QStringLiteral("/x")), fileops::pathEntry(other.path() + QStringLiteral("/moved"))), PlatformError);
    EXPECT_TRUE(fileops::exists(dir.path() + QStringLiteral("/x")));
}

// A folder is made anew or not at all, and no folder is opened through a link: the link is refused by name
// and nothing is made or changed where it points. A folder once opened is used through its descriptor,
// whatever its name leads to afterwards.
TEST(FolderTest, MakesAnewOpensNoLinkAndKeepsToTheFolderItOpened) {
    QTemporaryDir dir(tempRoot() + QStringLiteral("/wendar-files-XXXXXX"));
    const QString root = dir.path() + QStringLiteral("/root");
    const QString outside = dir.path() + QStringLiteral("/outside");
    writeFile(outside + QStringLiteral("/keep"), "k");
    writeFile(root + QStringLiteral("/folder/inside"), "i");
    writeFile(root + QStringLiteral("/file"), "f");
    ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/link")));
    // root is opened once; the cases below resolve each name against this folder.
    const setup::Folder folder = setup::Folder::at(root);
    // All three link cases expect this text, which names the link's full path.
    const QString refused = QStringLiteral("安装位置中有符号链接，已停止安装：") + root + QStringLiteral("/link");

    struct Case {
        const char* step;
        std::function<void()> run;
        QString error;
    };
    // Errors for existing targets are the system's own texts (File exists, Not a directory) and
    // are not SetupError; only the link refusals are, as the dynamic_cast check below confirms.
    const std::vector<Case> cases{
        {"make over a folder", [&] { folder.make(QStringLiteral("folder")); }, QStringLiteral("mkdir ") + root + QStringLiteral("/folder: File exists")},
        {"make over a file", [&] { folder.make(QStringLiteral("file"), 0700); }, QStringLiteral("mkdir ") + root + QStringLiteral("/file: File exists")},
        {"make over a link", [&] { folder.make(QStringLiteral("link"), 0700); }, refused},
        {"open a link", [&] { folder.open(QStringLiteral("link")); }, refused},
        {"open or make a link", [&] { folder.openOrMake(QStringLiteral("link")); }, refused},
        {"open a file", [&] { folder.open(QStringLiteral("file")); }, QStringLiteral("open folder ") + root + QStringLiteral("/file: Not a directory")},
    };
    // One snapshot is taken before all the cases; after each failed call the whole temporary
    // folder, outside included, must still equal it.
    const auto before = snapshot(dir.path(), true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        try {
            c.run();
            // Reaching this line means the call did not throw, yet every case requires a failure.
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_EQ(describe(e), c.error);
            EXPECT_EQ(dynamic_cast<const setup::SetupError*>(&e) != nullptr, c.error == refused);
        }
        EXPECT_EQ(snapshot(dir.path(), true), before);
    }

    const setup::Folder made = folder.make(QStringLiteral("new"), 0700);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(root + QStringLiteral("/new")).constData(), &st), 0);
    // Masking with 07777 removes the file-type bits, so only the permission and special bits are
    // compared with the requested 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The opened folder's name now leads elsewhere: what is made through the folder lands in the folder.
    const setup::Folder opened = folder.open(QStringLiteral("folder"));
    // With folder renamed to away and a link to outside placed at the old name, any lookup by path
    // would now reach outside.
    ASSERT_EQ(::rename(QFile::encodeName(root + QStringLiteral("/folder")).constData(),
                       QFile::encodeName(root + QStringLiteral("/away")).constData()), 0);
    ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/folder")));
    opened.make(QStringLiteral("made"));
    // entry gives copyTree a target relative to the opened folder, so the copy also lands in away.
    FileOperations().copyTree(fileops::pathEntry(root + QStringLiteral("/file")), opened.entry(QStringLiteral("copied")));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/away/made")).isDir());
    EXPECT_EQ(readFile(root + QStringLiteral("/away/copied")), "f");
    // outside must still hold only keep; nothing made or copied through opened may appear there.
    EXPECT_EQ(snapshot(outside), (QMap<QString, QString>{{QStringLiteral("keep"), snapshot(dir.path())[QStringLiteral("outside/keep")]}}));
}

}  // namespace
}  // namespace wendar::test
