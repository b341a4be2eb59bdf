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

QString Redactor::text(const QString& input, const QStringList& secrets) {
    // 1-2. Known secrets, longest first (by user-perceived characters; equal lengths keep their order), so
    // a secret that contains a shorter one is hidden whole. Plain text, case-sensitive, never a pattern.
    std::vector<std::pair<qsizetype, QString>> known;
    for (const QString& s : secrets)
        if (!s.isEmpty()) known.emplace_back(text::graphemeCount(s), s);
    std::stable_sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QString out = input;
    const QString hidden = secretReplacement();
    for (const auto& [length, secret] : known) out.replace(secret, hidden, Qt::CaseSensitive);

    // 3. A line that names a credential is hidden whole; lines are split on line feeds only, so their
    // number and a final line feed stay.
    const Patterns& p = patterns();
    const QString sensitive = sensitiveReplacement();
    QStringList lines = out.split(QLatin1Char('\n'));
    for (QString& line : lines)
        if (p.line.match(line).hasMatch()) line = sensitive;
    out = lines.join(QLatin1Char('\n'));

    // 4. Credentials inside the text, each match replaced whole.
    out.replace(p.keyValue, sensitive);
    out.replace(serverTokenPattern(), sensitive);
    out.replace(p.bearer, sensitive);
    out.replace(p.url, sensitive);

    // 5. At most 1200 user-perceived characters.
    return text::graphemePrefix(out, kMaxCharacters);
}

}  // namespace wendar
