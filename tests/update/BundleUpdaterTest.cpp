/*
 * Runs BundleUpdater end to end against a local HTTP server that serves a signed feed and an
 * archive of a test-signed console bundle, with everything inside a temporary Applications folder.
 * The fixture builds an installed 1.0.0 bundle and records its tree digest. Its updaters are wired
 * to a RecordingDelegate and to a relaunch callback that records each plan or throws. A check
 * reads the feed, downloads and verifies the archive, and stages it beside the installed bundle.
 * It then hands the delegate an install block, which swaps the bundles and asks whether to
 * postpone the relaunch. Every failure must abort once, leaving the installed tree unchanged and
 * nothing staged.
 */
#include "core/update/BundleUpdater.h"
#include "core/update/Relaunch.h"
#include "core/update/StagingLock.h"
#include "core/update/UpdateArchive.h"
#include "core/update/UpdateFeed.h"
#include "util/Errors.h"
#include "platform/Bundle.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/ProcProcessTable.h"
#include "support/HttpStandIn.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"
#include "UpdateFixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace wendar;
using namespace wendar::test;

namespace {

// Records each callback's arguments and keeps the blocks it is handed, so a test can run them
// later, or after the updater has gone.
class RecordingDelegate : public UpdaterDelegate {
public:
    QStringList found;
    QStringList verified;
    QStringList aborted;
    // Counts the postpone questions. postpone sets the answer, and when the answer is true the
    // relaunch block is kept for the test to call.
    int postponeAsked = 0;
    bool postpone = false;
    std::function<void()> installNow;
    std::function<void()> relaunch;

    void updaterFoundValidUpdate(const QString& version) override { found << version; }
    bool updaterShouldPostponeRelaunch(std::function<void()> block) override {
        ++postponeAsked;
        if (postpone) relaunch = std::move(block);
        return postpone;
    }
    // Always agrees to install on quit and keeps the block. installNow stays empty until
    // verification has passed, and the failure cases check exactly that.
    bool updaterWillInstallOnQuit(const QString& version, std::function<void()> block) override {
        verified << version;
        installNow = std::move(block);
        return true;
    }
    void updaterDidAbort(const QString& description) override { aborted << description; }
};

// Members are initialised in declaration order, and several read earlier ones: root reads dir,
// apps reads root, installed reads apps and signer, and before reads installed. Moving one above
// what it reads would use an object that does not exist yet.
class BundleUpdates : public ::testing::Test {
protected:
    QTemporaryDir dir{tempRoot() + QStringLiteral("/bu-XXXXXX")};
    // Symlinks in the temporary path are resolved, so the paths built here compare equal to paths
    // the updater reports.
    QString root = QFileInfo(dir.path()).canonicalFilePath();
    TestSigner signer;
    // updateKey signs feeds, while signer signs bundles. The bad cases vary one of them at a time.
    codesign::SigningKey updateKey = codesign::SigningKey::generate();
    HttpStandIn server;
    QString apps = root + QStringLiteral("/Applications");
    QString installed = makeConsoleBundle(apps, QStringLiteral("1.0.0"), &signer);
    // The digest of the installed tree before any check. expectUntouched and the kept bundle are
    // compared against it.
    QString before = treeDigest(installed);
    RecordingDelegate delegate;
    std::vector<RelaunchPlan> relaunches;
    bool relaunchFails = false;
    // Numbers the build folders, so several archives in one test do not overwrite each other:
    // build-1, build-2 and so on.
    int builds = 0;

