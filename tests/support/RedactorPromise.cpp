#include "support/RedactorPromise.h"

#include "util/BuildSettings.h"
#include "util/Redactor.h"
#include "util/Text.h"

#include <QRegularExpression>

#include <algorithm>
#include <utility>
#include <vector>

namespace wendar::test::redaction {

std::size_t SeededChoices::below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_random);
}

std::size_t ByteChoices::below(std::size_t n) {
    std::size_t value = 0;
    for (int bytes = n > 256 ? 2 : 1; bytes > 0; --bytes) value = (value << 8) | (m_at < m_size ? m_data[m_at++] : 0u);
    return value % n;
}

namespace {

QString pick(Choices& c, const QStringList& list) { return list.at(qsizetype(c.below(std::size_t(list.size())))); }

// As written, upper case, lower case, or letter by letter.
QString cased(Choices& c, const QString& word) {
    switch (c.below(4)) {
    case 0: return word;
    case 1: return word.toUpper();
    case 2: return word.toLower();
    default: {
        QString out = word;
        for (QChar& ch : out) ch = c.oneIn(2) ? ch.toUpper() : ch.toLower();
        return out;
    }
    }
}

// `min` to three blanks of every kind the rules count as one (\s); a line feed only where `lineFeeds`.
QString blanks(Choices& c, bool lineFeeds, int min) {
    static const QStringList kinds = {QStringLiteral(" "), QStringLiteral("\t"), QStringLiteral("  "), QStringLiteral("\u3000"),
                                      QStringLiteral("\u00A0"), QStringLiteral("\r"), QStringLiteral("\u2028")};
    QString out;
    const int count = min + int(c.below(std::size_t(4 - min)));
    for (int i = 0; i < count; ++i) out += lineFeeds && c.oneIn(3) ? QStringLiteral("\n") : pick(c, kinds);
    return out;
}

const QString kValueCharacters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~+/-=:@!%密é");
const QString kTokenCharacters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-");
// A known secret is plain text and may hold what ends a value.
const QString kKnownCharacters = kValueCharacters + QStringLiteral(" ,;'\"}\t");

// A fresh secret: a fixed start that no generated surrounding holds, then 6 to 14 characters.
QString secret(Choices& c, const QString& alphabet) {
    QString out = QStringLiteral("Zq");
    const int length = 6 + int(c.below(9));
    for (int i = 0; i < length; ++i) out += alphabet.at(qsizetype(c.below(std::size_t(alphabet.size()))));
    return out;
}

QStringList neutralWords() {
    return {QStringLiteral("ready"), QStringLiteral("窗口"), QStringLiteral("已打开"), QStringLiteral("plugin"), QStringLiteral("v1.2"),
            QStringLiteral("42"), QStringLiteral("(ok)"), QStringLiteral("a-b"), QStringLiteral("x/y"), QStringLiteral("café"),
            QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), QStringLiteral("done."), QStringLiteral("https://h.example/p"),
            QStringLiteral("HTTP://H.EXAMPLE"), BuildSettings::current().serverTokenPrefix.toUpper() + QStringLiteral("AbC12"),
            QStringLiteral("e\u0301"), QStringLiteral("_tmp"), QStringLiteral("50%"), QStringLiteral("Ωmega")};
}

// One to `words` words without anything to hide, apart by blanks (never a line feed).
QString neutralLine(Choices& c, int words) {
    static const QStringList vocabulary = neutralWords();
    QString out = pick(c, vocabulary);
    for (int n = int(c.below(std::size_t(words))); n > 0; --n) {
        out += blanks(c, false, 1);
        out += pick(c, vocabulary);
    }
    return out;
}

const QStringList kKeyNames = {QStringLiteral("authorization"), QStringLiteral("cookie"),   QStringLiteral("set-cookie"),
                               QStringLiteral("x-api-key"),     QStringLiteral("x-push-token"), QStringLiteral("orvtoken"),
                               QStringLiteral("authToken"),     QStringLiteral("pkg_token"),    QStringLiteral("password"),
                               QStringLiteral("secret"),        QStringLiteral("nonce"),        QStringLiteral("token"),
                               QStringLiteral("api_key"),       QStringLiteral("api-key"),      QStringLiteral("apikey")};
