// Plugin updates in real headless Chromium windows (developer mode on): the live update of a running
// extension from 1.0.0 to 1.0.1, the cases that keep the old version, the rollback of a closed window,
// and crash trials: an update process killed at each point from "applying" to the release, restored by
// the recovery of the next start, also when the extension was switched off meanwhile.
#include "EngineHarness.h"
#include "UpdateWorld.h"

#include "core/devtools/CDP.h"
#include "core/network/BitClient.h"
#include "support/BitStandIn.h"
#include "support/OrvStandIn.h"
#include "support/PackageFixtures.h"
#include "support/ProbeExtension.h"
#include "support/QtPrinters.h"
#include "support/RoomPages.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {


const QString kStorageProbe = QStringLiteral(
    "chrome.storage.local.get(['kept','orvUpdUntil','orvDeviceUpdateOwner']).then(s=>({kept:s.kept||'',"
    "lease:('orvUpdUntil' in s)||('orvDeviceUpdateOwner' in s)}))");
const QString kKeep = QStringLiteral("chrome.storage.local.set({kept:'from 1.0.0'}).then(()=>true)");

// What the window's running copy of the plugin reports and keeps.
struct Running {
    QString id;
    QString version;
    QString kept;
    bool lease = false;
};

class BrowserUpdateWorld {
public:
    explicit BrowserUpdateWorld(ProbeExtension::Variant variant = ProbeExtension::Variant::Complete) : m_variant(variant) {
        orv.acceptCredential(kCredential);
        h.vault->set(Vault::kDeviceTokenAccount, kCredential);
        window = bit.addWindow(QStringLiteral("更新窗口"));
        openEngine();
        engine->parts().book.updateConnection([this](Connection& c) { c.orvBase = orv.base(); });
        orv.setPackage(kPluginName, QJsonDocument(package(QStringLiteral("1.0.1")).toJson().toObject()).toJson());
        engine->parts().packages.install(package(QStringLiteral("1.0.0")), window, kPluginID);
        id = unpackedExtensionId(runFolder());
        engine->parts().store.save(QStringLiteral("extension-id:") + window + u':' + kPluginID, id);
        ManagedProfile w(window, QStringLiteral("更新窗口"), {Plugin(kPluginID, kPluginName, QStringLiteral("1.0.0"))});
        w.manual = false;
        engine->parts().book.setWindows({w});
        engine->persist();

        ChromiumOptions browser;
        browser.developerMode = true;
        browser.extensions = {runFolder()};
        bit.setWindowBrowser(window, browser);
        bit.openWindow(window);
    }

    PluginPackage package(const QString& version) const {
        ProbeExtension probe;
        probe.version = version;
        probe.variant = m_variant;
        return PluginPackage(kPluginName, version,
                             {packageFile(QStringLiteral("manifest.json"), probe.manifest().toUtf8()),
                              packageFile(QStringLiteral("background.js"), probe.backgroundScript().toUtf8())});
    }

    void openEngine() {
        EngineEnvironment environment = h.environment();
        environment.sleeper = std::make_shared<SystemSleeper>();
        engine = Engine::create(std::nullopt, h.vault, environment);
        engine->parts().browser.setClient(std::make_shared<BitClient>(bit.base(), QString(), engine->parts().http));
    }

    QString runFolder() const { return engine ? engine->parts().packages.directory(window, kPluginID) : m_runFolder; }

    // Evaluates in the running worker of the managed copy, asking again while the worker starts up.
    QJsonValue evaluate(const QString& expression) {
        QJsonValue value;
        QString last;
        const bool answered = pumpUntil(
            [&] {
                auto out = tryRun(evaluateOnce(bit.base(), window, id, expression), 30s);
                if (!out.ok()) last = out.error;
                else value = *out.value;
                return out.ok();
            },
            60s, 250ms);
        if (!answered) ADD_FAILURE() << "no answer from the worker: " << last.toStdString();
        return value;
    }

    // Waits until the window's worker runs `version` (a reload asked for by an earlier run has then
    // settled and the new worker's script has run); false when it still does not after a minute.
    bool settlesOn(const QString& version) {
        bool answered = true;
        const bool runs = pumpUntil(
            [&] {
                const QJsonValue who = evaluate(QStringLiteral("chrome.runtime.getManifest().version"));
                answered = who.isString();
                return !answered || who == QJsonValue(version);
            },
            60s, 100ms);
        return runs && answered;  // no answer at all is reported by evaluate()
    }