    // A newer console packed as an archive.
    QByteArray archiveOf(const QString& version, const TestSigner* by, const QString& identifier = kConsoleIdentifier,
                         const QString& fileName = QStringLiteral("OrvConsole.app")) {
        const QString folder = root + QStringLiteral("/build-") + QString::number(++builds);
        return UpdateArchive::pack(
            makeConsoleBundle(folder, version, by, QStringLiteral("/bin/true"), {}, {}, identifier, fileName));
    }
    // Builds a feed that the updater should accept. Its length is the archive size, and its
    // signature covers the signed statement of the archive's digest, not the bytes themselves. The
    // bad cases change one field of it.
    UpdateFeed feedFor(const QByteArray& archive, const QString& version) {
        UpdateFeed feed;
        feed.version = version;
        feed.url = server.url(QStringLiteral("/OrvConsole.wua"));
        feed.length = archive.size();
        feed.signature = updateKey.sign(UpdateFeed::signedStatement(UpdateFeed::archiveDigest(archive)));
        return feed;
    }
    void serve(const QByteArray& feed, const QByteArray& archive) {
        serve(feed, HttpStandIn::text(archive.toStdString(), "application/octet-stream"));
    }
    void serve(const QByteArray& feed, HttpStandIn::Handler archive) {
        server.on("GET", "/feed.json", HttpStandIn::text(feed.toStdString(), "application/octet-stream"));
        server.on("GET", "/OrvConsole.wua", std::move(archive));
    }
    // Each call makes a new updater on the same fixture state, with automatic download on and 5 s
    // / 10 s timeouts. Relaunching is replaced by the recording lambda below.
    std::unique_ptr<BundleUpdater> updater() {
        BundleUpdater::Settings s;
        s.source.feed = QUrl(server.url(QStringLiteral("/feed.json")));
        s.source.publicKey = updateKey.publicKey();
        s.source.developmentBuild = true;
        s.bundlePath = installed;
        s.currentVersion = QStringLiteral("1.0.0");
        s.identifier = kConsoleIdentifier;
        s.requirement = consoleRequirement();
        s.identity = std::make_shared<platform::LinuxCodeIdentity>(signer.roots());
        s.timeouts = {std::chrono::seconds(5), std::chrono::seconds(10)};
        s.relaunch = [this](const RelaunchPlan& plan) {
            // The thrown text is what the helper-failure test expects as the abort description.
            if (relaunchFails) throw PlatformError(QStringLiteral("start helper: No such file or directory"));
            relaunches.push_back(plan);
        };
        auto u = std::make_unique<BundleUpdater>(std::move(s), delegate);
        u->setAutomaticallyDownloadsUpdates(true);
        return u;
    }
    QString installedVersion() const { return platform::Bundle::open(installed).info().shortVersion(); }
    // Only the installed bundle: nothing staged, nothing kept.
    void expectUntouched() {
        // A staging folder or kept bundle left in apps adds an entry and fails this check.
        EXPECT_EQ(folderEntries(apps), QStringList{QStringLiteral("OrvConsole.app")});
        EXPECT_EQ(treeDigest(installed), before);
    }
};

TEST_F(BundleUpdates, ANewerSignedBuildIsStagedAndWaitsForTheInstallBlock) {
    const QByteArray archive = archiveOf(QStringLiteral("1.0.1"), &signer);
    serve(feedFor(archive, QStringLiteral("1.0.1")).toJson(), archive);
    auto u = updater();
    runSync(u->check(false));
    EXPECT_TRUE(delegate.aborted.isEmpty()) << delegate.aborted.join(u'\n').toStdString();
    EXPECT_EQ(delegate.found, QStringList{QStringLiteral("1.0.1")});
    EXPECT_EQ(delegate.verified, QStringList{QStringLiteral("1.0.1")});
    EXPECT_EQ(u->phase(), BundleUpdater::Phase::Ready);
    // Staged beside the installed bundle in a private folder; the installed one is unchanged so far.
    const QFileInfo staged(u->stagedBundle());
    // The staged bundle sits in its own folder directly inside apps, named with the
    // ".OrvConsole.app.update-" prefix.
    EXPECT_EQ(QFileInfo(staged.path()).path(), apps);
    EXPECT_TRUE(QFileInfo(staged.path()).fileName().startsWith(QStringLiteral(".OrvConsole.app.update-")));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(staged.path()).constData(), &st), 0);
    // Masking with 0777 keeps only the permission bits, and 0700 means the staging folder is open
    // to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(treeDigest(installed), before);
    EXPECT_EQ(installedVersion(), QStringLiteral("1.0.0"));
    // A second check while one waits does nothing.
    runSync(u->check(false));
    // While an update waits in Ready, a second check does not fetch the feed again, so the feed
    // count stays at 1.
    EXPECT_EQ(server.count("/feed.json"), 1u);

    // The block swaps the bundles and asks about postponing once. Because postpone is false, the
    // relaunch runs at once and records its plan.
    delegate.installNow();
    EXPECT_EQ(delegate.postponeAsked, 1);
    ASSERT_EQ(relaunches.size(), 1u);
    const RelaunchPlan& plan = relaunches.front();
    // The plan names this process, the installed path, the kept old bundle, its staging folder and
    // the helper inside the newly staged bundle.
    EXPECT_EQ(plan.pid, ::getpid());
    EXPECT_EQ(plan.bundle, installed);
    EXPECT_EQ(plan.kept, staged.filePath());
    EXPECT_EQ(plan.staging, staged.path());
    EXPECT_EQ(plan.helper, staged.filePath() + QStringLiteral("/Contents/Helpers/wendar-relaunch"));
    // Swapped: the new version is installed, the previous one kept until the new one runs.
    EXPECT_EQ(installedVersion(), QStringLiteral("1.0.1"));
    // The bundle kept after the swap is the old 1.0.0 tree, byte for byte.
    EXPECT_EQ(treeDigest(plan.kept), before);
    EXPECT_NO_THROW(platform::LinuxCodeIdentity(signer.roots()).checkBundle(installed, consoleRequirement()));
}

