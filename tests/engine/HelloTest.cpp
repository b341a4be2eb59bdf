// The hello against the Orv stand-in: what the report holds and in which order, how the event backlog
// drains, which token receipts go out, and how the reply is applied (order, type rules, failures).
#include "OrvFixture.h"

#include "core/network/OrvApi.h"
#include "core/storage/Store.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"
#include "core/network/BitClient.h"
#include "support/BitStandIn.h"
#include "support/TaskRunner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

// The device credential stored and accepted in SetUp; it must arrive as the X-Push-Token header.
const QString kCredential = QStringLiteral("orv_dev-7Hq2LmZ9");
const QString kConnected = QStringLiteral("已连接 · 日志已同步");
const QString kUnsupportedStatus = QStringLiteral("服务器尚未支持新版Wendar");
// The error of a hello whose reply does not carry protocol 2.
const QString kUnsupported = QStringLiteral("Orv 服务器尚未发布Wendar接口；本机安装与自检可用，自动托管等待服务端更新");
// The error when there is no usable device credential; no request is sent.
const QString kNoCredential = QStringLiteral("请先连接 Orv，或迁移本机旧Wendar");

QStringList idsOf(const QJsonArray& events) {
    QStringList out;
    for (const QJsonValue& e : events) out.append(e.toObject().value("id").toString());
    return out;
}

QStringList keysOf(const QJsonObject& o) { return o.keys(); }

class Hello : public OrvFixture {
protected:
    // Points the connection at the server and stores a credential that the server accepts. Without
    // these, each hello ends with kNoCredential.
    void SetUp() override {
        OrvFixture::SetUp();
        engine->parts().book.updateConnection([&](Connection& c) { c.orvBase = orv.base(); });
        setKeychainItem(Vault::kDeviceTokenAccount, kCredential);
        orv.acceptCredential(kCredential);
    }

    // Runs one heartbeat and returns its error text; it is empty on success.
    QString hello() { return errorOf(engine->heartbeat()); }

    // Three windows with the plugins a ("Ext A") and b ("Ext B") each.
    void threeWindows() {
        QList<ManagedProfile> windows;
        for (const char* id : {"w1", "w2", "w3"}) {
            ManagedProfile p(QString::fromLatin1(id), QStringLiteral("窗口 ") + id,
                             {Plugin("a", "Ext A", "1.2.0"), Plugin("b", "Ext B", "2.0")});
            windows.append(p);
        }
        // w2's Ext A at 1.10.0 checks that versions compare by number: 1.2.0 stays the lowest even
        // though it sorts higher as text.
        windows[1].plugins[0].version = QStringLiteral("1.10.0");
        windows[2].runtime.insert(QStringLiteral("b"), QStringLiteral("2.0"));
        windows[2].manual = false;
        windows[2].status = QStringLiteral("插件已运行 · 业务页登录待核验");
        engine->parts().book.setWindows(windows);
    }

    // Logs `count` events one virtual second apart; returns their ids, oldest first.
    QStringList logEvents(int count) {
        for (int i = 0; i < count; ++i) {
            // Each event gets a later time, so the backlog has a strict oldest-first order.
            h.clock->advance(1);
            engine->log(QStringLiteral("事件 %1").arg(i), QStringLiteral("info"), QString(), QString());
        }
        QStringList ids;
        for (const Event& e : engine->parts().store.events(true, 10000)) ids.append(e.id);
        return ids;
    }

    qsizetype pending() { return engine->parts().store.events(true, 10000).size(); }
};

