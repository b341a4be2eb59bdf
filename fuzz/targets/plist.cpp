// The property-list reader (platform/PlistValue) and the user defaults kept in such a file
// (platform/linux/FileUserDefaults), on any bytes (XML, binary "bplist00" or anything else).
//
// Properties checked:
// - parse either reads a value or refuses the bytes with a PlatformError; it never ends the process
//   (libplist asserts on a NUL inside a string or key: such input must be refused before it gets there);
// - round trip: what parse reads, toXml writes as XML that parses back to the same typed value, dates to
//   within the whole seconds that XML holds (a non-finite real is refused by the writer with a
//   PlatformError, never written);
// - user defaults on a file holding the bytes: a store that cannot be read fails every read and every
//   change with a PlatformError and is never overwritten (the file keeps its bytes); a readable one
//   answers the values it holds, and a change stores the new value and keeps every other key as it was
//   (a date to within whole seconds, as the file is rewritten as XML).
#include "FuzzSupport.h"

#include "util/Errors.h"
#include "platform/PlistValue.h"
#include "platform/linux/FileUserDefaults.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

using namespace wendar;
using platform::PlistValue;

namespace {

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// Equal as XML can hold it: XML dates carry whole seconds, and libplist rounds or shifts a fraction of a
// second it reads from a binary property list (before 2001 by up to a second more), so dates agree to
// within two seconds; every other value exactly.
bool sameAsXmlHolds(const PlistValue& a, const PlistValue& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case PlistValue::Type::Date: return std::llabs(a.toDate()->msecsTo(*b.toDate())) < 2000;
    case PlistValue::Type::Array: {
        const PlistValue::Array x = *a.toArray();
        const PlistValue::Array y = *b.toArray();
        if (x.size() != y.size()) return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!sameAsXmlHolds(x[i], y[i])) return false;
        return true;
    }
    case PlistValue::Type::Dictionary: {
        const PlistValue::Dictionary x = *a.toDictionary();
        const PlistValue::Dictionary y = *b.toDictionary();
        if (x.keys() != y.keys()) return false;
        for (auto it = x.cbegin(); it != x.cend(); ++it)
            if (!sameAsXmlHolds(it.value(), y.value(it.key()))) return false;
        return true;
    }
    default: return a == b;
    }
}

void checkRoundTrip(const PlistValue& value) {
    QByteArray xml;
    try {
        xml = value.toXml();
    } catch (const PlatformError&) {
        return;  // a non-finite real
    }
    const PlistValue again = PlistValue::parse(xml);
    FUZZ_REQUIRE(sameAsXmlHolds(again, value), QString::fromUtf8(xml.left(4000)));
}

void checkDefaults(const QByteArray& bytes, const QString& key) {
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("quorlen.fuzz.plist"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
        file.write(bytes);
    }
    platform::FileUserDefaults defaults(path);
    std::optional<PlistValue::Dictionary> held;
    try {
        held = PlistValue::parse(bytes).toDictionary();
    } catch (const PlatformError&) {
    }

    if (!held) {
        bool refused = false;
        try {
            defaults.value(key);
        } catch (const PlatformError&) {
            refused = true;
        }
        FUZZ_REQUIRE(refused, QStringLiteral("a corrupt store was read"));
        refused = false;
        try {
            defaults.setValue(key, PlistValue(true));
        } catch (const PlatformError&) {
            refused = true;
        }
        FUZZ_REQUIRE(refused, QStringLiteral("a corrupt store took a change"));
        FUZZ_REQUIRE(fileBytes(path) == bytes, QStringLiteral("a corrupt store was overwritten"));
        return;
    }

    const std::optional<PlistValue> before = defaults.value(key);
    FUZZ_REQUIRE(before == (held->contains(key) ? std::optional<PlistValue>(held->value(key)) : std::nullopt), key);
    const PlistValue next = PlistValue::data(bytes.left(16));
    PlistValue::Dictionary expected = *held;
    expected.insert(key, next);
    bool writable = true;
    try {
        PlistValue(expected).toXml();
    } catch (const PlatformError&) {
        writable = false;  // a non-finite real among the other keys
    }
    if (!writable) {
        bool refused = false;
        try {
            defaults.setValue(key, next);
        } catch (const PlatformError&) {
            refused = true;
        }
        FUZZ_REQUIRE(refused && fileBytes(path) == bytes, QStringLiteral("an unwritable store was changed"));
        return;
    }
    defaults.setValue(key, next);
    FUZZ_REQUIRE(defaults.value(key) == next, key);
    const PlistValue stored = PlistValue::parse(fileBytes(path));
    FUZZ_REQUIRE(sameAsXmlHolds(stored, PlistValue(expected)), QStringLiteral("other keys changed:\n") +
                                                                   QString::fromUtf8(stored.toXml().left(4000)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ensureApplication();
    fuzz::Input in(data, size);
    const int mode = in.pick(4);
    // The program's own keys: printable text.
    QString key = QString::fromUtf8(in.until('\n'));
    key.removeIf([](QChar c) { return !c.isPrint(); });
    const QByteArray bytes = in.rest();
    if (mode == 0) {
        checkDefaults(bytes, key);
        return 0;
    }
    try {
        checkRoundTrip(PlistValue::parse(bytes));
    } catch (const PlatformError&) {
    }
    return 0;
}
