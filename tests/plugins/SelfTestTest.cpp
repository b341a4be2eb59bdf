// The self-test of the install chain against the scripted browser world: the browser's local API keeps
// a list of windows with their remarks, the extensions page and the probe workers follow the model, the
// scripted installer loads run folders, and every pause passes on the virtual clock.
#include "DeliveryWorld.h"

#include "core/devtools/ExtensionScripts.h"
#include "core/plugins/SelfTest.h"
#include "support/ProbeExtension.h"
#include "support/QtPrinters.h"
#include "support/SelfTestLines.h"
#include "support/TaskRunner.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <mutex>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

// Every successful /browser/add inserts under this one id, so the model holds at most one window,
// and a second add replaces the first one's remark.
const QString kWindow = QStringLiteral("w-1");  // the id the stand-in gives every new window
// Store keys read back through residue() and passed(); the residue record names the window a run
// left (profile_id and marker), and tests expect the literal {} once cleanup has finished.
const QString kResidue = QStringLiteral("self-test-residue");
const QString kPassed = QStringLiteral("self-test-passed");
// A remark in the run's own format, the prefix followed by a UUID-shaped marker; the leftover
// tests use it both as the listed window's remark and as the residue's stored marker, so the two
// match.
const QString kLeftoverRemark = QStringLiteral("Orv-Device-SelfTest:0f0f0f0f-0000-4000-8000-000000000000");

// Copied once so each test can append the final hello line, or cut the list with mid() at the
// failing step.
const QStringList kPassingLines = kSelfTestPassingLines;

// Wraps data in a {success:true,data:...} body; every handler below answers in this form, even
// close and delete, which carry an empty object.
void reply(httplib::Response& res, const QJsonValue& data) {
    const QJsonObject body{{QStringLiteral("success"), true}, {QStringLiteral("data"), data}};
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

// A body that is not a JSON object yields an empty string, which matches no remark in the map.
QString idIn(const httplib::Request& req) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object().value(QStringLiteral("id")).toString();
}

// Fixture that wires a DeliveryWorld for the self-test: a browser install on disk, a browser
// credential, the connection pointed at the local API, and the built-in helper listed as enabled.
// After that it installs the window handlers and the hook. The public fields are switches a test
// sets before run() to drive one branch.
class SelfTestRun : public ::testing::Test {
public:
    SelfTestRun() {
        // The migration's recovery opens its own connection while the self-test still holds one.
        w.peer.setConcurrentClients(true);
        // The expected window settings in the passing test carry coreVersion 156, the same number
        // as this folder.
        w.h.home.write(QStringLiteral("Library/Application Support/BitBrowser/Chrome-bin/156/chrome"), "x");
        w.h.vault->set(QStringLiteral("bit-key"), QStringLiteral("bit-secret"));
        // Points bitBase at the world's browser server, so the self-test's window calls reach the
        // handlers set up in serveWindows().
        w.engine->parts().book.updateConnection([this](Connection& c) { c.bitBase = w.browser.base(); });
        // The run needs this helper to pass; the HelperMissing case removes this first entry, and
        // the run then stops at the coexistence check.
        w.extensions.append(ModelExtension{SelfTest::kHelperID, QStringLiteral("比特助手"), QStringLiteral("/bit/helper"),
                                           QStringLiteral("1.0"), true, true});
        w.sync();
        serveWindows();
        // Comes last because wrapHook captures whatever hook is installed at that moment and
        // chains to it.
        wrapHook();
    }

