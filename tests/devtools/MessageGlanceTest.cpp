// The glance at DevTools messages against the JSON parser: whatever it vouches for, the parser must read
// as an object with the same top-level "id"; what it passes on stays the parser's to judge.
#include "core/devtools/MessageGlance.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <gtest/gtest.h>

#include <cmath>

using namespace wendar;
using Kind = MessageGlance::Kind;

namespace {

// What the parser makes of a message: Unsure stands for "not an object" here.
MessageGlance parsed(const QByteArray& message) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(message, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return {};
    const QJsonValue id = document.object().value(QStringLiteral("id"));
    MessageGlance out;
    const bool integral = id.isDouble() && std::isfinite(id.toDouble()) && std::floor(id.toDouble()) == id.toDouble();
    out.kind = integral ? Kind::Numbered : Kind::Object;
    out.id = integral ? id.toInteger() : 0;
    return out;
}

// A vouched-for glance must agree with the parser; an unsure one promises nothing.
void expectAgrees(const QByteArray& message) {
    const MessageGlance glance = MessageGlance::of(message);
    if (glance.kind == Kind::Unsure) return;
    const MessageGlance truth = parsed(message);
    EXPECT_EQ(int(glance.kind), int(truth.kind)) << message.toStdString();
    EXPECT_EQ(glance.id, truth.id) << message.toStdString();
}

const QByteArray kEvent =
    R"({"method":"Target.attachedToTarget","params":{"sessionId":"E072D622EC9FE82F263953537BCFB4FA",)"
    R"("targetInfo":{"targetId":"C6691D699B45BC91102202C2730BC63D","type":"page","title":"about:blank",)"
    R"("url":"about:blank","attached":true,"canAccessOpener":false,"browserContextId":"5A1"},)"
    R"("waitingForDebugger":false}})";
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
    const QList<Case> cases = {
        {"an event", kEvent, Kind::Object, 0},
        {"an answer", kAnswer, Kind::Numbered, 2010},
        {"an empty object", "{}", Kind::Object, 0},
        {"blanks around everything", " \t\r\n{ \"id\" : -7 , \"a\" : [ 1 , { } , [ ] , null ] }\n", Kind::Numbered, -7},
        {"an id that is text", R"({"id":"1","result":{}})", Kind::Object, 0},
        {"an id that is null", R"({"id":null})", Kind::Object, 0},
        {"an id inside a member", R"({"params":{"id":3}})", Kind::Object, 0},
        {"short escapes", R"({"a":"q\"b\\s\/n\n\t\r\b\f","id":1})", Kind::Numbered, 1},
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
        EXPECT_EQ(glance.id, c.id);
        expectAgrees(c.message);
    }
}

// Every message one cut, one byte replaced or one byte inserted away from real traffic: the glance
// never vouches for a text the parser refuses or reads differently.
TEST(MessageGlance, NeverVouchesForWhatTheParserRefuses) {
    const QByteArray replacements = QByteArrayLiteral("{}[]\":,\\ -0.9eEtfnu/x\x01\x7f\xff");
    const QByteArray nested = R"({"id":12,"a":[{"b":[true,false,null,"s\\"]},[],{}],"c":{"d":-3}})";
    for (const QByteArray& base : {kEvent, kAnswer, nested}) {
        for (qsizetype at = 0; at <= base.size(); ++at) {
            expectAgrees(base.left(at));
            for (const char r : replacements) {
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
