#include "util/Redactor.h"

#include "util/BuildSettings.h"
#include "util/Text.h"

#include <QRegularExpression>

#include <algorithm>
#include <mutex>
#include <vector>

namespace wendar {

namespace {

constexpr auto kOptions = QRegularExpression::UseUnicodePropertiesOption;
// Every subject is valid UTF-16 by the time it is matched (lone surrogates are replaced first). Without
// this option PCRE2 checks the rest of the subject again on every call, once per name found.
constexpr auto kMatch = QRegularExpression::DontCheckSubjectStringMatchOption;

QRegularExpression compiled(const QString& pattern) {
    QRegularExpression re(pattern, kOptions);
    Q_ASSERT_X(re.isValid(), "Redactor", qPrintable(re.errorString()));
    re.optimize();
    return re;
}

// The rules are
//   line:      (?i)["']?[\w-]*(authorization|cookie|token|secret|password|nonce|api.?key)[\w-]*["']?\s*[=:]
//   key-value: (?i)["']?(authorization|cookie|set-cookie|x-api-key|x-push-token|orvtoken|authToken|pkg_token|
//              password|secret|nonce|token|api[_-]?key)["']?\s*[=:]\s*["']?[^\s,;"'}]+
//   bearer:    (?i)bearer\s+\S+
//   address:   (?i)(https?://[^\s?#]+)[?#][^\s]+
// and what they hide is every stretch that one of them matches starting at any position, not only the
// matches a left-to-right search finds: that search resumes after each match, so a second credential that
// begins inside the first one's match ("Bearer Bearer <token>", "Authorization: cookie=" with the cookie
// on the next line, "password: token" followed by "=<value>" on the next line) was never looked at.
//
// Only the names are found with a pattern, at every position. What follows a name is made of runs of one
// kind of character (blanks, word characters, value characters) and is walked here, so the cost stays
// linear in the text: matched as a whole from every position, a run would be read again from each name
// inside it (65536 units of "token" repeated took 19 s when PCRE2 runs without its JIT compiler). No pattern
// here can backtrack, so none can run into PCRE2's match limit and report "no match" on a long line.
struct Patterns {
    QRegularExpression lineName = compiled(QStringLiteral("(?i)authorization|cookie|token|secret|password|nonce|api.?key"));
    QRegularExpression keyName = compiled(QStringLiteral(
        "(?i)authorization|cookie|set-cookie|x-api-key|x-push-token|orvtoken|authToken|pkg_token|password|secret|nonce|token|api[_-]?key"));
    QRegularExpression bearer = compiled(QStringLiteral("(?i)bearer"));
    QRegularExpression scheme = compiled(QStringLiteral("(?i)https?://"));
    // The platform's own classes (Unicode \s and \w), so that a blank or a letter means here what it
    // means in the rules above.
    QRegularExpression blanks = compiled(QStringLiteral(R"(\s+)"));
    QRegularExpression words = compiled(QStringLiteral(R"([\w-]+)"));
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// The server-token pattern depends on a build setting that tests may change, so it is compiled once per
// prefix value. Case-sensitive. Every character of the prefix may also follow it, so a left-to-right
// search already finds everything it matches from any position.
QRegularExpression serverTokenPattern() {
    static std::mutex mutex;
    static QString prefix;
    static QRegularExpression re;
    const QString current = BuildSettings::current().serverTokenPrefix;
    std::lock_guard lock(mutex);
    if (re.pattern().isEmpty() || prefix != current) {
        prefix = current;
        re = compiled(QRegularExpression::escape(current) + QStringLiteral("[A-Za-z0-9_-]+"));
    }
    return re;
}

// One stretch of the text to hide, as UTF-16 offsets.
struct Hidden {
    qsizetype begin;
    qsizetype end;
    bool sensitive;  // found by a rule (else a known secret)
};

// The stretches one rule finds, in the order of their starts; a stretch that overlaps the previous one
// extends it, so a run of names sharing one value stays one entry.
class Found {
public:
    explicit Found(std::vector<Hidden>& out) : m_out(out), m_first(out.size()) {}
    void add(qsizetype begin, qsizetype end) {
        if (m_out.size() > m_first && begin < m_out.back().end)
            m_out.back().end = std::max(m_out.back().end, end);
        else
            m_out.push_back({begin, end, true});
    }

private:
    std::vector<Hidden>& m_out;
    std::size_t m_first;
};

// Every position where the pattern matches, in increasing order (a plain search resumes after the match
// and would skip a name that begins inside another). Names begin with a character of the Basic
// Multilingual Plane, so the next search never starts inside a surrogate pair.
template <typename F>
void forEachStart(const QRegularExpression& re, const QString& subject, F&& f) {
    for (qsizetype from = 0; from < subject.size();) {
        const QRegularExpressionMatch m = re.match(subject, from, QRegularExpression::NormalMatch, kMatch);
        if (!m.hasMatch()) return;
        f(m.capturedStart(), m.capturedEnd());
        from = m.capturedStart() + 1;
    }
}

// The text with its classes of characters, and where a run of one class that starts at a position ends.
class Scanner {
public:
    enum Class : unsigned char { Blank = 1, Word = 2 };  // \s; \w or "-"

