/*
 * Converts between PlistValue trees and libplist nodes. parse screens the raw bytes for NUL
 * characters, lets libplist build a node tree, and walks that tree with fromNode into typed
 * values. toXml goes the other way: toNode builds the nodes and libplist renders them as XML. Node
 * owns each libplist tree, so a thrown PlatformError does not leave the tree behind. readFile
 * joins readFileBytes and parse and puts the path in front of errors, and writeFile turns Qt
 * permission flags into a mode for an atomic write.
 */
#include "platform/PlistValue.h"

#include "util/Errors.h"
#include "util/FileOps.h"

#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <plist/plist.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendar::platform {

namespace {

// libplist keeps dates as seconds since 2001-01-01T00:00:00Z.
constexpr qint64 kPlistEpochOffset = 978307200;

// Deleter that lets std::unique_ptr own a libplist node; a null node is skipped.
struct NodeFree {
    void operator()(plist_t node) const { if (node) plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

// Every parse and conversion error carries this prefix; readFile adds the path in front of it.
[[noreturn]] void fail(const QString& what) { throw PlatformError(QStringLiteral("property list: ") + what); }

// Reads width bytes as an unsigned big-endian number, the byte order of binary list fields: bytes
// 01 02 with width 2 give 258. Callers keep width between 1 and 8, so the value fits.
quint64 bigEndian(const uchar* at, int width) {
    quint64 value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | at[i];
    return value;
}

// libplist asserts (and so ends the whole process) when it hands out a string or a dictionary key that
// holds a NUL character, so such input is refused before the library sees it. A binary list reaches every
// object through its offset table: each string object there (bytes, UTF-16 or UTF-8 runs) is looked at.
void refuseBinaryNul(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
    const auto size = static_cast<quint64>(bytes.size());
    constexpr quint64 kHeader = 8, kTrailer = 32;
    // Too short to hold the 8-byte header and the 32-byte trailer that the offsets below are read
    // from.
    if (size < kHeader + kTrailer) fail(QStringLiteral("malformed input"));
    const uchar* trailer = p + size - kTrailer;
    // From the trailer: byte 6 gives the width of each offset-table entry, bytes 8 to 15 the
    // object count, and bytes 24 to 31 where the table starts.
    const int offsetWidth = trailer[6];
    const quint64 count = bigEndian(trailer + 8, 8);
    const quint64 tableAt = bigEndian(trailer + 24, 8);
    const quint64 end = size - kTrailer;
    // The table must lie between the header and the trailer and hold count entries. Dividing keeps
    // count times width from overflowing: tableAt 100, end 160 and width 2 allow at most 30
    // entries.
    if (offsetWidth < 1 || offsetWidth > 8 || tableAt < kHeader || tableAt > end ||
        count > (end - tableAt) / static_cast<quint64>(offsetWidth))
        fail(QStringLiteral("malformed input"));
    for (quint64 i = 0; i < count; ++i) {
        const quint64 at = bigEndian(p + tableAt + i * static_cast<quint64>(offsetWidth), offsetWidth);
        // Every offset must point inside the object area, so reading p[at] stays in bounds.
        if (at < kHeader || at >= end) fail(QStringLiteral("malformed input"));
        // The high nibble is the object kind and the low nibble its length; only the three string
        // kinds are scanned.
        const int kind = p[at] >> 4;
        if (kind != 0x5 && kind != 0x6 && kind != 0x7) continue;
        quint64 length = p[at] & 0x0f;
        quint64 start = at + 1;
        // A length nibble of 0x0f means the real length follows as an integer object. Its marker's
        // high nibble must be 1, and its low nibble n gives a width of 2^n bytes, so 0x11
        // announces a 2-byte length.
        if (length == 0x0f) {
            if (start >= end || (p[start] >> 4) != 0x1) fail(QStringLiteral("malformed input"));
            const int width = 1 << (p[start] & 0x0f);
            if (width > 8 || start + 1 + static_cast<quint64>(width) > end) fail(QStringLiteral("malformed input"));
            length = bigEndian(p + start + 1, width);
            start += 1 + static_cast<quint64>(width);
        }
        // Kind 0x6 counts two-byte units, so its byte size is twice its length.
        const quint64 unit = kind == 0x6 ? 2 : 1;
        // Dividing instead of multiplying keeps this bound check free of overflow; a string
        // running past the object area is refused.
        if (length > (end - start) / unit) fail(QStringLiteral("malformed input"));
        for (quint64 k = 0; k < length; ++k) {
            const uchar* c = p + start + k * unit;
            // A NUL is a zero byte in one-byte strings, or a pair of zero bytes in two-byte
            // strings.
            if (c[0] == 0 && (unit == 1 || c[1] == 0)) fail(QStringLiteral("a NUL character in a string or key"));
        }
    }
}

// Binary input, known by its bplist00 prefix, is checked object by object. Any other input is
// refused for a NUL byte anywhere in it.
void refuseNul(const QByteArray& bytes) {
    if (bytes.startsWith("bplist00")) {
        refuseBinaryNul(bytes);
        return;
    }
    if (bytes.contains('\0')) fail(QStringLiteral("a NUL character in a string or key"));
}

// Turns a libplist node into a PlistValue, recursing into arrays and dictionaries. depth is 0 at
// the root, and more than 256 nested levels fail, which bounds the recursion.
PlistValue fromNode(plist_t node, int depth) {
    if (depth > 256) fail(QStringLiteral("nested too deeply"));
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return PlistValue(v != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // Stored as qint64; toNode casts back to uint64_t, so the bits come back unchanged.
        return PlistValue(static_cast<qint64>(v));
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return PlistValue(v);
    }
    case PLIST_STRING: {
        // Strings and data are copied into Qt types and the library's buffer is freed at once; a
        // null buffer gives an empty value.
        char* s = nullptr;
        plist_get_string_val(node, &s);
        const QString text = s ? QString::fromUtf8(s) : QString();
        std::free(s);
        return PlistValue(text);
    }
    case PLIST_DATA: {
        char* d = nullptr;
        uint64_t n = 0;
        plist_get_data_val(node, &d, &n);
        const QByteArray bytes = d ? QByteArray(d, static_cast<qsizetype>(n)) : QByteArray();
        std::free(d);
        return PlistValue::data(bytes);
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Adds the epoch offset and keeps millisecond precision: sec 0 and usec 500000 give
        // 978307200500 ms since 1970.
        const qint64 ms = (qint64(sec) + kPlistEpochOffset) * 1000 + usec / 1000;
        return PlistValue::date(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    }
    case PLIST_ARRAY: {
        PlistValue::Array items;
        const uint32_t n = plist_array_get_size(node);
        items.reserve(n);
        for (uint32_t i = 0; i < n; ++i) items.append(fromNode(plist_array_get_item(node, i), depth + 1));
        return PlistValue(items);
    }
    case PLIST_DICT: {
        PlistValue::Dictionary map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            // A null value marks the end of the dictionary; the key returned with it is freed as
            // well.
            if (!value) {
                std::free(key);
                break;
            }
            const QString k = QString::fromUtf8(key);
            std::free(key);
            // The iterator must be freed whether the loop ends normally or a nested value throws,
            // so a throw frees it before passing on.
            try {
                map.insert(k, fromNode(value, depth + 1));
            } catch (...) {
                std::free(it);
                throw;
            }
        }
        std::free(it);
        return PlistValue(map);
    }
    case PLIST_KEY:
    case PLIST_UID:
    case PLIST_NONE:
    default:
        // Keys, UIDs and untyped nodes have no PlistValue counterpart, so a list holding any of
        // them is refused as a whole.
        fail(QStringLiteral("unsupported value type"));
    }
}

// Builds a libplist node tree from a value, and the caller owns the returned node. Arrays and
// dictionaries stay in a Node until they are filled, so a throw from a nested value frees what was
// already built.
plist_t toNode(const PlistValue& value) {
    switch (value.type()) {
    case PlistValue::Type::Boolean: return plist_new_bool(*value.toBoolean() ? 1 : 0);
    case PlistValue::Type::Integer: return plist_new_uint(static_cast<uint64_t>(*value.toInteger()));
    case PlistValue::Type::Real: {
        const double v = *value.toReal();
        // NaN and infinities are refused before they reach libplist.
        if (!std::isfinite(v)) fail(QStringLiteral("a real value is not finite"));
        return plist_new_real(v);
    }
    case PlistValue::Type::String: {
        const QByteArray utf8 = value.toString()->toUtf8();
        return plist_new_string(utf8.constData());
    }
    case PlistValue::Type::Data: {
        const QByteArray bytes = *value.toData();
        return plist_new_data(bytes.constData(), static_cast<uint64_t>(bytes.size()));
    }
    case PlistValue::Type::Date: {
        const qint64 ms = value.toDate()->toMSecsSinceEpoch();
        const qint64 rel = ms - kPlistEpochOffset * 1000;
        // Splits milliseconds relative to the plist epoch into seconds and a non-negative
        // remainder. C++ division truncates toward zero, so rel -1500 gives sec -1 and msRem -500,
        // which is corrected to sec -2 and msRem 500.
        qint64 sec = rel / 1000, msRem = rel % 1000;
        if (msRem < 0) {
            msRem += 1000;
            sec -= 1;
        }
        if (sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max())
            fail(QStringLiteral("a date is out of range"));
        // libplist takes microseconds, so the millisecond remainder is scaled by 1000.
        return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(msRem * 1000));
    }
    case PlistValue::Type::Array: {
        Node array(plist_new_array());
        const PlistValue::Array items = *value.toArray();
        for (const PlistValue& item : items) plist_array_append_item(array.get(), toNode(item));
        return array.release();
    }
    case PlistValue::Type::Dictionary: {
        Node dict(plist_new_dict());
        const PlistValue::Dictionary map = *value.toDictionary();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            const QByteArray key = it.key().toUtf8();
            plist_dict_set_item(dict.get(), key.constData(), toNode(it.value()));
        }
        return dict.release();
    }
    }
    // Reached only when m_type holds a value outside the enum.
    fail(QStringLiteral("unknown value type"));
}

}  // namespace