    // The browser's window list: id -> remark.
    void serveWindows() {
        // Every handler that touches remarks takes m_mutex, because the server answers on its own
        // threads while tests read and plant remarks through windows() and leaveWindow().
        w.browser.on("POST", "/browser/list", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            QJsonArray list;
            for (auto it = remarks.begin(); it != remarks.end(); ++it)
                list.append(QJsonObject{{QStringLiteral("id"), it.key()}, {QStringLiteral("remark"), it.value()}});
            reply(res, QJsonObject{{QStringLiteral("list"), list}});
        });
        w.browser.on("POST", "/browser/detail", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            const QString id = idIn(req);
            // An unknown id answers with an empty remark instead of an error, so a deleted or
            // never-made window reads as having no remark.
            reply(res, QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("remark"), remarks.value(id)}});
        });
        w.browser.on("POST", "/browser/add", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            // Answers with a numeric id and creates no window;
            // AnIncompleteCreationReplyClosesNothing expects the run to stop here, with nothing
            // closed and no residue.
            if (incompleteCreation) return reply(res, QJsonObject{{QStringLiteral("id"), 7}});
            const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
            // Keeps the remark the run sent; later list and detail calls report it back, and the
            // ownership checks compare against it.
            remarks.insert(kWindow, body.value(QStringLiteral("remark")).toString());
            reply(res, QJsonObject{{QStringLiteral("id"), kWindow}});
        });
        w.browser.on("POST", "/browser/delete", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            // Deleting an unknown id changes nothing and still answers success.
            remarks.remove(idIn(req));
            reply(res, QJsonObject());
        });
        w.browser.on("POST", "/browser/close", [this](const httplib::Request&, httplib::Response& res) {
            // With closes off the world stays running, so the run meets a window that never shuts.
            // No lock is taken because closes is atomic.
            if (closes) w.setRunning(false);
            reply(res, QJsonObject());
        });
        w.browser.on("POST", "/extralog/add", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            // The log is sent before cleanup's detail read (see the call order in the passing
            // test), so rewriting the remark here makes the window look like someone else's when
            // cleanup checks it.
            if (remarkChangedAtCleanup) remarks.insert(kWindow, QStringLiteral("someone else's window"));
            reply(res, QJsonObject());
        });
    }

    // The probe's storage and the extensions page's reload, on top of the world's enable/disable.
    void wrapHook() {
        // The hook already installed, which handles the world's enable and disable, is captured so
        // that every command still reaches it.
        const DevToolsPeer::Hook base = w.peer.hook();
        w.peer.setHook([this, base](const PeerCommand& c) {
            const QString expression = c.params.value(QStringLiteral("expression")).toString();
            if (c.method == QLatin1String("Runtime.evaluate")) {
                // A binding write carries the marker as binding:'…'. Matching it makes the write
                // succeed and primes readBinding to return that marker, or "lost" when storageKept
                // is false; UpdateLosesTheBinding expects that case to fail as a changed binding.
                static const QRegularExpression write(QStringLiteral("binding:'([0-9a-f-]+)'"));
                const QRegularExpressionMatch m = write.match(expression);
                if (m.hasMatch()) {
                    w.peer.setEvaluation(expression, Evaluation::of(true));
                    w.peer.setEvaluation(SelfTest::readBinding(),
                                         Evaluation::of(storageKept ? m.captured(1) : QStringLiteral("lost")));
                }
                // A reload of any modelled extension re-reads its manifest from its path, so the
                // version becomes whatever the installer last wrote there. With reloadTakesEffect
                // off, or with no readable manifest, the old version stays and the probe never
                // reports the wanted one.
                for (ModelExtension& e : w.extensions)
                    if (expression == extension_scripts::reload(e.id)) {
                        QFile manifest(e.path + QStringLiteral("/manifest.json"));
                        if (reloadTakesEffect && manifest.open(QIODevice::ReadOnly))
                            e.version = QJsonDocument::fromJson(manifest.readAll())
                                            .object()
                                            .value(QStringLiteral("version"))
                                            .toString();
                        // Syncs before the reload is confirmed, so a worker listed afterwards
                        // already carries the re-read version.
                        w.sync();
                        w.peer.setEvaluation(expression, Evaluation::of(true));
                    }
                // legacyComesBack names the legacy copy whose re-enable during the migration's
                // recovery is confirmed yet has no effect.
                if (!legacyComesBack.isEmpty() && expression == extension_scripts::setEnabled(legacyComesBack, true)) {
                    w.peer.setEvaluation(expression, Evaluation::of(true));
                    return false;  // confirmed, but the extension stays disabled
                }
            }
            // Matched reloads and binding writes still fall through to the earlier hook; only the
            // legacy re-enable above returns early.
            return base ? base(c) : false;
        });
    }

    // Runs the self-test with a 60 s cap and returns its error text; the tests treat an empty
    // string as a pass.
    QString run() { return tryRun(w.engine->selfTest(), 60s).error; }
    QStringList report() { return w.engine->selfTestReport().split(QLatin1Char('\n')); }
    // The raw stored bytes, or nullopt when the key was never saved; tests compare them with
    // literal JSON such as "{}" or "true".
    std::optional<QByteArray> residue() { return w.engine->parts().store.loadBytes(kResidue); }
    std::optional<QByteArray> passed() { return w.engine->parts().store.loadBytes(kPassed); }
    // The id of the plugin's folder for window kWindow, taken as an unpacked extension; the peer
    // names worker targets and controls with this id.
    QString idOf(const QString& plugin) { return unpackedExtensionId(w.engine->parts().packages.directory(kWindow, plugin)); }
    QMap<QString, QString> windows() {
        std::lock_guard lock(m_mutex);
        return remarks;
    }
    // Plants a leftover from an earlier run: a listed window with the given remark, and a residue
    // record that names it with storedMarker. The lock is released before the store write.
    void leaveWindow(const QString& remark, const QString& storedMarker) {
        {
            std::lock_guard lock(m_mutex);
            remarks.insert(kWindow, remark);
        }
        w.engine->parts().store.save(kResidue, QJsonObject{{QStringLiteral("profile_id"), kWindow},
                                                     {QStringLiteral("marker"), storedMarker}});
    }
    // Request order is kept, so tests can compare whole sequences and find the first add by its
    // index.
    QStringList calls() {  // browser API calls besides the port and process-id reads
        QStringList out;
        for (const auto& r : w.browser.requests()) {
            const QString path = QString::fromStdString(r.path);
            if (path != QLatin1String("/browser/ports") && path != QLatin1String("/browser/pids/all") &&
                path != QLatin1String("/json/version"))
                out.append(path);
        }
        return out;
    }

    DeliveryWorld w;
    QMap<QString, QString> remarks;
    // Read only in the add handler, under m_mutex.
    bool incompleteCreation = false;
    // Atomic because the close handler and the peer hook read these flags without m_mutex, while
    // tests set them.
    std::atomic<bool> closes{true};
    std::atomic<bool> remarkChangedAtCleanup{false};
    std::atomic<bool> storageKept{true};
    std::atomic<bool> reloadTakesEffect{true};
    QString legacyComesBack;  // set before the run only