    explicit Scanner(const QString& subject) : m_text(subject), m_size(subject.size()), m_classes(std::size_t(m_size), 0) {
        mark(patterns().blanks, Blank);
        mark(patterns().words, Word);
    }

    qsizetype size() const { return m_size; }
    QChar at(qsizetype i) const { return m_text.at(i); }
    bool isBlank(qsizetype i) const { return m_classes[std::size_t(i)] & Blank; }
    bool isWord(qsizetype i) const { return m_classes[std::size_t(i)] & Word; }
    bool isQuote(qsizetype i) const { return i < m_size && (m_text.at(i) == u'"' || m_text.at(i) == u'\''); }
    bool isSign(qsizetype i) const { return i < m_size && (m_text.at(i) == u'=' || m_text.at(i) == u':'); }
    qsizetype afterQuote(qsizetype i) const { return isQuote(i) ? i + 1 : i; }

    // The end of the run that starts at a position, of units for which `in` holds. Each caller asks in
    // increasing order, so a run is walked once however many names lead into it.
    template <typename In>
    class Run {
    public:
        Run(const Scanner& scanner, In in) : m_scanner(scanner), m_in(in) {}
        qsizetype end(qsizetype at) {
            if (at >= m_from && at < m_to) return m_to;
            qsizetype e = at;
            while (e < m_scanner.m_size && m_in(m_scanner, e)) ++e;
            m_from = at;
            m_to = e;
            return e;
        }

    private:
        const Scanner& m_scanner;
        In m_in;
        qsizetype m_from = 0;
        qsizetype m_to = 0;
    };
    template <typename In>
    Run<In> run(In in) const { return Run<In>(*this, in); }

private:
    void mark(const QRegularExpression& re, unsigned char cls) {
        QRegularExpressionMatchIterator it = re.globalMatch(m_text, 0, QRegularExpression::NormalMatch, kMatch);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            for (qsizetype i = m.capturedStart(); i < m.capturedEnd(); ++i) m_classes[std::size_t(i)] |= cls;
        }
    }