const QStringList kQuotes = {QString(), QStringLiteral("\""), QStringLiteral("'")};
const QStringList kSigns = {QStringLiteral("="), QStringLiteral(":")};

// Every choice is taken in its own statement: the operands of one "+" chain are taken in no fixed order,
// and a fuzzer's input must give the same text wherever it is built.
class Planter {
public:
    Planter(Choices& choices, Case& c) : m_c(choices), m_case(c), m_prefix(BuildSettings::current().serverTokenPrefix) {}

    // A block of text holding at least one planted secret: what leads up to a form, the form, and
    // sometimes more words or forms after it. It ends with a secret or a word, never with a bare name.
    QString block() {
        QString out = lead(true);
        out += form(true);
        for (int more = int(m_c.below(3)); more > 0; --more) {
            out += separator(true);
            if (m_c.oneIn(2)) {
                out += neutralLine(m_c, 2);
            } else {
                out += lead(false);
                out += form(false);
            }
        }
        return out;
    }

private:
    QString separator(bool lineFeeds) {
        static const QStringList kinds = {QString(), QStringLiteral(" "), QStringLiteral("\t"), QStringLiteral(", "), QStringLiteral("; "),
                                          QStringLiteral("\u3000")};
        return lineFeeds && m_c.oneIn(4) ? QStringLiteral("\n") : pick(m_c, kinds);
    }

    // Up to three things in front of a form: names without a value, scheme words, the token prefix,
    // words, and (with `withForms`) other forms with secrets of their own.
    QString lead(bool withForms) {
        QString out;
        for (int n = int(m_c.below(4)); n > 0; --n) {
            switch (m_c.below(withForms ? 6 : 5)) {
            case 0:
                out += cased(m_c, pick(m_c, kKeyNames));
                if (m_c.oneIn(2)) out += pick(m_c, kSigns);
                break;
            case 1: out += cased(m_c, QStringLiteral("bearer")); break;
            case 2:
                out += pick(m_c, {QStringLiteral("Authorization:"), QStringLiteral("\"token\":"), QStringLiteral("password: x,"),
                                  QStringLiteral("Set-Cookie:"), QStringLiteral("api key"), QStringLiteral("token token")});
                break;
            case 3: out += pick(m_c, {QStringLiteral("https://"), QStringLiteral("HTTP://"), m_prefix}); break;
            case 4: out += neutralLine(m_c, 1); break;
            default: out += form(false); break;
            }
            out += separator(true);
        }
        return out;
    }

    QString plant(const QString& alphabet) {
        const QString s = secret(m_c, alphabet);
        m_case.planted.append(s);
        return s;
    }

