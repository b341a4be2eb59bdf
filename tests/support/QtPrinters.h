#pragma once

// Readable GoogleTest output for Qt texts (otherwise a QString prints as a list of 2-byte objects).

#include <QByteArray>
#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << "bytes(" << bytes.size() << ") " << (bytes.size() <= 64 ? bytes.toHex().toStdString() : std::string("..."));
}
