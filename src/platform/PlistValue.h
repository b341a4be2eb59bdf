#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFileDevice>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace wendar::platform {

// One property-list value, typed: a string "true" is not the Boolean true, the integer 1 is not the real 1.0
// and neither is a Boolean. Read and written through libplist (XML and binary on input, XML on output).
// Equality is deep and typed; dictionaries compare without regard to key order.
class PlistValue {
public:
    enum class Type { Boolean, Integer, Real, String, Data, Date, Array, Dictionary };
    using Array = QList<PlistValue>;
    using Dictionary = QMap<QString, PlistValue>;

    // An empty dictionary.
    PlistValue();
    PlistValue(bool value);                    // NOLINT: implicit on purpose, as a literal would be
    PlistValue(int value);                     // NOLINT
    PlistValue(qint64 value);                  // NOLINT
    PlistValue(double value);                  // NOLINT
    PlistValue(const QString& value);          // NOLINT
    PlistValue(const char* utf8);              // NOLINT: a string, never a Boolean
    PlistValue(const Array& value);            // NOLINT
    PlistValue(const Dictionary& value);       // NOLINT
    static PlistValue data(const QByteArray& bytes);
    static PlistValue date(const QDateTime& when);

    Type type() const { return m_type; }
    bool isString() const { return m_type == Type::String; }

    // Each accessor answers only for its own type; any other type gives nullopt (no conversions).
    std::optional<bool> toBoolean() const;
    std::optional<qint64> toInteger() const;
    std::optional<double> toReal() const;
    std::optional<QString> toString() const;
    std::optional<QByteArray> toData() const;
    std::optional<QDateTime> toDate() const;
    std::optional<Array> toArray() const;
    std::optional<Dictionary> toDictionary() const;

    bool operator==(const PlistValue& other) const;
    bool operator!=(const PlistValue& other) const { return !(*this == other); }

    // Parses an XML or binary property list. Malformed input, or a value type the system does not use
    // (UID keys), fails with PlatformError.
    static PlistValue parse(const QByteArray& bytes);
    // Reads and parses a file of at most kMaxFileBytes; file-system errors pass through as PlatformError.
    static PlistValue readFile(const QString& path);
    // The bytes of such a file with plain system calls, or nothing when it does not exist; a file over
    // kMaxFileBytes and file-system errors throw PlatformError.
    static std::optional<QByteArray> readFileBytes(const QString& path);
    static constexpr qint64 kMaxFileBytes = 8 * 1024 * 1024;

    // The XML 1.0 property-list text of this value.
    QByteArray toXml() const;
    // Writes toXml() atomically: a temporary file in the same folder gets `permissions` before it replaces
    // `path`, so the file is never visible with other modes. Errors pass through as PlatformError.
    void writeFile(const QString& path, QFileDevice::Permissions permissions) const;

private:
    Type m_type = Type::Dictionary;
    bool m_boolean = false;
    qint64 m_integer = 0;
    double m_real = 0;
    QString m_string;
    QByteArray m_data;
    QDateTime m_date;
    Array m_array;
    Dictionary m_dictionary;
};

}  // namespace wendar::platform
