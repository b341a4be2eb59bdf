// Runtime verification of a window's plugins against the scripted browser world: the running copy found
// by name and recorded id, the exact version comparison, the binding that must answer the Boolean true,
// the receipt digest, the released resume lease and the account check; every failure after the DevTools
// connection opened is recorded on the window, none before.
#include "DeliveryWorld.h"

#include "core/devtools/ExtensionScripts.h"
#include "core/network/BitClient.h"
#include "core/plugins/ExtensionContract.h"
#include "core/plugins/OperationRecords.h"
#include "support/PackageFixtures.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

// The seat plugin is given this name so the verifier treats it as the live seat.
const QString kSeat = contract::liveSeatName();
// Both tokens carry a distinctive marker so the last test can search every output text for them.
const QString kToken = QStringLiteral("plugin-token-SECRET-123");
const QString kSeatToken = QStringLiteral("seat-token-SECRET-456");
// The status every failure in these tests is expected to leave on the window.
const QString kNeedsAttention = QStringLiteral("需要处理");

class Verify : public ::testing::Test {
protected:
    // One managed window holding both plugins, running, with both plugins installed, both tokens
    // in the vault and every contract script answered successfully; room 123456 is what the
    // account check is built from.
    Verify() {
        ManagedProfile window(DeliveryWorld::kWindow, QStringLiteral("窗口一"), {a, seat});
        window.room = QStringLiteral("123456");
        w.engine->parts().book.setWindows({window});
        w.setRunning(true);
        // The 32-character id becomes the worker target, reached as `sw-` plus the id.
        install(a, QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
        install(seat, QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"));
        w.h.vault->set(Vault::pluginTokenAccount(DeliveryWorld::kWindow, a.id), kToken);
        w.h.vault->set(Vault::pluginTokenAccount(DeliveryWorld::kWindow, seat.id), kSeatToken);
        const QString base = w.engine->connection().orvBase;
        w.answer(contract::binding(kToken, base), Evaluation::of(true));
        w.answer(contract::binding(kSeatToken, base), Evaluation::of(true));
        w.answer(contract::liveAutoOpenOff(), Evaluation::of(true));
        w.answer(contract::accountCheck(QStringLiteral("123456")), Evaluation::of(QStringLiteral("抖音登录账号已核验")));
    }

    // Installs the plugin's package into its run folder and lets its copy run under `id`.
    void install(const Plugin& plugin, const QString& id, const QString& running = {}) {
        w.engine->parts().packages.install(makePackage(plugin.name, plugin.version), DeliveryWorld::kWindow, plugin.id);
        records().saveExtensionID(DeliveryWorld::kWindow, plugin.id, id);
        // `running` lets a test start the copy at a version other than the installed one; empty
        // means the installed version.
        w.extensions.append(ModelExtension{id, plugin.name, w.runFolder(plugin.id),
                                           running.isEmpty() ? plugin.version : running, true, true});
        w.sync();
    }
    OperationRecords records() { return OperationRecords(w.engine->parts().store); }
    // Empty text means the verification succeeded; it has 20 s to finish.
    QString verify() { return tryRun(w.engine->parts().operations.verifyRuntime(DeliveryWorld::kWindow), 20s).error; }
    ManagedProfile window() { return *w.engine->parts().book.find(DeliveryWorld::kWindow); }

    Plugin a{QStringLiteral("probe-a"), QStringLiteral("Probe A"), QStringLiteral("1.2")};
    Plugin seat{QStringLiteral("seat"), kSeat, QStringLiteral("2.0.1")};
    // Declared after `a` and `seat`; the constructor body uses all three, which are all built by
    // then.
    DeliveryWorld w;
};

TEST_F(Verify, EveryPluginRunsTheInstalledVersionWithTheBinding) {
    ASSERT_EQ(verify(), QString());
    const ManagedProfile p = window();
    EXPECT_EQ(p.status, QStringLiteral("插件已运行 · 抖音登录账号已核验"));
    EXPECT_EQ(p.lastError, QString());
    // The runtime map is keyed by plugin id and holds the version each copy reported.
    EXPECT_EQ(p.runtime, (QMap<QString, QString>{{a.id, "1.2"}, {seat.id, "2.0.1"}}));
    // The receipt holds a digest of the token, never the token itself.
    EXPECT_EQ(w.engine->parts().book.tokenReceipts().value(WindowBook::receiptKey(p.id, a.id)), WindowBook::receiptDigest(kToken));
    EXPECT_EQ(w.engine->parts().book.tokenReceipts().value(WindowBook::receiptKey(p.id, seat.id)), WindowBook::receiptDigest(kSeatToken));
    // Saved, not only in memory.
    const auto saved = w.engine->parts().store.load<QList<ManagedProfile>>(QStringLiteral("profiles"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->value(0), p);

    // The binding goes to each plugin's own worker; only the live seat gets the auto-open switch and the
    // account check.
    const QString base = w.engine->connection().orvBase;
    EXPECT_TRUE(w.evaluatedIn("sw-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa").contains(contract::binding(kToken, base)));
    EXPECT_FALSE(w.evaluatedIn("sw-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa").contains(contract::liveAutoOpenOff()));
    const QStringList inSeat = w.evaluatedIn("sw-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    EXPECT_TRUE(inSeat.contains(contract::liveAutoOpenOff()));
    EXPECT_TRUE(inSeat.contains(contract::binding(kSeatToken, base)));
    EXPECT_TRUE(inSeat.contains(contract::accountCheck(QStringLiteral("123456"))));
    for (const PeerCommand& c : w.peer.commands())
        if (c.method == QLatin1String("Runtime.evaluate")) {
            // Every evaluation goes out without a user gesture.
            EXPECT_EQ(c.params.value("userGesture"), QJsonValue(false));
        }
    // After success the DevTools connection is closed with the normal close code 1000.
    pumpUntil([&] { return !w.peer.clientConnected(); });
    EXPECT_EQ(w.peer.closeCode(), 1000);
    // A first-attempt success never pauses.
    EXPECT_TRUE(w.sleeper->pauses.isEmpty());
}

// The account check runs only when the live seat is among the plugins; its answer text becomes the
// status suffix, and a non-text answer gives a generic pending suffix.
TEST_F(Verify, AccountTextsAndWindowsWithoutTheLiveSeat) {
    struct Case {
        const char* what;
        QList<Plugin> plugins;
        std::optional<QJsonValue> account;
        QString status;
    };
    const QList<Case> cases = {
        {"no plugins", {}, std::nullopt, "插件已运行 · 业务页登录待核验"},
        {"no live seat", {a}, std::nullopt, "插件已运行 · 业务页登录待核验"},
        {"waiting for the page", {a, seat}, QJsonValue(QStringLiteral("等待打开直播页")), "插件已运行 · 等待打开直播页"},
        {"not a text", {seat}, QJsonValue(true), "插件已运行 · 账号待核验"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        w.engine->parts().book.update(DeliveryWorld::kWindow, [&](ManagedProfile& p) {
            p.plugins = c.plugins;
            // A stale error is planted so each case also shows success clears it.
            p.lastError = QStringLiteral("earlier");
        });
        // Answers persist across cases, so the Boolean case comes after the text case and replaces
        // its answer.
        if (c.account) w.answer(contract::accountCheck(QStringLiteral("123456")), Evaluation::of(*c.account));
        EXPECT_EQ(verify(), QString());
        EXPECT_EQ(window().status, c.status);
        EXPECT_EQ(window().lastError, QString());
    }
}

// Each case plants one fault, checks the error, the one-second pauses, the status in memory and on
// disk, then restores the world and proves a clean run succeeds again.
TEST_F(Verify, FailuresAreRecordedOnTheWindow) {
    const QString base = w.engine->connection().orvBase;
    struct Case {
        const char* what;
        std::function<void()> arrange;
        QString error;
        int pauses;  // of 1 s, looking for the running copy
    };
    const QList<Case> cases = {
        {"no extension id recorded",
         [&] { w.engine->parts().store.remove(OperationRecords::extensionIDKey(DeliveryWorld::kWindow, a.id)); },
         "插件尚未运行：Probe A", 8},
        {"another running version (no numeric comparison)",
         [&] {
             // Versions are compared as text, so 1.2.0 fails against 1.2.
             w.extension("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")->version = "1.2.0";
             w.sync();
         },
         "插件运行版本与安装版本不同", 0},
        {"binding answers false", [&] { w.answer(contract::binding(kToken, base), Evaluation::of(false)); },
         "插件连接配置未保存", 0},
        {"binding answers a truthy non-Boolean", [&] { w.answer(contract::binding(kToken, base), Evaluation::of(1)); },
         "插件连接配置未保存", 0},
        {"binding API missing", [&] { w.answer(contract::binding(kToken, base), Evaluation::throws()); },
         "插件未正常应答", 0},
        {"the live seat's auto-open switch throws",
         [&] { w.answer(contract::liveAutoOpenOff(), Evaluation::throws()); }, "插件未正常应答", 0},
        {"resume of another version",
         [&] { records().saveResume(DeliveryWorld::kWindow, a.id, ResumeRecord::pending("OWNER", "1.1")); },
         "恢复版本尚未在浏览器中运行", 0},
        {"live seat without a recorded id for the account check",
         [&] {
             // The package is installed but no extension id is recorded for seat2, so the search
             // pauses eight times as with the first case.
             w.engine->parts().book.update(DeliveryWorld::kWindow, [&](ManagedProfile& p) {
                 p.plugins = {Plugin(QStringLiteral("seat2"), kSeat, QStringLiteral("2.0.1"))};
             });
             w.engine->parts().packages.install(makePackage(kSeat, "2.0.1"), DeliveryWorld::kWindow, "seat2");
         },
         "插件尚未运行：" + kSeat, 8},
    };
    for (int i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        c.arrange();
        // Cleared so only this case's pauses are counted.
        w.sleeper->pauses.clear();
        EXPECT_EQ(verify(), c.error);
        EXPECT_EQ(w.sleeper->count(1s), c.pauses);
        EXPECT_EQ(window().status, kNeedsAttention);
        EXPECT_EQ(window().lastError, c.error);
        const auto saved = w.engine->parts().store.load<QList<ManagedProfile>>(QStringLiteral("profiles"));
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->value(0).status, kNeedsAttention);
        // Put the world back for the next case.
        w.engine->parts().book.update(DeliveryWorld::kWindow, [&](ManagedProfile& p) { p.plugins = {a, seat}; });
        records().saveExtensionID(DeliveryWorld::kWindow, a.id, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
        w.extension("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")->version = "1.2";
        w.sync();
        w.answer(contract::binding(kToken, base), Evaluation::of(true));
        w.answer(contract::liveAutoOpenOff(), Evaluation::of(true));
        records().clearResume(DeliveryWorld::kWindow, a.id);
        // Checked here so a restore that misses something fails this case rather than the next
        // one.
        ASSERT_EQ(verify(), QString()) << "the world was not put back";
    }
}

// Only the first identity probe of Probe A is withheld; advancing the scripted clock from the
// event loop lets the command's watchdog expire without real waiting.
TEST_F(Verify, AnAnswerThatNeverComesCostsOneAttemptNotTheRest) {
    // The first identity probe of Probe A's worker is never answered, as by a worker still starting or on
    // its way out: the command's watchdog ends the connection, and the next attempt looks on a new one.
    const DevToolsPeer::Hook model = w.peer.hook();
    int silenced = 0;
    w.peer.setHook([&](const PeerCommand& c) {
        if (silenced == 0 && c.target == QLatin1String("sw-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa") &&
            c.params.value(QStringLiteral("expression")).toString() == extension_scripts::identityProbe()) {
            ++silenced;
            QTimer::singleShot(0, w.h.clock.get(), [&] { w.h.clock->advance(13); });
            // Taken by the hook and never answered.
            return true;
        }
        return model(c);
    });
    const int before = w.peer.connectionCount();
    EXPECT_EQ(verify(), QString());
    // The prior hook is restored before asserting, so later calls in the fixture see the usual
    // behaviour.
    w.peer.setHook(model);
    EXPECT_EQ(silenced, 1);
    // One pause between the silent attempt and the retry, and two connections in all: the dropped
    // one and the one that succeeded.
    EXPECT_EQ(w.sleeper->count(1s), 1);
    EXPECT_EQ(w.peer.connectionCount() - before, 2);
    EXPECT_EQ(window().status, QStringLiteral("插件已运行 · 抖音登录账号已核验"));
    EXPECT_EQ(window().runtime, (QMap<QString, QString>{{a.id, "1.2"}, {seat.id, "2.0.1"}}));
}

// A pending resume whose version matches the running one has its lease released by owner and its
// record cleared, so a second verification sends no further release.
TEST_F(Verify, AResumeOfTheRunningVersionIsReleasedOnce) {
    records().saveResume(DeliveryWorld::kWindow, a.id, ResumeRecord::pending("OWNER-1", "1.2"));
    w.answer(contract::releaseLease("OWNER-1"), Evaluation::of(true));
    ASSERT_EQ(verify(), QString());
    EXPECT_EQ(w.evaluatedIn("sw-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa").count(contract::releaseLease("OWNER-1")), 1);
    EXPECT_EQ(records().resume(DeliveryWorld::kWindow, a.id), ResumeRecord{});
    ASSERT_EQ(verify(), QString());
    EXPECT_EQ(w.evaluatedIn("sw-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa").count(contract::releaseLease("OWNER-1")), 1);
}

// Without a stored token the plugin is still verified but no binding script is sent and no receipt
// is written.
TEST_F(Verify, APluginWithoutTokenIsVerifiedWithoutBinding) {
    w.h.vault->remove(Vault::pluginTokenAccount(DeliveryWorld::kWindow, a.id));
    ASSERT_EQ(verify(), QString());
    for (const QString& script : w.evaluatedIn("sw-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"))
        EXPECT_FALSE(script.contains(QStringLiteral("orvSaveToken")));
    EXPECT_FALSE(w.engine->parts().book.tokenReceipts().contains(WindowBook::receiptKey(DeliveryWorld::kWindow, a.id)));
    EXPECT_EQ(window().status, QStringLiteral("插件已运行 · 抖音登录账号已核验"));
}

// An unmanaged id succeeds without any browser traffic; a stopped window and a missing client fail
// before connecting, leaving the window unchanged and the profiles never saved.
TEST_F(Verify, NothingIsWrittenBeforeTheConnectionOpens) {
    const ManagedProfile before = window();
    EXPECT_EQ(tryRun(w.engine->parts().operations.verifyRuntime(QStringLiteral("not-managed")), 10s).error, QString());
    EXPECT_EQ(w.browser.total(), 0u);

    w.setRunning(false);
    EXPECT_EQ(verify(), QStringLiteral("窗口没有运行，请先打开"));
    w.engine->parts().browser.setClient(nullptr);
    EXPECT_EQ(verify(), QStringLiteral("请先连接比特"));
    EXPECT_EQ(window(), before);
    EXPECT_FALSE(w.engine->parts().store.load<QList<ManagedProfile>>(QStringLiteral("profiles")).has_value());
}

// After a failed binding and a log line quoting both tokens, neither token may appear in the
// exported diagnostics, the window error, the engine error or the events.
TEST_F(Verify, NoPluginTokenReachesAnyText) {
    // The binding of one plugin fails after the other's token was used; the seat's throws.
    const QString base = w.engine->connection().orvBase;
    w.answer(contract::binding(kSeatToken, base), Evaluation::throws());
    EXPECT_NE(verify(), QString());
    w.engine->log(QStringLiteral("探针：") + kToken + QStringLiteral(" / ") + kSeatToken, QStringLiteral("info"),
                  DeliveryWorld::kWindow, QString());
    QTemporaryDir folder;
    const QString diagnostics = folder.filePath(QStringLiteral("diag.json"));
    w.engine->exportDiagnostics(diagnostics);
    QFile file(diagnostics);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString everything = QString::fromUtf8(file.readAll()) + window().lastError + w.engine->error() +
                               w.events().join(u'\n');
    for (const QString& token : {kToken, kSeatToken}) EXPECT_FALSE(everything.contains(token)) << token.toStdString();
    // The log prefix must survive, showing the line was kept with only the tokens removed.
    EXPECT_TRUE(everything.contains(QStringLiteral("探针：")));
}

}  // namespace
