#pragma once

#include "core/network/HTTP.h"
#include "core/update/UpdateSource.h"
#include "core/update/Updater.h"
#include "util/Clock.h"

#include <QCoro/QCoroTask>
#include <QStringList>

#include <sys/types.h>

class QIODevice;

#include <chrono>
#include <functional>
#include <memory>

namespace wendar::platform {
class CodeIdentity;
}

namespace wendar {

// How the relaunch continues outside this process, once the new bundle is in place.
struct RelaunchPlan {
    QString helper;        // the relaunch helper inside the kept (previous) bundle
    pid_t pid = 0;         // this process, which the helper waits for
    QString bundle;        // the installed bundle, now the new version
    QString staging;       // the folder that holds the kept previous bundle under the same file name
    QString kept;          // staging + "/" + the bundle's file name
};

// The updater of one installed application bundle, the one this process runs from.
//
// A check reads the feed (at most 64 KiB), refuses a malformed feed, an older version and an archive
// address outside the source's rule, and reports a newer version to the delegate. It then streams the
// archive into a file of its own in a private staging folder beside the bundle, with the length as its
// cap, hashing it on the way (memory stays small whatever the archive's size), requires exactly that many
// bytes and verifies the feed's Ed25519 signature of the digest with the configured key before anything
// of the archive is unpacked. Then it unpacks the archive beside it, removes the archive file, and
// requires the staged bundle to carry the bundle's file name, to pass the code-identity check against
// `requirement`, and to state the identifier and the version of the feed. Only then does the delegate get
// the install-now block. An equal version is "up to date"; any other failure removes the staging folder
// and is reported through updaterDidAbort, the installed bundle untouched. Each check first removes
// staging folders that earlier runs left beside the bundle, except those whose StagingLock is held.
//
// Install swaps the staged bundle with the installed one in one atomic exchange, keeping the previous
// bundle in the staging folder; the relaunch (postponable by the delegate) hands over to `relaunch`,
// which starts the helper that waits for this process to end, starts the new bundle and removes the kept
// one once the new one runs (holding the folder's StagingLock until then). A failed relaunch swaps the
// previous bundle back.
class BundleUpdater : public Updater {
    Q_OBJECT
public:
    struct Settings {
        UpdateSource source;
        QString bundlePath;      // the installed bundle this process runs from
        QString currentVersion;  // its CFBundleShortVersionString
        QString identifier;      // its CFBundleIdentifier
        QString requirement;     // what a staged bundle must satisfy; empty refuses every update
        std::shared_ptr<const platform::CodeIdentity> identity;
        HttpTimeouts timeouts{std::chrono::seconds(60), std::chrono::minutes(15)};
        // How a feed on the loopback over plain http is fetched (the benchmark measures both ways).
        LoopbackRoute route = LoopbackRoute::Direct;
        // Scheduled background checks (besides the ones asked for); none without a sleeper.
        std::shared_ptr<Sleeper> sleeper;
        std::chrono::milliseconds checkInterval{std::chrono::hours(24)};
        // Starts the relaunch helper and lets the application quit; throws when the helper cannot start.
        std::function<void(const RelaunchPlan&)> relaunch;
    };

    enum class Phase { Idle, Checking, Ready, Installing, Relaunching };

    static constexpr char kRelaunchHelper[] = "wendar-relaunch";

    BundleUpdater(Settings settings, UpdaterDelegate& delegate, QObject* parent = nullptr);
    ~BundleUpdater() override;

    void setAutomaticallyDownloadsUpdates(bool on) override { m_automatic = on; }
    void checkForUpdatesInBackground() override;
    void checkForUpdates() override;

    // One check; the two calls above start it without waiting. Never fails.
    QCoro::Task<> check(bool userInitiated);

    Phase phase() const { return m_phase; }
    // The staged bundle while an update waits for its install (or the kept one after the swap).
    const QString& stagedBundle() const { return m_staged; }

    static constexpr char kArchiveFileName[] = "archive.wua";  // inside the staging folder while it is checked

private:
    void makeStaging();
    QString stage(QIODevice& archive, const QString& version);
    void installNow();
    void relaunchNow();
    void abort(const QString& description);
    void dropStaging();
    void dropLeftovers();
    void scheduleChecks();

    Settings m_settings;
    UpdaterDelegate& m_delegate;
    std::shared_ptr<HTTP> m_http;
    bool m_automatic = false;
    Phase m_phase = Phase::Idle;
    QString m_staging;  // the private folder beside the bundle
    QString m_staged;   // the bundle inside it
    bool m_installOnQuit = false;
};

}  // namespace wendar