// With the relaunch postponed, the swap still happens when the block runs, but the relaunch waits
// for the kept block, which acts only once.
TEST_F(BundleUpdates, APostponedRelaunchWaitsForItsBlock) {
    const QByteArray archive = archiveOf(QStringLiteral("2.0"), &signer);
    serve(feedFor(archive, QStringLiteral("2.0")).toJson(), archive);
    auto u = updater();
    runSync(u->check(false));
    ASSERT_TRUE(delegate.installNow);
    delegate.postpone = true;
    delegate.installNow();
    EXPECT_EQ(installedVersion(), QStringLiteral("2.0"));
    EXPECT_TRUE(relaunches.empty());
    delegate.relaunch();
    EXPECT_EQ(relaunches.size(), 1u);
    delegate.relaunch();  // a second call changes nothing
    EXPECT_EQ(relaunches.size(), 1u);
}

// When the relaunch callback throws, its message becomes the abort text, the updater returns to
// Idle, and the installed tree is back as it was with no staging folder left.
TEST_F(BundleUpdates, AHelperThatCannotStartPutsThePreviousBundleBack) {
    const QByteArray archive = archiveOf(QStringLiteral("1.0.1"), &signer);
    serve(feedFor(archive, QStringLiteral("1.0.1")).toJson(), archive);
    auto u = updater();
    runSync(u->check(false));
    relaunchFails = true;
    delegate.installNow();
    EXPECT_EQ(delegate.aborted, QStringList{QStringLiteral("start helper: No such file or directory")});
    EXPECT_EQ(u->phase(), BundleUpdater::Phase::Idle);
    expectUntouched();
}

TEST_F(BundleUpdates, TheSameVersionIsUpToDateAndAUserCheckSaysSo) {
    const QByteArray archive = archiveOf(QStringLiteral("1.0.0"), &signer);
    // The feed says "1.0" while the current version is "1.0.0". The two count as equal, so nothing
    // is downloaded.
    serve(feedFor(archive, QStringLiteral("1.0")).toJson(), archive);
    auto u = updater();
    QStringList messages;
    QObject::connect(u.get(), &Updater::userMessage, [&](const QString& text) { messages << text; });
    runSync(u->check(false));
    EXPECT_TRUE(messages.isEmpty());
    // Only a check asked for by the user (true) emits the up-to-date message. The background check
    // above stays silent.
    runSync(u->check(true));
    EXPECT_EQ(messages, QStringList{QStringLiteral("当前已是最新版本")});
    EXPECT_TRUE(delegate.found.isEmpty());
    EXPECT_TRUE(delegate.aborted.isEmpty());
    EXPECT_EQ(server.count("/OrvConsole.wua"), 0u);
    expectUntouched();
}