private:
    // Guards remarks between the server handlers and windows()/leaveWindow(); neither the close
    // handler nor the hook takes it.
    std::mutex m_mutex;
};

// A full pass: the report ends with the confirmed-log line, the window is deleted, the residue is
// reset to {}, the pass is stored and the browser is left stopped.
TEST_F(SelfTestRun, APassingRunReportsEveryPointCleansUpAndRecordsThePass) {
    ASSERT_EQ(run(), QString());

    EXPECT_EQ(report(), kPassingLines + QStringList{QStringLiteral("✓ Orv 已确认日志接收")});
    EXPECT_TRUE(windows().isEmpty());
    EXPECT_EQ(residue(), QByteArray("{}"));
    EXPECT_EQ(passed(), QByteArray("true"));
    EXPECT_FALSE(w.running());

    // The window was made with the run's own remark and name and the fixed settings.
    const QJsonObject created = w.bodyOf(QStringLiteral("/browser/add"));
    const QString remark = created.value(QStringLiteral("remark")).toString();
    // The marker is the remark after its prefix; the window name carries the marker's first six
    // characters.
    const QString marker = remark.mid(QStringLiteral("Orv-Device-SelfTest:").size());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\z"))
                    .match(marker)
                    .hasMatch())
        << remark.toStdString();
    const QJsonObject expected{
        {"name", QStringLiteral("Orv Wendar自检 ") + marker.left(6)},
        {"remark", remark},
        {"browserFingerPrint", QJsonObject{{"coreVersion", "156"}, {"os", "MacIntel"}}},
        {"proxyMethod", 2},
        {"proxyType", "noproxy"},
        {"workbench", "disable"},
        {"syncTabs", false},
        {"syncCookies", false},
        {"syncExtensions", false},
        {"syncLocalStorage", false},
        {"syncIndexedDb", false}};
    EXPECT_EQ(created, expected);
    // QJsonValue holds every number as a double, so this confirms proxyMethod was sent as a JSON
    // number and not as text.
    EXPECT_TRUE(created.value("proxyMethod").isDouble());
    EXPECT_EQ(w.bodyOf(QStringLiteral("/browser/open")),
              QJsonObject({{"id", kWindow}, {"queue", true}, {"ignoreDefaultUrls", true}}));
    EXPECT_EQ(w.bodyOf(QStringLiteral("/extralog/add")),
              QJsonObject({{"log_key", marker},
                           {"log_name", QStringLiteral("Orv Wendar自检")},
                           {"log_type", "OrvWendar"},
                           {"log_value", "passed"},
                           {"log_desc", QStringLiteral("首次安装、持久加载、更新与绑定验证通过")}}));
    // Two open/close pairs bracket the update. The last close, the detail read and the delete are
    // the cleanup, which rereads the remark before it removes the window.
    EXPECT_EQ(calls(), (QStringList{"/browser/list", "/browser/add", "/browser/open", "/browser/close",
                                    "/browser/open", "/extralog/add", "/browser/close", "/browser/detail",
                                    "/browser/delete"}));
    EXPECT_EQ(w.bodyOf(QStringLiteral("/browser/delete")), QJsonObject({{"id", kWindow}}));

    // Probe files are the fixed texts; the update swapped in 1.0.1.
    QFile manifest(w.engine->parts().packages.directory(kWindow, QStringLiteral("orv-device-probe")) + "/manifest.json");
    ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
    EXPECT_EQ(manifest.readAll(),
              QByteArray(R"({"background":{"service_worker":"background.js"},"manifest_version":3,)"
                         R"("name":"Orv Wendar自检","permissions":["storage","alarms"],"version":"1.0.1"})"));
    QFile background(w.engine->parts().packages.directory(kWindow, QStringLiteral("orv-device-probe")) + "/background.js");
    ASSERT_TRUE(background.open(QIODevice::ReadOnly));
    // Only the length of the background script is checked; SelfTestPackage pins the same 141.
    EXPECT_EQ(background.readAll().size(), 141);

    // Three native installs; the migration check leaves the legacy copy off and the probe on.
    EXPECT_EQ(w.installer->installed,
              (QStringList{w.runFolder("orv-device-probe"), w.runFolder("orv-device-probe-second"),
                           w.runFolder("orv-device-probe-legacy")}));
    const QString probe = idOf("orv-device-probe");
    const QString legacy = idOf("orv-device-probe-legacy");
    // Controls, then the migration (old copy off), its recovery (new copy off, old copy on), and the
    // window put back for later use.
    EXPECT_EQ(w.controls(), (QStringList{"disable " + probe, "enable " + probe, "disable " + legacy,
                                         "disable " + probe, "enable " + legacy, "disable " + legacy,
                                         "enable " + probe}));
    ASSERT_NE(w.extension(legacy), nullptr);
    EXPECT_FALSE(w.extension(legacy)->enabled);
    EXPECT_TRUE(w.extension(probe)->enabled);
    EXPECT_EQ(w.extension(probe)->version, QStringLiteral("1.0.1"));
    // The binding is written exactly once, in the probe's worker target (sw-<id>).
    EXPECT_EQ(w.evaluatedIn("sw-" + probe).count(SelfTest::writeBinding(marker)), 1);
    EXPECT_EQ(w.engine->parts().store.loadBytes("migration:" + kWindow), QByteArray("[]"));

    // Every line is an info event of the run.
    int logged = 0;
    // Events are matched to the run by task == marker. Each must be an info event with no profile
    // whose text is a report line, and the count must equal the report's length.
    for (const Event& e : w.engine->events())
        if (e.task == marker) {
            EXPECT_EQ(e.level, QStringLiteral("info"));
            EXPECT_EQ(e.profile, QString());
            EXPECT_TRUE(report().contains(e.message)) << e.message.toStdString();
            ++logged;
        }
    EXPECT_EQ(logged, report().size());
}

