// Taking the device credential, server address and machine id over from the legacy agent's file.
#include "OrvFixture.h"

#include "util/Errors.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

// Tests Engine::migrateLegacy, which reads the legacy agent's JSON file in the temporary home and
// takes over its token, server address and machine id. SetUp saves a known connection with
// automatic mode on and keeps a copy in `before`. Each test then compares the engine's connection,
// the saved "connection" record, the keychain, the event store and the log's secret list against
// that copy. migrate() runs the migration to completion and returns its error text, which is empty
// on success. A successful run stores the credential, stores one info event, turns automatic mode
// off and leaves the legacy file untouched; a refused run changes nothing.
const QString kConfig = QStringLiteral(".orv-helper/config.json");
// Exact text of the single info event that a successful migration stores.
const QString kMigrated = QStringLiteral("已迁移旧Wendar连接；自动控制保持关闭，完成自检后可接管");
// Error returned when the file holds no usable token: absent, not a string, empty, or containing a
// line break.
const QString kNoToken = QStringLiteral("旧Wendar没有可迁移的设备凭证");

class Migration : public OrvFixture {
protected:
    void SetUp() override {
        OrvFixture::SetUp();
        // These values differ from everything the legacy files hold and autoRun starts true, so a
        // test can see migration overwrite the address and machine id and switch automatic mode
        // off.
        engine->parts().book.updateConnection([](Connection& c) {
            c.orvBase = QStringLiteral("https://before.orv.example");
            c.machineID = QStringLiteral("mac-before");
            c.autoRun = true;
        });
        // Persisting before taking the snapshot makes the saved record equal `before`, which the
        // refusing cases compare savedConnection() against.
        engine->persist();
        before = engine->connection();
    }

    // Takes raw bytes so tests can write truncated, non-object or oversized content; the
    // QJsonObject overload serialises first and delegates here.
    void writeConfig(const QByteArray& bytes) { h.home.write(kConfig, bytes); }
    void writeConfig(const QJsonObject& config) { writeConfig(QJsonDocument(config).toJson()); }
    // errorOf runs the migration task with a 30-second limit and turns any failure into its error
    // text.
    QString migrate() { return test::errorOf([this] { engine->migrateLegacy(); }); }

    Connection before;
};

TEST_F(Migration, TakesOverCredentialServerAndMachineID) {
    writeConfig(QJsonObject{{"token", "orv_legacy-Tok3n"},
                            {"orv", "https://orv.example.com/"},
                            {"base", "https://other.example.com"},
                            {"machine_id", "mac-01.office_A"},
                            {"interval", 30}});
    // The bytes and modification time are captured first, so the last two checks prove the legacy
    // file was only read.
    const QByteArray original = test::readFile(h.home.file(kConfig));
    const QDateTime modified = QFileInfo(h.home.file(kConfig)).lastModified();

    ASSERT_EQ(migrate(), QString());
    EXPECT_EQ(keychainItem(Vault::kDeviceTokenAccount), QString("orv_legacy-Tok3n"));
    // The migrated token joins the log's secret list, while the refusing test shows a refused file
    // adds none.
    EXPECT_TRUE(engine->parts().log.secrets().contains("orv_legacy-Tok3n"));
    // "orv" wins over "base" and is kept as written, trailing slash included; bitBase is carried
    // over from before and automatic mode ends up false.
    const Connection expected(before.bitBase, "https://orv.example.com/", "mac-01.office_A", false);
    EXPECT_EQ(engine->connection(), expected);
    EXPECT_EQ(savedConnection(), expected);
    // Reads up to 10 stored events; exactly one must exist.
    const QList<Event> events = engine->parts().store.events(false, 10);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].message, kMigrated);
    EXPECT_EQ(events[0].level, "info");
    // The migration event belongs to no profile and no task.
    EXPECT_EQ(events[0].profile, QString());
    EXPECT_EQ(events[0].task, QString());
    EXPECT_EQ(orv.total(), 0u);  // nothing is sent

    EXPECT_EQ(test::readFile(h.home.file(kConfig)), original);
    EXPECT_EQ(QFileInfo(h.home.file(kConfig)).lastModified(), modified);
}