TEST_F(BundleUpdates, BadUpdatesAbortWithNothingStaged) {
    // Each case arranges the server, runs one background check, and expects exactly one abort
    // whose text starts with message. It also expects no verification, no install block, Idle, and
    // an untouched folder.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        QString message;  // the abort text begins with it
        // Whether the archive is fetched before the failure. Feed-level problems (an older
        // version, a malformed feed, a disallowed address) abort without downloading.
        bool downloads;
    };
    TestSigner stranger;
    const Case cases[] = {
        {"signature by another key",
         [&] {
             const QByteArray a = archiveOf(QStringLiteral("1.0.1"), &signer);
             UpdateFeed f = feedFor(a, QStringLiteral("1.0.1"));
             // A freshly generated key, not updateKey, signs the correct statement.
             f.signature = codesign::SigningKey::generate().sign(UpdateFeed::signedStatement(UpdateFeed::archiveDigest(a)));
             serve(f.toJson(), a);
         },
         QStringLiteral("更新包签名校验失败"), true},
        {"the archive's own bytes signed instead of its digest's statement",
         [&] {
             const QByteArray a = archiveOf(QStringLiteral("1.0.1"), &signer);
             UpdateFeed f = feedFor(a, QStringLiteral("1.0.1"));
             // The right key signs the raw archive instead of the statement, so the signature
             // still fails.
             f.signature = updateKey.sign(a);
             serve(f.toJson(), a);
         },
         QStringLiteral("更新包签名校验失败"), true},
        {"one bit changed in the archive",
         [&] {
             QByteArray a = archiveOf(QStringLiteral("1.0.1"), &signer);
             const UpdateFeed f = feedFor(a, QStringLiteral("1.0.1"));
             // The lowest bit of the middle byte is flipped after the feed was built, so the
             // archive's digest no longer matches the signed statement.
             a[a.size() / 2] = static_cast<char>(a[a.size() / 2] ^ 0x01);
             serve(f.toJson(), a);
         },
         QStringLiteral("更新包签名校验失败"), true},
        {"truncated archive",
         [&] {
             const QByteArray a = archiveOf(QStringLiteral("1.0.1"), &signer);
             // The archive is served 100 bytes short under its own length, so the download
             // completes but does not match the feed's length.
             serve(feedFor(a, QStringLiteral("1.0.1")).toJson(), a.left(a.size() - 100));
         },
         QStringLiteral("更新包长度与更新源不符"), true},
        {"announced length too short",
         [&] {
             const QByteArray a = archiveOf(QStringLiteral("1.0.1"), &signer);
             UpdateFeed f = feedFor(a, QStringLiteral("1.0.1"));
             // The feed announces one byte less than the real archive, and the download stops at
             // the announced size with the size-limit message.
             f.length -= 1;
             serve(f.toJson(), a);
         },
         QStringLiteral("响应超过大小限制"), true},
        {"more than announced, streamed without a length of its own",
         [&] {
             const QByteArray a = archiveOf(QStringLiteral("1.0.1"), &signer);
             // The archive followed by 1 MiB of filler, sent chunked so that no Content-Length is
             // announced. Only the feed's length can stop it.
             const auto body = std::make_shared<std::string>((a + QByteArray(1 << 20, 'x')).toStdString());
             serve(feedFor(a, QStringLiteral("1.0.1")).toJson(), [body](const httplib::Request&, httplib::Response& res) {
                 res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                     if (offset >= body->size()) {
                         sink.done();
                         return true;
                     }
                     // Each call writes at most 64 KiB from the current offset and ends the stream
                     // once the offset passes the end.
                     return sink.write(body->data() + offset, std::min<size_t>(body->size() - offset, 64 * 1024));
                 });
             });
         },
         QStringLiteral("响应超过大小限制"), true},
        {"a body cut short of its announced length",
         [&] {
             const QByteArray a = archiveOf(QStringLiteral("1.0.1"), &signer);
             const auto body = std::make_shared<std::string>(a.toStdString());
             serve(feedFor(a, QStringLiteral("1.0.1")).toJson(), [body](const httplib::Request&, httplib::Response& res) {
                 // The declared Content-Length is the full size, but only half is written before
                 // the provider refuses. The client sees the connection close early.
                 res.set_content_provider(body->size(), "application/octet-stream",
                                          [body](size_t offset, size_t, httplib::DataSink& sink) {
                                              if (offset > 0) return false;  // the connection closes here
                                              return sink.write(body->data(), body->size() / 2);
                                          });
             });
         },
         QStringLiteral("更新包下载中断，连接提前关闭"), true},
        {"announced length too long",
         [&] {
             const QByteArray a = archiveOf(QStringLiteral("1.0.1"), &signer);
             UpdateFeed f = feedFor(a, QStringLiteral("1.0.1"));
             // Announcing one byte more lets the whole download finish, and the length check then
             // fails. Announcing one byte less instead hits the size limit.
             f.length += 1;
             serve(f.toJson(), a);
         },
         QStringLiteral("更新包长度与更新源不符"), true},
        {"older version",
         [&] {
             // An older version is refused from the feed alone, before any download.
             const QByteArray a = archiveOf(QStringLiteral("0.9"), &signer);
             serve(feedFor(a, QStringLiteral("0.9")).toJson(), a);
         },
         QStringLiteral("更新源的版本比当前版本旧"), false},
        {"malformed feed", [&] { serve(R"({"format":1,"version":"1.0.1"})", "x"); }, QStringLiteral("更新源格式不正确"), false},
        {"archive address not allowed",
         [&] {
             const QByteArray a = archiveOf(QStringLiteral("1.0.1"), &signer);
             UpdateFeed f = feedFor(a, QStringLiteral("1.0.1"));
             // The archive's address points to another host, which is refused before any download.
             f.url = QStringLiteral("http://updates.example.com/OrvConsole.wua");
             serve(f.toJson(), a);
         },
         QStringLiteral("更新包地址不被允许"), false},
        {"bundle signed under an untrusted root",
         [&] {
             // stranger's root is not among signer.roots(), which the updater's identity trusts.
             const QByteArray a = archiveOf(QStringLiteral("1.0.1"), &stranger);
             serve(feedFor(a, QStringLiteral("1.0.1")).toJson(), a);
         },
         QStringLiteral("更新包的程序签名校验失败："), true},
        {"bundle of the device service",
         [&] {
             // A correctly signed bundle with the service's identifier fails the console
             // requirement.
             const QByteArray a = archiveOf(QStringLiteral("1.0.1"), &signer, kServiceIdentifier);
             serve(feedFor(a, QStringLiteral("1.0.1")).toJson(), a);
         },
         QStringLiteral("更新包的程序签名校验失败："), true},
        {"unsigned bundle",
         [&] {
             // A null signer produces an unsigned bundle.
             const QByteArray a = archiveOf(QStringLiteral("1.0.1"), nullptr);
             serve(feedFor(a, QStringLiteral("1.0.1")).toJson(), a);
         },
         QStringLiteral("更新包的程序签名校验失败："), true},
        {"bundle of another name",
         [&] {
             // The signature and identifier are right, but the bundle inside has another file
             // name.
             const QByteArray a = archiveOf(QStringLiteral("1.0.1"), &signer, kConsoleIdentifier, QStringLiteral("Other.app"));
             serve(feedFor(a, QStringLiteral("1.0.1")).toJson(), a);
         },
         QStringLiteral("更新包内容不合法"), true},
        {"feed version above the bundle's own",
         [&] {
             const QByteArray a = archiveOf(QStringLiteral("1.0.1"), &signer);
             // The feed claims 1.0.2 while the bundle inside says 1.0.1.
             serve(feedFor(a, QStringLiteral("1.0.2")).toJson(), a);
         },
         QStringLiteral("更新包的版本与更新源不符"), true},
        {"signed bytes that are no archive",
         [&] {
             // Correctly signed and of the announced length, but the bytes are no archive.
             const QByteArray a = "this is not an archive";
             serve(feedFor(a, QStringLiteral("1.0.1")).toJson(), a);
         },
         QStringLiteral("更新包内容不合法"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The delegate, handlers and request counts are reset for each case, so counts and
        // callbacks start from zero.
        delegate = RecordingDelegate();
        server.clearHandlers();
        server.clearRequests();
        c.arrange();
        auto u = updater();
        runSync(u->check(false));
        ASSERT_EQ(delegate.aborted.size(), 1) << delegate.verified.join(u',').toStdString();
        EXPECT_TRUE(delegate.aborted.front().startsWith(c.message)) << delegate.aborted.front().toStdString();
        EXPECT_TRUE(delegate.verified.isEmpty());
        EXPECT_FALSE(delegate.installNow);
        EXPECT_EQ(server.count("/OrvConsole.wua"), c.downloads ? 1u : 0u);
        EXPECT_EQ(u->phase(), BundleUpdater::Phase::Idle);
        expectUntouched();
    }
}

