#include "core/util/BuildSettings.h"
#include "core/util/Redactor.h"
#include "core/util/Text.h"

#include <gtest/gtest.h>

using namespace wendar;

namespace {
const QString H = QStringLiteral("[已隐藏]");
const QString S = QStringLiteral("[敏感内容已隐藏]");
}  // namespace

TEST(Redactor, HidesEveryKindOfSecret) {
    struct Case {
        const char* name;
        QString in;
        QStringList secrets;
        QString out;
    };
    const QString prefix = BuildSettings::current().serverTokenPrefix;
    QString longWord;  // a long run of word characters must not make the line search give up
    for (int i = 0; i < 3000; ++i) longWord += QStringLiteral("token");
    const Case cases[] = {
        {"longer secret first, whole", QStringLiteral("xabcdefghy"), {QStringLiteral("abcd"), QStringLiteral("abcdefgh")},
         QStringLiteral("x") + H + QStringLiteral("y")},
        {"every occurrence, case-sensitive", QStringLiteral("k1 s3cr3t k2 s3cr3t S3CR3T"), {QStringLiteral("s3cr3t")},
         QStringLiteral("k1 ") + H + QStringLiteral(" k2 ") + H + QStringLiteral(" S3CR3T")},
        {"a secret is plain text, not a pattern", QStringLiteral("a.b*c aXbbc"), {QStringLiteral("a.b*c")},
         H + QStringLiteral(" aXbbc")},
        {"an empty secret changes nothing", QStringLiteral("plain text"), {QString(), QString()}, QStringLiteral("plain text")},
        {"authorization line among three", QStringLiteral("GET /a\nAuthorization: Bearer abc.def\nok\n"), {},
         QStringLiteral("GET /a\n") + S + QStringLiteral("\nok\n")},
        {"a name around api_key", QStringLiteral("x\nmy_api_key-2  = v4lue\ny"), {},
         QStringLiteral("x\n") + S + QStringLiteral("\ny")},
        {"a name around api-key", QStringLiteral("the-API-KEYS: v"), {}, S},
        {"a JSON member named token", QStringLiteral("{\"a\":1,\n\"token\": \"abc\"\n}"), {},
         QStringLiteral("{\"a\":1,\n") + S + QStringLiteral("\n}")},
        {"letters around a keyword are Unicode letters", QStringLiteral("访问token密钥=abc"), {}, S},
        {"bearer credential in a sentence", QStringLiteral("sent bearer abc123 ok"), {}, QStringLiteral("sent ") + S + QStringLiteral(" ok")},
        {"bearer with an ideographic space", QStringLiteral("sent Bearer\u3000abc ok"), {}, QStringLiteral("sent ") + S + QStringLiteral(" ok")},
        {"key-value spanning a line feed", QStringLiteral("a token\n= abc b"), {}, QStringLiteral("a ") + S + QStringLiteral(" b")},
        {"key-value name set-cookie across a line feed", QStringLiteral("a set-cookie\n= v1 b"), {}, QStringLiteral("a ") + S + QStringLiteral(" b")},
        {"key-value name x-push-token across a line feed", QStringLiteral("a X-Push-Token\n: v1 b"), {}, QStringLiteral("a ") + S + QStringLiteral(" b")},
        {"key-value name pkg_token across a line feed", QStringLiteral("a pkg_token\n:v1 b"), {}, QStringLiteral("a ") + S + QStringLiteral(" b")},
        {"key-value name authToken across a line feed", QStringLiteral("a authToken\n=v1 b"), {}, QStringLiteral("a ") + S + QStringLiteral(" b")},
        {"key-value name x-api-key across a line feed", QStringLiteral("a x-api-key\n= v1 b"), {}, QStringLiteral("a ") + S + QStringLiteral(" b")},
        {"key-value name orvtoken across a line feed", QStringLiteral("a 'OrvToken'\n: v1 b"), {}, QStringLiteral("a ") + S + QStringLiteral(" b")},
        {"key-value name nonce across a line feed", QStringLiteral("a nonce\n=v1 b"), {}, QStringLiteral("a ") + S + QStringLiteral(" b")},
        {"key-value name password across a line feed", QStringLiteral("a PASSWORD\n=v1 b"), {}, QStringLiteral("a ") + S + QStringLiteral(" b")},
        {"web address with query", QStringLiteral("open https://h.example/p/q?code=1&x=2 now"), {},
         QStringLiteral("open ") + S + QStringLiteral(" now")},
        {"web address with fragment", QStringLiteral("HTTP://h.example/#frag end"), {}, S + QStringLiteral(" end")},
        {"web address without query stays", QStringLiteral("open https://h.example/p/q now"), {},
         QStringLiteral("open https://h.example/p/q now")},
        {"server token", QStringLiteral("got ") + prefix + QStringLiteral("AbC_12-x9 done"), {}, QStringLiteral("got ") + S + QStringLiteral(" done")},
        {"server token prefix in upper case", QStringLiteral("got ") + prefix.toUpper() + QStringLiteral("AbC12 done"), {},
         QStringLiteral("got ") + prefix.toUpper() + QStringLiteral("AbC12 done")},
        {"a credential name after a long word", longWord + QStringLiteral(" my_secret_name = hunter2 more\nnext"), {},
         S + QStringLiteral("\nnext")},
        {"nothing to hide", QStringLiteral("窗口 · 已打开\n"), {}, QStringLiteral("窗口 · 已打开\n")},
    };
    for (const auto& c : cases) EXPECT_EQ(Redactor::text(c.in, c.secrets), c.out) << c.name;
}

TEST(Redactor, ServerTokenPrefixIsTheBuildSetting) {
    auto settings = BuildSettings::defaults();
    settings.serverTokenPrefix = QStringLiteral("qzx_");
    BuildSettings::override(settings);
    const QString out = Redactor::text(QStringLiteral("a qzx_Token9 b ") + BuildSettings::defaults().serverTokenPrefix + QStringLiteral("x"), {});
    BuildSettings::reset();
    EXPECT_EQ(out, QStringLiteral("a ") + S + QStringLiteral(" b ") + BuildSettings::defaults().serverTokenPrefix + QStringLiteral("x"));
}

TEST(Redactor, CutsAt1200UserPerceivedCharacters) {
    const QString long5000(5000, u'a');
    EXPECT_EQ(Redactor::text(long5000, {}), long5000.left(1200));
    const QString exact(1200, u'b');
    EXPECT_EQ(Redactor::text(exact, {}), exact);
    // An emoji with a skin-tone modifier is one character of four UTF-16 units.
    const QString thumb = QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
    QString emoji;
    for (int i = 0; i < 1300; ++i) emoji += thumb;
    const QString cut = Redactor::text(emoji, {});
    EXPECT_EQ(text::graphemeCount(cut), 1200);
    EXPECT_EQ(cut.size(), 1200 * 4);
    // The cut comes last: a long secret hidden first leaves room for what follows it.
    const QString secret(2000, u's');
    EXPECT_EQ(Redactor::text(secret + QStringLiteral(" tail"), {secret}), H + QStringLiteral(" tail"));
}