    const QString& m_text;
    qsizetype m_size;
    std::vector<unsigned char> m_classes;
};

constexpr auto blank = [](const Scanner& s, qsizetype i) { return s.isBlank(i); };
constexpr auto nonBlank = [](const Scanner& s, qsizetype i) { return !s.isBlank(i); };
constexpr auto wordOrHyphen = [](const Scanner& s, qsizetype i) { return s.isWord(i); };
// [^\s,;"'}]
constexpr auto valueCharacter = [](const Scanner& s, qsizetype i) {
    const char16_t c = s.at(i).unicode();
    return !s.isBlank(i) && c != u',' && c != u';' && c != u'"' && c != u'\'' && c != u'}';
};
// [^\s?#]
constexpr auto addressCharacter = [](const Scanner& s, qsizetype i) {
    const char16_t c = s.at(i).unicode();
    return !s.isBlank(i) && c != u'?' && c != u'#';
};

// Lines (split on line feeds) in which a credential's name is followed by [\w-]*["']?\s*[=:].
void hideLines(const QString& subject, const Scanner& sc, std::vector<Hidden>& out) {
    auto word = sc.run(wordOrHyphen);
    auto blanks = sc.run(blank);
    qsizetype lineBegin = 0;
    qsizetype lineEnd = -1;
    qsizetype hiddenUpTo = -1;  // the line feed that ends the last hidden line
    forEachStart(patterns().lineName, subject, [&](qsizetype start, qsizetype end) {
        if (start <= hiddenUpTo) return;
        if (start > lineEnd) {
            lineBegin = subject.lastIndexOf(u'\n', start) + 1;
            lineEnd = subject.indexOf(u'\n', start);
            if (lineEnd < 0) lineEnd = subject.size();
        }
        const qsizetype sign = blanks.end(sc.afterQuote(word.end(end)));
        // The blanks may not run past the line's end: a line feed is a blank too.
        if (sign < lineEnd && sc.isSign(sign)) {
            out.push_back({lineBegin, lineEnd, true});
            hiddenUpTo = lineEnd;
        }
    });
}

// ["']?name["']?\s*[=:]\s*["']?[^\s,;"'}]+ ; the blanks may span lines.
void hideKeyValues(const QString& subject, const Scanner& sc, std::vector<Hidden>& out) {
    auto beforeSign = sc.run(blank);
    auto afterSign = sc.run(blank);
    auto value = sc.run(valueCharacter);
    Found found(out);
    forEachStart(patterns().keyName, subject, [&](qsizetype start, qsizetype end) {
        const qsizetype sign = beforeSign.end(sc.afterQuote(end));
        if (!sc.isSign(sign)) return;
        const qsizetype valueStart = sc.afterQuote(afterSign.end(sign + 1));
        const qsizetype valueEnd = value.end(valueStart);
        if (valueEnd > valueStart) found.add(start > 0 && sc.isQuote(start - 1) ? start - 1 : start, valueEnd);
    });
}

// bearer\s+\S+
void hideBearers(const QString& subject, const Scanner& sc, std::vector<Hidden>& out) {
    auto blanks = sc.run(blank);
    auto credential = sc.run(nonBlank);
    Found found(out);
    forEachStart(patterns().bearer, subject, [&](qsizetype start, qsizetype end) {
        const qsizetype credentialStart = blanks.end(end);
        if (credentialStart == end) return;
        const qsizetype credentialEnd = credential.end(credentialStart);
        if (credentialEnd > credentialStart) found.add(start, credentialEnd);
    });
}

// https?://[^\s?#]+[?#]\S+, hidden whole.
void hideAddresses(const QString& subject, const Scanner& sc, std::vector<Hidden>& out) {
    auto path = sc.run(addressCharacter);
    auto rest = sc.run(nonBlank);
    Found found(out);
    forEachStart(patterns().scheme, subject, [&](qsizetype start, qsizetype end) {
        const qsizetype mark = path.end(end);
        if (mark == end || mark >= sc.size() || (sc.at(mark) != u'?' && sc.at(mark) != u'#')) return;
        const qsizetype restEnd = rest.end(mark + 1);
        if (restEnd > mark + 1) found.add(start, restEnd);
    });
}

void hideServerTokens(const QString& subject, std::vector<Hidden>& out) {
    QRegularExpressionMatchIterator it = serverTokenPattern().globalMatch(subject, 0, QRegularExpression::NormalMatch, kMatch);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out.push_back({m.capturedStart(), m.capturedEnd(), true});
    }
}

// A lone UTF-16 surrogate makes PCRE2 refuse the whole subject ("no match"), which would switch every
// pattern off for the text. Each one becomes U+FFFD, one unit for one, so offsets stay the same.
QString withoutLoneSurrogates(const QString& text) {
    QString out = text;
    const qsizetype n = out.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = out.at(i);
        if (c.isHighSurrogate() && i + 1 < n && out.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate()) out[i] = QChar::ReplacementCharacter;
    }
    return out;
}

