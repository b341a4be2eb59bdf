/*
 * Stands in for one extension's background worker and its management page over the scripted
 * DevTools peer, so tests can watch what the code under test evaluates and decide each answer. The
 * constructor installs `handle` as the peer's hook; from then on it sees each command first: it
 * takes some (answering, erroring or staying silent) and returns false for the rest. Worker and
 * page commands are answered by matching the expression against the contract scripts, each match
 * logged in `calls`. `running`, `lingering`, `enabled`, `generation` and the lease fields form the
 * shared state, and every change to the first two is followed by `publish` so target listings
 * agree. `RecordingSleeper` logs each pause while waiting far less real time.
 */
#include "ScriptedExtension.h"

#include "core/devtools/ExtensionScripts.h"
#include "core/plugins/ExtensionContract.h"

#include <QCoro/QCoroTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace wendar::test {

namespace {

// Prefixes of the lease scripts: those embed an owner, so they are matched by how they start, not
// compared whole.
const QString kAcquire = QStringLiteral("(async()=>{if(typeof orvBusy!=='function'");
const QString kRelease = QStringLiteral("(async()=>{const s=await chrome.storage.local.get('orvDeviceUpdateOwner')");
const QString kPause = QStringLiteral("(async()=>{await chrome.storage.local.set({orvUpdUntil:");

}  // namespace

// Pulls the owner string out of a lease script by locating it between two fixed markers and
// parsing it as JSON. The pause script writes `orvDeviceUpdateOwner:` followed by the owner; the
// release script compares against it after `===`.
QString ownerIn(const QString& expression) {
    qsizetype start = expression.indexOf(QStringLiteral("orvDeviceUpdateOwner:"));
    qsizetype end = -1;
    if (start >= 0) {
        // Skips the 21 characters of `orvDeviceUpdateOwner:`.
        start += 21;
        end = expression.indexOf(QStringLiteral("});return"), start);
    } else {
        start = expression.indexOf(QStringLiteral("==="));
        if (start < 0) return {};
        start += 3;
        end = expression.indexOf(QStringLiteral(")await"), start);
    }
    // An expression missing its end marker yields an empty owner rather than a partial string.
    if (end < 0) return {};
    // Wrapping the slice in brackets lets a bare JSON string parse as an array element:
    // `"OWNER-1"` becomes `["OWNER-1"]`, giving OWNER-1.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + expression.mid(start, end - start).toUtf8() + "]");
    return doc.array().at(0).toString();
}

ScriptedExtension::ScriptedExtension(DevToolsPeer& peer, QString extensionID, QString extensionName,
                                     std::function<QString()> disk)
    : id(std::move(extensionID)), name(std::move(extensionName)), diskVersion(std::move(disk)), m_peer(peer) {
    // The running version starts as whatever the disk callback reports at construction.
    version = diskVersion();
    // Replaces whatever hook the peer had before.
    m_peer.setHook([this](const PeerCommand& c) { return handle(c); });
    publish();
}

// Models a fresh worker start: it rereads the disk version, starts a new generation, and comes
// back only if the extension is switched on.
void ScriptedExtension::restart() {
    lingering = false;
    ++generation;
    version = diskVersion();
    running = enabled;
    publish();
}

// Lists at most one service-worker target, and an empty list while the worker is neither running
// nor lingering.
void ScriptedExtension::publish() {
    QList<QJsonObject> targets;
    if (running || lingering)
        targets.append(QJsonObject{{QStringLiteral("targetId"), target()},
                                   {QStringLiteral("type"), QStringLiteral("service_worker")},
                                   {QStringLiteral("url"), QStringLiteral("chrome-extension://") + id + QStringLiteral("/background.js")}});
    m_peer.setTargets(targets);
}

bool ScriptedExtension::handle(const PeerCommand& c) {
    // Counts down listings after a lagging page reload. With `reloadLag` 2 the counter goes 2 → 1
    // → 0 and the third listing restarts the worker; the restart happens before the listing is
    // answered, so that listing already shows the new worker.
    if (c.method == QLatin1String("Target.getTargets") && m_listingsBeforeReload) {
        if (*m_listingsBeforeReload == 0) {
            m_listingsBeforeReload.reset();
            restart();
        } else {
            --*m_listingsBeforeReload;
        }
        return false;
    }
    if (c.method == QLatin1String("ServiceWorker.startWorker")) {
        calls.append(QStringLiteral("wake"));
        // A wake of a switched-off extension is logged but leaves it stopped.
        if (enabled && !running) {
            running = true;
            publish();
        }
        return false;
    }
    if (c.method != QLatin1String("Runtime.evaluate") || !c.session) return false;
    const QString expression = c.params.value(QStringLiteral("expression")).toString();
    if (c.target.startsWith(QStringLiteral("sw-"))) {
        // A lingering worker on its way out swallows commands; the caller sees only its own
        // timeout.
        if (c.target == target() && lingering && !running) return true;  // never answered
        if (c.target != target() || !running) {
            m_peer.answerError(c.id, -32001, QStringLiteral("Session with given id not found."));
            return true;
        }
        worker(c, expression);
        return true;
    }
    if (c.target.startsWith(QStringLiteral("tab-"))) {
        page(c, expression);
        return true;
    }
    return false;
}

