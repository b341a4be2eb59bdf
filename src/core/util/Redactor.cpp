#include "core/util/Redactor.h"

#include "core/util/BuildSettings.h"
#include "core/util/Text.h"

#include <QRegularExpression>

#include <algorithm>
#include <mutex>
#include <vector>

namespace wendar {

namespace {

constexpr auto kOptions = QRegularExpression::UseUnicodePropertiesOption;

QRegularExpression compiled(const QString& pattern, QRegularExpression::PatternOptions options) {
    QRegularExpression re(pattern, options);
    Q_ASSERT_X(re.isValid(), "Redactor", qPrintable(re.errorString()));
    re.optimize();
    return re;
}

// The fixed patterns, compiled once. \w, \s and \S have their Unicode meanings.
struct Patterns {
    // A line is hidden when `(?i)[\"']?[\w-]*(authorization|...|api.?key)[\w-]*[\"']?\s*[=:]` matches anywhere
    // in it. Its leading `[\"']?[\w-]*` may match nothing, so it never decides whether a line matches, and
    // it is left out here: before a keyword it cannot be made possessive, and on a long word PCRE2 then
    // backtracks until it reaches its match limit and reports "no match", which would let the line through.
    QRegularExpression line = compiled(
        QStringLiteral(R"((?i)(authorization|cookie|token|secret|password|nonce|api.?key)[\w-]*[\"']?\s*[=:])"),
        kOptions);
    QRegularExpression keyValue = compiled(
        QStringLiteral(R"((?i)[\"']?(authorization|cookie|set-cookie|x-api-key|x-push-token|orvtoken|authToken|pkg_token|password|secret|nonce|token|api[_-]?key)[\"']?\s*[=:]\s*[\"']?[^\s,;\"'}]+)"),
        kOptions);
    QRegularExpression bearer = compiled(QStringLiteral(R"((?i)bearer\s+\S+)"), kOptions);
    QRegularExpression url = compiled(QStringLiteral(R"((?i)(https?://[^\s?#]+)[?#][^\s]+)"), kOptions);
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// The server-token pattern depends on a build setting that tests may change, so it is compiled once per
// prefix value. Case-sensitive.
QRegularExpression serverTokenPattern() {
    static std::mutex mutex;
    static QString prefix;
    static QRegularExpression re;
    const QString current = BuildSettings::current().serverTokenPrefix;
    std::lock_guard lock(mutex);
    if (re.pattern().isEmpty() || prefix != current) {
        prefix = current;
        re = compiled(QRegularExpression::escape(current) + QStringLiteral("[A-Za-z0-9_-]+"), kOptions);
    }
    return re;
}

}  // namespace

QString Redactor::secretReplacement() { return QStringLiteral("[已隐藏]"); }
QString Redactor::sensitiveReplacement() { return QStringLiteral("[敏感内容已隐藏]"); }

namespace {

// One stretch of the text to hide, as UTF-16 offsets into the text the rules were matched on.
struct Hidden {
    qsizetype begin;
    qsizetype end;
    bool sensitive;  // found by a pattern (else a known secret)
};

void addMatches(const QRegularExpression& re, const QString& text, qsizetype offset, qsizetype limit,
                std::vector<Hidden>& out) {
    QRegularExpressionMatchIterator it = re.globalMatch(QStringView(text).mid(offset, limit));
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (m.capturedLength() > 0)
            out.push_back({offset + m.capturedStart(), offset + m.capturedEnd(), true});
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

}  // namespace

QString Redactor::text(const QString& input, const QStringList& secrets) {
    // Every rule looks at the same text and only says what to hide; the stretches are hidden together at
    // the end. Applied one after another, a rule would see the text another rule had already changed: a
    // line hidden whole takes a credential's name with it and leaves its value on the next line, and a
    // key-value match takes the word "Bearer" away from the token that follows it.
    const QString subject = withoutLoneSurrogates(input);
    std::vector<Hidden> hidden;

    // Known secrets, longest first (by user-perceived characters; equal lengths keep their order), so a
    // secret that contains a shorter one is hidden whole. Plain text, case-sensitive, never a pattern.
    std::vector<std::pair<qsizetype, QString>> known;
    for (const QString& s : secrets)
        if (!s.isEmpty()) known.emplace_back(text::graphemeCount(s), withoutLoneSurrogates(s));
    std::stable_sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Hidden> secretRuns;
    for (const auto& [length, secret] : known) {
        for (qsizetype at = subject.indexOf(secret, 0, Qt::CaseSensitive); at >= 0;
             at = subject.indexOf(secret, at + 1, Qt::CaseSensitive)) {
            const qsizetype end = at + secret.size();
            const bool taken = std::any_of(secretRuns.begin(), secretRuns.end(),
                                           [&](const Hidden& h) { return at < h.end && h.begin < end; });
            if (!taken) secretRuns.push_back({at, end, false});
        }
    }
    hidden.insert(hidden.end(), secretRuns.begin(), secretRuns.end());

    // A line (split on line feeds only) that names a credential is hidden whole, its line feed kept.
    const Patterns& p = patterns();
    for (qsizetype begin = 0; begin <= subject.size();) {
        qsizetype end = subject.indexOf(QLatin1Char('\n'), begin);
        if (end < 0) end = subject.size();
        if (end > begin && p.line.match(QStringView(subject).mid(begin, end - begin)).hasMatch())
            hidden.push_back({begin, end, true});
        begin = end + 1;
    }

    // Credentials inside the text: key-value pairs, the Orv server's own tokens, bearer credentials, and
    // web addresses with a query or a fragment (hidden whole).
    addMatches(p.keyValue, subject, 0, subject.size(), hidden);
    addMatches(serverTokenPattern(), subject, 0, subject.size(), hidden);
    addMatches(p.bearer, subject, 0, subject.size(), hidden);
    addMatches(p.url, subject, 0, subject.size(), hidden);

    // Overlapping stretches become one, replaced once: by the sensitive replacement when a pattern found
    // any part of it, else by the secret replacement.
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
