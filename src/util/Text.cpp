/*
 * Small text helpers that the other files share. wholeText builds an anchored pattern and
 * fullMatch tests a text against it; decimalInteger is built from the two. graphemeCount and
 * graphemePrefix count and cut by user-perceived characters, not UTF-16 units. The rest are single
 * calls into Qt: new UUID text, SHA-256 hex, shortest double text and a control-character test.
 */
#include "util/Text.h"

#include <QCryptographicHash>
#include <QLocale>
#include <QTextBoundaryFinder>
#include <QUuid>

namespace wendar::text {

QRegularExpression wholeText(const QString& pattern, QRegularExpression::PatternOptions options) {
    // The non-capturing group keeps an alternation inside both anchors: "a|b" becomes \A(?:a|b)\z
    // rather than \Aa|b\z, which would accept "ab…" or "…b".
    QRegularExpression re(QStringLiteral("\\A(?:") + pattern + QStringLiteral(")\\z"), options);
    Q_ASSERT_X(re.isValid(), "wholeText", qPrintable(re.errorString()));
    return re;
}

bool fullMatch(const QRegularExpression& wholeTextPattern, const QString& text) {
    return wholeTextPattern.match(text).hasMatch();
}

qsizetype graphemeCount(const QString& text) {
    if (text.isEmpty()) return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

QString graphemePrefix(const QString& text, qsizetype count) {
    if (count <= 0) return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype seen = 0;
    qsizetype pos = 0;
    while (seen < count) {
        const qsizetype next = finder.toNextBoundary();
        // When the text has fewer clusters than asked for, it is returned whole and unchanged.
        if (next == -1) return text;
        pos = next;
        ++seen;
    }
    // pos is the UTF-16 offset of the count-th boundary, so a cluster is never split.
    return text.left(pos);
}

std::optional<qint64> decimalInteger(const QString& text) {
    static const QRegularExpression re = wholeText(QStringLiteral("[+-]?[0-9]+"));
    if (!fullMatch(re, text)) return std::nullopt;
    bool ok = false;
    // The pattern admits digit strings too large for qint64; toLongLong then clears ok, so
    // "99999999999999999999" gives nullopt.
    const qint64 v = text.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return v;
}

QString uuidUpper() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }
QString uuidLower() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }

QString sha256Hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QString shortestDouble(double value) {
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

bool hasControlCharacter(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // C0 is below 0x20, DEL is 0x7F, and C1 is 0x80 to 0x9F.
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0)) return true;
    }
    return false;
}

}  // namespace wendar::text