TEST_F(Hello, ThreeWindowsAndAnEventBacklogDrainFiftyAtATimeOldestFirst) {
    threeWindows();
    const QStringList ids = logEvents(120);
    ASSERT_EQ(ids.size(), 120);

    // Receipts: w1/a confirmed for the stored token; w1/b confirmed for an older token; w2/a stored but
    // never confirmed; w3/b confirmed, with a running version.
    setKeychainItem(Vault::pluginTokenAccount("w1", "a"), "tok-1a");
    setKeychainItem(Vault::pluginTokenAccount("w1", "b"), "tok-1b-new");
    setKeychainItem(Vault::pluginTokenAccount("w2", "a"), "tok-2a");
    setKeychainItem(Vault::pluginTokenAccount("w3", "b"), "tok-3b");
    // w1:b records the digest of an older token, and w2:a has no record, so neither is confirmed.
    engine->parts().book.setTokenReceipts({{"w1:a", digestOf("tok-1a")}, {"w1:b", digestOf("tok-1b-old")}, {"w3:b", digestOf("tok-3b")}});
    engine->parts().book.setEnrollments({{"w3", "REQ-3"}});

    ASSERT_EQ(hello(), QString());
    const QJsonObject first = orv.hellos().at(0);
    // QJsonObject::keys() returns sorted keys, so this checks which keys are present, not their
    // order in the body.
    EXPECT_EQ(keysOf(first), QStringList({"device_status", "events", "ext_versions", "helper_ver", "machine_id", "os",
                                          "profile_plugins", "protocol", "register_profiles", "seat_scope",
                                          "token_receipts"}));
    EXPECT_EQ(first.value("machine_id").toString(), engine->connection().machineID);
    EXPECT_EQ(first.value("os").toString(), "darwin");
    EXPECT_EQ(first.value("helper_ver").toString(), Engine::version());
    EXPECT_EQ(first.value("seat_scope").toString(), "all");
    const QJsonValue protocol = first.value("protocol");
    EXPECT_TRUE(protocol.isDouble() && protocol.toDouble() == 2);
    // protocol must be sent as the JSON integer 2, not a string or a fraction.
    EXPECT_TRUE(orv.requests(OrvRoute::Hello).at(0).body.find("\"protocol\":2,") != std::string::npos);
    EXPECT_EQ(orv.requests(OrvRoute::Hello).at(0).header("X-Push-Token"), kCredential.toStdString());

    // Windows in order, plugins in order; the lowest version per plugin name.
    const QJsonArray windows = first.value("profile_plugins").toArray();
    ASSERT_EQ(windows.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject w = windows.at(i).toObject();
        EXPECT_EQ(w.value("profile_id").toString(), QStringLiteral("w%1").arg(i + 1));
        EXPECT_EQ(w.value("label").toString(), QStringLiteral("窗口 w%1").arg(i + 1));
        EXPECT_EQ(w.value("plugins").toArray(), QJsonArray({"Ext A", "Ext B"}));
    }
    EXPECT_EQ(first.value("ext_versions").toObject(), QJsonObject({{"Ext A", "1.2.0"}, {"Ext B", "2.0"}}));
    const QJsonArray status = first.value("device_status").toArray();
    ASSERT_EQ(status.size(), 3);
    // A window without a broadcast observation reports "unknown". Runtime lists what is running,
    // here only b at 2.0.
    EXPECT_EQ(status.at(2).toObject(), QJsonObject({{"profile_id", "w3"},
                                                     {"status", "插件已运行 · 业务页登录待核验"},
                                                     {"runtime", QJsonObject{{"b", "2.0"}}},
                                                     {"broadcast", "unknown"},
                                                     {"manual", false}}));
    EXPECT_EQ(status.at(0).toObject().value("manual"), QJsonValue(true));
    EXPECT_EQ(status.at(0).toObject().value("runtime"), QJsonValue(QJsonObject()));
    // Enrollments are reported as register_profiles. Once the server enrolls them, the enrollment
    // map is emptied.
    EXPECT_EQ(first.value("register_profiles").toArray(),
              QJsonArray({QJsonObject{{"profile_id", "w3"}, {"request_id", "REQ-3"}}}));

    // Receipts only where the recorded digest is exactly the stored token's.
    EXPECT_EQ(first.value("token_receipts").toArray(),
              QJsonArray({QJsonObject{{"profile_id", "w1"}, {"ext_key", "Ext A"}, {"digest", digestOf("tok-1a")},
                                      {"runtime_version", ""}},
                          QJsonObject{{"profile_id", "w3"}, {"ext_key", "Ext B"}, {"digest", digestOf("tok-3b")},
                                      {"runtime_version", "2.0"}}}));

    // The oldest 50 events, in the JSON form of an event; the acknowledged ones are marked sent.
    const QJsonArray events = first.value("events").toArray();
    EXPECT_EQ(idsOf(events), ids.mid(0, 50));
    const QJsonObject e0 = events.at(0).toObject();
    EXPECT_EQ(keysOf(e0), QStringList({"at", "id", "level", "message", "profile", "task"}));
    EXPECT_EQ(e0.value("message").toString(), "事件 0");
    // 120 logged, 50 sent and acknowledged: 70 still pending.
    EXPECT_EQ(pending(), 70);
    EXPECT_TRUE(engine->parts().book.enrollments().isEmpty());
    EXPECT_EQ(engine->orvStatus(), kConnected);

    // The rest go with the next hellos: 50, then 20, then none.
    ASSERT_EQ(hello(), QString());
    ASSERT_EQ(hello(), QString());
    ASSERT_EQ(hello(), QString());
    const auto all = orv.hellos();
    ASSERT_EQ(all.size(), 4);
    EXPECT_EQ(idsOf(all[1].value("events").toArray()), ids.mid(50, 50));
    EXPECT_EQ(idsOf(all[2].value("events").toArray()), ids.mid(100, 20));
    EXPECT_EQ(all[3].value("events").toArray(), QJsonArray());
    EXPECT_EQ(pending(), 0);
    // The acknowledgements cover every id once, in the logged order.
    EXPECT_EQ(orv.acknowledged(), ids);
}