    // Switches the managed copy off on the window's extensions page, as a person would, and waits until
    // the browser no longer lists its worker (for a moment after the switch it may, and then never answers).
    QString switchOff() {
        auto out = tryRun(controlOnce(bit.base(), window, id, QStringLiteral("disable")), 60s);
        if (!out.ok()) return out.error;
        QString failure;
        const bool gone = pumpUntil(
            [&] {
                auto listed = tryRun(workerListed(bit.base(), window, id), 60s);
                if (!listed.ok()) failure = listed.error;
                return !listed.ok() || !*listed.value;
            },
            60s, 100ms);
        if (!failure.isEmpty()) return failure;
        return gone ? QString() : QStringLiteral("the worker is still listed a minute after the switch-off");
    }

    // The managed copy's state word on the window's extensions page ("ENABLED", "DISABLED"), or "" when
    // it is not listed.
    QString state() {
        auto out = tryRun(inventoryOnce(bit.base(), window), 60s);
        EXPECT_EQ(out.error, QString());
        for (const ExtensionRow& row : out.value.value_or(QList<ExtensionRow>()))
            if (row.value(QStringLiteral("id")) == id) return row.value(QStringLiteral("state"));
        return {};
    }

    Running running() {
        Running r;
        const QJsonObject who = evaluate(QStringLiteral("({id:chrome.runtime.id,version:chrome.runtime.getManifest().version})")).toObject();
        r.id = who.value(QStringLiteral("id")).toString();
        r.version = who.value(QStringLiteral("version")).toString();
        const QJsonObject storage = evaluate(kStorageProbe).toObject();
        r.kept = storage.value(QStringLiteral("kept")).toString();
        r.lease = storage.value(QStringLiteral("lease")).toBool();
        return r;
    }

    std::optional<Record> record() { return loadUpdate(*engine, window, kPluginID); }

    // Every file of the run folder (relative path -> bytes).
    QMap<QString, QByteArray> files() const {
        QMap<QString, QByteArray> out;
        const QString root = runFolder();
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            out.insert(path.mid(root.size() + 1), f.readAll());
        }
        return out;
    }
    QMap<QString, QByteArray> packageFiles(const QString& version) const {
        QMap<QString, QByteArray> out = package(version).validated();
        return out;
    }

    // Closes the engine (releasing the data folder) while remembering where the run folder is.
    void closeEngine() {
        m_runFolder = runFolder();
        engine.reset();
    }

    EngineHarness h;
    OrvStandIn orv;
    BitStandIn bit{[] {
        BitStandInOptions o;
        o.browser.developerMode = true;
        return o;
    }()};
    QString window;
    QString id;
    std::unique_ptr<Engine> engine;

private:
    static QCoro::Task<QJsonValue> evaluateOnce(QString base, QString window, QString id, QString expression) {
        BitClient client(base, QString(), std::make_shared<HTTP>());
        std::unique_ptr<CDP> cdp = co_await client.cdp(window);
        const RuntimeReport worker = co_await cdp->runtime(kPluginName, id);
        const QJsonValue value = co_await cdp->evaluate(worker.target, expression, false);
        cdp->close();
        co_return value;
    }
    static QCoro::Task<QList<ExtensionRow>> inventoryOnce(QString base, QString window) {
        BitClient client(base, QString(), std::make_shared<HTTP>());
        std::unique_ptr<CDP> cdp = co_await client.cdp(window);
        const QList<ExtensionRow> rows = co_await cdp->extensionInventory(kPluginName);
        cdp->close();
        co_return rows;
    }
    static QCoro::Task<bool> workerListed(QString base, QString window, QString id) {
        BitClient client(base, QString(), std::make_shared<HTTP>());
        std::unique_ptr<CDP> cdp = co_await client.cdp(window);
        const QList<QJsonObject> targets = co_await cdp->targets();
        cdp->close();
        const QString scope = QStringLiteral("chrome-extension://") + id + u'/';
        for (const QJsonObject& target : targets)
            if (target.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("service_worker")) &&
                target.value(QStringLiteral("url")).toString().startsWith(scope))
                co_return true;
        co_return false;
    }
    static QCoro::Task<> controlOnce(QString base, QString window, QString id, QString action) {
        BitClient client(base, QString(), std::make_shared<HTTP>());
        std::unique_ptr<CDP> cdp = co_await client.cdp(window);
        co_await cdp->extensionControl(id, action);
        cdp->close();
    }

    ProbeExtension::Variant m_variant;
    QString m_runFolder;
};

class LiveUpdateChromium : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ChromiumProcess::available()) << "Chromium is not installed (scripts/setup installs it)"; }
};

