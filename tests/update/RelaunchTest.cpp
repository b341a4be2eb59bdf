/*
 * Tests the relaunch helper that runs after a console swap: it waits for the old process to end,
 * starts the new bundle and, when that one does not come up, puts the kept bundle back. The
 * fixture builds an installed 1.0.1 bundle and a kept 1.0.0 bundle inside a staging folder. The
 * program of each bundle is a shell script that logs to one marker file, so the tests read which
 * versions were started and with which arguments. HelperJob's command-line form is checked by a
 * round trip and by malformed lines that parse must refuse.
 */
#include "core/update/Relaunch.h"

#include "util/FileOps.h"
#include "platform/Bundle.h"
#include "platform/linux/ProcProcessTable.h"
#include "support/FixtureBundle.h"
#include "support/QtPrinters.h"
#include "support/TempHome.h"
#include "UpdateFixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

// The helper's side, with small shell programs as the consoles: each appends "<version> <arguments>" to a
// marker file; `runs` keeps the program alive for a while, otherwise it fails at once.
class RelaunchHelper : public ::testing::Test {
protected:
    QTemporaryDir dir{tempRoot() + QStringLiteral("/rl-XXXXXX")};
    // Resolves any links in the temporary path, so every path built from it is already canonical.
    QString root = QFileInfo(dir.path()).canonicalFilePath();
    QString marker = root + QStringLiteral("/started");
    QString apps = root + QStringLiteral("/Applications");
    // The staging folder lies beside the installed bundle, inside Applications, under a dot name.
    QString staging = apps + QStringLiteral("/.OrvConsole.app.update-X");
    const platform::ProcProcessTable processes;

