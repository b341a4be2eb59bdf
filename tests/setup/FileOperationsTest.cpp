#include "SetupFixture.h"

#include "util/Errors.h"
#include "util/FileOps.h"
#include "setup/FileOperations.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
    writeFile(tree + QStringLiteral("/b/c/data"), QByteArray(200000, 'd'), 0644);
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
    ASSERT_EQ(::mkfifo(QFile::encodeName(tree + QStringLiteral("/a/fifo")).constData(), 0600), 0);
    EXPECT_THROW(FileOperations().copyTree(fileops::pathEntry(tree), fileops::pathEntry(dir.path() + QStringLiteral("/copy"))), PlatformError);
}

TEST(FileOperationsTest, RemoveNeverFollowsALink) {
    QTemporaryDir dir(tempRoot() + QStringLiteral("/wendar-files-XXXXXX"));
    const QString outside = dir.path() + QStringLiteral("/outside");
    writeFile(outside + QStringLiteral("/keep"), "k");
    const QString tree = makeTree(dir.path());
    QFile::link(outside, tree + QStringLiteral("/b/c-outside"));
    const auto before = snapshot(outside);

    fileops::removeTree(tree);
    EXPECT_FALSE(fileops::exists(tree));
    EXPECT_EQ(snapshot(outside), before);
    fileops::removeTree(tree);   // nothing there: not an error
}

TEST(FileOperationsTest, MoveAcrossFileSystemsCopiesThenRemovesTheSource) {
    QTemporaryDir dir(tempRoot() + QStringLiteral("/wendar-files-XXXXXX"));
    QTemporaryDir other(QStringLiteral("/dev/shm/wendar-files-XXXXXX"));
    ASSERT_TRUE(other.isValid());
    struct stat a {}, b {};
    ::stat(QFile::encodeName(dir.path()).constData(), &a);
    ::stat(QFile::encodeName(other.path()).constData(), &b);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system as the test folder";

    const QString tree = makeTree(dir.path());
    const auto before = snapshot(tree);
    FileOperations files;
    files.move(fileops::pathEntry(tree), fileops::pathEntry(other.path() + QStringLiteral("/moved")));
    EXPECT_EQ(snapshot(other.path() + QStringLiteral("/moved")), before);
    EXPECT_FALSE(fileops::exists(tree));

    // A move onto something that exists fails and leaves both.
    writeFile(dir.path() + QStringLiteral("/x"), "x");
    EXPECT_THROW(files.move(fileops::pathEntry(dir.path() + QStringLiteral("/x")), fileops::pathEntry(other.path() + QStringLiteral("/moved"))), PlatformError);
    EXPECT_TRUE(fileops::exists(dir.path() + QStringLiteral("/x")));
}

}  // namespace
}  // namespace wendar::test