// Migrations run one after another on the same engine, so each case overwrites the address left by
// the previous one.
TEST_F(Migration, ChoosesTheAddress) {
    const struct {
        QJsonObject config;
        QString address;
    } cases[] = {
        {{{"orv", "https://a.example"}, {"base", "https://b.example"}}, "https://a.example"},
        {{{"base", "https://b.example"}}, "https://b.example"},
        {{{"orv", 443}, {"base", "http://127.0.0.1:8080"}}, "http://127.0.0.1:8080"},
        {{{"orv", QJsonValue()}, {"base", QJsonArray()}}, QString::fromLatin1(kDefaultBase)},
        {{}, QString::fromLatin1(kDefaultBase)},
    };
    // A string "orv" wins; a non-string "orv" falls back to "base"; with neither a string,
    // kDefaultBase from the build settings is used. Plain http is taken for the loopback base in
    // the third case, while the refusing test rejects plain http for another host.
    for (const auto& c : cases) {
        QJsonObject config = c.config;
        // Each case needs a token, otherwise migration would refuse with kNoToken before choosing
        // an address.
        config.insert("token", "t");
        writeConfig(config);
        ASSERT_EQ(migrate(), QString());
        EXPECT_EQ(engine->connection().orvBase, c.address);
    }
}

TEST_F(Migration, TakesTheMachineIDOnlyWhenItIsValid) {
    // One letter plus 63 digits makes 64 characters, the longest id taken; the 65-character
    // variant below is refused.
    const QString longest = "a" + QString(63, u'9');
    const struct {
        QJsonValue id;
        bool taken;
    } cases[] = {
        {"mac-01.office_A", true}, {longest, true}, {"ab", true},
        {"a", false}, {"-abc", false}, {longest + "9", false}, {"mac 01", false}, {"mac-01\n", false},
        {"mäc-01", false}, {7, false}, {QJsonValue(), false},
    };
    for (const auto& c : cases) {
        // Wrapping the value in a JSON array lets the trace print non-string ids such as 7 or
        // null.
        SCOPED_TRACE(QJsonDocument(QJsonArray({c.id})).toJson().toStdString());
        // Restoring the old id each round means a refused id shows as "unchanged" and not as the
        // id accepted in the previous case.
        engine->parts().book.updateConnection([&](Connection& conn) { conn.machineID = before.machineID; });
        writeConfig(QJsonObject{{"token", "t"}, {"machine_id", c.id}});
        ASSERT_EQ(migrate(), QString());
        // An invalid id never fails the migration; it is only skipped. Taken ids run from 2 to 64
        // characters, begin with a letter or digit, and use only ASCII letters, digits, '-', '.'
        // and '_'.
        EXPECT_EQ(engine->connection().machineID, c.taken ? c.id.toString() : before.machineID);
    }
}

TEST_F(Migration, TheTestEnvironmentNeverTakesTheMachineID) {
    engine.reset();
    // With isolatedQA set, a valid legacy machine id is still ignored while the address is taken.
    engine = makeEngine([](EngineEnvironment& e) { e.isolatedQA = true; });
    const QString machineID = engine->connection().machineID;
    writeConfig(QJsonObject{{"token", "t"}, {"machine_id", "mac-01.office_A"}, {"orv", "https://a.example"}});
    ASSERT_EQ(migrate(), QString());
    EXPECT_EQ(engine->connection().machineID, machineID);
    EXPECT_EQ(engine->connection().orvBase, "https://a.example");
}

