// The extension operations against the scripted peer: the paths a real browser will not take on demand
// (a page that never gets ready, a state that does not change, a reload that never settles, wake-up
// failures, ambiguous workers), the scripts as sent, and the temporary tabs closed on every way out.
#include "Printers.h"
#include "core/devtools/CDP.h"
#include "core/devtools/ExtensionScripts.h"
#include "support/DevToolsPeer.h"
#include "support/TaskRunner.h"
#include "support/VirtualClock.h"

#include <QJsonArray>
#include <QTimer>

#include <gtest/gtest.h>

using namespace wendar;
using namespace std::chrono_literals;
using test::DevToolsPeer;
using test::Evaluation;
using test::PeerCommand;

namespace {

// Both ids are 32 letters from a to p, the id form the control test accepts. The name mixes
// non-ASCII text and a separator to exercise escaping.
const QString kA = QStringLiteral("abcdefghijklmnopabcdefghijklmnop");
const QString kB = QStringLiteral("ponmlkjihgfedcbaponmlkjihgfedcba");
const QString kName = QStringLiteral("直播席位 · Orv");

// Pauses are recorded and return at once; the 12 s watchdogs wait on virtual time that a test moves.
class PauseRecorder : public Sleeper {
public:
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override {
        if (duration >= CDP::kAnswerTimeout) {
            co_await watchdogs.sleep(duration);
            co_return;
        }
        // Finishes without suspending, so the caller goes on immediately.
        pauses.append(duration.count());
    }
    // Alarms, which the watchdogs use, also run on the virtual clock, so answered commands leave
    // nothing behind and silent ones wait for advance.
    std::unique_ptr<Alarm> alarm(std::chrono::milliseconds duration, std::function<void()> ring) override {
        return watchdogs.alarm(duration, std::move(ring));
    }
    test::VirtualClock watchdogs;
    QList<qint64> pauses;
};

// A service-worker target whose address carries the extension id; runtime lookups compare this id
// with what the worker reports.
QJsonObject worker(const QString& target, const QString& id) {
    QJsonObject o;
    o.insert(QStringLiteral("targetId"), target);
    o.insert(QStringLiteral("type"), QStringLiteral("service_worker"));
    o.insert(QStringLiteral("url"), QStringLiteral("chrome-extension://%1/background.js").arg(id));
    return o;
}

// The object the identity probe returns: manifest name, version and runtime id.
QJsonObject identity(const QString& name, const QString& id, const QString& version = QStringLiteral("1.0.0")) {
    QJsonObject o;
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("version"), version);
    o.insert(QStringLiteral("id"), id);
    return o;
}

// One inventory row as the inventory script maps it: id, path (possibly empty) and state.
QJsonObject row(const QString& id, const QString& state, const QString& path = QStringLiteral("/p")) {
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("path"), path);
    o.insert(QStringLiteral("state"), state);
    return o;
}

// Every evaluated expression on the peer, in the order sent, across all connections to it.
QStringList evaluated(const DevToolsPeer& peer) {
    QStringList out;
    for (const PeerCommand& c : peer.commands())
        if (c.method == QLatin1String("Runtime.evaluate")) out.append(c.params.value(QStringLiteral("expression")).toString());
    return out;
}

// The url of every Target.createTarget, in order, showing which temporary tabs were opened.
QStringList createdUrls(const DevToolsPeer& peer) {
    QStringList out;
    for (const PeerCommand& c : peer.commands())
        if (c.method == QLatin1String("Target.createTarget")) out.append(c.params.value(QStringLiteral("url")).toString());
    return out;
}

class ExtensionPeer : public ::testing::Test {
protected:
    // The readiness probe answers true at once by default, so operations record no 200 ms pauses
    // unless a test overrides this.
    ExtensionPeer() {
        peer.setEvaluation(extension_scripts::readinessProbe(), Evaluation::of(true));
    }
    std::unique_ptr<CDP> open() { return std::make_unique<CDP>(peer.url(), sleeper); }

    DevToolsPeer peer;
    PauseRecorder sleeper;
};

}  // namespace