TEST_F(SelfTestRun, WithoutADeviceTokenTheRunPassesLocally) {
    // Without the token no hello is sent, and the last line says the run passed only locally.
    w.h.vault->remove(QStringLiteral("orv-device-token"));
    ASSERT_EQ(run(), QString());
    EXPECT_EQ(report(), kPassingLines + QStringList{QStringLiteral("△ 本地通过；连接 Orv 后可验证集中日志")});
    EXPECT_EQ(passed(), QByteArray("true"));
    EXPECT_EQ(w.orv.count(OrvRoute::Hello), 0u);
}

TEST_F(SelfTestRun, AFailingHelloStillPasses) {
    // The Orv model refuses this credential, so the hello fails; the run still passes, with a
    // warning as its last line.
    w.h.vault->set(QStringLiteral("orv-device-token"), QStringLiteral("a-credential-the-server-refuses"));
    ASSERT_EQ(run(), QString());
    EXPECT_EQ(report(), kPassingLines + QStringList{QStringLiteral("△ 本地通过；Orv 日志回传尚未通过，请在连接页处理")});
    EXPECT_EQ(passed(), QByteArray("true"));
}

TEST_F(SelfTestRun, WithoutThePermissionNothingIsTouched) {
    // Without the installer's permission the run fails before any browser call, and the earlier
    // report is kept as it was.
    w.installer->permitted = false;
    w.engine->setSelfTestReport(QStringLiteral("earlier report"));
    EXPECT_EQ(run(), QStringLiteral("首次自动安装需要 macOS 辅助功能许可。请在连接与设置中点“授权自动安装”，允许 Orv Wendar后重试；"
                                    "以后无需逐个添加插件。"));
    EXPECT_EQ(w.engine->selfTestReport(), QStringLiteral("earlier report"));
    EXPECT_TRUE(calls().isEmpty());
}