    // One secret in one of the forms the redactor hides. `lineFeeds`: the form may be split over lines
    // where it allows blanks.
    QString form(bool lineFeeds) {
        QString out;
        switch (m_c.below(6)) {
        case 0: {  // a known secret, anywhere, once or twice
            const QString s = plant(kKnownCharacters);
            m_case.secrets.append(s);
            switch (m_c.below(3)) {
            case 0: return s;
            case 1: return QStringLiteral("rea") + s + QStringLiteral("dy");
            default: return s + s;
            }
        }
        case 1: {  // a line naming a credential: the whole line, wherever the secret is on it
            QString name;
            if (m_c.oneIn(5)) {
                name = QStringLiteral("api");
                name += pick(m_c, {QString(), QStringLiteral("_"), QStringLiteral("-"), QStringLiteral(" "), QStringLiteral("."),
                                   QStringLiteral("\t"), QStringLiteral("X"), QStringLiteral("密")});
                name += QStringLiteral("key");
            } else {
                name = pick(m_c, {QStringLiteral("authorization"), QStringLiteral("cookie"), QStringLiteral("token"),
                                  QStringLiteral("secret"), QStringLiteral("password"), QStringLiteral("nonce")});
            }
            QString named = pick(m_c, {QString(), QStringLiteral("my_"), QStringLiteral("X-"), QStringLiteral("the"),
                                       QStringLiteral("密钥"), QStringLiteral("-")});
            named += cased(m_c, name);
            named += pick(m_c, {QString(), QStringLiteral("_v2"), QStringLiteral("s"), QStringLiteral("-Jar"), QStringLiteral("Name"),
                                QStringLiteral("密码")});
            named += pick(m_c, kQuotes);
            named += blanks(m_c, false, 0);
            named += pick(m_c, kSigns);
            const QString s = plant(kValueCharacters);
            switch (m_c.below(3)) {
            case 0:
                out = s + blanks(m_c, false, 1);
                out += named + QStringLiteral(" x");
                return out;
            case 1: out = named + blanks(m_c, false, 0); return out + s;
            default:
                out = named + QStringLiteral(" 1 ");
                out += neutralLine(m_c, 2);
                out += blanks(m_c, false, 1);
                return out + s;
            }
        }
        case 2: {  // a key-value pair; its blanks may span lines
            out = pick(m_c, kQuotes);
            out += cased(m_c, pick(m_c, kKeyNames));
            out += pick(m_c, kQuotes);
            out += blanks(m_c, lineFeeds, 0);
            out += pick(m_c, kSigns);
            out += blanks(m_c, lineFeeds, 0);
            const QString quote = pick(m_c, kQuotes);
            out += quote + plant(kValueCharacters);
            if (m_c.oneIn(2)) out += quote;
            return out;
        }
        case 3:  // the Orv server's token, its prefix repeated
            for (int n = int(m_c.below(3)); n > 0; --n) out += m_prefix;
            return out + m_prefix + plant(kTokenCharacters);
        case 4:  // a bearer credential, the scheme word repeated
            for (int n = int(m_c.below(4)); n >= 0; --n) {
                out += cased(m_c, QStringLiteral("bearer"));
                out += blanks(m_c, lineFeeds, 1);
            }
            return out + plant(kValueCharacters);
        default: {  // a web address with a query or a fragment, the secret anywhere in it
            const QString scheme = cased(m_c, pick(m_c, {QStringLiteral("http://"), QStringLiteral("https://")}));
            const QString mark = pick(m_c, {QStringLiteral("?"), QStringLiteral("#")});
            const QString s = plant(kValueCharacters);
            switch (m_c.below(4)) {
            case 0: return scheme + s + QStringLiteral(".example/p") + mark + QStringLiteral("x=1");
            case 1: return scheme + QStringLiteral("h.example/") + s + mark + QStringLiteral("a");
            case 2: return scheme + QStringLiteral("h.example/p") + mark + QStringLiteral("code=") + s + QStringLiteral("&x=1");
            default: return scheme + QStringLiteral("h.example") + mark + s;
            }
        }
        }
    }

    Choices& m_c;
    Case& m_case;
    QString m_prefix;
};

// A secret shares no character with the replacement texts, so it can only come back where it was left.
bool comparable(const QString& secret) {
    static const QString replacements = Redactor::secretReplacement() + Redactor::sensitiveReplacement();
    for (qsizetype i = 0; i < secret.size(); ++i) {
        const QChar ch = secret.at(i);
        if (replacements.contains(ch)) return false;
        if (ch.isHighSurrogate() && i + 1 < secret.size() && secret.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (ch.isSurrogate()) return false;  // a half of a pair also matches inside every whole pair
    }
    return true;
}

}  // namespace

Case plantedCase(Choices& choices) {
    Case out;
    Planter planter(choices, out);
    QStringList blocks;   // the planted ones
    QStringList lines;
    const int count = 1 + int(choices.below(5));
    qsizetype length = 0;
    for (int i = 0; (i < count || blocks.isEmpty()) && length < 400; ++i) {
        QString part;
        if (choices.oneIn(2) && !(i + 1 >= count && blocks.isEmpty())) {
            part = choices.oneIn(6) ? QString() : neutralLine(choices, 6);
            if (!part.isEmpty()) out.keptLines.append(part);
        } else {
            part = planter.block();
            blocks.append(part);
        }
        lines.append(part);
        length += part.size() + 1;
    }
    out.text = lines.join(u'\n') + (choices.oneIn(3) ? QStringLiteral("\n") : QString());

    // More known secrets: pieces of the planted blocks (cutting through names, scheme words and
    // secrets alike), an empty one, one that is nowhere in the text. A piece that also occurs on a line
    // without secrets would rightly change that line, so it is left out.
    for (int n = int(choices.below(4)); n > 0; --n) {
        const QString& block = blocks.at(qsizetype(choices.below(std::size_t(blocks.size()))));
        const qsizetype from = qsizetype(choices.below(std::size_t(block.size())));
        const QString piece = block.mid(from, 3 + qsizetype(choices.below(10)));
        if (piece.size() < 3 || piece.contains(u'\n') ||
            std::any_of(out.keptLines.begin(), out.keptLines.end(), [&](const QString& l) { return l.contains(piece); }))
            continue;
        out.secrets.append(piece);
    }
    if (choices.oneIn(4)) out.secrets.append(QString());
    if (choices.oneIn(4)) out.secrets.append(secret(choices, kKnownCharacters));
    return out;
}

