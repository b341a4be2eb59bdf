/*
 * Reads and writes JSON strictly on top of Qt's QJsonDocument. Whole documents are parsed
 * directly, and single bare values through a bracket wrapper. Each typed accessor checks the JSON
 * type before converting, so a wrong type throws instead of yielding Qt's default. Reader adds key
 * lookup whose errors name the key's path. The writers emit compact text after walking the value
 * to refuse NaN and infinities.
 */
#include "util/Json.h"

#include "util/Errors.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace wendar::json {

namespace {
// Largest magnitude toInteger accepts: above it a double can no longer hold every integer, so 2^53
// + 1, for example, cannot arrive exactly.
constexpr double kMaxSafeInteger = 9007199254740992.0;  // 2^53

// Names carry their article so messages read "x is a string, expected a number"; Undefined, which
// Qt yields for an absent key, reads as "missing".
QString typeName(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a Boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a string");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    case QJsonValue::Undefined: return QStringLiteral("missing");
    }
    return QStringLiteral("unknown");
}

[[noreturn]] void wrongType(const QJsonValue& v, const QString& what, const char* expected) {
    fail(QStringLiteral("%1 is %2, expected %3").arg(what, typeName(v), QString::fromLatin1(expected)));
}
}  // namespace

void fail(const QString& what) { throw PlatformError(QStringLiteral("JSON decoding failed: ") + what); }

QJsonValue parse(const QByteArray& bytes) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    // Parser failures carry Qt's text alone, without the "JSON decoding failed: " prefix that fail
    // adds.
    if (err.error != QJsonParseError::NoError) throw PlatformError(err.errorString());
    if (doc.isObject()) return doc.object();
    if (doc.isArray()) return doc.array();
    throw PlatformError(QStringLiteral("illegal value"));
}

QJsonObject parseObject(const QByteArray& bytes) {
    const QJsonValue v = parse(bytes);
    // A valid array is rejected as WendarError with a fixed message, unlike the PlatformError that
    // malformed bytes give.
    if (!v.isObject()) throw WendarError(QStringLiteral("响应不是 JSON 对象"));
    return v.toObject();
}

QJsonValue parseFragment(const QByteArray& bytes) {
    QByteArray wrapped;
    wrapped.reserve(bytes.size() + 2);
    // Wrapping lets the document parser take a bare scalar: "12" becomes "[12]", an array of one.
    // Empty input gives "[]" and "1,2" gives two elements, and both fail the size check below.
    wrapped.append('[').append(bytes).append(']');
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(wrapped, &err);
    if (err.error != QJsonParseError::NoError) throw PlatformError(err.errorString());
    const QJsonArray a = doc.array();
    if (a.size() != 1) throw PlatformError(QStringLiteral("expected exactly one JSON value"));
    return a.at(0);
}

// Recurses through arrays and object values; strings, Booleans, null and undefined pass unchecked.
void requireFinite(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Double:
        if (!std::isfinite(value.toDouble())) throw PlatformError(QStringLiteral("JSON cannot represent a non-finite number"));
        return;
    case QJsonValue::Array:
        for (const auto& item : value.toArray()) requireFinite(item);
        return;
    case QJsonValue::Object: {
        const QJsonObject o = value.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) requireFinite(it.value());
        return;
    }
    default: return;
    }
}

