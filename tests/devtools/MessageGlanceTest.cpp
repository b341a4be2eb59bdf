// The glance at DevTools messages against the JSON parser: whatever it vouches for, the parser must read
// as an object with the same top-level "id"; what it passes on stays the parser's to judge.
#include "core/devtools/MessageGlance.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace wendar;
using Kind = MessageGlance::Kind;

namespace {

// What the parser makes of a message, and of the glance's result: the same object, or none.
struct Reading {
    // In glanced this means the glance vouched for the text (kind is not Unsure); in parsed it
    // means the parser read a JSON object.
    bool object = false;
    bool numbered = false;
    // Stays 0 unless numbered, so an event with no id reads as 0 from both sides.
    std::int64_t id = 0;
    // Presence of the key alone, whatever its value: "error":null counts.
    bool error = false;
    // Set only for an object-valued "result"; "result":[1] leaves it empty on both sides.
    std::optional<QJsonObject> result;
};

// Any parse error or a top level that is not an object returns the default Reading, whose object
// flag is false.
Reading parsed(const QByteArray& message) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(message, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return {};
    const QJsonObject object = document.object();
    const QJsonValue id = object.value(QStringLiteral("id"));
    Reading out;
    out.object = true;
    // Whole finite numbers only: "id":-0 gives -0.0, whose floor equals it, so it is numbered with
    // id 0; "id":"1" and "id":null are not numbered.
    out.numbered = id.isDouble() && std::isfinite(id.toDouble()) && std::floor(id.toDouble()) == id.toDouble();
    // toInteger is taken only for a numbered id; otherwise 0, which matches the glance's id for
    // non-numbered messages.
    out.id = out.numbered ? id.toInteger() : 0;
    out.error = object.contains(QStringLiteral("error"));
    if (object.value(QStringLiteral("result")).isObject()) out.result = object.value(QStringLiteral("result")).toObject();
    return out;
}

// Puts the glance into the same Reading shape as the parser, so the two compare field by field.
Reading glanced(const QByteArray& message) {
    const MessageGlance glance = MessageGlance::of(message);
    Reading out;
    out.object = glance.kind != Kind::Unsure;
    out.numbered = glance.kind == Kind::Numbered;
    out.id = glance.id;
    out.error = glance.error;
    // The slice from resultStart of resultSize bytes is parsed on its own, so it must be exactly
    // the result object's text: an empty result "{}" has size 2.
    if (glance.resultSize > 0)
        out.result = QJsonDocument::fromJson(message.mid(glance.resultStart, glance.resultSize)).object();
    return out;
}

// A vouched-for glance must agree with the parser; an unsure one promises nothing.
void expectAgrees(const QByteArray& message) {
    const Reading glance = glanced(message);
    // An Unsure glance ends the check here, so only vouched-for texts are compared with the
    // parser.
    if (!glance.object) return;
    const Reading truth = parsed(message);
    // Each expectation streams the message, so a failure names the exact text.
    EXPECT_TRUE(truth.object) << message.toStdString();
    EXPECT_EQ(glance.numbered, truth.numbered) << message.toStdString();
    EXPECT_EQ(glance.id, truth.id) << message.toStdString();
    EXPECT_EQ(glance.error, truth.error) << message.toStdString();
    // Equal optionals: both empty, or both holding the same object.
    EXPECT_EQ(glance.result, truth.result) << message.toStdString();
}

// An event with no id and nested params; the table expects Kind::Object with id 0.
const QByteArray kEvent =
    R"({"method":"Target.attachedToTarget","params":{"sessionId":"E072D622EC9FE82F263953537BCFB4FA",)"
    R"("targetInfo":{"targetId":"C6691D699B45BC91102202C2730BC63D","type":"page","title":"about:blank",)"
    R"("url":"about:blank","attached":true,"canAccessOpener":false,"browserContextId":"5A1"},)"
    R"("waitingForDebugger":false}})";
// The outer "result" holds a second "result" one level down; only the top-level object is what the
// glance must locate.
const QByteArray kAnswer =
    R"({"id":2010,"result":{"result":{"type":"number","value":2,"description":"2"}},"sessionId":"E07"})";

}  // namespace