Case ordinaryCase(Choices& choices) {
    Case out;
    out.wholeTextKept = true;
    const qsizetype target = qsizetype(choices.below(2000));
    while (out.text.size() < target) {
        out.text += neutralLine(choices, 8);
        out.text += choices.oneIn(4) ? QStringLiteral("\n\n") : QStringLiteral("\n");
    }
    if (choices.oneIn(2)) out.text.chop(1);
    return out;
}

Case junkCase(Choices& choices) {
    const QString prefix = BuildSettings::current().serverTokenPrefix;
    const QStringList pieces = {
        QStringLiteral("token"), QStringLiteral("ToKeN"), QStringLiteral("secretoken"), QStringLiteral("authToken"),
        QStringLiteral("set-cookie"), QStringLiteral("x-api-key"), QStringLiteral("api"), QStringLiteral("key"),
        QStringLiteral("\u017Fecret"),  // a long s, which matches "s" without regard to case
        QStringLiteral("to\u212Aen"),   // a Kelvin sign, which matches "k"
        QStringLiteral("Bearer"), QStringLiteral("bearer"), QStringLiteral("password"), QStringLiteral("nonce"), QStringLiteral("my_"),
        QStringLiteral("Authorization:"), QStringLiteral("cookie="), QStringLiteral("="), QStringLiteral(":"), QStringLiteral(" "),
        QStringLiteral("\t"), QStringLiteral("\n"), QStringLiteral("\r"), QStringLiteral("\u3000"), QStringLiteral("\u2028"),
        QStringLiteral("\""), QStringLiteral("'"), QStringLiteral(","), QStringLiteral(";"), QStringLiteral("}"), QStringLiteral("?"),
        QStringLiteral("#"), QStringLiteral("https://"), QStringLiteral("HTTP://"), QStringLiteral("h"), QStringLiteral("x"),
        QStringLiteral("7"), QStringLiteral("-"), QStringLiteral("_"), QStringLiteral("é"), QStringLiteral("密"), prefix,
        QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), QString(QChar(0xD800)), QString(QChar(0xDC00)), QStringLiteral("["),
        QStringLiteral("已")};
    Case out;
    for (int n = int(choices.below(41)); n > 0; --n) out.text += pick(choices, pieces);
    for (int n = int(choices.below(4)); n > 0; --n) {
        if (choices.oneIn(2) || out.text.isEmpty()) {
            out.secrets.append(pick(choices, pieces));
        } else {
            const qsizetype from = qsizetype(choices.below(std::size_t(out.text.size())));
            out.secrets.append(out.text.mid(from, 1 + qsizetype(choices.below(6))));
        }
    }
    return out;
}

QString brokenPromise(const Case& c, const QString& output) {
    for (const QString& s : c.planted)
        if (output.contains(s)) return QStringLiteral("the planted secret \"%1\" came back").arg(s);
    for (const QString& s : c.secrets)
        if (!s.isEmpty() && comparable(s) && output.contains(s)) return QStringLiteral("the known secret \"%1\" came back").arg(s);
    if (c.wholeTextKept && output != text::graphemePrefix(c.text, Redactor::kMaxCharacters))
        return QStringLiteral("a text with nothing to hide changed");
    const QString lines = u'\n' + output + u'\n';
    for (const QString& line : c.keptLines)
        if (!lines.contains(u'\n' + line + u'\n')) return QStringLiteral("the line \"%1\" with nothing to hide changed").arg(line);
    return {};
}

