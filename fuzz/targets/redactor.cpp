// The redactor (util/Redactor) on a secret planted in generated surroundings.
//
// The input picks one of the forms the redactor promises to remove, the secret's own characters, how the
// form is spelt (letter case, quotes, blanks and line breaks where the rules allow them, a scheme word or a
// key repeated before the secret) and the text around it (credential words, quotes, separators, blanks,
// line feeds, web addresses and any other characters, lone surrogates included). Forms:
//   - a known secret (in the list), anywhere;
//   - a line that names a credential (a keyword, optional word characters and quote, blanks, "=" or ":"),
//     with the secret anywhere on that line;
//   - a key-value credential: optional quote, key, optional quote, blanks (line feeds too), "=" or ":",
//     blanks, optional quote, the secret;
//   - an Orv server token: the server-token prefix and the secret;
//   - a bearer credential: "bearer" in any case, blanks, the secret;
//   - a web address with a query or a fragment that holds the secret.
//
// Properties checked: the secret never survives in the result (no character '7' occurs in the
// surroundings and every secret starts with it, so any occurrence in the result is the planted one); the
// result holds at most 1200 user-perceived characters; the redactor never fails.
#include "FuzzSupport.h"

#include "util/BuildSettings.h"
#include "util/Redactor.h"
#include "util/Text.h"

#include <QStringList>

#include <cstring>

using namespace wendar;

