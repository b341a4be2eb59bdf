#pragma once

// A managed extension behind the scripted DevTools peer: it answers the update, lease and restore
// scripts from a small model (running or stopped, busy, enabled, lease owner, running version), so that
// the agent's side of a live update and of a restore can be driven into every branch.
//
// The worker target is "sw-<generation>"; a reload starts a new generation that runs whatever version the
// run folder holds at that moment (`diskVersion`). The extensions page ("chrome://extensions/" tabs)
// answers the readiness probe, enable, disable and reload of this extension the way the browser does:
// switching it on runs the version loaded last, and a reload of a switched-off extension never settles.

#include "support/DevToolsPeer.h"

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

#include "util/Clock.h"

namespace wendar::test {

class ScriptedExtension {
public:
    ScriptedExtension(DevToolsPeer& peer, QString id, QString name, std::function<QString()> diskVersion);

    QString id;
    QString name;
    std::function<QString()> diskVersion;

    bool running = true;
    bool enabled = true;
    bool busy = false;
    bool globals = true;          // orvBusy and orvUpdPaused exist
    bool busyAfterLease = false;  // turns busy right after a lease is written
    bool lingering = false;  // stopped, but its worker is still listed and never answers (on its way out)
    bool pageReloadSettles = true;  // false: no reload from the extensions page is ever answered
    // A reload from the extensions page is confirmed at once, but the worker it replaces stays listed and
    // answering for this many more target listings, as in a browser on a busy machine.
    int reloadLag = 0;
    std::optional<QString> reportedVersion;  // the worker reports this instead of the running version
    std::optional<QString> leaseOwner;       // a lease in force, with its owner
    QString version;                         // the running version
    int generation = 1;
    QStringList calls;  // "acquire", "release", "reload", "pause", "idle", "page-disable", "page-enable", "page-reload", "wake"

    QString target() const { return QStringLiteral("sw-%1").arg(generation); }
    // Starts a new worker generation on the run folder's current version.
    void restart();
    // Shows or hides the worker among the peer's targets.
    void publish();

private:
    bool handle(const PeerCommand& command);
    void worker(const PeerCommand& command, const QString& expression);
    void page(const PeerCommand& command, const QString& expression);
    void value(const PeerCommand& command, const QJsonValue& v);
    void fail(const PeerCommand& command);

    DevToolsPeer& m_peer;
    std::optional<int> m_listingsBeforeReload;  // a confirmed page reload not yet in effect
};

// A sleeper for engine tests on the scripted peer: every requested pause is recorded; pauses below 10 s
// return at once, longer ones (the DevTools watchdog) last a tenth of their length in real time.
class RecordingSleeper : public Sleeper {
public:
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override;
    QList<std::chrono::milliseconds> slept;
};

// The owner embedded in a lease script as its JSON literal.
QString ownerIn(const QString& expression);

}  // namespace wendar::test
