#pragma once

// Strict JSON reading and compact sorted-key writing.
//
// Reading: a missing key or a value of the wrong JSON type fails the whole record with a PlatformError
// (the system's "JSON decoding error"); unknown keys are ignored. Qt's toBool/toInt/toString silently
// return defaults on a wrong type, so every accessor here checks type() first.
// Writing: QJsonObject keeps its keys sorted, so compact output is already sorted-key JSON. Qt writes
// NaN and infinities as null without complaint; the writers here refuse them.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

#include <concepts>
#include <optional>

namespace wendar::json {

// Parses a whole document; the top level must be an object or an array. Qt's parser text on failure.
QJsonValue parse(const QByteArray& bytes);
// Parses bytes that must hold a JSON object; an array or other value fails with "响应不是 JSON 对象".
QJsonObject parseObject(const QByteArray& bytes);
// Parses exactly one bare JSON value ("true", "\"abc\"", "12", "{...}"); trailing text fails.
QJsonValue parseFragment(const QByteArray& bytes);

// Compact JSON of an object or array (sorted keys); throws on non-finite numbers.
QByteArray write(const QJsonObject& object);
QByteArray write(const QJsonArray& array);
// Compact JSON of any value, fragments allowed (true, "a\"b", 1.5); throws on non-finite numbers.
QByteArray writeFragment(const QJsonValue& value);

// Throws PlatformError when the value holds NaN or an infinity anywhere.
void requireFinite(const QJsonValue& value);

[[noreturn]] void fail(const QString& what);

// Typed conversions of single values: each fails on a wrong type. `what` names the value in errors.
QString toString(const QJsonValue& v, const QString& what);
bool toBool(const QJsonValue& v, const QString& what);
double toDouble(const QJsonValue& v, const QString& what);
qint64 toInteger(const QJsonValue& v, const QString& what);  // integral and within ±2^53
QJsonObject toObject(const QJsonValue& v, const QString& what);
QJsonArray toArray(const QJsonValue& v, const QString& what);
QMap<QString, QString> toStringMap(const QJsonValue& v, const QString& what);
QJsonObject fromStringMap(const QMap<QString, QString>& map);

// Accessors over one object. Required accessors fail when the key is missing; opt* accessors return
// nullopt when the key is missing and fail on a present value of the wrong type (null included).
class Reader {
public:
    explicit Reader(QJsonObject object, QString context = {});
    static Reader of(const QJsonValue& value, const QString& context);

    bool has(const QString& key) const { return m_object.contains(key); }
    const QJsonObject& object() const { return m_object; }

    QJsonValue value(const QString& key) const;  // required, any type
    QString string(const QString& key) const;
    bool boolean(const QString& key) const;
    double number(const QString& key) const;
    qint64 integer(const QString& key) const;
    QJsonObject objectAt(const QString& key) const;
    QJsonArray array(const QString& key) const;
    QMap<QString, QString> stringMap(const QString& key) const;

    std::optional<QString> optString(const QString& key) const;
    std::optional<double> optNumber(const QString& key) const;

    QString where(const QString& key) const;

private:
    QJsonObject m_object;
    QString m_context;
};

// Records that know their own JSON form.
template <typename T>
concept JsonRecord = requires(const T& t, const QJsonValue& v) {
    { t.toJson() } -> std::convertible_to<QJsonValue>;
    { T::fromJson(v) } -> std::same_as<T>;
};

// Codec<T>: the one place where a value type meets JSON; used by the store's typed load and save.
template <typename T> struct Codec;

template <JsonRecord T> struct Codec<T> {
    static QJsonValue encode(const T& v) { return v.toJson(); }
    static T decode(const QJsonValue& v) { return T::fromJson(v); }
};
template <> struct Codec<QString> {
    static QJsonValue encode(const QString& v) { return v; }
    static QString decode(const QJsonValue& v) { return toString(v, QStringLiteral("value")); }
};
template <> struct Codec<bool> {
    static QJsonValue encode(bool v) { return v; }
    static bool decode(const QJsonValue& v) { return toBool(v, QStringLiteral("value")); }
};
template <> struct Codec<double> {
    static QJsonValue encode(double v) { return v; }
    static double decode(const QJsonValue& v) { return toDouble(v, QStringLiteral("value")); }
};
template <> struct Codec<QMap<QString, QString>> {
    static QJsonValue encode(const QMap<QString, QString>& v) { return fromStringMap(v); }
    static QMap<QString, QString> decode(const QJsonValue& v) { return toStringMap(v, QStringLiteral("value")); }
};
template <> struct Codec<QJsonObject> {
    static QJsonValue encode(const QJsonObject& v) { return v; }
    static QJsonObject decode(const QJsonValue& v) { return toObject(v, QStringLiteral("value")); }
};
template <typename T> struct Codec<QList<T>> {
    static QJsonValue encode(const QList<T>& list) {
        QJsonArray a;
        for (const auto& item : list) a.append(Codec<T>::encode(item));
        return a;
    }
    static QList<T> decode(const QJsonValue& v) {
        const QJsonArray a = toArray(v, QStringLiteral("value"));
        QList<T> out;
        out.reserve(a.size());
        for (const auto& item : a) out.append(Codec<T>::decode(item));
        return out;
    }
};

template <typename T> QJsonValue encode(const T& v) { return Codec<T>::encode(v); }
template <typename T> T decode(const QJsonValue& v) { return Codec<T>::decode(v); }
template <typename T> T decodeBytes(const QByteArray& bytes) { return Codec<T>::decode(parseFragment(bytes)); }
template <typename T> QByteArray encodeBytes(const T& v) { return writeFragment(Codec<T>::encode(v)); }

}  // namespace wendar::json

namespace wendar {

// JSON text of a value for embedding in injected JavaScript: fragments allowed, keys sorted,
// non-finite numbers refused.
QString jsLiteral(const QJsonValue& value);
// Sorted-key JSON bytes of an object or array (fragments refused), for device-service messages.
QByteArray jsonData(const QJsonValue& value);
// Bytes that must hold a JSON object: the parser's error, or "响应不是 JSON 对象".
QJsonObject jsonObject(const QByteArray& data);
// Lower-case hexadecimal SHA-256.
QString sha256(const QByteArray& data);

}  // namespace wendar
