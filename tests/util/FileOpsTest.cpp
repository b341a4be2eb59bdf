// The one atomic file write and the limited reads of the file layer.
#include "util/Errors.h"
#include "util/FileOps.h"
#include "support/FileSizeLimit.h"
#include "support/TempHome.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Limited reads of files that come from outside: never more than one byte past the limit is read, and
// the buffer follows what the file holds, not the limit.
TEST(LimitedRead, ReadsWhatTheFileHoldsAndNoMoreThanOneBytePastTheLimit) {
    QTemporaryDir dir(test::tempRoot() + QStringLiteral("/wendar-read-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    constexpr qint64 kManifestLimit = 32 * 1024 * 1024;
    const struct {
        qint64 size;
        qint64 limit;
        qint64 read;  // what readFile gives
    } cases[] = {
        {0, kManifestLimit, 0},
        {55, kManifestLimit, 55},  // a plugin's manifest under the package limit
        {1000, 1000, 1000},
        {1001, 1000, 1001},
        {5000, 1000, 1001},
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath(QStringLiteral("f%1").arg(c.size));
        QByteArray content(c.size, Qt::Uninitialized);
        for (qint64 i = 0; i < c.size; ++i) content[i] = char('a' + i % 26);
        fileops::writeAtomically(path, content);

        const QByteArray bytes = fileops::readFile(path, c.limit);
        EXPECT_EQ(bytes, content.left(c.read)) << c.size;
        // No buffer of the limit's size is taken for a small file.
        EXPECT_LT(bytes.capacity(), 64 * 1024) << c.size;
        if (c.size <= c.limit) EXPECT_EQ(fileops::readBounded(path, c.limit), content) << c.size;
        else EXPECT_THROW(fileops::readBounded(path, c.limit), PlatformError) << c.size;
    }
}

// A file that tells no size (a /proc file, a pipe) is read all the same, up to the limit.
TEST(LimitedRead, FilesWithoutASizeAreReadToTheirEndOrTheLimit) {
    const QByteArray status = fileops::readFile(QStringLiteral("/proc/self/status"), 1 << 20);
    EXPECT_TRUE(status.contains("\nUid:")) << status.left(200).constData();

    QTemporaryDir dir(test::tempRoot() + QStringLiteral("/wendar-read-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    constexpr qint64 kLimit = 300 * 1024;
    const auto writing = [&fifo](qint64 size) {
        return std::thread([&fifo, size] {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_CLOEXEC);
            const QByteArray bytes(size, 'p');
            for (qint64 at = 0; fd >= 0 && at < size;) {
                const ssize_t n = ::write(fd, bytes.constData() + at, static_cast<size_t>(size - at));
                if (n <= 0) break;  // the reader has stopped
                at += n;
            }
            if (fd >= 0) ::close(fd);
        });
    };
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    for (const qint64 size : {qint64(100 * 1024), kLimit + 1, 3 * kLimit}) {
        std::thread writer = writing(size);
        const QByteArray bytes = fileops::readFile(fifo, kLimit);
        writer.join();
        EXPECT_EQ(bytes, QByteArray(std::min(size, kLimit + 1), 'p')) << size;
    }
    std::signal(SIGPIPE, previous);
}

// A file that grows between its size and its read (here a device that tells less than it holds) is read
// past what it told, up to the limit.
TEST(LimitedRead, AFileGrownSinceItsSizeIsReadUpToTheLimit) {
    class Grown : public QBuffer {
    public:
        using QBuffer::QBuffer;
        qint64 size() const override { return 10; }
    };
    QByteArray content(100000, 'g');
    Grown device(&content);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    EXPECT_EQ(fileops::readAtMost(device, 70001), content.left(70001));
    Grown whole(&content);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    EXPECT_EQ(fileops::readAtMost(whole, 1 << 20), content);
}