TEST_F(Hello, OnlyAcknowledgedEventsAreMarkedSent) {
    const QStringList ids = logEvents(60);
    // The server acknowledges the first ten it receives, an id it never received, and nothing else.
    QJsonArray ack;
    for (const QString& id : ids.mid(0, 10)) ack.append(id);
    ack.append("UNKNOWN-ID");
    // The first hello sends 50 events but only 10 are acknowledged. The unknown id is ignored, so
    // 60 − 10 = 50 stay pending.
    orv.script(OrvRoute::Hello, OrvReply::json(QJsonObject{{"protocol", 2}, {"ack_events", ack}}));
    ASSERT_EQ(hello(), QString());
    EXPECT_EQ(pending(), 50);

    ASSERT_EQ(hello(), QString());
    // The next hello resends the unacknowledged ones from the oldest: ids 10 to 59.
    EXPECT_EQ(idsOf(orv.hellos().at(1).value("events").toArray()), ids.mid(10, 50));
    EXPECT_EQ(pending(), 0);
}

TEST_F(Hello, AReportWithoutWindowsStillCarriesEveryKey) {
    ASSERT_EQ(hello(), QString());
    const QJsonObject body = orv.hellos().at(0);
    EXPECT_EQ(body.value("ext_versions"), QJsonValue(QJsonObject()));
    for (const char* key : {"register_profiles", "profile_plugins", "token_receipts", "events", "device_status"})
        EXPECT_EQ(body.value(key), QJsonValue(QJsonArray())) << key;
    // With no browser client there is no port query, so browsers_open is left out.
    EXPECT_FALSE(body.contains("browsers_open"));
}

