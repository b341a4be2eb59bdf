// The per-plugin operation records in a real store file, and the fixed scripts of the extension
// contract as they are sent (the same builders run against real extensions in the Chromium tests).
#include "core/devtools/CDP.h"
#include "core/plugins/ExtensionContract.h"
#include "core/plugins/OperationRecords.h"
#include "core/storage/Store.h"
#include "util/Errors.h"
#include "support/DevToolsPeer.h"
#include "support/QtPrinters.h"
#include "support/RawDatabase.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

// Window and plugin ids shared by the record tests; the raw keys checked below, such as
// "update:w-1:seat", are built from these two values.
const QString kWindow = QStringLiteral("w-1");
const QString kPlugin = QStringLiteral("seat");

// Each test gets a fresh temporary home, a Store opened in it and OperationRecords over that
// store. raw and plant go around OperationRecords to the kv table of the same store file, so tests
// can check the exact stored bytes and plant rows of shapes the class itself would not write.
class OperationRecordsTest : public ::testing::Test {
protected:
    // Opens its own connection to the store file on every call and returns the value column for
    // the key as bytes, so it sees what OperationRecords has already written.
    QByteArray raw(const QString& key) {
        test::RawDatabase db(test::RawDatabase::storeFile(home.path()));
        return db.scalar("SELECT v FROM kv WHERE k = '" + key + "'");
    }
    // INSERT OR REPLACE overwrites any row already under the key, so a test can plant several
    // shapes in turn under one key.
    void plant(const QString& key, const QByteArray& json) {
        test::RawDatabase db(test::RawDatabase::storeFile(home.path()));
        db.exec("INSERT OR REPLACE INTO kv(k, v) VALUES('" + key + "', '" + QString::fromUtf8(json) + "')");
    }
    // Returns the describe() text of any std::exception that fn throws, or an empty string if fn
    // returns normally; the tests read a non-empty result as "the call failed".
    QString errorOf(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            return describe(e);
        }
        return {};
    }

    // Member order matters: home is built first so that store can open its file under home.path(),
    // and records is built over that store.
    test::TempHome home;
    Store store{home.path(), true};
    OperationRecords records{store};
};

// The record keys are a prefix, the window id and the plugin id joined by colons; the migration
// key carries only the window id.
TEST_F(OperationRecordsTest, KeysAreMadeOfWindowAndPluginIds) {
    EXPECT_EQ(OperationRecords::extensionIDKey("w-1", "seat"), "extension-id:w-1:seat");
    EXPECT_EQ(OperationRecords::updateKey("w-1", "seat"), "update:w-1:seat");
    EXPECT_EQ(OperationRecords::resumeKey("w-1", "seat"), "resume:w-1:seat");
    EXPECT_EQ(OperationRecords::migrationKey("w-1"), "migration:w-1");
}

TEST_F(OperationRecordsTest, ExtensionIdIsAJsonStringRow) {
    // With no row yet, the read gives nullopt rather than an error.
    EXPECT_EQ(records.extensionID(kWindow, kPlugin), std::nullopt);
    records.saveExtensionID(kWindow, kPlugin, "abcdefghijklmnopabcdefghijklmnop");
    // The stored bytes keep the JSON quotes, so the row holds a JSON string value, not bare text.
    EXPECT_EQ(raw("extension-id:w-1:seat"), QByteArray("\"abcdefghijklmnopabcdefghijklmnop\""));
    EXPECT_EQ(records.extensionID(kWindow, kPlugin), QString("abcdefghijklmnopabcdefghijklmnop"));
    // Another plugin of the same window, and the same plugin of another window, are separate rows.
    EXPECT_EQ(records.extensionID(kWindow, "other"), std::nullopt);
    EXPECT_EQ(records.extensionID("w-2", kPlugin), std::nullopt);
    records.removeExtensionID(kWindow, kPlugin);
    EXPECT_EQ(records.extensionID(kWindow, kPlugin), std::nullopt);
    // A second removal of the same row must not throw.
    records.removeExtensionID(kWindow, kPlugin);  // removing a missing row succeeds

    // A row of another shape is an error, never "no record".
    plant("extension-id:w-1:seat", "42");
    // A JSON number in the row makes extensionID throw instead of returning nullopt, so a
    // malformed row is never mistaken for a missing one.
    EXPECT_FALSE(errorOf([&] { records.extensionID(kWindow, kPlugin); }).isEmpty());
}

