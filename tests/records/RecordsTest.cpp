/*
 * Tests the record types' JSON handling and their defaults. A table of documents, each decoded
 * through json::decode, states which must pass: missing required keys, wrong types, nulls and
 * non-objects are refused, while extra keys and a few optional keys are allowed. Round trips show
 * that optional keys are left out while unset and come back as unset. The defaults tests fix the
 * shape of generated identifiers and timestamps and the values taken from BuildSettings.
 * WendarError must read as its message both through describe and through what().
 */
#include "core/records/Connection.h"
#include "core/records/CreationJob.h"
#include "core/records/Event.h"
#include "core/records/ManagedProfile.h"
#include "util/BuildSettings.h"
#include "util/Errors.h"
#include "util/Json.h"

#include <QDateTime>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>

using namespace wendar;

namespace {

// Decodes one JSON document as T; the error text when it fails, empty when it passes.
template <typename T> QString decodeError(const char* doc, T* out = nullptr) {
    // The decoded value is copied to out only on success, so a caller's out keeps its earlier
    // contents when decoding throws.
    try {
        T v = json::decode<T>(json::parse(QByteArray(doc)));
        if (out) *out = v;
        return {};
    } catch (const std::exception& e) {
        // Every caught exception is turned into text so that the failing row's reason appears in
        // the assertion message; the table reads an empty result as success.
        return describe(e);
    }
}

// A gate object with all its fields, put into every window document so that only the key a case
// removes is missing.
const char* const kGate = R"({"state":"unknown","offlineCount":0,"lastAt":0})";

// Builds a full window document, drops the key named withoutKey and, when extra is given, adds it
// as a key whose value is true. window({}) removes nothing, because QJsonObject::remove does
// nothing for a key that is not present.
QByteArray window(const QString& withoutKey, const QString& extra = {}) {
    QJsonObject o = json::parseObject(QByteArrayLiteral(
        R"({"id":"w1","name":"席位一","plugins":[{"id":"p","name":"n","version":"1"}],"room":"123456",)"
        R"("manual":false,"status":"待安装","runtime":{"p":"1"},"targetID":"T1","lastError":""})"));
    o.insert(QStringLiteral("gate"), json::parse(kGate));
    // Removal comes after the gate is inserted, so a case can remove gate as well.
    o.remove(withoutKey);
    if (!extra.isEmpty()) o.insert(extra, true);
    return json::write(o);
}

// Works the same way as window for a creation job: it starts from all eight keys and drops the one
// named, so job("error") yields a document of seven keys.
QByteArray job(const QString& withoutKey) {
    QJsonObject o = json::parseObject(QByteArrayLiteral(
        R"({"id":"j1","name":"新窗口","plugins":[],"profileID":"w9","submitted":true,"phase":"待创建",)"
        R"("error":"","templateID":"w2"})"));
    o.remove(withoutKey);
    return json::write(o);
}

}  // namespace