TEST_F(Hello, ExtVersionsKeepTheLowestVersionAndTheFirstOfEqualOnes) {
    engine->parts().book.setWindows({ManagedProfile("w1", "一", {Plugin("a", "Ext A", "1.10.0"), Plugin("b", "Ext B", "1.0")}),
                         ManagedProfile("w2", "二", {}),
                         ManagedProfile("w3", "三", {Plugin("a2", "Ext A", "1.2.0"), Plugin("b2", "Ext B", "1.0.0")})});
    ASSERT_EQ(hello(), QString());
    const QJsonObject body = orv.hellos().at(0);
    // Ext A: 1.2.0 is below 1.10.0. Ext B: 1.0 equals 1.0.0, so the first seen (w1's 1.0) is kept.
    EXPECT_EQ(body.value("ext_versions").toObject(), QJsonObject({{"Ext A", "1.2.0"}, {"Ext B", "1.0"}}));
    EXPECT_EQ(body.value("profile_plugins").toArray().at(1).toObject().value("plugins"), QJsonValue(QJsonArray()));
    EXPECT_EQ(body.value("device_status").toArray().size(), 3);
}

TEST_F(Hello, OpenWindowsAreReportedOnlyWhenThePortQueryAnswers) {
    BitStandInOptions options;
    options.realBrowsers = false;
    BitStandIn bit(options);
    const QString open = bit.addWindow("开着");
    bit.addWindow("关着");
    bit.openWindow(open);
    auto client = std::make_shared<BitClient>(bit.base(), QString(), std::make_shared<HTTP>(HttpTimeouts{5s, 10s}));
    engine->parts().browser.setClient(client);
    ASSERT_EQ(hello(), QString());
    // Only the open window is listed; the closed one is not.
    EXPECT_EQ(orv.hellos().at(0).value("browsers_open").toArray(), QJsonArray({open}));

    // A port query that fails leaves the key out; the hello still goes out and completes.
    bit.server().on("POST", "/browser/ports", HttpStandIn::status(500));
    ASSERT_EQ(hello(), QString());
    ASSERT_EQ(orv.hellos().size(), 2);
    EXPECT_FALSE(orv.hellos().at(1).contains("browsers_open"));
    EXPECT_EQ(engine->orvStatus(), kConnected);
}