QString reference(const QString& input, const QStringList& secrets) {
    constexpr auto options = QRegularExpression::UseUnicodePropertiesOption;
    // PCRE2 refuses a subject that holds a lone surrogate; the redactor reads each as U+FFFD.
    auto valid = [](QString s) {
        for (qsizetype i = 0; i < s.size(); ++i) {
            if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) ++i;
            else if (s.at(i).isSurrogate()) s[i] = QChar::ReplacementCharacter;
        }
        return s;
    };
    const QString s = valid(input);
    const qsizetype n = s.size();
    std::vector<char> covered(std::size_t(n), 0), sensitive(std::size_t(n), 0);
    std::vector<char> joined(std::size_t(n) + 1, 0);  // [i]: characters i-1 and i lie in one hidden stretch
    auto hide = [&](qsizetype begin, qsizetype end, bool bySensitiveRule) {
        for (qsizetype i = begin; i < end; ++i) {
            covered[std::size_t(i)] = 1;
            if (bySensitiveRule) sensitive[std::size_t(i)] = 1;
            if (i > begin) joined[std::size_t(i)] = 1;
        }
    };

    // Known secrets, longest first: each occurrence that meets nothing a longer one (or an earlier
    // occurrence) took.
    std::vector<std::pair<qsizetype, QString>> known;
    for (const QString& secret : secrets)
        if (!secret.isEmpty()) known.emplace_back(text::graphemeCount(secret), valid(secret));
    std::stable_sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [length, secret] : known) {
        for (qsizetype i = 0; i + secret.size() <= n;) {
            const bool free = std::none_of(covered.begin() + i, covered.begin() + i + secret.size(), [](char c) { return c != 0; });
            if (free && QStringView(s).mid(i, secret.size()) == secret) {
                hide(i, i + secret.size(), false);
                i += secret.size();
            } else {
                ++i;
            }
        }
    }

    // Lines in which the line pattern matches.
    static const QRegularExpression line(
        QStringLiteral(R"((?i)[\"']?[\w-]*(authorization|cookie|token|secret|password|nonce|api.?key)[\w-]*[\"']?\s*[=:])"), options);
    for (qsizetype begin = 0; begin < n;) {
        qsizetype end = s.indexOf(u'\n', begin);
        if (end < 0) end = n;
        if (line.match(s.mid(begin, end - begin)).hasMatch()) hide(begin, end, true);
        begin = end + 1;
    }

    // Every match of the other patterns, from every position.
    static const QRegularExpression keyValue(
        QStringLiteral(R"((?i)[\"']?(authorization|cookie|set-cookie|x-api-key|x-push-token|orvtoken|authToken|pkg_token|password|secret|nonce|token|api[_-]?key)[\"']?\s*[=:]\s*[\"']?[^\s,;\"'}]+)"),
        options);
    static const QRegularExpression bearer(QStringLiteral(R"((?i)bearer\s+\S+)"), options);
    static const QRegularExpression address(QStringLiteral(R"((?i)(https?://[^\s?#]+)[?#][^\s]+)"), options);
    const QRegularExpression serverToken(
        QRegularExpression::escape(BuildSettings::current().serverTokenPrefix) + QStringLiteral("[A-Za-z0-9_-]+"), options);
    // A search from a position finds the first position from there on where the pattern matches, and
    // the match it finds there is the one an anchored match at that position would find.
    for (const QRegularExpression* re : {&keyValue, &serverToken, &bearer, &address}) {
        for (qsizetype i = 0; i < n;) {
            const QRegularExpressionMatch m = re->match(s, i);
            if (!m.hasMatch()) break;
            if (m.capturedLength() > 0) hide(m.capturedStart(), m.capturedEnd(), true);
            i = m.capturedStart() + 1;
            if (i < n && s.at(i).isLowSurrogate() && s.at(i - 1).isHighSurrogate()) ++i;
        }
    }

    QString out;
    for (qsizetype i = 0; i < n;) {
        if (!covered[std::size_t(i)]) {
            out += s.at(i++);
            continue;
        }
        bool bySensitiveRule = sensitive[std::size_t(i)];
        for (++i; i < n && joined[std::size_t(i)]; ++i) bySensitiveRule = bySensitiveRule || sensitive[std::size_t(i)];
        out += bySensitiveRule ? Redactor::sensitiveReplacement() : Redactor::secretReplacement();
    }
    return text::graphemePrefix(out, Redactor::kMaxCharacters);
}

}  // namespace wendar::test::redaction
