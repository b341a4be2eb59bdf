#include "util/BuildSettings.h"
#include "util/Redactor.h"
#include "util/Text.h"
#include "support/RedactorPromise.h"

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
        {"a shorter secret across the end of a longer one, then again", QStringLiteral("abcdadad"), {QStringLiteral("dad"), QStringLiteral("abcd")},
         H + QStringLiteral("a") + H},
        {"authorization line among three", QStringLiteral("GET /a\nAuthorization: Bearer abc.def\nok\n"), {},
         QStringLiteral("GET /a\n") + S + QStringLiteral("\nok\n")},
        {"a name around api_key", QStringLiteral("x\nmy_api_key-2  = v4lue\ny"), {},
         QStringLiteral("x\n") + S + QStringLiteral("\ny")},
        {"a name around api-key", QStringLiteral("the-API-KEYS: v"), {}, S},
        {"a JSON member named token", QStringLiteral("{\"a\":1,\n\"token\": \"abc\"\n}"), {},
         QStringLiteral("{\"a\":1,\n") + S + QStringLiteral("\n}")},
        {"letters around a keyword are Unicode letters", QStringLiteral("访问token密钥=abc"), {}, S},
        {"two key-value pairs side by side", QStringLiteral("token\n=a\"token\n=b"), {}, S + S},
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

// A planted secret in every form the redactor hides, alone and in the company that once let one through:
// a lone UTF-16 surrogate elsewhere in the text (the strict JSON reader makes one from "\ud800"), a line
// hidden whole just before it, other lines around it, a long word ahead of it. No rule may undo what
// another would have hidden, so the secret must never come back.
TEST(Redactor, APlantedSecretNeverSurvives) {
    const QString secret = QStringLiteral("Zq9PLANTEDx7");
    const QString prefix = BuildSettings::current().serverTokenPrefix;
    struct Form {
        QString text;
        QStringList secrets;
    };
    QList<Form> forms = {
        {QStringLiteral("note %1 end"), {secret}},
        {QStringLiteral("Bearer %1"), {}},
        {QStringLiteral("sent bearer\t%1 ok"), {}},
        {QStringLiteral("open https://h.example/p?code=%1 now"), {}},
        {QStringLiteral("open http://h.example/p#%1"), {}},
        {prefix + QStringLiteral("%1"), {}},
        // (a) the value on the line after its name
        {QStringLiteral("cookie=\n%1"), {}},
        {QStringLiteral("Authorization:\n%1"), {}},
        // (c) a hidden line takes the name with it; the value follows on the next line
        {QStringLiteral("cookie: a token\n=%1"), {}},
        {QStringLiteral("password: x, token\n: %1"), {}},
        // (d) the key-value rule would take "Bearer" as the value
        {QStringLiteral("token\n= Bearer %1"), {}},
        {QStringLiteral("x-api-key: Bearer %1"), {}},
    };
    // Every name of the line rule, and every name of the key-value rule, written as text and as JSON.
    for (const char* name : {"authorization", "cookie", "set-cookie", "x-api-key", "x-push-token", "orvtoken", "authToken",
                             "pkg_token", "password", "secret", "nonce", "token", "api_key", "api-key", "apikey", "API KEY",
                             "my_session_token_v2", "Cookie-Jar", "NONCE"}) {
        const QString n = QString::fromLatin1(name);
        forms.append({n + QStringLiteral("=%1"), {}});
        forms.append({QStringLiteral("{\"a\":1,\"") + n + QStringLiteral("\": \"%1\"}"), {}});
        forms.append({QStringLiteral("the ") + n + QStringLiteral(" : '%1' here"), {}});
    }
    QString longWord;
    for (int i = 0; i < 2000; ++i) longWord += QStringLiteral("tok");
    const QString loneHigh(QChar(0xD800));
    const QString loneLow(QChar(0xDC00));
    const QList<std::pair<const char*, QString>> companies = {
        {"alone", QStringLiteral("%1")},
        {"a lone high surrogate before", loneHigh + QStringLiteral(" x %1")},
        {"a lone low surrogate after", QStringLiteral("%1 x ") + loneLow},
        {"lines around", QStringLiteral("first line\n%1\nlast line\n")},
        {"after a line hidden whole", QStringLiteral("cookie: abc\n%1")},
        {"after a long word", longWord + QStringLiteral(" %1")},
        {"a surrogate and a hidden line", QStringLiteral("Authorization: x") + loneHigh + QStringLiteral("\n%1")},
    };
    for (const Form& form : forms) {
        const QString planted = form.text.arg(secret);
        for (const auto& [company, around] : companies) {
            const QString in = QString(around).replace(QStringLiteral("%1"), planted);
            const QString out = Redactor::text(in, form.secrets);
            EXPECT_FALSE(out.contains(secret)) << company << ": " << planted.toStdString() << " -> " << out.toStdString();
        }
    }
}