TEST_F(Hello, AReplyIsAppliedInFull) {
    engine->parts().book.setWindows({ManagedProfile("w1", "一", {Plugin("a", "Ext A", "1"), Plugin("a-twin", "Ext A", "1")}),
                         ManagedProfile("w2", "二", {Plugin("b", "Ext B", "1")}),
                         ManagedProfile("w3", "三", {})});
    engine->parts().book.update("w2", [](ManagedProfile& p) { p.manual = false; });
    engine->parts().book.setEnrollments({{"w1", "R1"}, {"w3", "R3"}});
    orv.setAutoEnroll(false);
    // w3 is enrolled, so its request is dropped. The unknown "nobody" is ignored, and w1's
    // enrollment stays.
    orv.setHelloExtra(QJsonObject{{"enrolled", QJsonArray({"w3", "nobody"})}});
    // w2 and w3 are withdrawn, and the unknown "ghost" is ignored.
    orv.setBlocked({"w2", "w3", "ghost"});
    // The entry without a slug is dropped, a missing version becomes empty text, unknown keys are
    // ignored, and the order is kept.
    orv.setCatalog(R"([{"slug":"b","ext_key":"Ext B","version":"2.0"},{"ext_key":"no slug"},
                      {"slug":"c","ext_key":"Ext C"},{"slug":"a","ext_key":"Ext A","version":"1.1","extra":"x"}])");
    // Tokens for an unmanaged window, for a plugin name the window lacks, or without a token value
    // are skipped.
    orv.setPluginTokens(R"([{"profile_id":"w1","ext_key":"Ext A","token":"ptok-w1a"},
                           {"profile_id":"w2","ext_key":"Ext B","token":"ptok-w2b"},
                           {"profile_id":"w9","ext_key":"Ext A","token":"ptok-unmanaged"},
                           {"profile_id":"w2","ext_key":"Ext Z","token":"ptok-unknown-name"},
                           {"profile_id":"w3","ext_key":"Ext A"}])");
    SignalCount profilesChanged(engine.get(), &Engine::profilesChanged);

    ASSERT_EQ(hello(), QString());
    EXPECT_EQ(engine->parts().book.enrollments(), (QMap<QString, QString>{{"w1", "R1"}}));
    const ManagedProfile w2 = *engine->parts().book.find("w2");
    // A withdrawn window returns to manual takeover with the withdrawal status and error.
    EXPECT_TRUE(w2.manual);
    EXPECT_EQ(w2.status, "Orv 已取消托管");
    EXPECT_EQ(w2.lastError, "窗口已从服务端花名册移除");
    EXPECT_EQ(engine->parts().book.find("w3")->status, "Orv 已取消托管");
    EXPECT_EQ(engine->parts().book.find("w1")->status, ManagedProfile("w1", "一", {}).status);
    EXPECT_EQ(engine->profiles().size(), 3);
    // Each withdrawn window is its own change of the published list.
    EXPECT_EQ(profilesChanged.count(), 2);
    EXPECT_EQ(engine->catalog(), (QList<Plugin>{Plugin("b", "Ext B", "2.0"), Plugin("c", "Ext C", ""),
                                                 Plugin("a", "Ext A", "1.1")}));
    // The first plugin of that name in the window receives the token; nothing else is stored.
    EXPECT_EQ(keychainItem("plugin:w1:a"), QString("ptok-w1a"));
    EXPECT_EQ(keychainItem("plugin:w1:a-twin"), std::nullopt);
    EXPECT_EQ(keychainItem("plugin:w2:b"), QString("ptok-w2b"));
    EXPECT_EQ(h.keychain->items.size(), 3);  // the two tokens and the device credential
    EXPECT_TRUE(engine->parts().log.secrets().contains("ptok-w1a"));
    EXPECT_FALSE(engine->parts().log.secrets().contains("ptok-unmanaged"));
    EXPECT_EQ(engine->orvStatus(), kConnected);

    // Saved before the catalog and the tokens were applied, with the reply's changes.
    const auto saved = engine->parts().store.load<QList<ManagedProfile>>("profiles");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->at(1), w2);
    using Map = QMap<QString, QString>;
    EXPECT_EQ(engine->parts().store.load<Map>("enrollments"), engine->parts().book.enrollments());

    // A second delivery writes the tokens again (the keychain was changed meanwhile) and keeps each
    // secret once; withdrawing a withdrawn window rewrites the same values.
    setKeychainItem("plugin:w1:a", "changed");
    ASSERT_EQ(hello(), QString());
    EXPECT_EQ(keychainItem("plugin:w1:a"), QString("ptok-w1a"));
    EXPECT_EQ(engine->parts().log.secrets().count("ptok-w1a"), 1);
    EXPECT_EQ(engine->parts().log.secrets().count(kCredential), 1);
    // Withdrawing w2 a second time leaves its record equal to the first result.
    EXPECT_EQ(*engine->parts().book.find("w2"), w2);
}

TEST_F(Hello, AReplyWithOnlyTheProtocolSavesAndKeepsTheCatalog) {
    engine->setCatalog({Plugin("a", "Ext A", "1")});
    orv.setOverride(OrvRoute::Hello, OrvReply::json(QJsonObject{{"protocol", 2}}));
    ASSERT_EQ(hello(), QString());
    EXPECT_EQ(engine->catalog(), QList<Plugin>({Plugin("a", "Ext A", "1")}));
    EXPECT_EQ(engine->orvStatus(), kConnected);
    EXPECT_EQ(savedConnection(), engine->connection());

    // 2.0 counts as the number 2. An explicit empty catalog clears it, while a missing key keeps
    // the old one.
    orv.setOverride(OrvRoute::Hello, OrvReply::json(QJsonObject{{"protocol", 2.0}, {"catalog", QJsonArray()}}));
    ASSERT_EQ(hello(), QString());
    EXPECT_TRUE(engine->catalog().isEmpty());
}