// The identity probe reports `reportedVersion` when a test sets one, so a claimed version can
// differ from the loaded one.
void ScriptedExtension::worker(const PeerCommand& c, const QString& e) {
    if (e == extension_scripts::identityProbe()) {
        value(c, QJsonObject{{QStringLiteral("name"), name},
                             {QStringLiteral("version"), reportedVersion.value_or(version)},
                             {QStringLiteral("id"), id}});
    } else if (e.startsWith(kAcquire)) {
        calls.append(QStringLiteral("acquire"));
        // Acquiring fails without the globals or while any owner holds the lease; a success
        // records the owner and answers true only when not busy.
        if (!globals || leaseOwner) return value(c, false);
        leaseOwner = ownerIn(e);
        if (busyAfterLease) busy = true;
        value(c, !busy);
    } else if (e.startsWith(kRelease)) {
        calls.append(QStringLiteral("release"));
        // Release answers true even when the owner differs, but clears the lease only for the
        // matching owner.
        if (leaseOwner == ownerIn(e)) leaseOwner.reset();
        value(c, true);
    } else if (e.startsWith(kPause)) {
        calls.append(QStringLiteral("pause"));
        leaseOwner = ownerIn(e);
        value(c, true);
    } else if (e == contract::idleCheck()) {
        calls.append(QStringLiteral("idle"));
        value(c, globals && leaseOwner.has_value() && !busy);
    } else if (e == contract::reloadUnlessBusy() || e == contract::reload()) {
        calls.append(QStringLiteral("reload"));
        // The answer goes out before `restart`, so the reply is sent while the old worker state
        // still stands.
        if (e == contract::reloadUnlessBusy() && busy) return fail(c);
        value(c, true);
        restart();
    } else {
        // Any unrecognised script is answered as a thrown error.
        fail(c);
    }
}

void ScriptedExtension::page(const PeerCommand& c, const QString& e) {
    if (e == extension_scripts::readinessProbe()) return value(c, true);
    if (e == extension_scripts::setEnabled(id, false)) {
        calls.append(QStringLiteral("page-disable"));
        enabled = false;
        running = false;
        publish();
        return value(c, true);
    }
    if (e == extension_scripts::setEnabled(id, true)) {
        calls.append(QStringLiteral("page-enable"));
        // Switched on, it runs what was loaded last, not what the folder holds now.
        enabled = true;
        lingering = false;
        running = true;
        ++generation;
        publish();
        return value(c, true);
    }
    if (e == extension_scripts::reload(id)) {
        calls.append(QStringLiteral("page-reload"));
        // As in the browser, the reload of a switched-off extension is never answered.
        if (!pageReloadSettles || !enabled) return;
        if (reloadLag > 0)
            m_listingsBeforeReload = reloadLag;
        else
            restart();
        return value(c, true);
    }
    fail(c);
}

// Shapes the reply as a Runtime.evaluate result holding a remote object with the given value.
void ScriptedExtension::value(const PeerCommand& c, const QJsonValue& v) {
    QJsonObject remote{{QStringLiteral("type"), QStringLiteral("object")}, {QStringLiteral("value"), v}};
    m_peer.answer(c.id, QJsonObject{{QStringLiteral("result"), remote}});
}

// Carries `exceptionDetails`, so the caller sees the evaluation as thrown.
void ScriptedExtension::fail(const PeerCommand& c) {
    QJsonObject remote{{QStringLiteral("type"), QStringLiteral("object")}, {QStringLiteral("subtype"), QStringLiteral("error")}};
    QJsonObject details{{QStringLiteral("exceptionId"), 1}, {QStringLiteral("text"), QStringLiteral("Uncaught")}};
    m_peer.answer(c.id, QJsonObject{{QStringLiteral("result"), remote}, {QStringLiteral("exceptionDetails"), details}});
}

QCoro::Task<> RecordingSleeper::sleep(std::chrono::milliseconds duration) {
    slept.append(duration);
    QTimer timer;
    timer.setSingleShot(true);
    // Pauses of 10 s or more wait a tenth of their length, shorter ones a zero-length timer: 20 s
    // waits 2 s, 1 s only yields to the event loop.
    timer.start(duration >= std::chrono::seconds(10) ? duration / 10 : std::chrono::milliseconds(0));
    co_await timer;
}

}  // namespace wendar::test