TEST(MessageGlance, ReadsWhatTheBrowserSends) {
    struct Case {
        const char* name;
        QByteArray message;
        Kind kind;
        std::int64_t id;
    };
    // Fifteen digits are Numbered but sixteen are Unsure, and every duplicated id, result or error
    // key is Unsure.
    const QList<Case> cases = {
        {"an event", kEvent, Kind::Object, 0},
        {"an answer", kAnswer, Kind::Numbered, 2010},
        {"an empty object", "{}", Kind::Object, 0},
        {"blanks around everything", " \t\r\n{ \"id\" : -7 , \"a\" : [ 1 , { } , [ ] , null ] }\n", Kind::Numbered, -7},
        {"an id that is text", R"({"id":"1","result":{}})", Kind::Object, 0},
        {"an id that is null", R"({"id":null})", Kind::Object, 0},
        {"an id inside a member", R"({"params":{"id":3}})", Kind::Object, 0},
        {"short escapes", R"({"a":"q\"b\\s\/n\n\t\r\b\f","id":1})", Kind::Numbered, 1},
        {"an error answer", R"({"id":4,"error":{"code":-32000,"message":"x"}})", Kind::Numbered, 4},
        {"a result that is not an object", R"({"id":5,"result":[1]})", Kind::Numbered, 5},
        {"two results", R"({"id":6,"result":{},"result":{"a":1}})", Kind::Unsure, 0},
        {"two errors", R"({"id":6,"error":1,"error":null})", Kind::Unsure, 0},
        {"fifteen digits", R"({"id":999999999999999})", Kind::Numbered, 999999999999999},
        {"minus zero", R"({"id":-0})", Kind::Numbered, 0},
        // Outside the subset: the parser decides.
        {"a fraction", R"({"id":1.0})", Kind::Unsure, 0},
        {"an exponent", R"({"id":1e2})", Kind::Unsure, 0},
        {"sixteen digits", R"({"id":1000000000000000})", Kind::Unsure, 0},
        {"a leading zero", R"({"id":01})", Kind::Unsure, 0},
        {"a unicode escape", R"({"a":"\u0041"})", Kind::Unsure, 0},
        {"a key with an escape", R"({"i\u0064":5})", Kind::Unsure, 0},
        {"a key with a short escape", R"({"\/id":5})", Kind::Unsure, 0},
        {"two ids", R"({"id":1,"id":2})", Kind::Unsure, 0},
        {"text beyond ASCII", "{\"title\":\"\xe4\xb8\xad\"}", Kind::Unsure, 0},
        {"a raw control character", "{\"a\":\"x\x01y\"}", Kind::Unsure, 0},
        {"a delete character", "{\"a\":\"\x7f\"}", Kind::Unsure, 0},
        {"an array", "[1,2]", Kind::Unsure, 0},
        {"a bare value", "7", Kind::Unsure, 0},
        {"nothing", "", Kind::Unsure, 0},
        {"cut short", R"({"method":)", Kind::Unsure, 0},
        {"a trailing comma", R"({"a":1,})", Kind::Unsure, 0},
        {"garbage after the object", R"({"a":1}x)", Kind::Unsure, 0},
        {"two objects", R"({}{})", Kind::Unsure, 0},
        {"a misspelt literal", R"({"a":nul})", Kind::Unsure, 0},
        {"a literal run on", R"({"a":nullx})", Kind::Unsure, 0},
        {"a single quote string", R"({'a':1})", Kind::Unsure, 0},
        {"deep nesting", "{\"a\":" + QByteArray(80, '[') + QByteArray(80, ']') + "}", Kind::Unsure, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MessageGlance glance = MessageGlance::of(c.message);
        EXPECT_EQ(int(glance.kind), int(c.kind));
        // The expected id is 0 for every case that is not Numbered.
        EXPECT_EQ(glance.id, c.id);
        expectAgrees(c.message);
    }
}

// Every message one cut, one byte replaced or one byte inserted away from real traffic: the glance
// never vouches for a text the parser refuses or reads differently.
TEST(MessageGlance, NeverVouchesForWhatTheParserRefuses) {
    // Structural characters, number characters, literal starts, escape and control bytes, and
    // 0xff, which is not valid UTF-8 on its own.
    const QByteArray replacements = QByteArrayLiteral("{}[]\":,\\ -0.9eEtfnu/x\x01\x7f\xff");
    // Arrays, all three literals, a string ending in an escaped backslash, an object result and a
    // null error, so cuts and edits land inside each construct.
    const QByteArray nested =
        R"({"id":12,"a":[{"b":[true,false,null,"s\\"]},[],{}],"result":{"d":-3,"e":{}},"error":null})";
    for (const QByteArray& base : {kEvent, kAnswer, nested}) {
        // at runs up to base.size() inclusive, so left(at) spans the empty text up to the whole
        // message, and an insert at the end appends.
        for (qsizetype at = 0; at <= base.size(); ++at) {
            expectAgrees(base.left(at));
            for (const char r : replacements) {
                // A replacement needs an existing byte, so the last position only takes inserts.
                if (at < base.size()) {
                    QByteArray changed = base;
                    changed[at] = r;
                    expectAgrees(changed);
                }
                QByteArray inserted = base;
                inserted.insert(at, r);
                expectAgrees(inserted);
            }
        }
    }
}