// Each key whose value holds one element of the wrong type is ignored as a whole; the hello completes.
TEST_F(Hello, AKeyWithOneWrongElementIsIgnoredAsAWhole) {
    engine->parts().book.setWindows({ManagedProfile("w1", "一", {Plugin("a", "Ext A", "1")})});
    const QStringList ids = logEvents(2);
    const struct {
        const char* key;
        QJsonValue value;
    } cases[] = {
        {"ack_events", QJsonArray({ids[0], 5})},
        {"ack_events", QJsonValue(ids[0])},
        {"enrolled", QJsonArray({"w1", QJsonValue()})},
        {"blocked_profiles", QJsonArray({"w1", 1})},
        {"blocked_profiles", QJsonObject{{"w1", "w1"}}},
        {"catalog", QJsonArray({QJsonObject{{"slug", "x"}, {"ext_key", "X"}},
                                QJsonObject{{"slug", "y"}, {"ext_key", "Y"}, {"version", 2}}})},
        {"catalog", QJsonArray({QJsonObject{{"slug", "x"}, {"ext_key", "X"}}, "y"})},
        {"plugin_tokens", QJsonArray({QJsonObject{{"profile_id", "w1"}, {"ext_key", "Ext A"}, {"token", "t"}},
                                      QJsonObject{{"profile_id", "w1"}, {"ext_key", "Ext A"}, {"token", 7}}})},
    };
    // With automatic acknowledgement off, any drop in pending() would come from the reply's
    // ack_events alone.
    orv.setAutoAcknowledge(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        engine->parts().book.setEnrollments({{"w1", "R1"}});
        engine->setCatalog({Plugin("old", "Old", "1")});
        const ManagedProfile before = *engine->parts().book.find("w1");
        orv.setOverride(OrvRoute::Hello, OrvReply::json(QJsonObject{{"protocol", 2}, {c.key, c.value}}));
        // Reset so each case shows that the status is set to connected again.
        engine->setOrvStatus("尚未连接");
        ASSERT_EQ(hello(), QString());
        EXPECT_EQ(pending(), 2);
        EXPECT_EQ(engine->parts().book.enrollments().size(), 1);
        EXPECT_EQ(*engine->parts().book.find("w1"), before);
        EXPECT_EQ(engine->catalog(), QList<Plugin>({Plugin("old", "Old", "1")}));
        EXPECT_EQ(keychainItem("plugin:w1:a"), std::nullopt);
        EXPECT_EQ(engine->orvStatus(), kConnected);
    }
}

// "protocol" must be the number 2; any other reply changes only the status text.
TEST_F(Hello, AReplyOfAnotherProtocolChangesNothing) {
    engine->parts().book.setWindows({ManagedProfile("w1", "一", {Plugin("a", "Ext A", "1")})});
    engine->parts().book.setEnrollments({{"w1", "R1"}});
    engine->setCatalog({Plugin("old", "Old", "1")});
    const QStringList ids = logEvents(3);
    const QJsonObject everything{{"ack_events", QJsonArray::fromStringList(ids)},
                                 {"enrolled", QJsonArray({"w1"})},
                                 {"blocked_profiles", QJsonArray({"w1"})},
                                 {"catalog", QJsonArray({QJsonObject{{"slug", "n"}, {"ext_key", "New"}}})},
                                 {"plugin_tokens", QJsonArray({QJsonObject{
                                                       {"profile_id", "w1"}, {"ext_key", "Ext A"}, {"token", "t"}}})}};
    // A string "2", another number, a boolean, null, an array, and no key at all are each refused.
    const QJsonValue protocols[] = {QJsonValue("2"), QJsonValue(3), QJsonValue(true), QJsonValue(),
                                    QJsonValue(QJsonArray({2})), QJsonValue(QJsonValue::Undefined)};
    for (const QJsonValue& protocol : protocols) {
        SCOPED_TRACE(QJsonDocument(QJsonArray({protocol})).toJson().toStdString());
        QJsonObject reply = everything;
        if (!protocol.isUndefined()) reply.insert("protocol", protocol);
        orv.setOverride(OrvRoute::Hello, OrvReply::json(reply));
        engine->setOrvStatus(kConnected);
        const auto profiles = engine->profiles();
        EXPECT_EQ(hello(), kUnsupported);
        EXPECT_EQ(engine->orvStatus(), kUnsupportedStatus);
        EXPECT_EQ(pending(), 3);
        EXPECT_EQ(engine->parts().book.enrollments().size(), 1);
        EXPECT_EQ(engine->profiles(), profiles);
        EXPECT_EQ(engine->catalog(), QList<Plugin>({Plugin("old", "Old", "1")}));
        EXPECT_EQ(keychainItem("plugin:w1:a"), std::nullopt);
        // No connection record is stored, so the reply led to no save.
        EXPECT_FALSE(engine->parts().store.load<Connection>("connection").has_value());  // nothing saved
    }
}