// The name is embedded as a JSON string literal with its quotes escaped, and each id is quoted.
// Reload and setEnabled wrap the call in an async function that returns the confirmation value.
TEST_F(ExtensionPeer, ScriptsAreTheFixedTexts) {
    EXPECT_EQ(extension_scripts::readinessProbe(), QStringLiteral("typeof chrome.developerPrivate==='object'"));
    EXPECT_EQ(extension_scripts::inventory(QStringLiteral("A \"q\" · Orv")),
              QStringLiteral("chrome.developerPrivate.getExtensionsInfo({includeDisabled:true,includeTerminated:true})"
                             ".then(a=>a.filter(e=>e.name===\"A \\\"q\\\" · Orv\").map(e=>({id:e.id,path:e.path||'',"
                             "state:e.state})))"));
    EXPECT_EQ(extension_scripts::reload(kA),
              QStringLiteral("(async()=>{await chrome.developerPrivate.reload(\"abcdefghijklmnopabcdefghijklmnop\","
                             "{failQuietly:true,populateErrorForUnpacked:true});return true})()"));
    EXPECT_EQ(extension_scripts::setEnabled(kA, true),
              QStringLiteral("(async()=>{await chrome.management.setEnabled(\"abcdefghijklmnopabcdefghijklmnop\",true);"
                             "const e=await chrome.management.get(\"abcdefghijklmnopabcdefghijklmnop\");"
                             "return e.enabled===true})()"));
    EXPECT_EQ(extension_scripts::setEnabled(kA, false),
              QStringLiteral("(async()=>{await chrome.management.setEnabled(\"abcdefghijklmnopabcdefghijklmnop\",false);"
                             "const e=await chrome.management.get(\"abcdefghijklmnopabcdefghijklmnop\");"
                             "return e.enabled===false})()"));
    EXPECT_EQ(extension_scripts::identityProbe(),
              QStringLiteral("({name:chrome.runtime.getManifest().name,version:chrome.runtime.getManifest().version,"
                             "id:chrome.runtime.id})"));
}

TEST_F(ExtensionPeer, InventoryReadsRowsAndClosesItsTab) {
    // The second row has an empty path, which must come back as an empty string.
    const QJsonArray rows{row(kA, QStringLiteral("ENABLED")), row(kB, QStringLiteral("TERMINATED"), QString())};
    peer.setEvaluation(extension_scripts::inventory(kName), Evaluation::of(rows));
    peer.setEvaluation(extension_scripts::inventory(QStringLiteral("nobody")), Evaluation::of(QJsonArray()));
    auto cdp = open();

    const auto found = test::tryRun(cdp->extensionInventory(kName), 5s);
    ASSERT_TRUE(found.ok()) << found.error.toStdString();
    ASSERT_EQ(found.value->size(), 2);
    EXPECT_EQ((*found.value)[0], (ExtensionRow{{"id", kA}, {"path", "/p"}, {"state", "ENABLED"}}));
    EXPECT_EQ((*found.value)[1], (ExtensionRow{{"id", kB}, {"path", ""}, {"state", "TERMINATED"}}));

    const auto none = test::tryRun(cdp->extensionInventory(QStringLiteral("nobody")), 5s);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value->isEmpty());
    EXPECT_EQ(createdUrls(peer), (QStringList{"chrome://extensions/", "chrome://extensions/"}));
    EXPECT_TRUE(peer.openTabs().isEmpty());
    EXPECT_TRUE(sleeper.pauses.isEmpty());
    for (const PeerCommand& c : peer.commands())
        if (c.method == QLatin1String("Runtime.evaluate")) {
            // Reading the inventory never claims a user gesture.
            EXPECT_EQ(c.params.value("userGesture"), QJsonValue(false));
        }
}