// A refused file changes nothing: keychain, connection (in memory and saved), event log, secrets.
TEST_F(Migration, RefusesABadFileWithoutChangingAnything) {
    // This credential must survive every refused case, including the one whose keychain write
    // fails.
    setKeychainItem(Vault::kDeviceTokenAccount, "orv_current");
    const struct {
        const char* name;
        std::optional<QByteArray> file;  // nullopt: no file
        QString message;                 // empty: any error
        bool keychainFails;
    } cases[] = {
        {"missing file", std::nullopt, {}, false},
        {"not JSON", QByteArray("{\"token\": "), {}, false},
        {"JSON but not an object", QByteArray(R"(["token"])"), "响应不是 JSON 对象", false},
        {"no token", QByteArray(R"({"orv":"https://a.example"})"), kNoToken, false},
        {"token a number", QByteArray(R"({"token":12345})"), kNoToken, false},
        {"empty token", QByteArray(R"({"token":""})"), kNoToken, false},
        {"token with a line break", QByteArray(R"({"token":"t\r\nX-Evil: 1"})"), kNoToken, false},
        {"empty orv", QByteArray(R"({"token":"t","orv":"","base":"https://b.example"})"), "接口地址格式不正确", false},
        {"plain http elsewhere", QByteArray(R"({"token":"t","orv":"http://orv.example.com"})"), "Orv 地址必须使用 HTTPS", false},
        {"address with a path", QByteArray(R"({"token":"t","base":"https://orv.example.com/api"})"), "接口地址格式不正确", false},
        {"oversized", QByteArray(R"({"token":"t","pad":")") + QByteArray(1100000, 'x') + "\"}", {}, false},
        {"keychain write fails", QByteArray(R"({"token":"t-new","machine_id":"mac-new"})"), "钥匙串保存失败（-25308）", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first makes the "missing file" case real and keeps one case's file
        // from leaking into the next.
        QFile::remove(h.home.file(kConfig));
        if (c.file) writeConfig(*c.file);
        // Marking the account as failing makes writes to it fail; the expected message carries the
        // keychain status code.
        if (c.keychainFails) h.keychain->failing.insert(Vault::kDeviceTokenAccount);
        const QString error = migrate();
        // Cleared straight after the call so later cases write to the keychain normally.
        h.keychain->failing.clear();
        // An empty expected message accepts any non-empty error, for the missing, unparsable and
        // oversized (over 1 MB) files.
        if (c.message.isEmpty()) {
            EXPECT_FALSE(error.isEmpty());
        } else {
            EXPECT_EQ(error, c.message);
        }
        // Even when the keychain write fails, neither the token nor the new machine id is applied
        // anywhere.
        EXPECT_EQ(keychainItem(Vault::kDeviceTokenAccount), QString("orv_current"));
        EXPECT_EQ(engine->connection(), before);
        EXPECT_EQ(savedConnection(), before);
        EXPECT_TRUE(engine->parts().store.events(false, 10).isEmpty());
        if (c.file) {
            EXPECT_EQ(test::readFile(h.home.file(kConfig)), *c.file);
        }
    }
    // Checked once after all cases: no refused file registered a secret, although several held a
    // readable token.
    EXPECT_EQ(engine->parts().log.secrets(), QStringList());
}

TEST_F(Migration, AFailedSaveKeepsTheCredentialAndTheChangeInMemory) {
    writeConfig(QJsonObject{{"token", "orv_legacy"}, {"orv", "https://a.example"}});
    RawStore raw(h.dataFolder());
    // The trigger aborts any insert into kv under key 'connection', so only the save of the
    // connection fails.
    raw.exec("CREATE TRIGGER f BEFORE INSERT ON kv WHEN NEW.k='connection' BEGIN SELECT RAISE(ABORT,'x'); END;");
    // The credential is written and the connection changed in memory before the save. The failed
    // save is reported, but those earlier steps are not undone, and no event is stored.
    EXPECT_EQ(migrate(), "任务保存失败，请检查磁盘空间");
    EXPECT_EQ(keychainItem(Vault::kDeviceTokenAccount), QString("orv_legacy"));
    EXPECT_EQ(engine->connection().orvBase, "https://a.example");
    EXPECT_FALSE(engine->connection().autoRun);
    EXPECT_EQ(savedConnection(), before);
    EXPECT_TRUE(engine->parts().store.events(false, 10).isEmpty());
}

}  // namespace