// Each constructor sets the type tag together with its one field; the other fields keep their
// defaults and are ignored. An int is stored as an Integer, like a qint64.
PlistValue::PlistValue() = default;
PlistValue::PlistValue(bool value) : m_type(Type::Boolean), m_boolean(value) {}
PlistValue::PlistValue(int value) : m_type(Type::Integer), m_integer(value) {}
PlistValue::PlistValue(qint64 value) : m_type(Type::Integer), m_integer(value) {}
PlistValue::PlistValue(double value) : m_type(Type::Real), m_real(value) {}
PlistValue::PlistValue(const QString& value) : m_type(Type::String), m_string(value) {}
PlistValue::PlistValue(const char* utf8) : m_type(Type::String), m_string(QString::fromUtf8(utf8)) {}
PlistValue::PlistValue(const Array& value) : m_type(Type::Array), m_array(value) {}
PlistValue::PlistValue(const Dictionary& value) : m_type(Type::Dictionary), m_dictionary(value) {}

// Data and dates have only factories, so a QByteArray or a QDateTime never converts into a value
// implicitly.
PlistValue PlistValue::data(const QByteArray& bytes) {
    PlistValue v;
    v.m_type = Type::Data;
    v.m_data = bytes;
    return v;
}

PlistValue PlistValue::date(const QDateTime& when) {
    PlistValue v;
    v.m_type = Type::Date;
    // Kept in UTC, the same zone fromNode gives the dates it reads.
    v.m_date = when.toUTC();
    return v;
}