TEST_F(ExtensionPeer, InventoryRefusesReceiptsOfAnotherShape) {
    // Refused: a string instead of an array, null, an array holding a number, and a row lacking
    // path and state. Each case still closes its tab.
    const QList<QJsonValue> shapes = {
        QJsonValue(QStringLiteral("[]")),
        QJsonValue(QJsonValue::Null),
        QJsonValue(QJsonArray{1}),
        QJsonValue(QJsonArray{row(kA, "ENABLED"), QJsonObject{{"id", kB}, {"enabled", true}}}),
    };
    for (const QJsonValue& shape : shapes) {
        DevToolsPeer p;
        p.setEvaluation(extension_scripts::readinessProbe(), Evaluation::of(true));
        p.setEvaluation(extension_scripts::inventory(kName), Evaluation::of(shape));
        CDP cdp(p.url(), sleeper);
        EXPECT_EQ(test::tryRun(cdp.extensionInventory(kName), 5s).error, QStringLiteral("扩展目录回执无效"));
        EXPECT_TRUE(p.openTabs().isEmpty());
    }

    // A tab without a text id: nothing to close.
    peer.setHook([this](const PeerCommand& c) {
        if (c.method != QLatin1String("Target.createTarget")) return false;
        peer.answer(c.id, QJsonObject{{"targetId", 5}});
        return true;
    });
    auto cdp = open();
    EXPECT_EQ(test::tryRun(cdp->extensionInventory(kName), 5s).error, QStringLiteral("扩展目录页不可用"));
    EXPECT_EQ(peer.methods(), QStringList{"Target.createTarget"});
    // The hook is still installed, so control's tab also gets a numeric id and fails with its own
    // page message.
    EXPECT_EQ(test::tryRun(cdp->extensionControl(kA, "enable"), 5s).error, QStringLiteral("扩展恢复页不可用"));
}

TEST_F(ExtensionPeer, ReadinessProbesThirtyTimesThenRunsTheScriptAnyway) {
    struct Case {
        // readyOn is the probe number from which the probe answers true; probes and pauses are the
        // counts expected.
        Evaluation probe;
        int readyOn;  // 0: never
        int probes;
    };
    const QList<Case> cases = {
        {Evaluation::of(false), 0, 30},
        {Evaluation::throws(), 0, 30},
        {Evaluation::of(QStringLiteral("object")), 0, 30},
        {Evaluation::of(false), 3, 3},
    };
    for (const Case& c : cases) {
        DevToolsPeer p;
        int probes = 0;
        // The hook counts probes and swaps the probe's scripted answer before returning false, so
        // the peer answers with the new value. For readyOn 3, probes 1 and 2 get the case's value
        // and probe 3 gets true.
        p.setHook([&](const PeerCommand& cmd) {
            if (cmd.params.value("expression").toString() != extension_scripts::readinessProbe()) return false;
            ++probes;
            p.setEvaluation(extension_scripts::readinessProbe(),
                            c.readyOn && probes >= c.readyOn ? Evaluation::of(true) : c.probe);
            return false;
        });
        p.setEvaluation(extension_scripts::inventory(kName), Evaluation::of(QJsonArray()));
        PauseRecorder pauses;
        CDP cdp(p.url(), pauses);
        const auto out = test::tryRun(cdp.extensionInventory(kName), 10s);
        EXPECT_TRUE(out.ok()) << out.error.toStdString();
        EXPECT_EQ(probes, c.probes);
        // Ready on probe 3 gives 3 probes and 2 pauses of 200 ms. Never ready gives 30 probes and
        // 30 pauses, and the script runs anyway. Only true counts as ready: false, a throw and the
        // text "object" do not.
        EXPECT_EQ(pauses.pauses, QList<qint64>(c.readyOn ? c.probes - 1 : c.probes, 200));
        EXPECT_EQ(evaluated(p).last(), extension_scripts::inventory(kName));
        EXPECT_TRUE(p.openTabs().isEmpty());
    }
}

TEST_F(ExtensionPeer, ControlRefusesBadIdsAndActionsBeforeOpeningAnything) {
    // Refused ids: uppercase, 31 or 33 characters, a letter beyond p, a trailing newline. Refused
    // actions: "remove", "Enable" and empty. None of these may send a single command.
    const QList<std::pair<QString, QString>> bad = {
        {kA.toUpper(), "enable"},  {kA.left(31), "disable"},  {kA + "a", "reload"},
        {"q" + kA.mid(1), "enable"}, {kA + "\n", "enable"}, {kA, "remove"}, {kA, "Enable"}, {kA, ""},
    };
    auto cdp = open();
    for (const auto& [id, action] : bad) {
        SCOPED_TRACE((id + " " + action).toStdString());
        EXPECT_EQ(test::tryRun(cdp->extensionControl(id, action), 5s).error, QStringLiteral("扩展恢复操作标识无效"));
    }
    test::pump(50ms);
    EXPECT_TRUE(peer.commands().isEmpty());
}

