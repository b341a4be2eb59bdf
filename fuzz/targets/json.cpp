// The JSON reader and writer (util/Json) on any bytes.
//
// Properties checked:
// - parse: a document is an object or an array, or the bytes are refused with a PlatformError, never
//   another failure; parseObject refuses a valid non-object with "响应不是 JSON 对象";
// - round trip: what parse reads, write gives as compact text that parses back to the same value, and
//   writing that again gives the same bytes (one canonical form); a non-finite number is refused by the
//   writer, never written;
// - fragments: parseFragment reads exactly one value (else PlatformError), and writeFragment of it parses
//   back to the same value;
// - typed accessors over every key of a parsed object either answer for their own JSON type only or
//   fail with a PlatformError; toInteger answers only integral values within ±2^53.
#include "FuzzSupport.h"

#include "util/Errors.h"
#include "util/Json.h"

#include <cmath>
#include <functional>
#include <optional>

using namespace wendar;

namespace {

const QString kNotObject = QStringLiteral("响应不是 JSON 对象");

bool refused(const std::function<void()>& f) {
    try {
        f();
    } catch (const PlatformError&) {
        return true;
    }
    return false;
}

bool finiteEverywhere(const QJsonValue& v) { return !refused([&] { json::requireFinite(v); }); }

void checkWriterRoundTrip(const QJsonValue& value) {
    if (!finiteEverywhere(value)) {
        FUZZ_REQUIRE(refused([&] { json::writeFragment(value); }), QStringLiteral("a non-finite number was written"));
        return;
    }
    const QByteArray text = json::writeFragment(value);
    const QJsonValue again = json::parseFragment(text);
    FUZZ_REQUIRE(again == value, QString::fromUtf8(text));
    FUZZ_REQUIRE(json::writeFragment(again) == text, QString::fromUtf8(text));
    if (value.isObject() || value.isArray()) FUZZ_REQUIRE(json::parse(text) == value, QString::fromUtf8(text));
}

void checkAccessors(const QJsonObject& object) {
    const json::Reader reader(object, QStringLiteral("fuzz"));
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        const QJsonValue v = it.value();
        FUZZ_REQUIRE(refused([&] { reader.string(key); }) == !v.isString(), key);
        FUZZ_REQUIRE(refused([&] { reader.boolean(key); }) == !v.isBool(), key);
        FUZZ_REQUIRE(refused([&] { reader.objectAt(key); }) == !v.isObject(), key);
        FUZZ_REQUIRE(refused([&] { reader.array(key); }) == !v.isArray(), key);
        FUZZ_REQUIRE(refused([&] { reader.optString(key); }) == !v.isString(), key);
        try {
            const qint64 n = reader.integer(key);
            FUZZ_REQUIRE(v.isDouble() && static_cast<double>(n) == v.toDouble() && std::fabs(v.toDouble()) <= 9007199254740992.0,
                         key);
        } catch (const PlatformError&) {
            const double d = v.toDouble();
            FUZZ_REQUIRE(!v.isDouble() || !std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9007199254740992.0, key);
        }
        try {
            const QMap<QString, QString> map = reader.stringMap(key);
            FUZZ_REQUIRE(v.isObject() && map.size() == v.toObject().size(), key);
        } catch (const PlatformError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    std::optional<QJsonValue> document;
    try {
        document = json::parse(bytes);
    } catch (const PlatformError&) {
    }
    if (document) {
        FUZZ_REQUIRE(document->isObject() || document->isArray(), QStringLiteral("a document of another type"));
        checkWriterRoundTrip(*document);
        if (document->isObject()) checkAccessors(document->toObject());
        try {
            const QJsonObject object = json::parseObject(bytes);
            FUZZ_REQUIRE(document->isObject() && QJsonValue(object) == *document, QStringLiteral("parseObject"));
        } catch (const WendarError& e) {
            FUZZ_REQUIRE(!document->isObject() && e.message() == kNotObject, e.message());
        }
    } else {
        FUZZ_REQUIRE(refused([&] { json::parseObject(bytes); }), QStringLiteral("parseObject took what parse refused"));
    }

    try {
        const QJsonValue fragment = json::parseFragment(bytes);
        checkWriterRoundTrip(fragment);
        if (document) FUZZ_REQUIRE(fragment == *document, QStringLiteral("a document read differently as a fragment"));
    } catch (const PlatformError&) {
    }
    return 0;
}
