/*
 * Tests the engine's diagnostics export, which writes a JSON file into the harness's fake home;
 * the fixture exports and parses the result. The tests cover the exact compact, key-sorted bytes
 * for an empty engine; the statuses, events and per-window fields, with secrets and token receipts
 * left out; a limit of the newest 10000 events whether sent or not; rewriting the whole file on
 * each export; and failures that leave the target and its folder as they were.
 */
#include "EngineHarness.h"

#include "util/Json.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

class Diagnostics : public ::testing::Test {
protected:
    EngineHarness h;
    // Members are initialized in declaration order, so h exists before h.create() and h.home are
    // used.
    std::unique_ptr<Engine> engine = h.create();
    QString target = h.home.file(QStringLiteral("Orv-设备诊断.json"));

    QJsonObject exported() {
        engine->exportDiagnostics(target);
        return json::parseObject(readFile(target));
    }
};

TEST_F(Diagnostics, EmptyStateIsOneCompactSortedObject) {
    engine->exportDiagnostics(target);
    // The expected bytes have no whitespace, keys in alphabetical order, the default statuses,
    // empty arrays and the connection's machine id.
    const QByteArray expected = QStringLiteral(R"({"app_version":"3.0.0","bit_status":"待检测","events":[],"machine_id":"%1",)"
                                               R"("orv_status":"尚未连接","profiles":[]})")
                                    .arg(engine->connection().machineID)
                                    .toUtf8();
    EXPECT_EQ(readFile(target), expected);
}

TEST_F(Diagnostics, HoldsStatusesEventsAndEveryWindowButNoSecret) {
    const QString secret = QStringLiteral("bk-91c0ffee77");
    engine->parts().log.addSecret(secret);
    // The secret is both registered with the log and stored in the keychain; it must not appear in
    // the exported bytes.
    h.keychain->items[{QStringLiteral("quorlen.orv.wendar"), QStringLiteral("bit-key")}] = secret.toUtf8();
    engine->setBitStatus(QStringLiteral("已连接 · 2 个窗口"));
    engine->setOrvStatus(QStringLiteral("已连接 · 日志已同步"));

    ManagedProfile live(QStringLiteral("w1"), QStringLiteral("一"), {Plugin(QStringLiteral("seat"), QStringLiteral("S"), QStringLiteral("1.2"))});
    live.status = QStringLiteral("插件已运行 · 业务页登录待核验");
    live.runtime.insert(QStringLiteral("seat"), QStringLiteral("1.2"));
    // The Live observation is expected to export as broadcast "live", while w2 has no observation
    // and exports as "unknown".
    live.gate.observe(BroadcastObservation(BroadcastState::Live, QStringLiteral("抖音当前房间明确状态"), 100));
    live.lastError = QStringLiteral("key ") + secret;
    const ManagedProfile fresh(QStringLiteral("w2"), QStringLiteral("二"), {});
    engine->parts().book.setWindows({live, fresh});
    // The token receipt's value "digest" must not appear in the file either.
    engine->parts().book.setTokenReceipts({{QStringLiteral("w1:seat"), QStringLiteral("digest")}});

    engine->log(QStringLiteral("比特连接 key=") + secret, QStringLiteral("warn"), QStringLiteral("w1"), QString());
    // Advancing the clock gives the second event a later time; it comes first in the export (task
    // job-1), so events are listed newest first.
    h.clock->advance(1);
    engine->log(QStringLiteral("新一条 ") + secret, QStringLiteral("info"), QString(), QStringLiteral("job-1"));

    const QJsonObject d = exported();
    EXPECT_EQ(d.keys(), (QStringList{QStringLiteral("app_version"), QStringLiteral("bit_status"), QStringLiteral("events"),
                                     QStringLiteral("machine_id"), QStringLiteral("orv_status"), QStringLiteral("profiles")}));
    EXPECT_EQ(d.value(QStringLiteral("app_version")).toString(), Engine::version());
    EXPECT_EQ(d.value(QStringLiteral("bit_status")).toString(), QStringLiteral("已连接 · 2 个窗口"));
    EXPECT_EQ(d.value(QStringLiteral("orv_status")).toString(), QStringLiteral("已连接 · 日志已同步"));
    EXPECT_EQ(d.value(QStringLiteral("machine_id")).toString(), engine->connection().machineID);

    const QJsonArray events = d.value(QStringLiteral("events")).toArray();
    ASSERT_EQ(events.size(), 2);
    const QList<Event> stored = engine->parts().store.events(false, 10);
    EXPECT_EQ(Event::fromJson(events[0]), stored[0]);
    EXPECT_EQ(Event::fromJson(events[1]), stored[1]);
    // Each event exports exactly six keys, matching the stored Event through fromJson.
    EXPECT_EQ(events[0].toObject().keys().size(), 6);
    EXPECT_EQ(events[0].toObject().value(QStringLiteral("task")).toString(), QStringLiteral("job-1"));

    const QJsonArray profiles = d.value(QStringLiteral("profiles")).toArray();
    ASSERT_EQ(profiles.size(), 2);
    // A profile exports only id, status, runtime and broadcast, so name, plugins and lastError
    // (which holds the secret) are left out.
    EXPECT_EQ(profiles[0].toObject(), (QJsonObject{{QStringLiteral("id"), QStringLiteral("w1")},
                                                   {QStringLiteral("status"), live.status},
                                                   {QStringLiteral("runtime"), QJsonObject{{QStringLiteral("seat"), QStringLiteral("1.2")}}},
                                                   {QStringLiteral("broadcast"), QStringLiteral("live")}}));
    // A fresh profile exports status 待安装 and an empty runtime object.
    EXPECT_EQ(profiles[1].toObject(), (QJsonObject{{QStringLiteral("id"), QStringLiteral("w2")},
                                                   {QStringLiteral("status"), QStringLiteral("待安装")},
                                                   {QStringLiteral("runtime"), QJsonObject{}},
                                                   {QStringLiteral("broadcast"), QStringLiteral("unknown")}}));

    const QByteArray bytes = readFile(target);
    EXPECT_FALSE(bytes.contains(secret.toUtf8()));
    EXPECT_FALSE(bytes.contains("digest"));
}

