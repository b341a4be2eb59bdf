/*
 * Gives gtest a printer for string lists, JSON objects and managed profiles. A failed comparison
 * then shows each value as one compact line instead of raw bytes.
 */
#pragma once

// Readable gtest output for the values these tests compare.

#include "core/records/ManagedProfile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <ostream>

// The list prints in brackets with its items joined by comma and space, so {"a", "b"} prints as
// [a, b].
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(QStringLiteral(", ")).toStdString() << ']'; }
inline void PrintTo(const QJsonObject& o, std::ostream* os) {
    *os << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

namespace wendar {
// This overload sits in the profile's namespace so gtest's argument-dependent lookup finds it. The
// profile prints through its JSON form, compacted like the bare objects above.
inline void PrintTo(const ManagedProfile& p, std::ostream* os) {
    *os << QJsonDocument(p.toJson().toObject()).toJson(QJsonDocument::Compact).toStdString();
}
}  // namespace wendar