// The residue matches the listed window, so it is closed and deleted before the new window is
// made: list, list again, detail, close, delete, and then add at index 5.
TEST_F(SelfTestRun, AnOwnLeftoverWindowIsRemovedFirst) {
    leaveWindow(kLeftoverRemark, kLeftoverRemark);
    w.setRunning(true);
    ASSERT_EQ(run(), QString());
    const QStringList seen = calls();
    EXPECT_EQ(seen.mid(0, 5),
              (QStringList{"/browser/list", "/browser/list", "/browser/detail", "/browser/close", "/browser/delete"}));
    EXPECT_EQ(seen.indexOf("/browser/add"), 5);
    EXPECT_EQ(report(), kPassingLines + QStringList{QStringLiteral("✓ Orv 已确认日志接收")});
    EXPECT_TRUE(windows().isEmpty());
    EXPECT_EQ(residue(), QByteArray("{}"));
}

TEST_F(SelfTestRun, AnInterruptedRunIsCleanedUpByTheNextOne) {
    // The install fails after the window is made. This leaves the residue naming kWindow and the
    // window listed with the stored marker as its remark, which the second run then cleans up.
    w.installer->failure = QStringLiteral("安装结果未确认；扩展页已保留供检查");
    EXPECT_EQ(run(), w.installer->failure);
    const QJsonObject left = QJsonDocument::fromJson(*residue()).object();
    EXPECT_EQ(left.value("profile_id"), QJsonValue(kWindow));
    EXPECT_EQ(windows().value(kWindow), left.value("marker").toString());
    EXPECT_FALSE(w.running());

    // Clears the failure, the install record and the request log, so the second run's calls are
    // compared from its own start.
    w.installer->failure.clear();
    w.installer->installed.clear();
    w.browser.clearRequests();
    ASSERT_EQ(run(), QString());
    EXPECT_EQ(calls().mid(0, 6), (QStringList{"/browser/list", "/browser/list", "/browser/detail", "/browser/close",
                                              "/browser/delete", "/browser/add"}));
    EXPECT_TRUE(windows().isEmpty());
    EXPECT_EQ(passed(), QByteArray("true"));
}