TEST(Records, StrictDecodingTable) {
    struct Case {
        const char* name;
        std::function<QString()> decode;
        bool ok;
    };
    // The documents are built in advance and kept alive in arrays, because the lambdas capture
    // them by reference and pass pointers from constData().
    const QByteArray windowDocs[] = {window({}), window(QStringLiteral("targetID")), window(QStringLiteral("lastError")),
                                     window({}, QStringLiteral("unknownKey")), window(QStringLiteral("gate")),
                                     window(QStringLiteral("runtime")), window(QStringLiteral("plugins"))};
    const QByteArray jobDocs[] = {job({}), job(QStringLiteral("profileID")), job(QStringLiteral("templateID")),
                                  job(QStringLiteral("error")), job(QStringLiteral("submitted"))};
    // Together the rows show which keys are optional. targetID for a window, and profileID and
    // templateID for a job, may be absent, while lastError, gate, runtime, plugins, error and
    // submitted must be present. An optional key that is present as null is still refused.
    const Case cases[] = {
        {"connection, all four keys",
         [] { return decodeError<Connection>(R"({"bitBase":"b","orvBase":"o","machineID":"m","autoRun":true})"); }, true},
        {"connection, an extra key is ignored",
         [] { return decodeError<Connection>(R"({"bitBase":"b","orvBase":"o","machineID":"m","autoRun":false,"x":1})"); }, true},
        {"connection without autoRun",
         [] { return decodeError<Connection>(R"({"bitBase":"b","orvBase":"o","machineID":"m"})"); }, false},
        {"connection with autoRun as 1",
         [] { return decodeError<Connection>(R"({"bitBase":"b","orvBase":"o","machineID":"m","autoRun":1})"); }, false},
        {"connection with a null base",
         [] { return decodeError<Connection>(R"({"bitBase":null,"orvBase":"o","machineID":"m","autoRun":true})"); }, false},
        {"connection as an array", [] { return decodeError<Connection>("[]"); }, false},
        {"window, every key", [&] { return decodeError<ManagedProfile>(windowDocs[0].constData()); }, true},
        {"window without targetID", [&] { return decodeError<ManagedProfile>(windowDocs[1].constData()); }, true},
        {"window without lastError", [&] { return decodeError<ManagedProfile>(windowDocs[2].constData()); }, false},
        {"window with an extra key", [&] { return decodeError<ManagedProfile>(windowDocs[3].constData()); }, true},
        {"window without gate", [&] { return decodeError<ManagedProfile>(windowDocs[4].constData()); }, false},
        {"window without runtime", [&] { return decodeError<ManagedProfile>(windowDocs[5].constData()); }, false},
        {"window without plugins", [&] { return decodeError<ManagedProfile>(windowDocs[6].constData()); }, false},
        {"window with a number as runtime version",
         [] {
             // runtime maps a plugin id to a version string; a number in its place fails, although
             // the document otherwise lacks only the optional targetID.
             return decodeError<ManagedProfile>(
                 R"({"id":"w","name":"n","plugins":[],"room":"","manual":true,"status":"s","runtime":{"p":1},)"
                 R"("gate":{"state":"unknown","offlineCount":0,"lastAt":0},"lastError":""})");
         },
         false},
        {"window with a null targetID",
         [] {
             return decodeError<ManagedProfile>(
                 R"({"id":"w","name":"n","plugins":[],"room":"","manual":true,"status":"s","runtime":{},)"
                 R"("gate":{"state":"unknown","offlineCount":0,"lastAt":0},"lastError":"","targetID":null})");
         },
         false},
        {"job, every key", [&] { return decodeError<CreationJob>(jobDocs[0].constData()); }, true},
        {"job without profileID", [&] { return decodeError<CreationJob>(jobDocs[1].constData()); }, true},
        {"job without templateID", [&] { return decodeError<CreationJob>(jobDocs[2].constData()); }, true},
        {"job without error", [&] { return decodeError<CreationJob>(jobDocs[3].constData()); }, false},
        {"job without submitted", [&] { return decodeError<CreationJob>(jobDocs[4].constData()); }, false},
        {"event, all six keys",
         [] { return decodeError<Event>(R"({"id":"E","at":1.5,"level":"info","profile":"","task":"","message":"m"})"); }, true},
        {"event without task",
         [] { return decodeError<Event>(R"({"id":"E","at":1.5,"level":"info","profile":"","message":"m"})"); }, false},
        {"event with the time as text",
         [] { return decodeError<Event>(R"({"id":"E","at":"1.5","level":"info","profile":"","task":"","message":"m"})"); }, false},
        {"a list of events with one bad element",
         [] {
             // A list fails as a whole when any one element fails; here the second element fails
             // because it lacks task.
             return decodeError<QList<Event>>(
                 R"([{"id":"E","at":1,"level":"info","profile":"","task":"","message":"m"},)"
                 R"({"id":"F","at":2,"level":"info","profile":"","message":"m"}])");
         },
         false},
    };
    for (const auto& c : cases) {
        const QString error = c.decode();
        // The error text is streamed with the case name, so a failing row shows why it was
        // refused, or shows empty text when it passed unexpectedly.
        EXPECT_EQ(error.isEmpty(), c.ok) << c.name << ": " << error.toStdString();
    }
}