TEST_F(ExtensionPeer, ControlConfirmsOrFailsAndAlwaysClosesItsTab) {
    struct Case {
        QString action;
        QString script;
        Evaluation outcome;
        QString error;
    };
    // Only exactly true confirms: false and 1 give "not confirmed", and a thrown script gives the
    // no-proper-answer text.
    const QList<Case> cases = {
        {"enable", extension_scripts::setEnabled(kA, true), Evaluation::of(true), {}},
        {"disable", extension_scripts::setEnabled(kA, false), Evaluation::of(true), {}},
        {"reload", extension_scripts::reload(kA), Evaluation::of(true), {}},
        {"enable", extension_scripts::setEnabled(kA, true), Evaluation::of(false), "扩展恢复操作未确认"},
        {"disable", extension_scripts::setEnabled(kA, false), Evaluation::of(1), "扩展恢复操作未确认"},
        {"disable", extension_scripts::setEnabled(kA, false), Evaluation::throws(), "插件未正常应答"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action.toStdString());
        DevToolsPeer p;
        p.setEvaluation(extension_scripts::readinessProbe(), Evaluation::of(true));
        p.setEvaluation(c.script, c.outcome);
        CDP cdp(p.url(), sleeper);
        const auto out = test::tryRun(cdp.extensionControl(kA, c.action), 5s);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(createdUrls(p), QStringList{"chrome://extensions/"});
        EXPECT_TRUE(p.openTabs().isEmpty());
        // The last evaluate is the control script, since the readiness probes come before it.
        const PeerCommand& eval = *std::find_if(p.commands().rbegin(), p.commands().rend(), [](const PeerCommand& x) {
            return x.method == QLatin1String("Runtime.evaluate");
        });
        EXPECT_EQ(eval.params.value("expression").toString(), c.script);
        // Control scripts run with a user gesture, unlike the inventory.
        EXPECT_EQ(eval.params.value("userGesture"), QJsonValue(true));
    }
}

// A reload that never settles (a real browser does this for a disabled extension) runs into the watchdog.
TEST_F(ExtensionPeer, ReloadThatNeverSettlesEndsInTheWatchdog) {
    peer.setEvaluation(extension_scripts::reload(kA), Evaluation::silent());
    // Fires only for the reload script's evaluate, not the readiness probe. It then moves the
    // watchdog clock the full 12 s, because the silent reload never answers.
    QObject::connect(&peer, &DevToolsPeer::commandReceived, &peer, [&](qint64, const QString& method) {
        if (method != QLatin1String("Runtime.evaluate") || evaluated(peer).last() != extension_scripts::reload(kA)) return;
        QTimer::singleShot(0, &peer, [&] { sleeper.watchdogs.advance(12); });
    });
    auto cdp = open();
    const auto out = test::tryRun(cdp->extensionControl(kA, QStringLiteral("reload")), 5s);
    EXPECT_FALSE(out.ok());
    // The failure comes from the watchdog (close 1001), not from an unconfirmed reload.
    EXPECT_NE(out.error, QStringLiteral("扩展恢复操作未确认"));
    test::pumpUntil([&] { return peer.closeCode().has_value(); });
    EXPECT_EQ(peer.closeCode(), std::optional<int>(1001));
}