TEST_F(Diagnostics, OnlyTheNewest10000EventsSentOrNot) {
    {
        RawStore raw(engine->parts().root);
        // This inserts 10005 events with ids E00001 to E10005 and increasing times; i%2 alternates
        // the sent flag. Keeping the newest 10000 gives E10005 down to E00006, since 10005 − 10000
        // + 1 = 6.
        raw.exec(QStringLiteral(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10005) "
            "INSERT INTO events(id,at,body,sent) SELECT printf('E%05d',i), 1750000000.0+i, "
            "json_object('id',printf('E%05d',i),'at',1750000000.0+i,'level','info','profile','','task','',"
            "'message','m'||i), i%2 FROM n"));
    }
    const QJsonArray events = exported().value(QStringLiteral("events")).toArray();
    ASSERT_EQ(events.size(), 10000);
    EXPECT_EQ(events.first().toObject().value(QStringLiteral("id")).toString(), QStringLiteral("E10005"));
    EXPECT_EQ(events.last().toObject().value(QStringLiteral("id")).toString(), QStringLiteral("E00006"));
}

TEST_F(Diagnostics, ExportingAgainReplacesTheFileWhole) {
    // The 100000-byte file is longer than any export, so the start and end checks prove no old
    // bytes remain at the tail.
    writeFile(target, QByteArray(100000, 'x'));
    engine->exportDiagnostics(target);
    const QByteArray first = readFile(target);
    EXPECT_TRUE(first.startsWith("{\"app_version\""));
    EXPECT_TRUE(first.endsWith("}"));
    engine->setOrvStatus(QStringLiteral("连接中断"));
    engine->exportDiagnostics(target);
    const QJsonObject second = json::parseObject(readFile(target));
    EXPECT_EQ(second.value(QStringLiteral("orv_status")).toString(), QStringLiteral("连接中断"));
}

TEST_F(Diagnostics, AFailureLeavesTheTargetAsItWas) {
    writeFile(target, "previous export");
    {
        RawStore raw(engine->parts().root);
        // A body that is not JSON makes the export fail, and the previous file content must
        // survive.
        raw.exec(QStringLiteral("INSERT INTO events(id,at,body) VALUES('BAD',1,'not json')"));
    }
    EXPECT_NE(errorOf([&] { engine->exportDiagnostics(target); }), QString());
    EXPECT_EQ(readFile(target), QByteArray("previous export"));

    // A target whose folder is a file cannot be written; nothing is left behind.
    writeFile(h.home.file(QStringLiteral("blocker")), "file");
    EXPECT_NE(errorOf([&] { engine->exportDiagnostics(h.home.file(QStringLiteral("blocker/d.json"))); }), QString());
    EXPECT_EQ(readFile(h.home.file(QStringLiteral("blocker"))), QByteArray("file"));
}

}  // namespace