TEST_F(Hello, WithoutAUsableCredentialNothingIsReadOrSent) {
    const struct {
        std::optional<QString> stored;
    } cases[] = {{std::nullopt}, {QString("")}, {QString("orv_dev\r\nX-Evil: 1")}};
    for (const auto& c : cases) {
        h.keychain->items.clear();
        if (c.stored) setKeychainItem(Vault::kDeviceTokenAccount, *c.stored);
        EXPECT_EQ(hello(), kNoCredential);
    }
    EXPECT_EQ(orv.total(), 0u);
    EXPECT_EQ(engine->orvStatus(), "尚未连接");

    // Asking twice adds the credential to the secrets once.
    setKeychainItem(Vault::kDeviceTokenAccount, kCredential);
    // Asked twice, the credential is added to the log's secrets only once.
    engine->orvHeaders();
    const HttpHeaders headers = engine->orvHeaders();
    EXPECT_EQ(headers, (HttpHeaders{{"X-Push-Token", kCredential}}));
    EXPECT_EQ(engine->parts().log.secrets().count(kCredential), 1);
}

TEST_F(Hello, FailuresBeforeAndDuringTheRequestChangeNothing) {
    engine->parts().book.setWindows({ManagedProfile("w1", "一", {Plugin("a", "Ext A", "1")})});
    logEvents(2);

    // A keychain that cannot read a plugin token ends the hello before anything is sent.
    h.keychain->failing.insert("plugin:w1:a");
    // A failing read of a plugin token ends the hello before the request.
    EXPECT_EQ(hello(), "无法读取钥匙串（-25308），请解锁 macOS 钥匙串");
    EXPECT_EQ(orv.total(), 0u);
    h.keychain->failing.clear();

    // Transport, status, shape and redirect failures of the request.
    const OrvReply replies[] = {OrvReply::error(500), OrvReply::json(QByteArray("[]")),
                                OrvReply::redirect(orv.base() + "/elsewhere"), OrvReply::error(401)};
    const QString messages[] = {"接口返回 HTTP 500", "响应不是 JSON 对象", "接口返回 HTTP 302",
                                "接口返回 HTTP 401，连接身份已失效或权限不足"};
    for (int i = 0; i < 4; ++i) {
        orv.script(OrvRoute::Hello, replies[i]);
        EXPECT_EQ(hello(), messages[i]);
    }
    // The redirect is reported as an HTTP 302 error and never followed.
    EXPECT_EQ(orv.server().count("/elsewhere"), 0u);
    // Nothing was acknowledged, so both events are still pending.
    EXPECT_EQ(pending(), 2);
    EXPECT_EQ(engine->orvStatus(), "尚未连接");
    EXPECT_FALSE(engine->parts().store.load<Connection>("connection").has_value());
}

