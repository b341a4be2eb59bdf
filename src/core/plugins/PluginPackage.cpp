/*
 * Checks a plugin package before any of its files is used. The file count and version form are
 * checked first; then, file by file, the path, declared size, Base64 form, SHA-256 digest and
 * running total. Finally the manifest must carry the package's key, its version and manifest
 * format 3. Decoding is strict Base64, read straight from the UTF-16 text into a buffer sized in
 * advance, with huge-page advice for large buffers. The file also converts packages to and from
 * JSON and compares dotted versions.
 */
#include "core/plugins/PluginPackage.h"

#include "util/Errors.h"
#include "util/Json.h"
#include "util/Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QStringView>

#include <openssl/evp.h>

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <optional>

namespace wendar {

namespace {

const QString kCountOrVersion = QStringLiteral("插件包版本或文件数量非法");
const QString kFileRefused = QStringLiteral("插件包校验失败，未修改已安装版本");
const QString kTooLarge = QStringLiteral("插件包解压后过大");
const QString kManifestMismatch = QStringLiteral("插件身份或 manifest 不匹配");

// ASCII digits only: a browser refuses a version with other digits, so such a package could never load.
bool validVersion(const QString& version) {
    static const QRegularExpression re = text::wholeText(QStringLiteral("[0-9]+(?:\\.[0-9]+){0,3}"));
    return text::fullMatch(re, version);
}

// A large buffer about to be filled once: on fresh memory every 4 KiB page costs a fault, which on a
// virtual machine can cost more than filling the page. Where the kernel gives huge pages on request, the
// faults drop 512-fold; elsewhere the advice changes nothing.
void preferHugePages(QByteArray& bytes) {
    constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
    // A buffer of at least 4 MiB always holds one whole aligned 2 MiB span; smaller buffers are
    // left alone.
    if (bytes.size() < static_cast<qsizetype>(2 * kHuge)) return;
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
    // Start is rounded up and end rounded down to 2 MiB boundaries. For example, start 0x1001000
    // with 5 MiB gives begin 0x1200000 and end 0x1400000, so one 2 MiB span is advised.
    const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (start + static_cast<std::uintptr_t>(bytes.size())) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Standard Base64, strictly: a multiple of four characters from A-Z a-z 0-9 + /, with "=" only as one or
// two final padding characters. Anything else (missing padding, blanks, line breaks, other characters)
// gives nullopt. Decodes straight from the UTF-16 text in one pass.
std::optional<QByteArray> decodeBase64Strict(QStringView text) {
    static const std::array<qint8, 128> table = [] {
        std::array<qint8, 128> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<qint8>(i);
        return t;
    }();
    const qsizetype n = text.size();
    // Strict form needs whole quads; empty text decodes to empty bytes.
    if (n % 4 != 0) return std::nullopt;
    if (n == 0) return QByteArray();
    qsizetype padding = 0;
    if (text[n - 1] == u'=') padding = (text[n - 2] == u'=') ? 2 : 1;
    // Output size is known exactly: 3 bytes per quad minus one per padding character. For example,
    // 8 characters ending in "==" give 6 - 2 = 4 bytes.
    QByteArray out(n / 4 * 3 - padding, Qt::Uninitialized);
    preferHugePages(out);
    char* dst = out.data();
    const char16_t* src = text.utf16();
    auto value = [&](qsizetype i, quint32& bits) {
        const char16_t c = src[i];
        // A character outside ASCII or outside the alphabet rejects the whole text, and so does
        // "=" anywhere except the final padding.
        if (c >= 128) return false;
        const qint8 v = table[c];
        if (v < 0) return false;
        bits = (bits << 6) | static_cast<quint32>(v);
        return true;
    };
    const qsizetype fullQuads = (padding ? n - 4 : n);
    for (qsizetype i = 0; i < fullQuads; i += 4) {
        quint32 bits = 0;
        if (!value(i, bits) || !value(i + 1, bits) || !value(i + 2, bits) || !value(i + 3, bits)) return std::nullopt;
        *dst++ = static_cast<char>(bits >> 16);
        *dst++ = static_cast<char>(bits >> 8);
        *dst++ = static_cast<char>(bits);
    }
    // With two padding characters, only 12 bits are read and bits >> 4 gives the one byte. With
    // one, "TWE=" gives the 18 bits 79236; then >> 10 gives 77 and >> 2 narrows to 97, the bytes
    // "Ma".
    if (padding) {
        const qsizetype i = n - 4;
        quint32 bits = 0;
        if (!value(i, bits) || !value(i + 1, bits)) return std::nullopt;
        if (padding == 1) {
            if (!value(i + 2, bits)) return std::nullopt;
            *dst++ = static_cast<char>(bits >> 10);
            *dst++ = static_cast<char>(bits >> 2);
        } else {
            *dst++ = static_cast<char>(bits >> 4);
        }
    }
    return out;
}

// Lower-case hexadecimal SHA-256 through libcrypto (several times faster than QCryptographicHash here).
QString sha256Lower(const QByteArray& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failing digest is thrown as a platform error, not returned as a value that could never
    // match.
    if (EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        throw PlatformError(QStringLiteral("SHA-256 failed"));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
}

// The manifest must be a JSON object whose "name" equals the package key, whose "version" equals
// the package version and whose "manifest_version" is the number 3. A wrong type in any of them
// fails the match.
bool manifestMatches(const QByteArray& bytes, const QString& extKey, const QString& version) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
    const QJsonObject manifest = doc.object();
    const QJsonValue name = manifest.value(QStringLiteral("name"));
    const QJsonValue manifestVersion = manifest.value(QStringLiteral("version"));
    const QJsonValue format = manifest.value(QStringLiteral("manifest_version"));
    return name.isString() && name.toString() == extKey && manifestVersion.isString() &&
           manifestVersion.toString() == version && format.isDouble() && format.toDouble() == 3.0;
}

}  // namespace

QJsonValue PluginPackage::toJson() const {
    QJsonArray list;
    for (const auto& f : files) list.append(f.toJson());
    return QJsonObject{{QStringLiteral("ext_key"), extKey}, {QStringLiteral("version"), version}, {QStringLiteral("files"), list}};
}

PluginPackage PluginPackage::fromJson(const QJsonValue& value) {
    const auto r = json::Reader::of(value, QStringLiteral("package"));
    QList<PackageFile> list;
    const QJsonArray array = r.array(QStringLiteral("files"));
    list.reserve(array.size());
    for (const auto& item : array) list.append(PackageFile::fromJson(item));
    return PluginPackage(r.string(QStringLiteral("ext_key")), r.string(QStringLiteral("version")), std::move(list));
}

PluginPackage::FileMap PluginPackage::validated() const {
    // An empty file list is refused as well as one with more than 1000 files.
    if (files.isEmpty() || files.size() > kMaxFiles) throw WendarError(kCountOrVersion);
    if (!validVersion(version)) throw WendarError(kCountOrVersion);

    FileMap map;
    QSet<QString> seen;
    seen.reserve(files.size());
    qint64 total = 0;
    for (const PackageFile& file : files) {
        if (!safePath(file.path)) throw WendarError(kFileRefused);
        // Paths differing only in letter case count as duplicates: after "a.js", "A.js" is
        // refused. The map keeps the spelling as given.
        const QString folded = file.path.toLower();
        if (seen.contains(folded)) throw WendarError(kFileRefused);
        seen.insert(folded);
        // The declared size and the Base64 length are checked before decoding, so an oversized
        // file is refused without decoding it.
        if (file.size < 0 || file.size > kMaxDecodedBytes) throw WendarError(kFileRefused);
        if (file.b64.size() > kMaxBase64Characters) throw WendarError(kFileRefused);
        std::optional<QByteArray> bytes = decodeBase64Strict(file.b64);
        if (!bytes) throw WendarError(kFileRefused);
        if (bytes->size() != file.size) throw WendarError(kFileRefused);
        if (sha256Lower(*bytes) != file.sha256) throw WendarError(kFileRefused);
        // Checked before adding, so the decoded bytes of all files together never exceed 32 MiB.
        if (total + bytes->size() > kMaxDecodedBytes) throw WendarError(kTooLarge);
        total += bytes->size();
        map.insert(file.path, std::move(*bytes));
    }

    // Looked up with exactly this spelling; a file named "Manifest.json" does not count as the
    // manifest.
    const auto manifest = map.constFind(QStringLiteral("manifest.json"));
    if (manifest == map.constEnd() || !manifestMatches(manifest.value(), extKey, version))
        throw WendarError(kManifestMismatch);
    return map;
}

bool PluginPackage::safePath(const QString& path) {
    if (path.isEmpty()) return false;
    // Length is counted in graphemes, so a character built from several code points counts once.
    if (text::graphemeCount(path) > kMaxPathCharacters) return false;
    if (path.startsWith(u'/')) return false;
    if (path.contains(u'\\') || path.contains(u':')) return false;
    for (const QChar c : path)
        if (c.unicode() < 0x20) return false;
    // Splitting keeps empty pieces, so "a//b" and a trailing "/" are refused along with "." and
    // "..".
    for (const QStringView piece : QStringView(path).split(u'/'))
        if (piece.isEmpty() || piece == u"." || piece == u"..") return false;
    return true;
}

// Empty pieces are skipped and missing ones count as 0, so "1.0" and "1" are equal and neither is
// newer. "1.10" is newer than "1.9" because pieces compare as numbers.
bool PluginPackage::newer(const QString& a, const QString& b) {
    auto pieces = [](const QString& version) {
        QList<qint64> numbers;
        for (const QString& piece : version.split(u'.', Qt::SkipEmptyParts)) numbers.append(text::decimalInteger(piece).value_or(0));
        return numbers;
    };
    const QList<qint64> left = pieces(a);
    const QList<qint64> right = pieces(b);
    const qsizetype length = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < length; ++i) {
        const qint64 x = i < left.size() ? left[i] : 0;
        const qint64 y = i < right.size() ? right[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace wendar