QByteArray write(const QJsonObject& object) {
    requireFinite(object);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray write(const QJsonArray& array) {
    requireFinite(array);
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QByteArray writeFragment(const QJsonValue& value) {
    // Objects and arrays go through write, which checks finiteness itself, so the check below
    // covers only scalars.
    if (value.isObject()) return write(value.toObject());
    if (value.isArray()) return write(value.toArray());
    if (value.isUndefined()) throw PlatformError(QStringLiteral("JSON cannot represent an undefined value"));
    requireFinite(value);
    // Qt serialises only whole documents, so the scalar is written as a one-element array and its
    // brackets cut off: true gives "[true]" (6 bytes), and mid(1, 4) leaves "true".
    QByteArray a = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return a.mid(1, a.size() - 2);  // strip the wrapping [ ]
}

QString toString(const QJsonValue& v, const QString& what) {
    if (!v.isString()) wrongType(v, what, "a string");
    return v.toString();
}

bool toBool(const QJsonValue& v, const QString& what) {
    if (!v.isBool()) wrongType(v, what, "a Boolean");
    return v.toBool();
}

double toDouble(const QJsonValue& v, const QString& what) {
    if (!v.isDouble()) wrongType(v, what, "a number");
    return v.toDouble();
}

qint64 toInteger(const QJsonValue& v, const QString& what) {
    if (!v.isDouble()) wrongType(v, what, "an integer");
    const double d = v.toDouble();
    // One message covers fractions and range: 1.5 truncates to 1 ≠ 1.5 and fails, while 3.0 passes
    // as 3. The bound keeps each accepted value exactly representable, so the cast loses nothing.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kMaxSafeInteger)
        fail(QStringLiteral("%1 is not an integer").arg(what));
    return static_cast<qint64>(d);
}

QJsonObject toObject(const QJsonValue& v, const QString& what) {
    if (!v.isObject()) wrongType(v, what, "an object");
    return v.toObject();
}

QJsonArray toArray(const QJsonValue& v, const QString& what) {
    if (!v.isArray()) wrongType(v, what, "an array");
    return v.toArray();
}

QMap<QString, QString> toStringMap(const QJsonValue& v, const QString& what) {
    const QJsonObject o = toObject(v, what);
    QMap<QString, QString> out;
    // Each value is checked and named on its own, e.g. env.PATH for key PATH under "env"; the
    // first non-string aborts the whole map.
    for (auto it = o.begin(); it != o.end(); ++it) out.insert(it.key(), toString(it.value(), what + u'.' + it.key()));
    return out;
}

QJsonObject fromStringMap(const QMap<QString, QString>& map) {
    QJsonObject o;
    for (auto it = map.begin(); it != map.end(); ++it) o.insert(it.key(), it.value());
    return o;
}

Reader::Reader(QJsonObject object, QString context) : m_object(std::move(object)), m_context(std::move(context)) {}

Reader Reader::of(const QJsonValue& value, const QString& context) {
    // With no context, a non-object is reported as "record", but the Reader keeps the empty
    // context, so its keys later print bare.
    return Reader(toObject(value, context.isEmpty() ? QStringLiteral("record") : context), context);
}

QString Reader::where(const QString& key) const {
    // Context config with key port gives config."port"; an empty context gives just "port".
    return m_context.isEmpty() ? u'"' + key + u'"' : m_context + QStringLiteral(".\"") + key + u'"';
}

QJsonValue Reader::value(const QString& key) const {
    const auto it = m_object.constFind(key);
    // Only absence fails here; a present null is returned and then rejected by whichever typed
    // conversion follows.
    if (it == m_object.constEnd()) fail(QStringLiteral("missing key %1").arg(where(key)));
    return it.value();
}

QString Reader::string(const QString& key) const { return toString(value(key), where(key)); }
bool Reader::boolean(const QString& key) const { return toBool(value(key), where(key)); }
double Reader::number(const QString& key) const { return toDouble(value(key), where(key)); }
qint64 Reader::integer(const QString& key) const { return toInteger(value(key), where(key)); }
QJsonObject Reader::objectAt(const QString& key) const { return toObject(value(key), where(key)); }
QJsonArray Reader::array(const QString& key) const { return toArray(value(key), where(key)); }
QMap<QString, QString> Reader::stringMap(const QString& key) const { return toStringMap(value(key), where(key)); }

std::optional<QString> Reader::optString(const QString& key) const {
    // Absence gives nullopt, but a present key, even one holding null, goes through the required
    // accessor and fails on a wrong type.
    if (!has(key)) return std::nullopt;
    return string(key);
}

std::optional<double> Reader::optNumber(const QString& key) const {
    if (!has(key)) return std::nullopt;
    return number(key);
}

}  // namespace wendar::json

#include "util/Text.h"

namespace wendar {

QString jsLiteral(const QJsonValue& value) { return QString::fromUtf8(json::writeFragment(value)); }

// Unlike jsLiteral, bare scalars are refused, so the output is always a whole object or array.
QByteArray jsonData(const QJsonValue& value) {
    if (value.isObject()) return json::write(value.toObject());
    if (value.isArray()) return json::write(value.toArray());
    throw PlatformError(QStringLiteral("JSON top level must be an object or an array"));
}

QJsonObject jsonObject(const QByteArray& data) { return json::parseObject(data); }

QString sha256(const QByteArray& data) { return text::sha256Hex(data); }

}  // namespace wendar