TEST_F(ExtensionPeer, RuntimeFindsTheRunningWorker) {
    // Two same-named workers with different ids, an extension page that is not a worker, and a
    // service worker on a web address. Only the two extension workers have identity answers.
    peer.setTargets({worker("sw-other", kB), worker("sw-a", kA),
                     QJsonObject{{"targetId", "page"}, {"type", "page"}, {"url", "chrome-extension://" + kA + "/p.html"}},
                     QJsonObject{{"targetId", "web"}, {"type", "service_worker"}, {"url", "https://x.example/sw.js"}}});
    peer.setEvaluation(extension_scripts::identityProbe(), Evaluation::of(identity(kName, kB)), "sw-other");
    peer.setEvaluation(extension_scripts::identityProbe(), Evaluation::of(identity(kName, kA, "2.0")), "sw-a");
    auto cdp = open();

    // With an id, a running same-named extension of another id is not even probed.
    const auto byID = test::tryRun(cdp->runtime(kName, kA), 5s);
    ASSERT_TRUE(byID.ok()) << byID.error.toStdString();
    EXPECT_EQ(byID.value->target, QStringLiteral("sw-a"));
    EXPECT_EQ(byID.value->info, identity(kName, kA, "2.0"));
    QStringList probed;
    for (const PeerCommand& c : peer.commands())
        if (c.method == QLatin1String("Runtime.evaluate")) probed.append(c.target);
    // With an id given, only the worker whose address carries that id is probed.
    EXPECT_EQ(probed, QStringList{"sw-a"});

    // Without an id both copies answer: ambiguous.
    EXPECT_EQ(test::tryRun(cdp->runtime(kName, std::nullopt), 5s).error,
              QStringLiteral("同名插件后台不唯一，停止操作：") + kName);
    // Both lookups were settled from running workers, so no inventory tab was opened.
    EXPECT_TRUE(createdUrls(peer).isEmpty());
}

TEST_F(ExtensionPeer, RuntimeLeavesOutWorkersThatDoNotAnswerOrDoNotMatch) {
    // One worker throws and one reports another name; both are left out, leaving sw-a the single
    // match.
    peer.setTargets({worker("sw-throws", kB), worker("sw-other-name", kB), worker("sw-a", kA)});
    peer.setEvaluation(extension_scripts::identityProbe(), Evaluation::throws(), "sw-throws");
    peer.setEvaluation(extension_scripts::identityProbe(), Evaluation::of(identity("Other", kB)), "sw-other-name");
    peer.setEvaluation(extension_scripts::identityProbe(), Evaluation::of(identity(kName, kA)), "sw-a");
    auto cdp = open();
    const auto out = test::tryRun(cdp->runtime(kName, std::nullopt), 5s);
    ASSERT_TRUE(out.ok()) << out.error.toStdString();
    EXPECT_EQ(out.value->target, QStringLiteral("sw-a"));

    // A worker that reports another id than its address is not the one asked for.
    DevToolsPeer p;
    p.setTargets({worker("sw-liar", kA)});
    p.setEvaluation(extension_scripts::identityProbe(), Evaluation::of(identity(kName, kB)), "sw-liar");
    CDP other(p.url(), sleeper);
    EXPECT_EQ(test::tryRun(other.runtime(kName, kA), 5s).error, QStringLiteral("插件后台尚未运行：") + kName);
}

TEST_F(ExtensionPeer, RuntimeWakesTheOneEnabledCopyOnce) {
    // One disabled and one enabled copy, and no worker at first. The hook adds sw-a when
    // startWorker arrives, so the lookup after the 500 ms pause finds it.
    peer.setEvaluation(extension_scripts::inventory(kName),
                       Evaluation::of(QJsonArray{row(kB, "DISABLED"), row(kA, "ENABLED")}));
    peer.setEvaluation(extension_scripts::identityProbe(), Evaluation::of(identity(kName, kA)), "sw-a");
    peer.setHook([this](const PeerCommand& c) {
        if (c.method == QLatin1String("ServiceWorker.startWorker")) peer.addTarget(worker("sw-a", kA));
        return false;
    });
    auto cdp = open();
    const auto out = test::tryRun(cdp->runtime(kName, std::nullopt), 5s);
    ASSERT_TRUE(out.ok()) << out.error.toStdString();
    EXPECT_EQ(out.value->target, QStringLiteral("sw-a"));
    EXPECT_EQ(sleeper.pauses, QList<qint64>{500});
    EXPECT_TRUE(peer.openTabs().isEmpty());

    QStringList wake;
    // Collects from the about:blank createTarget up to the closeTarget. " @target" marks commands
    // sent on a session; tab-2 is the peer's name for the second tab created, after the extensions
    // page.
    bool inWake = false;
    for (const PeerCommand& c : peer.commands()) {
        if (c.method == QLatin1String("Target.createTarget") && c.params.value("url") == QJsonValue("about:blank"))
            inWake = true;
        if (!inWake) continue;
        wake.append(c.method + (c.session ? QStringLiteral(" @") + c.target : QString()));
        if (c.method == QLatin1String("Target.closeTarget")) break;
    }
    EXPECT_EQ(wake, (QStringList{"Target.createTarget", "Target.attachToTarget", "ServiceWorker.enable @tab-2",
                                 "ServiceWorker.startWorker @tab-2", "Target.detachFromTarget", "Target.closeTarget"}));
    const auto start = std::find_if(peer.commands().begin(), peer.commands().end(), [](const PeerCommand& c) {
        return c.method == QLatin1String("ServiceWorker.startWorker");
    });
    // The wake-up targets the extension's origin, with a trailing slash, as the worker scope.
    EXPECT_EQ(start->params, (QJsonObject{{"scopeURL", "chrome-extension://" + kA + "/"}}));

    // Both temporary tabs, the extension page's and the wake-up's, open behind the window's current tab.
    QList<QJsonObject> opened;
    for (const PeerCommand& c : peer.commands())
        if (c.method == QLatin1String("Target.createTarget")) opened.append(c.params);
    EXPECT_EQ(opened, (QList<QJsonObject>{{{"url", "chrome://extensions/"}, {"background", true}},
                                          {{"url", "about:blank"}, {"background", true}}}));
}

