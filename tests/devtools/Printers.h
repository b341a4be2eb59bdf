/*
 * Gives gtest readable output for the Qt string, string list and JSON values these tests compare,
 * so a failed EXPECT_EQ shows text rather than raw bytes; JSON is printed in compact form.
 */
#pragma once

// Readable gtest output for the Qt values these tests compare.

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QJsonArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(QStringLiteral(", ")).toStdString() << ']'; }
// A QJsonDocument holds only an array or an object, so a lone value is wrapped in a one-element
// array: true prints as [true].
inline void PrintTo(const QJsonValue& v, std::ostream* os) {
    *os << QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}
inline void PrintTo(const QJsonObject& o, std::ostream* os) {
    *os << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}