TEST_F(LiveUpdateChromium, AnOpenWindowRunsTheNewVersionWithItsStorageKept) {
    BrowserUpdateWorld w;
    ASSERT_EQ(w.evaluate(kKeep), QJsonValue(true));
    const Running before = w.running();
    ASSERT_EQ(before.version, QStringLiteral("1.0.0"));

    ASSERT_EQ(tryRun(w.engine->parts().operations.updatePlugin(Plugin(kPluginID, kPluginName, QStringLiteral("1.0.1")), w.window), 120s).error,
              QString());

    const Running after = w.running();
    EXPECT_EQ(after.id, w.id);
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.version, QStringLiteral("1.0.1"));
    EXPECT_EQ(after.kept, QStringLiteral("from 1.0.0"));
    EXPECT_FALSE(after.lease);
    EXPECT_EQ(w.record(), Record({{"state", "verified"}, {"version", "1.0.1"}}));
    EXPECT_EQ(QJsonDocument(QJsonObject::fromVariantMap(QVariantMap{{"state", "verified"}, {"version", "1.0.1"}})).toJson(QJsonDocument::Compact),
              *w.engine->parts().store.loadBytes(QStringLiteral("update:") + w.window + QStringLiteral(":") + kPluginID));
    EXPECT_EQ(w.files(), w.packageFiles(QStringLiteral("1.0.1")));
    EXPECT_EQ(w.engine->parts().book.find(w.window)->runtime.value(kPluginID), QStringLiteral("1.0.1"));
}

TEST_F(LiveUpdateChromium, ABusyPluginOrALiveRoomKeepsTheOldVersion) {
    {
        SCOPED_TRACE("busy");
        BrowserUpdateWorld w(ProbeExtension::Variant::Busy);
        // The update meets a running plugin, as the patrol's does after the window's verification: its
        // one lookup does not wait for a worker that is still starting.
        ASSERT_TRUE(w.settlesOn(QStringLiteral("1.0.0")));
        ASSERT_EQ(tryRun(w.engine->parts().operations.updatePlugin(Plugin(kPluginID, kPluginName, QStringLiteral("1.0.1")), w.window), 120s).error,
                  QString());
        EXPECT_EQ(w.engine->parts().book.find(w.window)->status, QStringLiteral("新版已下载 · 等待插件空闲"));
        const Running r = w.running();
        EXPECT_EQ(r.version, QStringLiteral("1.0.0"));
        EXPECT_FALSE(r.lease);  // this run's lease was released again
        EXPECT_FALSE(w.record().has_value());
        EXPECT_EQ(w.files(), w.packageFiles(QStringLiteral("1.0.0")));
    }
    {
        SCOPED_TRACE("live room");
        RoomStandIn rooms;
        const QString room = QStringLiteral("600700800");
        rooms.setPage(room, roompages::live(room));
        BrowserUpdateWorld w;
        w.engine->parts().book.update(w.window, [&](ManagedProfile& p) { p.room = room; });
        const std::size_t before = w.bit.server().total();
        ASSERT_EQ(tryRun(w.engine->parts().operations.updatePlugin(Plugin(kPluginID, kPluginName, QStringLiteral("1.0.1")), w.window), 120s).error,
                  QString());
        EXPECT_EQ(w.engine->parts().book.find(w.window)->status, QStringLiteral("新版已下载 · 等待确认下播"));
        EXPECT_EQ(w.bit.server().total(), before);
        EXPECT_EQ(w.running().version, QStringLiteral("1.0.0"));
        EXPECT_EQ(w.files(), w.packageFiles(QStringLiteral("1.0.0")));
    }
}