// Each accessor returns a copy of its field only when the type tag matches.
std::optional<bool> PlistValue::toBoolean() const {
    return m_type == Type::Boolean ? std::optional<bool>(m_boolean) : std::nullopt;
}
std::optional<qint64> PlistValue::toInteger() const {
    return m_type == Type::Integer ? std::optional<qint64>(m_integer) : std::nullopt;
}
std::optional<double> PlistValue::toReal() const {
    return m_type == Type::Real ? std::optional<double>(m_real) : std::nullopt;
}
std::optional<QString> PlistValue::toString() const {
    return m_type == Type::String ? std::optional<QString>(m_string) : std::nullopt;
}
std::optional<QByteArray> PlistValue::toData() const {
    return m_type == Type::Data ? std::optional<QByteArray>(m_data) : std::nullopt;
}
std::optional<QDateTime> PlistValue::toDate() const {
    return m_type == Type::Date ? std::optional<QDateTime>(m_date) : std::nullopt;
}
std::optional<PlistValue::Array> PlistValue::toArray() const {
    return m_type == Type::Array ? std::optional<Array>(m_array) : std::nullopt;
}
std::optional<PlistValue::Dictionary> PlistValue::toDictionary() const {
    return m_type == Type::Dictionary ? std::optional<Dictionary>(m_dictionary) : std::nullopt;
}