// Every save rewrites the update row as a whole: each factory writes only its own fields, and the
// expected JSON has its keys in sorted order.
TEST_F(OperationRecordsTest, EveryUpdateWriteReplacesTheWholeRecord) {
    struct Case {
        const char* what;
        UpdateRecord record;
        QByteArray stored;
        bool applying;
    };
    // The cases run in order over the same row, so each one also shows that no field of the case
    // before it survives.
    const QList<Case> cases = {
        {"applying", UpdateRecord::applying("1.2.0", "1.1.0", "OWNER-A"),
         R"({"owner":"OWNER-A","previous":"1.1.0","state":"applying","version":"1.2.0"})", true},
        {"applying without an installed copy", UpdateRecord::applying("1.2.0", "", "OWNER-A"),
         R"({"owner":"OWNER-A","previous":"","state":"applying","version":"1.2.0"})", true},
        {"verified", UpdateRecord::verified("1.2.0"), R"({"state":"verified","version":"1.2.0"})", false},
        {"user rollback", UpdateRecord::rolledBack("1.2.0"), R"({"rejected":"1.2.0","state":"rolled-back"})", false},
        {"restore", UpdateRecord::restored("1.1.0", ""), R"({"rejected":"","state":"rolled-back","version":"1.1.0"})",
         false},
    };
    // Before any save, update() gives nullopt.
    EXPECT_EQ(records.update(kWindow, kPlugin), std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        records.saveUpdate(kWindow, kPlugin, c.record);
        EXPECT_EQ(raw("update:w-1:seat"), c.stored);
        const std::optional<UpdateRecord> back = records.update(kWindow, kPlugin);
        ASSERT_TRUE(back.has_value());
        // The record read back must equal the one saved, so the round trip loses nothing and adds
        // nothing.
        EXPECT_EQ(*back, c.record);
        EXPECT_EQ(back->isApplying(), c.applying);
    }
    // After the user's rollback no "version" survives from the verified record before it.
    records.saveUpdate(kWindow, kPlugin, UpdateRecord::verified("2.0"));
    records.saveUpdate(kWindow, kPlugin, UpdateRecord::rolledBack("2.0"));
    EXPECT_EQ(records.update(kWindow, kPlugin)->version(), std::nullopt);
    EXPECT_EQ(records.update(kWindow, kPlugin)->rejected(), QString("2.0"));
}

