/*
 * Tests the text helpers. wholeText patterns must match the entire string, graphemes are counted
 * as user-perceived characters, and decimalInteger accepts only plain signed digits. It also
 * covers digests, UUID case and uniqueness, control-character detection and shortest double
 * formatting.
 */
#include "util/Text.h"

#include <gtest/gtest.h>

using namespace wendar;

TEST(Text, WholeTextPatternRefusesTrailingLineFeed) {
    static const QRegularExpression re = text::wholeText(QStringLiteral("plugin:[a-z]+"));
    EXPECT_TRUE(text::fullMatch(re, QStringLiteral("plugin:a")));
    EXPECT_FALSE(text::fullMatch(re, QStringLiteral("plugin:a\n")));
    EXPECT_FALSE(text::fullMatch(re, QStringLiteral("xplugin:a")));
    static const QRegularExpression alt = text::wholeText(QStringLiteral("a|b"));
    EXPECT_FALSE(text::fullMatch(alt, QStringLiteral("ab")));  // the group keeps alternatives anchored
}

TEST(Text, GraphemesCountUserPerceivedCharacters) {
    const QString thumb = QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");  // thumbs up + skin tone
    const QString s = QStringLiteral("ab") + thumb + QStringLiteral("中");
    // "a" and "b" count as one each, the thumb with its skin tone as one despite four UTF-16
    // units, and "中" as one, giving 4.
    EXPECT_EQ(text::graphemeCount(s), 4);
    // A prefix of 3 keeps the emoji whole rather than splitting its surrogates. A count past the
    // end returns the whole string, and zero returns empty.
    EXPECT_EQ(text::graphemePrefix(s, 3), QStringLiteral("ab") + thumb);
    EXPECT_EQ(text::graphemePrefix(s, 10), s);
    EXPECT_EQ(text::graphemePrefix(s, 0), QString());
}

TEST(Text, DecimalIntegerIsStrict) {
    struct Case { const char* in; std::optional<qint64> out; };
    // A sign and leading zeros are accepted, but whitespace, a trailing line feed, empty input and
    // a decimal point are not. Twenty nines overflow qint64 and also give nullopt.
    const Case cases[] = {{"9333", 9333}, {"+5", 5}, {"-7", -7}, {"0140", 140}, {" 12", std::nullopt},
                          {"12\n", std::nullopt}, {"", std::nullopt}, {"1.0", std::nullopt},
                          {"\xD9\xA1", std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(text::decimalInteger(QString::fromUtf8(c.in)), c.out) << c.in;
}

TEST(Text, DigestsAndIds) {
    EXPECT_EQ(text::sha256Hex({}), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    const QString up = text::uuidUpper();
    EXPECT_EQ(up, up.toUpper());
    EXPECT_EQ(up.size(), 36);
    const QString low = text::uuidLower();
    EXPECT_EQ(low, low.toLower());
    EXPECT_NE(text::uuidLower(), low);
    EXPECT_TRUE(text::hasControlCharacter(QStringLiteral("abc\r\nX: 1")));
    // 0x85 is treated as a control character too, not only ASCII controls such as CR and LF.
    EXPECT_TRUE(text::hasControlCharacter(QString(QChar(0x85))));
    EXPECT_FALSE(text::hasControlCharacter(QStringLiteral("令牌 abc-123")));
    EXPECT_EQ(text::shortestDouble(1734185000.123), QStringLiteral("1734185000.123"));
}