// The four ways a secret once got through, with what comes out instead.
TEST(Redactor, RulesNeverUndoEachOther) {
    struct Case {
        const char* name;
        QString in;
        QString out;
    };
    const QString lone(QChar(0xD800));
    const Case cases[] = {
        {"value on the line after its name", QStringLiteral("cookie=\nSECRET\nok"), S + QStringLiteral("\nok")},
        {"a lone surrogate leaves every pattern on", lone + QStringLiteral(" sent Bearer T0K at https://h.example/?q=1"),
         QStringLiteral("\uFFFD sent ") + S + QStringLiteral(" at ") + S},
        {"a hidden line keeps its name for the next", QStringLiteral("a: 1, cookie: 2 token\n=SECRET tail"),
         S + QStringLiteral(" tail")},
        {"Bearer taken as the value", QStringLiteral("token\n= Bearer SECRET tail"), S + QStringLiteral(" tail")},
        {"a known secret inside a hidden stretch", QStringLiteral("x\ntoken\n=abcSECRET y"), QStringLiteral("x\n") + S + QStringLiteral(" y")},
        // A credential that begins inside another one's match.
        {"a header's value names a key whose value is on the next line", QStringLiteral("Authorization: cookie=\nSECRET tail"),
         S + QStringLiteral(" tail")},
        {"the scheme word repeated", QStringLiteral("sent Bearer Bearer SECRET tail"), QStringLiteral("sent ") + S + QStringLiteral(" tail")},
        {"the scheme word repeated in other cases and a tab", QStringLiteral("bEaReR\tBEARER\tSECRET tail"), S + QStringLiteral(" tail")},
        {"a hidden line's last word is the name of the next line's value", QStringLiteral("cookie: token\n=SECRET tail"),
         S + QStringLiteral(" tail")},
        {"a hidden line's value is the name of the next line's value", QStringLiteral("a token=token\n: SECRET tail"),
         S + QStringLiteral(" tail")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Redactor::text(c.in, {QStringLiteral("SECRET")}), c.out) << c.name;
}

namespace {

namespace redaction = wendar::test::redaction;

std::string shown(QString text) {
    return text.replace(u'\n', QStringLiteral("\\n")).replace(u'\t', QStringLiteral("\\t")).replace(u'\r', QStringLiteral("\\r")).toStdString();
}

// Runs the redactor on `count` generated cases, one seed each, and reports every case `check` finds
// wrong (with its seed, so that it can be replayed) up to a handful.
template <typename Check>
void forGeneratedCases(redaction::Case (*make)(redaction::Choices&), int count, Check check) {
    int failures = 0;
    for (int seed = 1; seed <= count && failures < 5; ++seed) {
        redaction::SeededChoices choices(std::uint64_t(seed) * 0x9E3779B97F4A7C15ull);
        const redaction::Case c = make(choices);
        const QString out = Redactor::text(c.text, c.secrets);
        const QString wrong = check(c, out);
        if (wrong.isEmpty()) continue;
        ++failures;
        ADD_FAILURE() << "seed " << seed << ": " << wrong.toStdString() << "\n  in: " << shown(c.text)
                      << "\n  secrets: " << shown(c.secrets.join(QStringLiteral(" | "))) << "\n  out: " << shown(out);
    }
}

}  // namespace

// Secrets planted in every form the redactor hides, with the form's words repeated and in any case,
// blanks of every kind, line feeds wherever the form allows them, names and scheme words in front of it,
// other secrets around it and known secrets cutting through it: no planted or known secret comes back,
// and the lines without secrets come back unchanged.
TEST(Redactor, KeepsItsPromiseOnGeneratedTexts) {
    forGeneratedCases(redaction::plantedCase, 20000, [](const redaction::Case& c, const QString& out) {
        if (text::graphemeCount(out) >= Redactor::kMaxCharacters) return QStringLiteral("the output was cut: the case proves nothing");
        return redaction::brokenPromise(c, out);
    });
}

// Text with nothing to hide comes back as it is (cut at 1200 characters).
TEST(Redactor, LeavesGeneratedOrdinaryTextAsItIs) {
    forGeneratedCases(redaction::ordinaryCase, 1000, redaction::brokenPromise);
}

// The rules walk what follows a name instead of matching whole patterns; on any text they must hide
// exactly what the patterns match from every position.
TEST(Redactor, HidesWhatThePatternsMatchFromEveryPosition) {
    const auto same = [](const redaction::Case& c, const QString& out) {
        const QString expected = redaction::reference(c.text, c.secrets);
        return out == expected ? redaction::brokenPromise(c, out) : QStringLiteral("expected: ") + QString::fromStdString(shown(expected));
    };
    forGeneratedCases(redaction::junkCase, 20000, same);
    forGeneratedCases(redaction::plantedCase, 2000, same);
}