TEST_F(LiveUpdateChromium, RollbackOfAClosedWindowPutsThePreviousCopyBackOnce) {
    BrowserUpdateWorld w;
    ASSERT_TRUE(w.settlesOn(QStringLiteral("1.0.0")));  // the update meets a running plugin
    ASSERT_EQ(tryRun(w.engine->parts().operations.updatePlugin(Plugin(kPluginID, kPluginName, QStringLiteral("1.0.1")), w.window), 120s).error,
              QString());
    w.bit.closeWindow(w.window);

    ASSERT_EQ(tryRun(w.engine->rollbackPlugin(Plugin(kPluginID, kPluginName, QStringLiteral("1.0.1")), w.window), 120s).error,
              QString());
    EXPECT_EQ(w.record(), Record({{"state", "rolled-back"}, {"rejected", "1.0.1"}}));
    EXPECT_EQ(w.files(), w.packageFiles(QStringLiteral("1.0.0")));
    ASSERT_TRUE(w.bit.window(w.window)->open);  // opened to verify
    ASSERT_EQ(tryRun(w.engine->parts().operations.verifyRuntime(w.window), 60s).error, QString());
    EXPECT_EQ(w.running().version, QStringLiteral("1.0.0"));
    EXPECT_EQ(w.engine->events().first().message, QStringLiteral("已恢复并验证上一版插件：Probe A"));

    w.bit.closeWindow(w.window);
    EXPECT_EQ(tryRun(w.engine->rollbackPlugin(Plugin(kPluginID, kPluginName, QStringLiteral("1.0.1")), w.window), 60s).error,
              QStringLiteral("没有可恢复的上一版"));
    EXPECT_EQ(w.files(), w.packageFiles(QStringLiteral("1.0.0")));
}

// ---- Crash trials ----

struct Trial {
    QString stop;
    QString outcome;  // what the child printed last
};

// Runs the update in a child process on the world's data folder and kills it with SIGKILL once it reports
// the point `stop`.
Trial killAt(BrowserUpdateWorld& w, const QString& stop) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WENDAR_TEST_CREDENTIAL"), kCredential);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(WENDAR_UPDATE_CRASH_CHILD),
                {Engine::defaultRoot(), w.bit.base(), w.window, kPluginID, kPluginName, QStringLiteral("1.0.1"), stop});
    Trial trial{stop, QString()};
    if (!child.waitForStarted(10000)) {
        trial.outcome = QStringLiteral("not started");
        return trial;
    }
    QByteArray out;
    while (child.state() == QProcess::Running && !out.contains('\n')) {
        child.waitForReadyRead(500);
        out += child.readAllStandardOutput();
        if (out.contains("at ")) break;
    }
    trial.outcome = QString::fromUtf8(out).trimmed();
    if (child.state() == QProcess::Running) ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    child.waitForFinished(10000);
    return trial;
}

// The recovery as the patrol runs it, at the start of each pass, for at most three passes. A restore of a
// switched-off extension ends when the browser starts the reloaded extension's worker a second time and
// the first one goes while the restore talks to it (seen on a busy machine); it leaves the extension
// switched off and the update "applying", and the next pass finishes it.
QString recoverAsThePatrolDoes(Engine& engine) {
    QString error;
    for (int pass = 1; pass <= 3; ++pass) {
        error = tryRun(engine.parts().operations.recoverUpdates(), 120s).error;
        if (error.isEmpty()) {
            if (pass > 1) std::printf("recovered in pass %d\n", pass);
            break;
        }
        std::printf("recovery pass %d failed: %s\n", pass, error.toUtf8().constData());
    }
    return error;
}

// A point at which an update is killed, and the version the window runs once what the killed run asked of
// the browser has happened (from "reloaded" on, its reload of the new files).
struct KillPoint {
    QString point;
    QString runs;
};

TEST_F(LiveUpdateChromium, AnUpdateKilledAtAnyPointIsRestoredAtTheNextStart) {
    const QList<KillPoint> points = {{"applying", "1.0.0"}, {"installed", "1.0.0"}, {"reloaded", "1.0.1"},
                                     {"closed", "1.0.1"},   {"waited", "1.0.1"},    {"verified", "1.0.1"},
                                     {"released", "1.0.1"}};
    int trials = 0;
    for (int round = 0; round < 2; ++round) {
        BrowserUpdateWorld w;
        ASSERT_EQ(w.evaluate(kKeep), QJsonValue(true));
        const QMap<QString, QByteArray> previous = w.packageFiles(QStringLiteral("1.0.0"));
        for (const auto& [point, runs] : points) {
            SCOPED_TRACE((QStringLiteral("round %1, killed at ").arg(round) + point).toStdString());
            w.closeEngine();
            const Trial trial = killAt(w, point);
            ASSERT_EQ(trial.outcome, QStringLiteral("at ") + point);
            ++trials;

            // The next start comes once a reload the killed run asked for has settled: a new engine on the
            // same folder recovers before anything else.
            ASSERT_TRUE(w.settlesOn(runs));
            w.openEngine();
            const Record left = *w.record();
            EXPECT_EQ(left.value(QStringLiteral("state")), QStringLiteral("applying"));
            ASSERT_EQ(tryRun(w.engine->parts().operations.recoverUpdates(), 120s).error, QString());

            const Record after = *w.record();
            EXPECT_EQ(after, Record({{"state", "rolled-back"}, {"version", "1.0.0"}, {"rejected", "1.0.1"}}));
            EXPECT_EQ(w.files(), previous);  // the whole previous copy, nothing of the new one
            const Running r = w.running();
            EXPECT_EQ(r.id, w.id);
            EXPECT_EQ(r.version, QStringLiteral("1.0.0"));
            EXPECT_EQ(r.kept, QStringLiteral("from 1.0.0"));
            EXPECT_FALSE(r.lease);
            ASSERT_EQ(tryRun(w.engine->parts().operations.verifyRuntime(w.window), 60s).error, QString());
        }
        // Killed after the final record: the update is complete, and the recovery leaves it alone.
        w.closeEngine();
        ASSERT_EQ(killAt(w, QStringLiteral("recorded")).outcome, QStringLiteral("at recorded"));
        ++trials;
        w.openEngine();
        ASSERT_EQ(tryRun(w.engine->parts().operations.recoverUpdates(), 120s).error, QString());
        EXPECT_EQ(w.record(), Record({{"state", "verified"}, {"version", "1.0.1"}}));
        EXPECT_EQ(w.files(), w.packageFiles(QStringLiteral("1.0.1")));
        EXPECT_EQ(w.running().version, QStringLiteral("1.0.1"));
        EXPECT_FALSE(w.running().lease);
    }
    std::printf("crash trials: %d\n", trials);
}