TEST_F(ExtensionPeer, RuntimeFailuresAroundTheWakeUp) {
    struct Case {
        // wakes tells whether an about:blank tab is expected, that is, whether a wake-up was
        // attempted.
        const char* name;
        std::optional<QString> id;
        QJsonArray inventory;
        bool startFails;
        QString error;
        bool wakes;
    };
    // Without an id, exactly one enabled row with an id is required, and its id must have the
    // valid form. With a valid id given, the wake-up happens even though the inventory is empty.
    const QList<Case> cases = {
        {"two enabled copies", std::nullopt, {row(kA, "ENABLED"), row(kB, "ENABLED")}, false,
         "插件目录标识不唯一或未启用：" + kName, false},
        {"only disabled copies", std::nullopt, {row(kA, "DISABLED")}, false, "插件目录标识不唯一或未启用：" + kName, false},
        {"an enabled row without id", std::nullopt, {QJsonObject{{"state", "ENABLED"}}}, false,
         "插件目录标识不唯一或未启用：" + kName, false},
        {"an inventory id of the wrong form", std::nullopt, {row("x", "ENABLED")}, false, "插件标识无效", false},
        {"given id of the wrong form", kA.toUpper(), {}, false, "插件标识无效", false},
        {"woken but still not running", kA, {}, false, "插件后台尚未运行：" + kName, true},
        {"the wake-up command fails", kA, {}, true, "浏览器不支持或未完成操作：ServiceWorker.startWorker", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DevToolsPeer p;
        p.setEvaluation(extension_scripts::readinessProbe(), Evaluation::of(true));
        p.setEvaluation(extension_scripts::inventory(kName), Evaluation::of(c.inventory));
        // A running same-named copy of another id is never the one asked for.
        if (c.id) {
            // A running same-named copy under kB, which must not satisfy a request for kA.
            p.setTargets({worker("sw-b", kB)});
            p.setEvaluation(extension_scripts::identityProbe(), Evaluation::of(identity(kName, kB)), "sw-b");
        }
        // Only in the failing case is startWorker answered with an error; everything else gets the
        // default answers.
        p.setHook([&p, &c](const PeerCommand& cmd) {
            if (!c.startFails || cmd.method != QLatin1String("ServiceWorker.startWorker")) return false;
            p.answerError(cmd.id);
            return true;
        });
        PauseRecorder pauses;
        CDP cdp(p.url(), pauses);
        EXPECT_EQ(test::tryRun(cdp.runtime(kName, c.id), 5s).error, c.error);
        EXPECT_EQ(createdUrls(p).contains("about:blank"), c.wakes);
        // Every path closes its temporary tabs.
        EXPECT_TRUE(p.openTabs().isEmpty());
        if (c.startFails) {
            // When startWorker fails, no detach is sent, yet the wake-up tab is still closed.
            EXPECT_FALSE(p.methods().contains("Target.detachFromTarget"));
        }
    }
}