TEST_F(Hello, AFailedSaveEndsTheHelloAfterTheAcknowledgements) {
    engine->parts().book.setWindows({ManagedProfile("w1", "一", {Plugin("a", "Ext A", "1")})});
    logEvents(2);
    orv.setCatalog(R"([{"slug":"n","ext_key":"New","version":"1"}])");
    orv.setPluginTokens(R"([{"profile_id":"w1","ext_key":"Ext A","token":"t"}])");
    RawStore raw(h.dataFolder());
    raw.exec("CREATE TRIGGER f BEFORE INSERT ON kv WHEN NEW.k='profiles' BEGIN SELECT RAISE(ABORT,'x'); END;");

    // The acknowledgements come before the save, so the events are marked sent. The catalog and
    // tokens come after it, so neither is applied.
    EXPECT_EQ(hello(), "任务保存失败，请检查磁盘空间");
    EXPECT_EQ(pending(), 0);  // acknowledged before the save
    EXPECT_TRUE(engine->catalog().isEmpty());
    EXPECT_EQ(keychainItem("plugin:w1:a"), std::nullopt);
    EXPECT_EQ(engine->orvStatus(), "尚未连接");
}

TEST_F(Hello, AFailedTokenWriteLeavesTheEarlierStepsApplied) {
    // Writes of one account fail; reads of it still work.
    h.keychain->failingWrites.insert("plugin:w1:b");
    // The old value stays readable while writes to this account fail.
    setKeychainItem("plugin:w1:b", "tb-old");
    engine->parts().book.setWindows({ManagedProfile("w1", "一", {Plugin("a", "Ext A", "1"), Plugin("b", "Ext B", "1")})});
    orv.setCatalog(R"([{"slug":"n","ext_key":"New","version":"1"}])");
    orv.setPluginTokens(R"([{"profile_id":"w1","ext_key":"Ext A","token":"ta"},
                           {"profile_id":"w1","ext_key":"Ext B","token":"tb"}])");

    // The tokens are written in order: Ext A's token lands before Ext B's write fails. The catalog
    // and save came earlier, and the connected status is never set.
    EXPECT_EQ(hello(), "钥匙串保存失败（-25308）");
    EXPECT_EQ(keychainItem("plugin:w1:a"), QString("ta"));
    EXPECT_EQ(engine->catalog(), QList<Plugin>({Plugin("n", "New", "1")}));
    EXPECT_EQ(savedConnection(), engine->connection());
    EXPECT_EQ(engine->orvStatus(), "尚未连接");
}

// The reply is applied to the windows as they are when it arrives, found by id.
TEST_F(Hello, TheReplyMeetsTheWindowsAsTheyAreWhenItArrives) {
    engine->parts().book.setWindows({ManagedProfile("w1", "一", {Plugin("a", "Ext A", "1")}),
                         ManagedProfile("w2", "二", {Plugin("b", "Ext B", "1")})});
    orv.script(OrvRoute::Hello, OrvReply::json(QJsonObject{{"protocol", 2},
                                                            {"blocked_profiles", QJsonArray({"w2"})},
                                                            {"plugin_tokens", QJsonArray({QJsonObject{
                                                                {"profile_id", "w2"}, {"ext_key", "Ext B"},
                                                                {"token", "tb"}}})}})
                                    .after(400ms));
    // While the request waits, w1 goes and w2 gets its plugin under another id.
    QTimer::singleShot(100ms, engine.get(), [this] {
        engine->parts().book.setWindows({ManagedProfile("w2", "二", {Plugin("b2", "Ext B", "1")})});
    });
    ASSERT_EQ(hello(), QString());
    ASSERT_EQ(engine->profiles().size(), 1);
    EXPECT_EQ(engine->profiles().at(0).status, "Orv 已取消托管");
    // The token goes to the plugin that carries that name in the window as it is now, b2.
    EXPECT_EQ(keychainItem("plugin:w2:b2"), QString("tb"));
    EXPECT_EQ(keychainItem("plugin:w2:b"), std::nullopt);
    // The report itself was built before: it still lists both windows.
    EXPECT_EQ(orv.hellos().at(0).value("profile_plugins").toArray().size(), 2);
}

}  // namespace
