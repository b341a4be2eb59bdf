#pragma once

#include <QRegularExpression>
#include <QString>

#include <optional>

namespace wendar::text {

// A pattern that must match the whole text: wrapped as \A(?:pattern)\z, so a trailing line feed never
// slips through as it does with $. Compile once (static) at the call site.
QRegularExpression wholeText(const QString& pattern,
                             QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption);
bool fullMatch(const QRegularExpression& wholeTextPattern, const QString& text);

// "Characters" are user-perceived characters (grapheme clusters).
qsizetype graphemeCount(const QString& text);
QString graphemePrefix(const QString& text, qsizetype count);

// A whole decimal integer: optional sign, ASCII digits, nothing else (no blanks, no line feed).
std::optional<qint64> decimalInteger(const QString& text);

// New UUID texts: upper case as the platform prints them, or lower case where the system asks for it.
QString uuidUpper();
QString uuidLower();

// Lower-case hexadecimal SHA-256 of the bytes, always 64 characters.
QString sha256Hex(const QByteArray& data);

// Shortest decimal text that reads back as the same double.
QString shortestDouble(double value);

// True when the text holds a control character (C0, DEL or C1): such a value must never go into an
// HTTP header, where Qt would send CR LF verbatim.
bool hasControlCharacter(const QString& text);

}  // namespace wendar::text