// Compares the type tag first, then only the field for that type, recursing through arrays and
// dictionaries. Reals compare with ==, so 0.0 equals -0.0 and a NaN equals nothing, not even
// itself.
bool PlistValue::operator==(const PlistValue& other) const {
    if (m_type != other.m_type) return false;
    switch (m_type) {
    case Type::Boolean: return m_boolean == other.m_boolean;
    case Type::Integer: return m_integer == other.m_integer;
    case Type::Real: return m_real == other.m_real;
    case Type::String: return m_string == other.m_string;
    case Type::Data: return m_data == other.m_data;
    case Type::Date: return m_date == other.m_date;
    case Type::Array: return m_array == other.m_array;
    case Type::Dictionary: return m_dictionary == other.m_dictionary;
    }
    return false;
}

PlistValue PlistValue::parse(const QByteArray& bytes) {
    if (bytes.isEmpty()) fail(QStringLiteral("empty input"));
    // plist_from_memory takes a 32-bit length, so longer input is refused here.
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) fail(QStringLiteral("input too large"));
    // Must run before plist_from_memory, so the library never sees refused input.
    refuseNul(bytes);
    plist_t raw = nullptr;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &raw);
    Node node(raw);
    // libplist leaves the node null for any input it cannot read.
    if (!node) fail(QStringLiteral("malformed input"));
    return fromNode(node.get(), 0);
}

std::optional<QByteArray> PlistValue::readFileBytes(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    // O_CLOEXEC keeps the descriptor out of child processes started while the file is open.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file, or a path that runs through a non-folder, means the file does not exist;
        // any other error throws.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throwErrno(QStringLiteral("open ") + path, errno);
    }
    QByteArray bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Interrupted reads are retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            throwErrno(QStringLiteral("read ") + path, e);
        }
        if (n == 0) break;
        bytes.append(buffer, n);
        // Checked after each append, so at most kMaxFileBytes plus one buffer is held before the
        // error. A file of exactly kMaxFileBytes is accepted.
        if (bytes.size() > kMaxFileBytes) {
            ::close(fd);
            throw PlatformError(QStringLiteral("%1: property list too large").arg(path));
        }
    }
    ::close(fd);
    return bytes;
}

PlistValue PlistValue::readFile(const QString& path) {
    const std::optional<QByteArray> bytes = readFileBytes(path);
    // Unlike readFileBytes, readFile treats a missing file as an error and reports it as ENOENT.
    if (!bytes) throwErrno(QStringLiteral("open ") + path, ENOENT);
    try {
        return parse(*bytes);
    } catch (const PlatformError& e) {
        // Parse errors are thrown again with the path in front.
        throw PlatformError(path + QStringLiteral(": ") + e.description());
    }
}

QByteArray PlistValue::toXml() const {
    Node node(toNode(*this));
    char* xml = nullptr;
    uint32_t length = 0;
    // libplist allocates the text; it is copied by its length and then freed with the library's
    // own function.
    plist_to_xml(node.get(), &xml, &length);
    if (!xml) fail(QStringLiteral("could not write XML"));
    QByteArray out(xml, static_cast<qsizetype>(length));
    plist_to_xml_free(xml);
    return out;
}

void PlistValue::writeFile(const QString& path, QFileDevice::Permissions permissions) const {
    // The mode that QFileDevice::setPermissions gives these permissions on this system.
    static constexpr struct {
        QFileDevice::Permissions permissions;
        mode_t bit;
    } kBits[] = {
        {QFileDevice::ReadOwner | QFileDevice::ReadUser, S_IRUSR},   {QFileDevice::WriteOwner | QFileDevice::WriteUser, S_IWUSR},
        {QFileDevice::ExeOwner | QFileDevice::ExeUser, S_IXUSR},     {QFileDevice::ReadGroup, S_IRGRP},
        {QFileDevice::WriteGroup, S_IWGRP},                          {QFileDevice::ExeGroup, S_IXGRP},
        {QFileDevice::ReadOther, S_IROTH},                           {QFileDevice::WriteOther, S_IWOTH},
        {QFileDevice::ExeOther, S_IXOTH},
    };
    // Owner and User flags both map to the user bits, so ReadOwner | WriteOwner | ReadGroup gives
    // 0640. Flags outside the table add nothing.
    mode_t mode = 0;
    for (const auto& b : kBits)
        if (permissions & b.permissions) mode |= b.bit;
    // The mode is handed to the atomic write instead of being set afterwards, so the file shows up
    // at path already carrying it.
    fileops::writeAtomically(path, toXml(), {.mode = mode});
}

}  // namespace wendar::platform