// One leftover scenario: the window's remark, the marker the residue stored, whether the window is
// listed at all, and whether a close stops the browser.
struct LeftoverCase {
    const char* name;
    QString remark;        // the listed window's remark
    QString stored;        // the residue's "marker"
    bool listed = true;
    bool closes = true;
    QString error;         // empty: the run passes
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class Leftover : public SelfTestRun, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(Leftover, IsRemovedOnlyWhenItIsStillOurs) {
    const LeftoverCase& c = GetParam();
    // An unlisted case stores a residue for profile id "gone", which no handler knows; detail then
    // answers with an empty remark, and the run goes on.
    if (c.listed) leaveWindow(c.remark, c.stored);
    else
        w.engine->parts().store.save(kResidue, QJsonObject{{"profile_id", "gone"}, {"marker", c.stored}});
    w.setRunning(true);
    closes = c.closes;
    w.engine->setSelfTestReport(QStringLiteral("earlier report"));
    // A snapshot of the residue bytes, used to show that a refused cleanup did not rewrite the
    // record.
    const QByteArray before = *residue();

    EXPECT_EQ(run(), c.error);
    if (c.error.isEmpty()) {
        EXPECT_EQ(residue(), QByteArray("{}"));
        return;
    }
    // Nothing recorded, the record and the window left as they were, never deleted.
    EXPECT_EQ(w.engine->selfTestReport(), QStringLiteral("earlier report"));
    EXPECT_EQ(residue(), before);
    EXPECT_EQ(windows().value(kWindow), c.remark);
    EXPECT_FALSE(calls().contains("/browser/delete"));
    EXPECT_FALSE(calls().contains("/browser/add"));
    // Skipped when closes is false: that is StillRunning, whose error comes from a window that
    // stays running.
    if (c.closes) {
        EXPECT_FALSE(calls().contains("/browser/close"));
    }
    EXPECT_FALSE(passed().has_value());
}

// MarkerWithoutPrefix shows that equal remark and marker are not enough; a marker without the
// run's prefix is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, Leftover,
    ::testing::Values(
        LeftoverCase{"RemarkChanged", "changed by a person", kLeftoverRemark, true, true,
                     QStringLiteral("上次自检窗口归属已改变，停止自动清理")},
        LeftoverCase{"MarkerWithoutPrefix", "SelfTest:abc", "SelfTest:abc", true, true,
                     QStringLiteral("上次自检窗口归属已改变，停止自动清理")},
        LeftoverCase{"StillRunning", kLeftoverRemark, kLeftoverRemark, true, false,
                     QStringLiteral("上次自检窗口尚未关闭")},
        LeftoverCase{"WindowGone", "", kLeftoverRemark, false, true, QString()}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the legacy copy is loaded, the probe's worker stops and never comes back.
void probeStopsOnceTheLegacyCopyLoads(SelfTestRun& t) {
    // Replaces the peer hook. On each command after the installer has loaded the legacy folder,
    // the probe's extension is marked stopped and synced, so the new copy never answers in the
    // migration check.
    const QString legacyFolder = t.w.runFolder(QStringLiteral("orv-device-probe-legacy"));
    const QString probe = t.idOf(QStringLiteral("orv-device-probe"));
    const DevToolsPeer::Hook base = t.w.peer.hook();
    // t is captured by reference, so the hook must not be used after the fixture is gone.
    t.w.peer.setHook([&t, base, legacyFolder, probe](const PeerCommand& c) {
        ModelExtension* running = t.w.extension(probe);
        // Checked on every command, so the stop happens at the first command after the legacy
        // install; the running test makes it a one-time change.
        if (t.w.installer->installed.contains(legacyFolder) && running && running->running) {
            running->running = false;
            t.w.sync();
        }
        return base ? base(c) : false;
    });
}

struct FailingStep {
    const char* name;
    std::function<void(SelfTestRun&)> fault;
    QString error;
    int lines;  // "✓ " lines before the "✗ " line
};

void PrintTo(const FailingStep& c, std::ostream* os) { *os << c.name; }

class Failing : public SelfTestRun, public ::testing::WithParamInterface<FailingStep> {};

TEST_P(Failing, EndsWithItsLineAndLeavesTheWindowClosedForTheNextRun) {
    const FailingStep& c = GetParam();
    // The fault is applied before the run; only WindowKeepsRunningBeforeTheUpdate turns closes
    // off.
    c.fault(*this);
    EXPECT_EQ(run(), c.error);

    // The expected report: the passing lines before the failing step, the failure line, and the
    // note that the window was only closed and is kept for diagnosis.
    QStringList expected = kPassingLines.mid(0, c.lines);
    expected.append(QStringLiteral("✗ ") + c.error);
    expected.append(QStringLiteral("自检窗口已请求关闭，保留配置供诊断：") + kWindow);
    EXPECT_EQ(report(), expected);
    EXPECT_FALSE(passed().has_value());
    // With closes off the world stays running, so the stopped state is checked only in the other
    // cases.
    if (closes) {
        EXPECT_FALSE(w.running());
    }
    EXPECT_FALSE(calls().contains("/browser/delete"));
    // A failure ends on a close and never deletes, so the window and the residue stay for the next
    // run.
    EXPECT_EQ(calls().last(), QStringLiteral("/browser/close"));
    // The record still names the window, so the next run finds and removes it.
    const QJsonObject left = QJsonDocument::fromJson(residue().value_or("{}")).object();
    EXPECT_EQ(left.value("profile_id"), QJsonValue(kWindow));
    EXPECT_TRUE(windows().contains(kWindow));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Failing,
    ::testing::Values(
        FailingStep{"InstallRefused",
                    [](SelfTestRun& t) { t.w.installer->failure = QStringLiteral("插件加载失败"); },
                    QStringLiteral("插件加载失败"), 2},
        FailingStep{"HelperMissing",
                    [](SelfTestRun& t) {
                        auto& f = t;
                        // Removes the helper that the fixture constructor appended first, so the
                        // coexistence check finds none.
                        f.w.extensions.removeFirst();
                        f.w.sync();
                    },
                    QStringLiteral("比特内置助手未确认共存"), 3},
        FailingStep{"WindowKeepsRunningBeforeTheUpdate", [](SelfTestRun& t) { t.closes = false; },
                    QStringLiteral("自检窗口未完全关闭，停止更新"), 4},
        FailingStep{"UpdateNeverRuns",
                    [](SelfTestRun& t) { t.reloadTakesEffect = false; },
                    QStringLiteral("自检插件运行时未应答"), 4},
        FailingStep{"UpdateLosesTheBinding",
                    [](SelfTestRun& t) { t.storageKept = false; },
                    QStringLiteral("更新后插件身份或绑定发生变化"), 4},
        FailingStep{"MigrationNotRecovered",
                    [](SelfTestRun& t) {
                        auto& f = t;
                        // The legacy copy's re-enable in the recovery is confirmed but has no
                        // effect, so the recovery cannot restore the enabled states.
                        f.legacyComesBack = f.idOf("orv-device-probe-legacy");
                    },
                    QStringLiteral("迁移失败恢复未还原启用状态"), 6},
        FailingStep{"LegacyCopyTakesTheProbesID",
                    [](SelfTestRun& t) {
                        auto& f = t;
                        // Maps the legacy folder to the probe's id, so loading it creates no
                        // separate copy.
                        f.w.installer->loadedAs.insert(f.w.runFolder(QStringLiteral("orv-device-probe-legacy")),
                                                       f.idOf(QStringLiteral("orv-device-probe")));
                    },
                    QStringLiteral("迁移自检未创建独立旧副本"), 6},
        FailingStep{"ProbeStopsDuringTheMigration", probeStopsOnceTheLegacyCopyLoads,
                    QStringLiteral("新插件后台未启动，保留旧插件"), 6},
        FailingStep{"RemarkChangedBeforeCleanup",
                    [](SelfTestRun& t) { t.remarkChangedAtCleanup = true; },
                    QStringLiteral("清理前窗口归属或关闭状态不符，保留证据"), 8}),
    [](const auto& info) { return std::string(info.param.name); });

// A numeric id in the add reply stops the run after its first line; with no usable window nothing
// is closed and no residue is written.
TEST_F(SelfTestRun, AnIncompleteCreationReplyClosesNothing) {
    incompleteCreation = true;
    EXPECT_EQ(run(), QStringLiteral("自检创建响应不完整"));
    EXPECT_EQ(report(), (QStringList{kPassingLines.first(), QStringLiteral("✗ 自检创建响应不完整")}));
    EXPECT_FALSE(calls().contains("/browser/close"));
    EXPECT_FALSE(residue().has_value());
}

TEST_F(SelfTestRun, AFailedRunKeepsAnEarlierPass) {
    // A failure does not clear a pass stored by an earlier run.
    w.engine->parts().store.save(kPassed, true);
    storageKept = false;
    EXPECT_EQ(run(), QStringLiteral("更新后插件身份或绑定发生变化"));
    EXPECT_EQ(passed(), QByteArray("true"));
}

// Reloads never take effect, so the version poll pauses 1 s between looks; the run fails after
// fifteen such pauses.
TEST_F(SelfTestRun, AProbeThatNeverRunsTheWantedVersionIsGivenFifteenLooks) {
    reloadTakesEffect = false;
    EXPECT_EQ(run(), QStringLiteral("自检插件运行时未应答"));
    EXPECT_EQ(w.sleeper->count(1s), 15);
}

// The migration pauses 300 ms between looks at the new copy's worker; after fifteen, the run
// fails.
TEST_F(SelfTestRun, ANewCopyThatNeverStartsIsGivenFifteenLooksInTheMigration) {
    probeStopsOnceTheLegacyCopyLoads(*this);
    EXPECT_EQ(run(), QStringLiteral("新插件后台未启动，保留旧插件"));
    EXPECT_EQ(w.sleeper->count(300ms), 15);
}

// The package validates, and the binding script has the exact form that the fixture hook's
// binding:'…' pattern matches, for example ab-12.
TEST(SelfTestPackage, IsTheFixedProbe) {
    const PluginPackage p = SelfTest::package(QStringLiteral("1.0.0"), QStringLiteral("Orv Wendar共存自检"));
    EXPECT_NO_THROW(p.validated());
    EXPECT_EQ(SelfTest::kBackground.size(), 141);
    EXPECT_EQ(SelfTest::writeBinding(QStringLiteral("ab-12")),
              QStringLiteral("(async()=>{await chrome.storage.local.set({binding:'ab-12'});return true})()"));
}

}  // namespace