TEST_F(BundleUpdates, WithoutAutomaticDownloadABackgroundCheckOnlyReports) {
    const QByteArray archive = archiveOf(QStringLiteral("1.0.1"), &signer);
    serve(feedFor(archive, QStringLiteral("1.0.1")).toJson(), archive);
    auto u = updater();
    u->setAutomaticallyDownloadsUpdates(false);
    runSync(u->check(false));
    EXPECT_EQ(delegate.found, QStringList{QStringLiteral("1.0.1")});
    EXPECT_TRUE(delegate.verified.isEmpty());
    EXPECT_EQ(server.count("/OrvConsole.wua"), 0u);
    EXPECT_EQ(u->phase(), BundleUpdater::Phase::Idle);
    expectUntouched();
}

TEST_F(BundleUpdates, AStagedUpdateThatIsNeverInstalledGoesWithTheUpdater) {
    const QByteArray archive = archiveOf(QStringLiteral("1.0.1"), &signer);
    serve(feedFor(archive, QStringLiteral("1.0.1")).toJson(), archive);
    auto u = updater();
    runSync(u->check(false));
    // After staging there are two entries: the installed bundle and the staging folder.
    ASSERT_EQ(folderEntries(apps).size(), 2);
    // Destroying the updater removes what it staged, and the install block kept afterwards does
    // nothing.
    u.reset();
    expectUntouched();
    delegate.installNow();  // the block outlives the updater harmlessly
    expectUntouched();
}

}  // namespace