TEST(Records, OptionalFieldsAreLeftOutWhenAbsentAndRoundTrip) {
    ManagedProfile p(QStringLiteral("w1"), QStringLiteral("席位"), {Plugin(QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("1"))});
    QJsonObject o = p.toJson().toObject();
    EXPECT_FALSE(o.contains(QStringLiteral("targetID")));
    // Nine keys: every window field except targetID, which toJson leaves out while it has no
    // value.
    EXPECT_EQ(o.size(), 9);
    EXPECT_EQ(ManagedProfile::fromJson(o), p);
    EXPECT_FALSE(ManagedProfile::fromJson(o).targetID.has_value());

    p.targetID = QStringLiteral("T");
    p.runtime.insert(QStringLiteral("a"), QStringLiteral("1"));
    // After an observation the gate is no longer the default, so the round trip below carries a
    // set targetID, a runtime entry and a gate that has seen something.
    p.gate.observe(BroadcastObservation(BroadcastState::Offline, QStringLiteral("r"), 100));
    o = p.toJson().toObject();
    EXPECT_EQ(o.value(QStringLiteral("targetID")), QStringLiteral("T"));
    // Writing the object to text and parsing it back, instead of passing the object straight in,
    // shows that the form survives serialisation.
    EXPECT_EQ(ManagedProfile::fromJson(json::parse(json::write(o))), p);

    CreationJob j;
    j.name = QStringLiteral("新窗口");
    o = j.toJson().toObject();
    EXPECT_FALSE(o.contains(QStringLiteral("profileID")));
    EXPECT_FALSE(o.contains(QStringLiteral("templateID")));
    const CreationJob back = CreationJob::fromJson(json::parse(json::write(o)));
    EXPECT_EQ(back, j);
    // Both optional job fields come back absent, not as empty strings.
    EXPECT_FALSE(back.profileID || back.templateID);
    j.profileID = QStringLiteral("w2");
    j.templateID = QStringLiteral("w3");
    EXPECT_EQ(CreationJob::fromJson(j.toJson()), j);

    const Connection c;
    EXPECT_EQ(Connection::fromJson(json::parse(json::write(c.toJson().toObject()))), c);
    // The fractional timestamp checks that the time keeps its fraction through a JSON number.
    const Event e(QStringLiteral("warn"), QStringLiteral("w1"), QStringLiteral("任务"), QStringLiteral("消息"), 1734185000.123);
    EXPECT_EQ(Event::fromJson(json::parse(json::write(e.toJson().toObject()))), e);
    EXPECT_EQ(e.toJson().toObject().size(), 6);
}

TEST(Records, Defaults) {
    const Connection a, b;
    // The \A and \z anchors make the whole id match: the prefix mac- followed by a lowercase,
    // hyphenated 8-4-4-4-12 hex UUID.
    static const QRegularExpression machine(QStringLiteral(R"(\Amac-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\z)"));
    EXPECT_TRUE(machine.match(a.machineID).hasMatch()) << a.machineID.toStdString();
    // Two default connections receive different machine ids, so each object generates its own id.
    EXPECT_NE(a.machineID, b.machineID);
    EXPECT_EQ(a.bitBase, QStringLiteral("http://127.0.0.1:54345"));
    EXPECT_EQ(a.orvBase, BuildSettings::defaults().defaultOrvBase);
    EXPECT_FALSE(a.autoRun);
    auto settings = BuildSettings::defaults();
    settings.defaultOrvBase = QStringLiteral("http://127.0.0.1:9");
    // The Orv base is read from BuildSettings when a Connection is constructed, so the override
    // reaches the next one; reset restores the defaults for later tests.
    BuildSettings::override(settings);
    EXPECT_EQ(Connection().orvBase, QStringLiteral("http://127.0.0.1:9"));
    BuildSettings::reset();

    const ManagedProfile p(QStringLiteral("w"), QStringLiteral("n"), {});
    EXPECT_EQ(p.room, QString());
    EXPECT_TRUE(p.manual);
    EXPECT_EQ(p.status, QStringLiteral("待安装"));
    EXPECT_TRUE(p.runtime.isEmpty());
    EXPECT_FALSE(p.targetID.has_value());
    EXPECT_EQ(p.gate, BroadcastGate());
    EXPECT_EQ(p.gate.state, BroadcastState::Unknown);
    EXPECT_EQ(p.lastError, QString());

    const CreationJob j;
    // The job id is 36 characters in lowercase, whereas Event ids below are uppercase; each new
    // job draws a fresh id.
    EXPECT_EQ(j.id, j.id.toLower());
    EXPECT_EQ(j.id.size(), 36);
    EXPECT_EQ(j.marker(), QStringLiteral("Orv-Device-Task:") + j.id);
    EXPECT_EQ(j.phase, QStringLiteral("待创建"));
    EXPECT_FALSE(j.submitted);
    EXPECT_NE(CreationJob().id, j.id);

    // before is in seconds with a millisecond fraction, matching Event::at, and is taken before
    // construction so that at >= before holds; the 5-second bound allows for a slow run.
    const double before = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const Event e;
    EXPECT_EQ(e.id, e.id.toUpper());
    EXPECT_EQ(e.id.size(), 36);
    EXPECT_GE(e.at, before);
    EXPECT_LT(e.at, before + 5);
}

TEST(Records, ErrorReadsExactlyAsItsMessage) {
    // The message holds non-ASCII text; describe must return it unchanged, and what() must return
    // it as UTF-8.
    const QString message = QStringLiteral("Wendar已在运行，请从菜单栏打开");
    try {
        throw WendarError(message);
    } catch (const std::exception& e) {
        EXPECT_EQ(describe(e), message);
        EXPECT_EQ(QString::fromUtf8(e.what()), message);
    }
}