// Known secrets, longest first (by user-perceived characters; equal lengths keep their order), so a secret
// that contains a shorter one is hidden whole. Occurrences are taken from left to right, each one that does
// not overlap what is already taken (as replacing them one secret after another would). Plain text,
// case-sensitive, never a pattern.
void hideSecrets(const QString& subject, const QStringList& secrets, std::vector<Hidden>& out) {
    std::vector<std::pair<qsizetype, QString>> known;
    for (const QString& s : secrets)
        if (!s.isEmpty()) known.emplace_back(text::graphemeCount(s), withoutLoneSurrogates(s));
    std::stable_sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Hidden> taken;  // disjoint, in text order
    for (const auto& [length, secret] : known) {
        std::vector<Hidden> more;
        auto next = taken.begin();
        for (qsizetype at = subject.indexOf(secret); at >= 0;) {
            const qsizetype end = at + secret.size();
            while (next != taken.end() && next->end <= at) ++next;
            if (next != taken.end() && next->begin < end) {
                // Every occurrence that starts before the end of the stretch already taken overlaps it.
                at = subject.indexOf(secret, next->end);
            } else {
                more.push_back({at, end, false});
                at = subject.indexOf(secret, end);
            }
        }
        const auto middle = taken.insert(taken.end(), more.begin(), more.end());
        std::inplace_merge(taken.begin(), middle, taken.end(), [](const Hidden& a, const Hidden& b) { return a.begin < b.begin; });
    }
    out.insert(out.end(), taken.begin(), taken.end());
}

}  // namespace

QString Redactor::secretReplacement() { return QStringLiteral("[已隐藏]"); }
QString Redactor::sensitiveReplacement() { return QStringLiteral("[敏感内容已隐藏]"); }

QString Redactor::text(const QString& input, const QStringList& secrets) {
    // Every rule looks at the same text and only says what to hide; the stretches are hidden together at
    // the end. Applied one after another, a rule would see the text another rule had already changed: a
    // line hidden whole takes a credential's name with it and leaves its value on the next line, and a
    // known secret replaced first takes away the name or the word "Bearer" in front of a credential.
    const QString subject = withoutLoneSurrogates(input);
    const Scanner scanner(subject);
    std::vector<Hidden> hidden;
    hideSecrets(subject, secrets, hidden);
    hideLines(subject, scanner, hidden);
    hideKeyValues(subject, scanner, hidden);
    hideServerTokens(subject, hidden);
    hideBearers(subject, scanner, hidden);
    hideAddresses(subject, scanner, hidden);

    // Overlapping stretches become one, replaced once: by the sensitive replacement when a rule found any
    // part of it, else by the secret replacement.
    std::stable_sort(hidden.begin(), hidden.end(), [](const Hidden& a, const Hidden& b) { return a.begin < b.begin; });
    QString out;
    out.reserve(subject.size());
    qsizetype copied = 0;
    for (std::size_t i = 0; i < hidden.size();) {
        Hidden run = hidden[i++];
        while (i < hidden.size() && hidden[i].begin < run.end) {
            run.end = std::max(run.end, hidden[i].end);
            run.sensitive = run.sensitive || hidden[i].sensitive;
            ++i;
        }
        out += QStringView(subject).mid(copied, run.begin - copied);
        out += run.sensitive ? sensitiveReplacement() : secretReplacement();
        copied = run.end;
    }
    out += QStringView(subject).mid(copied);

    // At most 1200 user-perceived characters.
    return text::graphemePrefix(out, kMaxCharacters);
}

}  // namespace wendar
