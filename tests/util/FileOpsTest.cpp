// The one atomic file write of the file layer.
#include "util/Errors.h"
#include "util/FileOps.h"
#include "support/FileSizeLimit.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace wendar;

namespace {

class AtomicWrite : public ::testing::Test {
protected:
    QTemporaryDir dir{test::tempRoot() + QStringLiteral("/wendar-write-XXXXXX")};
    QString target = dir.path() + QStringLiteral("/target");

    static QByteArray read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    }
    static mode_t modeOf(const QString& path) {
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        return st.st_mode & 07777;
    }
    // Nothing but the target is left in the folder (no temporary file).
    QStringList entries() const {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

}  // namespace

TEST_F(AtomicWrite, ReplacesTheFileWholeKeepingItsModeUnlessOneIsGiven) {
    const mode_t umask = ::umask(022);
    fileops::writeAtomically(target, QByteArray(100000, 'a'));
    EXPECT_EQ(read(target), QByteArray(100000, 'a'));
    EXPECT_EQ(modeOf(target), 0644u);

    ::chmod(QFile::encodeName(target).constData(), 0640);
    fileops::writeAtomically(target, "short");
    EXPECT_EQ(read(target), "short");
    EXPECT_EQ(modeOf(target), 0640u);

    fileops::writeAtomically(target, "private", {.mode = 0600});
    EXPECT_EQ(read(target), "private");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("target")});
    ::umask(umask);
}

TEST_F(AtomicWrite, AWriteCutShortFailsAndLeavesTheTargetAsItWas) {
    fileops::writeAtomically(target, "previous");
    try {
        const test::FileSizeLimit limit(16);
        fileops::writeAtomically(target, QByteArray(4096, 'n'), {.mode = 0600});
        ADD_FAILURE() << "a cut-short write passed";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.description().startsWith(QStringLiteral("write ") + target + QStringLiteral(": "))) << e.what();
    }
    EXPECT_EQ(read(target), "previous");
    EXPECT_EQ(entries(), QStringList{QStringLiteral("target")});
}

TEST_F(AtomicWrite, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
    const QString elsewhere = dir.path() + QStringLiteral("/elsewhere");
    fileops::writeAtomically(elsewhere, "kept");
    ASSERT_TRUE(QFile::link(elsewhere, target));
    fileops::writeAtomically(target, "new");
    EXPECT_EQ(fileops::kindOf(target), fileops::Kind::Other);
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(read(elsewhere), "kept");
}
