/*
 * Tests the strict JSON layer. Reader accessors throw where Qt's own accessors would quietly
 * default, integers must be whole and within exact double range, and the writer sorts keys and
 * refuses non-finite numbers at any depth. Fragments refuse trailing values, and parseObject tells
 * a non-object apart from unparsable text. Each failure case goes through errorOf, so a test only
 * asks whether something threw and, at times, what the message says.
 */
#include "util/Errors.h"
#include "util/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace wendar;

namespace {

// Turns a thrown std::exception into its describe() text and returns an empty string when fn
// returns normally. Exceptions of other types are not caught and escape to the test.
QString errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return describe(e);
    }
    return {};
}

TEST(Json, ReaderFailsOnMissingKeyAndWrongTypes) {
    const QJsonObject o = json::parseObject(R"({"s":"x","b":true,"n":2.5,"i":3,"one":1,"null":null})");
    const json::Reader r(o, QStringLiteral("rec"));
    EXPECT_EQ(r.string(QStringLiteral("s")), QStringLiteral("x"));
    EXPECT_TRUE(r.boolean(QStringLiteral("b")));
    EXPECT_EQ(r.integer(QStringLiteral("i")), 3);
    // Qt's own accessors would answer false / 0 / "" here; the reader refuses.
    struct Case { const char* name; std::function<void()> fn; };
    const Case cases[] = {
        {"missing", [&] { r.string(QStringLiteral("absent")); }},
        {"number as bool", [&] { r.boolean(QStringLiteral("one")); }},
        {"fraction as integer", [&] { r.integer(QStringLiteral("n")); }},
        {"bool as string", [&] { r.string(QStringLiteral("b")); }},
        {"null as optional string", [&] { r.optString(QStringLiteral("null")); }},
        {"string as map", [&] { r.stringMap(QStringLiteral("s")); }},
    };
    for (const auto& c : cases) EXPECT_FALSE(errorOf(c.fn).isEmpty()) << c.name;
    // An absent key gives an empty optional, while a present null throws (the "null as optional
    // string" case above).
    EXPECT_FALSE(r.optString(QStringLiteral("absent")).has_value());
    // The message names the record label and the quoted key, here rec."absent", so a failure
    // points at the field.
    EXPECT_TRUE(errorOf([&] { r.integer(QStringLiteral("absent")); }).contains(QStringLiteral("rec.\"absent\"")));
}

TEST(Json, IntegerRefusesValuesBeyondExactDoubles) {
    EXPECT_FALSE(errorOf([] { json::toInteger(QJsonValue(1e20), QStringLiteral("x")); }).isEmpty());
    // -9007199254740992 is -2^53, the edge that a double still holds exactly, so it converts
    // unchanged. 1e20 lies far beyond that edge and is refused.
    EXPECT_EQ(json::toInteger(QJsonValue(-9007199254740992.0), QStringLiteral("x")), -9007199254740992LL);
}

TEST(Json, WriterSortsKeysAndRefusesNonFiniteNumbers) {
    const QJsonObject o{{QStringLiteral("b"), 1}, {QStringLiteral("a"), QJsonArray{true, QStringLiteral("x")}}};
    // Keys come out in sorted order and compact, so "a" is written before "b" even though "b" was
    // given first.
    EXPECT_EQ(json::write(o), QByteArray(R"({"a":[true,"x"],"b":1})"));
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        // The bad number sits inside an object inside an array inside an object, so the check must
        // walk the whole tree, not just the top level.
        const QJsonObject nested{{QStringLiteral("k"), QJsonArray{QJsonObject{{QStringLiteral("v"), bad}}}}};
        EXPECT_FALSE(errorOf([&] { json::write(nested); }).isEmpty());
        EXPECT_FALSE(errorOf([&] { json::writeFragment(QJsonValue(bad)); }).isEmpty());
    }
}

TEST(Json, FragmentsRoundTripAndRefuseTrailingValues) {
    EXPECT_EQ(json::writeFragment(QJsonValue(true)), QByteArray("true"));
    EXPECT_EQ(json::writeFragment(QJsonValue(QStringLiteral("a\"b"))), QByteArray(R"("a\"b")"));
    EXPECT_EQ(json::parseFragment("\"abc\"").toString(), QStringLiteral("abc"));
    EXPECT_TRUE(json::parseFragment("true").toBool());
    // Each of these is refused: a second value after a comma, no value at all, and trailing text
    // after a valid value.
    EXPECT_FALSE(errorOf([] { json::parseFragment("1,2"); }).isEmpty());
    EXPECT_FALSE(errorOf([] { json::parseFragment(""); }).isEmpty());
    EXPECT_FALSE(errorOf([] { json::parseFragment("true x"); }).isEmpty());
}

TEST(Json, ParseObjectRefusesNonObjects) {
    EXPECT_EQ(errorOf([] { json::parseObject("[]"); }), QStringLiteral("响应不是 JSON 对象"));
    EXPECT_TRUE(json::parseObject("{}").isEmpty());
    const QString parseError = errorOf([] { json::parseObject("not json"); });
    EXPECT_FALSE(parseError.isEmpty());
    // Unparsable text gets the parser's own error, not the fixed non-object message.
    EXPECT_NE(parseError, QStringLiteral("响应不是 JSON 对象"));
}

TEST(Json, CodecDecodesListsStrictly) {
    EXPECT_EQ(json::decodeBytes<QList<QString>>(R"(["a","b"])"), (QList<QString>{QStringLiteral("a"), QStringLiteral("b")}));
    // One element of the wrong type fails the whole list rather than being skipped.
    EXPECT_FALSE(errorOf([] { json::decodeBytes<QList<QString>>(R"(["a",1])"); }).isEmpty());
    EXPECT_EQ(json::encodeBytes(QString(QStringLiteral("x"))), QByteArray("\"x\""));
    EXPECT_TRUE(json::decodeBytes<bool>("true"));
    // The number 1 is not taken as true.
    EXPECT_FALSE(errorOf([] { json::decodeBytes<bool>("1"); }).isEmpty());
}

}  // namespace

TEST(JsonHelpers, LiteralsDataAndObjects) {
    EXPECT_EQ(jsLiteral(QStringLiteral("a\"b")), QStringLiteral(R"("a\"b")"));
    EXPECT_EQ(jsLiteral(true), QStringLiteral("true"));
    // jsLiteral sorts object keys the same way json::write does.
    EXPECT_EQ(jsLiteral(QJsonObject{{QStringLiteral("b"), 1}, {QStringLiteral("a"), 2}}), QStringLiteral(R"({"a":2,"b":1})"));
    EXPECT_FALSE(errorOf([] { jsLiteral(std::nan("")); }).isEmpty());
    EXPECT_FALSE(errorOf([] { jsonData(QStringLiteral("bare")); }).isEmpty());
    EXPECT_EQ(jsonData(QJsonObject{{QStringLiteral("ok"), true}}), QByteArray(R"({"ok":true})"));
    // jsonObject refuses non-objects with the same message as json::parseObject.
    EXPECT_EQ(errorOf([] { jsonObject("[1]"); }), QStringLiteral("响应不是 JSON 对象"));
    EXPECT_EQ(sha256("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}