    // Appending with ">>" gives one marker line per start, so a later rollback start adds a second
    // line instead of replacing the first; "exec sleep 3" keeps the started process alive, "exit
    // 1" makes it end at once with a failure.
    QString script(const QString& version, bool runs) {
        const QString path = root + QStringLiteral("/console-") + version;
        writeFixtureFile(root, QFileInfo(path).fileName(),
                         "#!/bin/sh\necho \"" + version.toUtf8() + " $*\" >> '" + QFile::encodeName(marker) + "'\n" +
                             (runs ? "exec sleep 3\n" : "exit 1\n"));
        // Without ExeOwner the bundle's program could not be started.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }
    // The state right after the console's swap: the new bundle installed, the previous one kept.
    relaunch::HelperJob swapped(bool newRuns, qint64 pid, quint64 start) {
        // newRuns decides whether the installed 1.0.1 stays up; the kept 1.0.0 always runs, so a
        // rollback start is logged too.
        makeConsoleBundle(apps, QStringLiteral("1.0.1"), nullptr, script(QStringLiteral("1.0.1"), newRuns));
        makeConsoleBundle(staging, QStringLiteral("1.0.0"), nullptr, script(QStringLiteral("1.0.0"), true));
        relaunch::HelperJob job;
        job.pid = static_cast<pid_t>(pid);
        job.startTime = start;
        job.bundle = apps + QStringLiteral("/OrvConsole.app");
        job.staging = staging;
        // The kept bundle is the one inside the staging folder, which finish removes in both
        // tests.
        job.kept = staging + QStringLiteral("/OrvConsole.app");
        job.arguments = {QStringLiteral("--local-qa")};
        return job;
    }
    // Polls for the marker for up to 10 s; if it never appears, the open fails and the result is
    // an empty list.
    QStringList started() {
        QElapsedTimer t;
        t.start();
        while (!QFileInfo::exists(marker) && t.elapsed() < 10000) QThread::msleep(20);
        QFile f(marker);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    // Reads the short version of whatever bundle sits at the install path, so after a rollback it
    // reports 1.0.0.
    QString installedVersion() { return platform::Bundle::open(apps + QStringLiteral("/OrvConsole.app")).info().shortVersion(); }
};

TEST_F(RelaunchHelper, StartsTheNewVersionOnlyAfterTheOldProcessEndedAndDropsTheKeptOne) {
    QProcess old;
    old.start(QStringLiteral("sleep"), {QStringLiteral("0.5")});
    ASSERT_TRUE(old.waitForStarted());
    // The pid together with this start time is what the job carries to name the old process.
    const auto start = processes.startTime(static_cast<pid_t>(old.processId()));
    ASSERT_TRUE(start);
    const relaunch::HelperJob job = swapped(true, old.processId(), *start);
    // Round trip through the helper's command line: parsing what toArguments wrote must give back
    // the same arguments.
    const auto args = relaunch::HelperJob::parse(job.toArguments());
    ASSERT_TRUE(args);
    EXPECT_EQ(args->toArguments(), job.toArguments());

    // An exit code of 0 marks the new version as started; the rollback test expects 1.
    EXPECT_EQ(relaunch::finish(*args, processes, std::chrono::seconds(10), std::chrono::milliseconds(300)), 0);
    // It returned only once "sleep 0.5" had ended (a zombie not yet reaped counts as ended).
    EXPECT_NE(processes.startTime(static_cast<pid_t>(old.processId())), start);
    EXPECT_EQ(started(), QStringList{QStringLiteral("1.0.1 --local-qa")});
    EXPECT_EQ(installedVersion(), QStringLiteral("1.0.1"));
    // The staging folder, and the kept bundle in it, are gone after success.
    EXPECT_FALSE(QFileInfo::exists(staging));
}

TEST_F(RelaunchHelper, ANewVersionThatDoesNotComeUpIsReplacedByTheKeptOne) {
    // With start time 1 no live process can match, so finish goes straight to starting the new
    // version.
    const relaunch::HelperJob job = swapped(false, 999999, 1);  // no such process: nothing to wait for
    EXPECT_EQ(relaunch::finish(job, processes, std::chrono::seconds(10), std::chrono::milliseconds(500)), 1);
    EXPECT_EQ(installedVersion(), QStringLiteral("1.0.0"));
    EXPECT_FALSE(QFileInfo::exists(staging));
    QStringList lines = started();
    // The rollback start may be logged a moment after finish returns, so this polls again for up
    // to 100 × 20 ms = 2 s until two lines are there.
    for (int i = 0; i < 100 && lines.size() < 2; ++i, QThread::msleep(20)) lines = started();
    EXPECT_EQ(lines, (QStringList{QStringLiteral("1.0.1 --local-qa"), QStringLiteral("1.0.0 --local-qa")}));
}

TEST(RelaunchHelperArguments, RefusesMalformedCommandLines) {
    // Fields in order: pid, start time, bundle, staging, kept bundle, then "--" before the
    // console's arguments.
    const QStringList good = {QStringLiteral("42"), QStringLiteral("7"), QStringLiteral("/a/OrvConsole.app"),
                              QStringLiteral("/a/.s"), QStringLiteral("/a/.s/OrvConsole.app"), QStringLiteral("--")};
    EXPECT_TRUE(relaunch::HelperJob::parse(good));
    // Copies the good line with one field replaced, so each bad case differs from it in a single
    // place.
    const auto with = [&](int index, const QString& value) {
        QStringList a = good;
        a[index] = value;
        return a;
    };
    // In turn: a pid that is not a number, a zero pid, a start time with trailing text, a kept
    // bundle outside the staging folder, a wrong separator, and a line with no separator at all.
    for (const QStringList& bad : {with(0, QStringLiteral("x")), with(0, QStringLiteral("0")), with(1, QStringLiteral("-1x")),
                                   with(4, QStringLiteral("/elsewhere/OrvConsole.app")), with(5, QStringLiteral("-")),
                                   good.mid(0, 5)})
        EXPECT_FALSE(relaunch::HelperJob::parse(bad)) << bad.join(u' ').toStdString();
}

}  // namespace