namespace {

const char* const kLineWords[] = {"authorization", "cookie", "token", "secret", "password", "nonce", "apikey",
                                  "api_key", "api-key", "api.key", "apiXkey"};
const char* const kKeyValueKeys[] = {"authorization", "cookie",  "set-cookie", "x-api-key", "x-push-token",
                                     "orvtoken",      "authToken", "pkg_token", "password",  "secret",
                                     "nonce",         "token",    "apikey",     "api_key",   "api-key"};
// Pieces of surroundings: what the rules look at, and plain words.
const char* const kPieces[] = {
    "Authorization", "Bearer", "bearer", "Cookie", "cookie=", "token", "Token:", "password", "secret", "nonce",
    "api_key", "x-api-key", "X-Push-Token", "orvToken", "pkg_token", "set-cookie", "=", ":", "\"", "'", ",", ";",
    "}", "{", " ", "\t", "\n", "\r\n", "\u3000", "\u00a0", "https://", "http://", "?", "#", "&", "/", "orv_",
    "ok", "sent", "GET /a", "Basic", "value", "-", "_", ".", "[已隐藏]", "访问", "\u200d", "e\u0301"};
// Blanks; `lineBlanks` leaves out the line feed (a line rule matches inside one line).
const char16_t kBlanks[] = {u' ', u'\t', u'\n', u'\r', u'\x0b', u'\x0c', u'\u00a0', u'\u2003', u'\u3000'};
const char16_t kLineBlanks[] = {u' ', u'\t', u'\r', u'\x0b', u'\x0c', u'\u00a0', u'\u2003', u'\u3000'};
const char kSecretCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz012345689_-";
const char kWordCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz012345689_-";

template <typename T, std::size_t N> const T& choose(fuzz::Input& in, const T (&items)[N]) {
    return items[in.pick(static_cast<int>(N))];
}

QString cased(fuzz::Input& in, const QString& word) {
    QString out = word;
    const std::uint8_t mask = in.byte();
    for (qsizetype i = 0; i < out.size(); ++i)
        if (mask & (1u << (i % 8))) out[i] = out.at(i).isUpper() ? out.at(i).toLower() : out.at(i).toUpper();
    return out;
}

QString blanks(fuzz::Input& in, bool lineFeeds, int least) {
    QString out;
    const int n = least + in.pick(3);
    for (int i = 0; i < n; ++i) out += QChar(lineFeeds ? choose(in, kBlanks) : choose(in, kLineBlanks));
    return out;
}

QString optionalQuote(fuzz::Input& in) {
    switch (in.pick(3)) {
    case 1: return QStringLiteral("\"");
    case 2: return QStringLiteral("'");
    default: return {};
    }
}

QString word(fuzz::Input& in, const char* alphabet, int most) {
    QString out;
    const int n = in.pick(most + 1);
    const int size = static_cast<int>(std::strlen(alphabet));
    for (int i = 0; i < n; ++i) out += QLatin1Char(alphabet[in.pick(size)]);
    return out;
}

// Text around a form: pieces, blanks and any UTF-16 unit but '7'; `lineFeeds` false keeps it on one line.
QString surroundings(fuzz::Input& in, bool lineFeeds) {
    QString out;
    const int n = in.pick(12);
    for (int i = 0; i < n && !in.empty(); ++i) {
        const int kind = in.pick(4);
        if (kind == 0) {
            const quint16 unit = static_cast<quint16>(in.byte() | (in.byte() << 8));
            out += QChar(unit);
        } else if (kind == 1) {
            out += QChar::fromLatin1(static_cast<char>(0x20 + in.pick(0x5f)));
        } else {
            out += QString::fromUtf8(choose(in, kPieces));
        }
    }
    out.replace(QLatin1Char('7'), QLatin1Char('8'));
    if (!lineFeeds) out.remove(QLatin1Char('\n'));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const int form = in.pick(6);
    // The secret: '7' and then characters that every pattern's value part takes.
    const QString secret = QStringLiteral("7") + word(in, kSecretCharacters, 24);
    QStringList secrets;

    QString planted;
    bool sameLine = false;  // the surroundings must stay on the secret's line
    switch (form) {
    case 0: {  // a known secret
        planted = secret;
        for (int n = in.pick(3); n > 0; --n) secrets.append(surroundings(in, true));
        secrets.insert(in.pick(static_cast<int>(secrets.size()) + 1), secret);
        break;
    }
    case 1: {  // a line naming a credential, the secret before or after the name
        const QString name = surroundings(in, false) + cased(in, QString::fromLatin1(choose(in, kLineWords))) +
                             word(in, kWordCharacters, 6) + optionalQuote(in) + blanks(in, false, 0) +
                             (in.pick(2) ? QStringLiteral("=") : QStringLiteral(":"));
        const QString between = surroundings(in, false);
        planted = in.pick(2) ? secret + between + name : name + between + secret;
        sameLine = true;
        break;
    }
    case 2: {  // a key-value credential, its key possibly repeated before it
        QString text;
        for (int n = 1 + in.pick(3); n > 0; --n)
            text += optionalQuote(in) + cased(in, QString::fromLatin1(choose(in, kKeyValueKeys))) + optionalQuote(in) +
                    blanks(in, true, 0) + (in.pick(2) ? QStringLiteral("=") : QStringLiteral(":")) + blanks(in, true, 0);
        planted = text + optionalQuote(in) + secret;
        break;
    }
    case 3: {  // an Orv server token
        planted = BuildSettings::current().serverTokenPrefix + secret;
        break;
    }
    case 4: {  // a bearer credential, the scheme word possibly repeated
        QString text;
        for (int n = 1 + in.pick(3); n > 0; --n) text += cased(in, QStringLiteral("bearer")) + blanks(in, true, 1);
        planted = text + secret;
        break;
    }
    default: {  // a web address with a query or a fragment
        QString address = in.pick(2) ? QStringLiteral("https://") : QStringLiteral("http://");
        address = cased(in, address) + QStringLiteral("h.example") + word(in, "abc/._-%", 8);
        address += in.pick(2) ? QStringLiteral("?") : QStringLiteral("#");
        address += word(in, "ab=&?#/%", 6) + secret + word(in, "ab=&?#/%", 6);
        planted = address;
        break;
    }
    }

    const QString before = surroundings(in, !sameLine);
    const QString after = surroundings(in, !sameLine);
    // What separates the surroundings from the form: nothing, a blank, or a line feed (not inside a line).
    const auto joint = [&] {
        switch (in.pick(3)) {
        case 1: return QStringLiteral(" ");
        case 2: return sameLine ? QStringLiteral("\t") : QStringLiteral("\n");
        default: return QString();
        }
    };
    const QString text = before + joint() + planted + joint() + after;

    const QString out = Redactor::text(text, secrets);
    FUZZ_REQUIRE(!out.contains(secret), QStringLiteral("form %1: %2 -> %3").arg(form).arg(text, out));
    FUZZ_REQUIRE(text::graphemeCount(out) <= Redactor::kMaxCharacters, QStringLiteral("too long"));
    return 0;
}