// An update killed after its swap, and the extension then switched off with the window still open: the
// recovery of the next start has to bring the previous version back on the browser's own terms.
TEST_F(LiveUpdateChromium, AStoppedExtensionLeftByAKilledUpdateRunsThePreviousVersionAfterRecovery) {
    const QList<KillPoint> points = {{"installed", "1.0.0"}, {"verified", "1.0.1"}};
    for (const auto& [point, runs] : points) {
        SCOPED_TRACE(("killed at " + point).toStdString());
        BrowserUpdateWorld w;
        ASSERT_EQ(w.evaluate(kKeep), QJsonValue(true));
        w.closeEngine();
        ASSERT_EQ(killAt(w, point).outcome, QStringLiteral("at ") + point);
        ASSERT_TRUE(w.settlesOn(runs));
        ASSERT_EQ(w.switchOff(), QString());

        w.openEngine();
        ASSERT_EQ(w.record().value_or(Record()).value(QStringLiteral("state")), QStringLiteral("applying"));
        ASSERT_EQ(recoverAsThePatrolDoes(*w.engine), QString());

        EXPECT_EQ(w.record(), Record({{"state", "rolled-back"}, {"version", "1.0.0"}, {"rejected", "1.0.1"}}));
        EXPECT_EQ(w.files(), w.packageFiles(QStringLiteral("1.0.0")));
        const Running r = w.running();
        EXPECT_EQ(r.id, w.id);
        EXPECT_EQ(r.version, QStringLiteral("1.0.0"));
        EXPECT_EQ(r.kept, QStringLiteral("from 1.0.0"));
        EXPECT_FALSE(r.lease);
        EXPECT_EQ(w.engine->events().first().message, QStringLiteral("更新已恢复上一版：Probe A 1.0.0"));
        EXPECT_EQ(w.engine->parts().book.find(w.window)->runtime.value(kPluginID), QStringLiteral("1.0.0"));
    }
}

TEST_F(LiveUpdateChromium, AStoppedExtensionWhoseRestoreFailsIsLeftSwitchedOff) {
    BrowserUpdateWorld w(ProbeExtension::Variant::NoSaveToken);
    ASSERT_TRUE(w.settlesOn(QStringLiteral("1.0.0")));  // the update finds a running worker
    w.closeEngine();
    ASSERT_EQ(killAt(w, QStringLiteral("installed")).outcome, QStringLiteral("at installed"));
    ASSERT_TRUE(w.settlesOn(QStringLiteral("1.0.0")));
    ASSERT_EQ(w.switchOff(), QString());
    // A plugin token that this extension cannot take: the verification after the restore fails.
    w.h.vault->set(Vault::pluginTokenAccount(w.window, kPluginID), QStringLiteral("token-1"));

    w.openEngine();
    EXPECT_EQ(tryRun(w.engine->parts().operations.recoverUpdates(), 120s).error, QStringLiteral("插件未正常应答"));  // the binding script throws
    EXPECT_EQ(w.state(), QStringLiteral("DISABLED"));
    EXPECT_EQ(w.record().value_or(Record()).value(QStringLiteral("state")), QStringLiteral("applying"));
}

}  // namespace