namespace {

// A kept previous bundle whose relaunch helper still lives (the helper waits here for a process that has
// not ended) is no leftover: a check leaves it alone. Once the helper is killed nothing will put the
// bundle back, and the next check takes it away.
TEST_F(BundleUpdates, AKeptBundleStaysWhileItsHelperLivesAndGoesOnceTheHelperIsKilled) {
    // The folder follows the same naming pattern as the updater's staging folders, so a check
    // treats it as one of its own.
    const QString staging = apps + QStringLiteral("/.OrvConsole.app.update-0A1B");
    const QString kept = makeConsoleBundle(staging, QStringLiteral("0.9"), &signer);
    const QString keptDigest = treeDigest(kept);
    QProcess waitedFor;
    // A long sleep is the process the helper waits on. The job identifies it by pid and start
    // time.
    waitedFor.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(waitedFor.waitForStarted());
    const auto start = platform::ProcProcessTable().startTime(static_cast<pid_t>(waitedFor.processId()));
    ASSERT_TRUE(start);
    relaunch::HelperJob job;
    job.pid = static_cast<pid_t>(waitedFor.processId());
    job.startTime = *start;
    job.bundle = installed;
    job.staging = staging;
    job.kept = kept;
    QProcess helper;
    helper.start(QStringLiteral(WENDAR_RELAUNCH_HELPER), job.toArguments());
    ASSERT_TRUE(helper.waitForStarted());
    QElapsedTimer timer;
    timer.start();
    while (StagingLock::tryTake(staging) && timer.elapsed() < 20000) QThread::msleep(20);
    ASSERT_FALSE(StagingLock::tryTake(staging)) << "the helper never took its folder's lock";

    // The feed offers the installed version, so these checks stage nothing and only clean up.
    const QByteArray archive = archiveOf(QStringLiteral("1.0.0"), &signer);
    serve(feedFor(archive, QStringLiteral("1.0.0")).toJson(), archive);
    auto u = updater();
    runSync(u->check(false));
    // While the helper holds the lock, the kept bundle is left exactly as it was.
    EXPECT_EQ(treeDigest(kept), keptDigest);

    // Once the helper is dead its lock is free, so the next check removes the staging folder.
    helper.kill();
    ASSERT_TRUE(helper.waitForFinished());
    runSync(u->check(false));
    EXPECT_FALSE(QFileInfo::exists(staging));
    waitedFor.kill();
    waitedFor.waitForFinished();
    EXPECT_EQ(treeDigest(installed), before);
}

// Only the console's own leftover folder goes. The folder with another bundle's prefix stays.
TEST_F(BundleUpdates, ACheckRemovesWhatEarlierRunsLeftBeside) {
    const QString leftover = apps + QStringLiteral("/.OrvConsole.app.update-0A1B/OrvConsole.app");
    QDir().mkpath(leftover + QStringLiteral("/Contents"));
    QDir().mkpath(apps + QStringLiteral("/.Other.app.update-1"));
    const QByteArray archive = archiveOf(QStringLiteral("1.0.0"), &signer);
    serve(feedFor(archive, QStringLiteral("1.0.0")).toJson(), archive);
    auto u = updater();
    runSync(u->check(false));
    EXPECT_EQ(folderEntries(apps), (QStringList{QStringLiteral(".Other.app.update-1"), QStringLiteral("OrvConsole.app")}));
}

}  // namespace