// isApplying holds only when state is exactly the text "applying". The match is case-sensitive and
// does not trim, and a row with no state is not applying even when it carries version, previous
// and owner.
TEST_F(OperationRecordsTest, OnlyTheExactApplyingStateIsApplying) {
    struct Case {
        QByteArray stored;
        bool applying;
    };
    const QList<Case> cases = {
        {R"({"state":"applying"})", true},
        {R"({"version":"1.0","previous":"0.9","owner":"X"})", false},  // no state
        {R"({"state":"Applying"})", false},
        {R"({"state":"applying "})", false},
        {R"({"state":""})", false},
        {R"({})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        // Each planted row replaces the one before it under the same update key.
        plant("update:w-1:seat", c.stored);
        // Each of these rows reads back as a record, because each is an object whose state, when
        // present, is a text.
        EXPECT_EQ(records.update(kWindow, kPlugin)->isApplying(), c.applying);
    }
    // Values that are not texts fail the read.
    for (const QByteArray& bad : {QByteArray(R"({"state":1})"), QByteArray(R"(["applying"])"), QByteArray("\"applying\"")}) {
        SCOPED_TRACE(bad.toStdString());
        plant("update:w-1:seat", bad);
        EXPECT_FALSE(errorOf([&] { records.update(kWindow, kPlugin); }).isEmpty());
    }
}

// A resume record is pending exactly when it has an "owner" key, whatever that key's value is.
TEST_F(OperationRecordsTest, ResumeIsPendingOnlyWithAnOwner) {
    EXPECT_EQ(records.resume(kWindow, kPlugin), std::nullopt);
    records.saveResume(kWindow, kPlugin, ResumeRecord::pending("OWNER-A", "1.1.0"));
    // A pending record is stored with just the owner and the version.
    EXPECT_EQ(raw("resume:w-1:seat"), QByteArray(R"({"owner":"OWNER-A","version":"1.1.0"})"));
    const auto pending = records.resume(kWindow, kPlugin);
    ASSERT_TRUE(pending.has_value());
    EXPECT_TRUE(pending->isPending());
    EXPECT_EQ(pending->owner(), QString("OWNER-A"));
    EXPECT_EQ(pending->version(), QString("1.1.0"));

    // clearResume leaves the row in place as the empty object "{}" instead of deleting it, so
    // resume() then gives a record that is not pending rather than nullopt.
    records.clearResume(kWindow, kPlugin);
    EXPECT_EQ(raw("resume:w-1:seat"), QByteArray("{}"));
    EXPECT_FALSE(records.resume(kWindow, kPlugin)->isPending());

    // A version without an owner is not pending.
    plant("resume:w-1:seat", R"({"version":"1.1.0"})");
    EXPECT_FALSE(records.resume(kWindow, kPlugin)->isPending());
    plant("resume:w-1:seat", R"({"owner":""})");  // an empty owner is still an owner
    EXPECT_TRUE(records.resume(kWindow, kPlugin)->isPending());
}

// Lease owners are checked as uppercase hexadecimal UUIDs in 8-4-4-4-12 form with no braces; \A
// and \z anchor the pattern to the whole string, and two calls must differ.
TEST_F(OperationRecordsTest, LeaseOwnersAreNewUpperCaseUuids) {
    const QString a = OperationRecords::newLeaseOwner();
    const QString b = OperationRecords::newLeaseOwner();
    const QRegularExpression uuid(QStringLiteral("\\A[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\z"));
    EXPECT_TRUE(uuid.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, b);
}

// A DevToolsPeer offers one service-worker target and answers the release script for this owner
// with true. The test then checks that exactly one Runtime.evaluate was sent, to worker-1, with
// the contract's release script and userGesture set to false.
TEST(OperationLease, ReleaseEvaluatesTheOwnersScriptInTheWorkerWithoutGesture) {
    test::DevToolsPeer peer;
    QJsonObject worker;
    worker.insert(QStringLiteral("targetId"), QStringLiteral("worker-1"));
    worker.insert(QStringLiteral("type"), QStringLiteral("service_worker"));
    peer.addTarget(worker);
    const QString owner = QStringLiteral("6F1E9C1A-7B35-4C0E-9D7E-3F1A2B4C5D6E");
    // The answer is registered for this exact expression on target worker-1, so a script text that
    // differs from contract::releaseLease(owner) gets no answer.
    peer.setEvaluation(contract::releaseLease(owner), test::Evaluation::of(true), QStringLiteral("worker-1"));
    CDP cdp(peer.url());
    // tryRun drives the task for up to 5 s and reports either success or the error text.
    const auto done = test::tryRun(OperationRecords::releaseLease(&cdp, QStringLiteral("worker-1"), owner), 5s);
    ASSERT_TRUE(done.ok()) << done.error.toStdString();
    int evaluations = 0;
    for (const test::PeerCommand& c : peer.commands()) {
        // Other protocol commands sent around the evaluation are skipped; only evaluations are
        // counted and checked.
        if (c.method != QLatin1String("Runtime.evaluate")) continue;
        ++evaluations;
        EXPECT_EQ(c.target, "worker-1");
        EXPECT_EQ(c.params.value("expression").toString(), contract::releaseLease(owner));
        EXPECT_EQ(c.params.value("userGesture"), QJsonValue(false));
    }
    EXPECT_EQ(evaluations, 1);

    // A script that throws fails the release.
    peer.setEvaluation(contract::releaseLease("B"), test::Evaluation::throws());
    EXPECT_FALSE(test::tryRun(OperationRecords::releaseLease(&cdp, QStringLiteral("worker-1"), "B"), 5s).ok());
}

// Each contract builder must give a fixed script text in which every value appears as a JSON
// string literal; scripts without values are compared as whole texts too.
TEST(ExtensionContract, ScriptsAreTheFixedTextsWithValuesAsJsonLiterals) {
    // Values with quotes, a backslash and a line separator must stay inside their literal.
    const QString token = QStringLiteral("t\"k\\\u2028");
    // The expected literal escapes the quote and the backslash, but keeps U+2028 unescaped between
    // its quotes.
    const QString literal = QStringLiteral("\"t\\\"k\\\\\u2028\"");
    struct Case {
        const char* what;
        QString script, expected;
    };
    // The binding case builds two literals, the token and the base; the release case puts the
    // token literal into the owner comparison, so a changed escaping shows up in both.
    const QList<Case> cases = {
        {"binding", contract::binding(token, "https://orv.example"),
         "(async()=>{const t=" + literal +
             ",b=\"https://orv.example\";if(typeof orvSaveToken!=='function'||typeof orvEnv!=='function')throw "
             "Error('binding API missing');const old=await orvEnv();if(old.token!==t)await orvSaveToken(t);if(old."
             "base!==b){if(typeof orvSaveBase==='function')await orvSaveBase(b);else if(chrome.runtime.getManifest()."
             "name==='直播席位 · Orv')await chrome.storage.sync.set({orvBase:b});else throw Error('base API "
             "missing')}const cur=await orvEnv();return cur.token===t&&cur.base===b})()"},
        {"auto-open off", contract::liveAutoOpenOff(),
         "(async()=>{const s=await chrome.storage.local.get(['orvDevicePriorAutoOpen','liveAutoOpen']);if(!Object."
         "prototype.hasOwnProperty.call(s,'orvDevicePriorAutoOpen'))await chrome.storage.local.set({"
         "orvDevicePriorAutoOpen:s.liveAutoOpen!==false});await chrome.storage.local.set({liveAutoOpen:false});"
         "return true})()"},
        {"account check", contract::accountCheck(""),
         "(async()=>{if(typeof liveTab!=='function'||typeof pageIdentity!=='function'||typeof run!=='function')"
         "return '账号检查接口不可用';const tab=await liveTab(\"\");if(!tab)return '等待打开直播页';const who=await "
         "run(pageIdentity,[],tab.id);return who&&who.ok&&who.uid?'抖音登录账号已核验':'抖音账号待登录或核验'})()"},
        {"release", contract::releaseLease(token),
         "(async()=>{const s=await chrome.storage.local.get('orvDeviceUpdateOwner');if(s.orvDeviceUpdateOwner===" +
             literal + ")await chrome.storage.local.remove(['orvUpdUntil','orvDeviceUpdateOwner']);return true})()"},
        {"acquire", contract::acquireLease("A"),
         "(async()=>{if(typeof orvBusy!=='function'||typeof orvUpdPaused!=='function'||await orvUpdPaused())return "
         "false;await chrome.storage.local.set({orvUpdUntil:Date.now()+150000,orvDeviceUpdateOwner:\"A\"});return "
         "await orvUpdPaused()&&!orvBusy()})()"},
        {"reload unless busy", contract::reloadUnlessBusy(),
         "(()=>{if(orvBusy())throw Error('busy');setTimeout(()=>chrome.runtime.reload(),50);return true})()"},
        {"pause", contract::pauseLease("A"),
         "(async()=>{await chrome.storage.local.set({orvUpdUntil:Date.now()+150000,orvDeviceUpdateOwner:\"A\"});"
         "return true})()"},
        {"idle check", contract::idleCheck(),
         "(async()=>typeof orvBusy==='function'&&typeof orvUpdPaused==='function'&&await orvUpdPaused()&&!orvBusy())"
         "()"},
        {"reload", contract::reload(), "(()=>{setTimeout(()=>chrome.runtime.reload(),50);return true})()"},
    };
    // SCOPED_TRACE labels any mismatch with the case name, since the scripts are long single
    // lines.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.script, c.expected);
    }
    // The expected seat name is decoded from explicit UTF-8 bytes, so the check does not depend on
    // how this source file's encoding is read.
    EXPECT_EQ(contract::liveSeatName(), QString::fromUtf8("直播席位 \xC2\xB7 Orv"));
}

}  // namespace
