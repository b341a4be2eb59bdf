/*
 * Tests for PluginPackage covering four areas: how strictly the JSON form is parsed, which rule in
 * validated() refuses a package and with what message, what the decoded file map holds, and how
 * safePath and newer judge their input. The helpers build packages from the fixtures. Each one
 * changes a single thing in an otherwise valid package, so only the rule under test can refuse it.
 * validationOutcome turns the thrown WendarError into its message, so every table row compares one
 * string, with an empty string meaning the package passed.
 */
#include "core/plugins/PluginPackage.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "util/Text.h"
#include "support/PackageFixtures.h"
#include "support/QtPrinters.h"

#include <QJsonArray>
#include <QJsonObject>

#include <functional>

#include <gtest/gtest.h>

using namespace wendar;
using wendar::test::makePackage;
using wendar::test::manifestBytes;
using wendar::test::packageFile;

namespace {

// The four messages validated() can give. Size, digest, Base64 and path faults in one file share
// kFileRefused. kTooLarge is only for the total decoded size across all files.
const QString kCountOrVersion = QStringLiteral("插件包版本或文件数量非法");
const QString kFileRefused = QStringLiteral("插件包校验失败，未修改已安装版本");
const QString kTooLarge = QStringLiteral("插件包解压后过大");
const QString kManifestMismatch = QStringLiteral("插件身份或 manifest 不匹配");
// Used both as the package key and as the manifest name, and the manifest checks compare against
// it. It deliberately holds non-ASCII text, spaces and a middle dot.
const QString kName = QStringLiteral("直播席位 · Orv");

// The WendarError message of validated(), or "" when the package passes.
QString validationOutcome(const PluginPackage& package) {
    // Only WendarError is turned into a message. Any other exception escapes and fails the test
    // instead of matching an expected string.
    try {
        package.validated();
        return {};
    } catch (const WendarError& e) {
        return e.message();
    }
}

// The manifest is the package's only file, so the manifest rules and the per-file size limit are
// the only ones that can refuse it.
PluginPackage withManifest(const QByteArray& manifest, const QString& version = QStringLiteral("1.0.0")) {
    return PluginPackage(kName, version, {packageFile(QStringLiteral("manifest.json"), manifest)});
}

PluginPackage withExtraFile(const PackageFile& file) {
    // makePackage already brings a matching manifest.json, as the file-map test shows, so the
    // package is valid until the appended file is judged.
    PluginPackage p = makePackage(kName, QStringLiteral("1.0.0"));
    p.files.append(file);
    return p;
}

// A one-byte file "A" whose Base64 text is replaced, so only the Base64 rule can refuse it.
PackageFile base64Variant(const QString& b64) {
    // size and sha256 stay those of the byte "A", so a Base64 text is accepted only if it is the
    // exact strict encoding of that byte.
    PackageFile f = packageFile(QStringLiteral("a.bin"), QByteArray("A"));
    f.b64 = b64;
    return f;
}

}  // namespace

// The parser rejects wrong JSON types and out-of-range numbers, but leaves semantic checks such as
// a negative size to validated().
TEST(PluginPackage, JsonFormsAreStrict) {
    const PluginPackage package = makePackage(kName, QStringLiteral("1.2"), {{QStringLiteral("bg.js"), "x"}});
    // A package written out by toJson must read back equal, so no field is lost or renamed on the
    // way.
    EXPECT_EQ(PluginPackage::fromJson(package.toJson()), package);

    struct Case { const char* doc; bool ok; qint64 size; };
    // Unknown keys are ignored and 3.0 counts as an integer. 9007199254740993 is above 2^53 and
    // must survive exactly, so size cannot pass through a double. INT64_MAX is the largest size
    // allowed and one more is refused.
    const Case cases[] = {
        {R"({"ext_key":"k","version":"1","files":[{"path":"p","size":5,"sha256":"s","b64":"b"}],"extra":1})", true, 5},
        {R"({"ext_key":"k","version":"1","files":[{"path":"p","size":3.0,"sha256":"s","b64":"b"}]})", true, 3},
        {R"({"ext_key":"k","version":"1","files":[{"path":"p","size":-1,"sha256":"s","b64":"b"}]})", true, -1},
        {R"({"ext_key":"k","version":"1","files":[{"path":"p","size":9007199254740993,"sha256":"s","b64":"b"}]})", true,
         9007199254740993LL},
        {R"({"ext_key":"k","version":"1","files":[{"path":"p","size":9223372036854775807,"sha256":"s","b64":"b"}]})",
         true, 9223372036854775807LL},
        {R"({"ext_key":"k","version":"1","files":[{"path":"p","size":9223372036854775808,"sha256":"s","b64":"b"}]})",
         false, 0},
        {R"({"ext_key":"k","version":"1","files":[{"path":"p","size":1.5,"sha256":"s","b64":"b"}]})", false, 0},
        {R"({"ext_key":"k","version":"1","files":[{"path":"p","size":1e20,"sha256":"s","b64":"b"}]})", false, 0},
        {R"({"ext_key":"k","version":"1","files":[{"path":"p","size":"5","sha256":"s","b64":"b"}]})", false, 0},
        {R"({"ext_key":"k","version":"1","files":[{"path":"p","sha256":"s","b64":"b"}]})", false, 0},
        {R"({"ext_key":"k","version":"1","files":[{"path":"p","size":1,"sha256":"s","b64":null}]})", false, 0},
        {R"({"ext_key":"k","version":1,"files":[]})", false, 0},
        {R"({"ext_key":"k","files":[]})", false, 0},
        {R"({"ext_key":"k","version":"1","files":{}})", false, 0},
    };
    for (const auto& c : cases) {
        bool ok = true;
        qint64 size = 0;
        try {
            // Every case that parses has one file, so value(0) reads that file's size and never
            // hits the default.
            size = PluginPackage::fromJson(json::parse(c.doc)).files.value(0).size;
        } catch (const PlatformError&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.ok) << c.doc;
        if (ok) {
            EXPECT_EQ(size, c.size) << c.doc;
        }
    }
}

TEST(PluginPackage, ValidationRulesAndMessages) {
    // Each 20 MiB file fits the per-file limit, but two of them (40 MiB) go over the total limit.
    const QByteArray twentyMiB(20 * 1024 * 1024, 'z');
    QByteArray fullManifest = manifestBytes(kName, QStringLiteral("1.0.0"));
    // The manifest is padded with trailing spaces, which keep it valid JSON, until it is exactly
    // kMaxDecodedBytes long. Adding one more space makes it a single byte over the limit.
    fullManifest.append(QByteArray(PluginPackage::kMaxDecodedBytes - fullManifest.size(), ' '));  // still JSON
    // 239 characters is the longest path accepted; 240 is refused.
    const QString longPath = QString(239, u'p');

    struct Case { const char* what; std::function<PluginPackage()> make; QString expected; };
    const std::vector<Case> cases = {
        {"one file", [] { return makePackage(kName, QStringLiteral("1.0.0")); }, {}},
        {"no files", [] { return PluginPackage(kName, QStringLiteral("1.0.0"), {}); }, kCountOrVersion},
        {"1000 files", [] {
             // 999 files plus the manifest makePackage adds makes 1000, which is accepted.
             QMap<QString, QByteArray> files;
             for (int i = 0; i < 999; ++i) files.insert(QStringLiteral("f%1.js").arg(i), QByteArray::number(i));
             return makePackage(kName, QStringLiteral("1.0.0"), files);
         }, {}},
        {"1001 files", [] {
             QMap<QString, QByteArray> files;
             // 1000 files plus the manifest makes 1001, one over the count limit.
             for (int i = 0; i < 1000; ++i) files.insert(QStringLiteral("f%1.js").arg(i), QByteArray::number(i));
             return makePackage(kName, QStringLiteral("1.0.0"), files);
         }, kCountOrVersion},
        {"version 1.2.3.4", [] { return makePackage(kName, QStringLiteral("1.2.3.4")); }, {}},
        {"version 7", [] { return makePackage(kName, QStringLiteral("7")); }, {}},
        {"version 1.2.3.4.5", [] { return makePackage(kName, QStringLiteral("1.2.3.4.5")); }, kCountOrVersion},
        {"version 1.2.", [] { return makePackage(kName, QStringLiteral("1.2.")); }, kCountOrVersion},
        {"version .1", [] { return makePackage(kName, QStringLiteral(".1")); }, kCountOrVersion},
        {"version 1..2", [] { return makePackage(kName, QStringLiteral("1..2")); }, kCountOrVersion},
        {"version v1", [] { return makePackage(kName, QStringLiteral("v1")); }, kCountOrVersion},
        {"empty version", [] { return makePackage(kName, QString()); }, kCountOrVersion},
        {"version with line feed", [] { return makePackage(kName, QStringLiteral("1.2\n")); }, kCountOrVersion},
        {"Arabic-Indic digit", [] { return makePackage(kName, QStringLiteral("1.\u0661")); }, kCountOrVersion},
        {"version checked before paths", [] {
             // The version "x" and the unsafe path are both faults. Only the version message comes
             // back, so the version is checked before any path.
             PluginPackage p = makePackage(kName, QStringLiteral("x"));
             p.files.append(packageFile(QStringLiteral("../x"), "x"));
             return p;
         }, kCountOrVersion},
        {"unsafe path", [] { return withExtraFile(packageFile(QStringLiteral("../evil.js"), "x")); }, kFileRefused},
        {"duplicate path", [] {
             PluginPackage p = makePackage(kName, QStringLiteral("1.0.0"), {{QStringLiteral("a.js"), "1"}});
             p.files.append(packageFile(QStringLiteral("a.js"), "2"));
             return p;
         }, kFileRefused},
        {"Manifest.json beside manifest.json", [] {
             // A path that differs from manifest.json only in case counts as a clash and refuses
             // the file.
             return withExtraFile(packageFile(QStringLiteral("Manifest.json"), manifestBytes(kName, "1.0.0")));
         }, kFileRefused},
        {"only Manifest.json", [] {
             // Without an exact root-level "manifest.json", the package has no manifest, so it
             // fails as a manifest mismatch rather than as a bad file.
             return PluginPackage(kName, QStringLiteral("1.0.0"),
                                  {packageFile(QStringLiteral("Manifest.json"), manifestBytes(kName, "1.0.0"))});
         }, kManifestMismatch},
        {"manifest below a folder", [] {
             return PluginPackage(kName, QStringLiteral("1.0.0"),
                                  {packageFile(QStringLiteral("sub/manifest.json"), manifestBytes(kName, "1.0.0"))});
         }, kManifestMismatch},
        {"empty file", [] { return withExtraFile(PackageFile(QStringLiteral("empty"), 0, text::sha256Hex({}), {})); }, {}},
        {"upper-case digest", [] {
             PackageFile f = packageFile(QStringLiteral("a.js"), "abc");
             // Digests must be lower-case hex; the same digest in upper case is refused.
             f.sha256 = f.sha256.toUpper();
             return withExtraFile(f);
         }, kFileRefused},
        {"wrong digest", [] {
             PackageFile f = packageFile(QStringLiteral("a.js"), "abc");
             f.sha256 = text::sha256Hex("abd");
             return withExtraFile(f);
         }, kFileRefused},
        {"size one larger", [] {
             PackageFile f = packageFile(QStringLiteral("a.js"), "abc");
             f.size += 1;
             return withExtraFile(f);
         }, kFileRefused},
        {"size one smaller", [] {
             PackageFile f = packageFile(QStringLiteral("a.js"), "abc");
             f.size -= 1;
             return withExtraFile(f);
         }, kFileRefused},
        {"negative size", [] {
             PackageFile f = packageFile(QStringLiteral("a.js"), {});
             // Content is empty, so a size of -1 fails only on the size rule.
             f.size = -1;
             return withExtraFile(f);
         }, kFileRefused},
        {"Base64 QQ== is one byte", [] { return withExtraFile(base64Variant(QStringLiteral("QQ=="))); }, {}},
        {"Base64 without padding", [] { return withExtraFile(base64Variant(QStringLiteral("QQ"))); }, kFileRefused},
        {"Base64 short padding", [] { return withExtraFile(base64Variant(QStringLiteral("QQ="))); }, kFileRefused},
        {"Base64 three pads", [] { return withExtraFile(base64Variant(QStringLiteral("Q==="))); }, kFileRefused},
        {"Base64 pad first", [] { return withExtraFile(base64Variant(QStringLiteral("=QQ="))); }, kFileRefused},
        {"Base64 line feed", [] { return withExtraFile(base64Variant(QStringLiteral("QQ==\n"))); }, kFileRefused},
        {"Base64 blank", [] { return withExtraFile(base64Variant(QStringLiteral("Q Q=="))); }, kFileRefused},
        {"Base64 URL alphabet", [] {
             PackageFile f = packageFile(QStringLiteral("a.bin"), QByteArray("\xfb\xff", 2));
             // "-_8=" is the URL-safe Base64 form of bytes FB FF. Only the standard alphabet is
             // accepted.
             f.b64 = QStringLiteral("-_8=");
             return withExtraFile(f);
         }, kFileRefused},
        {"Base64 non-ASCII", [] { return withExtraFile(base64Variant(QStringLiteral("Q\u00c1=="))); }, kFileRefused},
        {"Base64 over 44 MiB", [] {
             PackageFile f = packageFile(QStringLiteral("a.bin"), QByteArray("A"));
             // The text is made only of 'A' characters and is longer than kMaxBase64Characters, so
             // its length alone refuses it.
             f.b64 = QString(PluginPackage::kMaxBase64Characters + 4, u'A');
             return withExtraFile(f);
         }, kFileRefused},
        {"two 20 MiB files", [&] {
             return makePackage(kName, QStringLiteral("1.0.0"),
                                {{QStringLiteral("a.bin"), twentyMiB}, {QStringLiteral("b.bin"), twentyMiB}});
         }, kTooLarge},
        {"total checked before manifest", [&] {
             // The manifest "[]" is invalid, yet kTooLarge is reported, so the total size is
             // checked before the manifest.
             PluginPackage p = withManifest("[]");
             p.files.append(packageFile(QStringLiteral("a.bin"), twentyMiB));
             p.files.append(packageFile(QStringLiteral("b.bin"), twentyMiB));
             return p;
         }, kTooLarge},
        {"one file of exactly 32 MiB", [&] { return withManifest(fullManifest); }, {}},
        {"one file of 32 MiB and a byte", [&] { return withManifest(fullManifest + ' '); }, kFileRefused},
        {"manifest_version 2", [] {
             return withManifest(R"({"manifest_version":2,"name":"直播席位 · Orv","version":"1.0.0"})");
         }, kManifestMismatch},
        {"manifest_version 3.0", [] {
             // 3.0 is accepted as manifest_version 3, while the text "3" is not.
             return withManifest(R"({"manifest_version":3.0,"name":"直播席位 · Orv","version":"1.0.0"})");
         }, {}},
        {"manifest_version as text", [] {
             return withManifest(R"({"manifest_version":"3","name":"直播席位 · Orv","version":"1.0.0"})");
         }, kManifestMismatch},
        {"manifest of another name", [] { return withManifest(manifestBytes(QStringLiteral("Other"), "1.0.0")); },
         kManifestMismatch},
        {"manifest of another version", [] { return withManifest(manifestBytes(kName, "1.0")); }, kManifestMismatch},
        {"manifest without version", [] {
             return withManifest(R"({"manifest_version":3,"name":"直播席位 · Orv"})");
         }, kManifestMismatch},
        {"manifest that is an array", [] { return withManifest("[]"); }, kManifestMismatch},
        {"manifest that is not JSON", [] { return withManifest("{"); }, kManifestMismatch},
        {"path of 239 characters", [&] { return withExtraFile(packageFile(longPath, "x")); }, {}},
        {"path of 240 characters", [&] { return withExtraFile(packageFile(longPath + u'p', "x")); }, kFileRefused},
    };
    for (const auto& c : cases) EXPECT_EQ(validationOutcome(c.make()), c.expected) << c.what;
}

// The map holds two supplied files plus the manifest, which makes three.
TEST(PluginPackage, FileMapHoldsTheDecodedBytesUnderTheirOwnSpelling) {
    // The bytes include NUL and high bytes, showing decoding is binary and not text.
    const QByteArray binary("\x00\x01\xfe\xff\x80", 5);
    // Keys keep their exact case and spelling, including a dot-led segment.
    const PluginPackage package = makePackage(kName, QStringLiteral("2.0"),
                                              {{QStringLiteral("Img/Icon.PNG"), binary}, {QStringLiteral("a/.b"), "dot"}});
    const PluginPackage::FileMap map = package.validated();
    ASSERT_EQ(map.size(), 3);
    EXPECT_EQ(map.value(QStringLiteral("Img/Icon.PNG")), binary);
    EXPECT_EQ(map.value(QStringLiteral("a/.b")), QByteArray("dot"));
    EXPECT_EQ(map.value(QStringLiteral("manifest.json")), manifestBytes(kName, QStringLiteral("2.0")));
}

TEST(PluginPackage, SafePath) {
    QString combining;
    for (int i = 0; i < 239; ++i) combining += QStringLiteral("e\u0301");  // 239 characters, 478 code units
    struct Case { QString path; bool safe; };
    // A leading ".." inside a name and DEL are allowed. Separators other than "/", control
    // characters, NUL, ":" and "\" are refused, as are empty, "." and ".." segments, a leading or
    // trailing slash and the empty path.
    const Case cases[] = {
        {QStringLiteral("img/icon.png"), true},
        {QStringLiteral("a/.b"), true},
        {QStringLiteral("..a"), true},
        {QStringLiteral("a\u007f"), true},
        {QStringLiteral("插件/背景.js"), true},
        {combining, true},
        {combining + u'e', false},
        {QString(239, u'x'), true},
        {QString(240, u'x'), false},
        {QString(), false},
        {QStringLiteral("/etc/passwd"), false},
        {QStringLiteral("a/../b"), false},
        {QStringLiteral(".."), false},
        {QStringLiteral("a/.."), false},
        {QStringLiteral("a//b"), false},
        {QStringLiteral("a/"), false},
        {QStringLiteral("."), false},
        {QStringLiteral("./a"), false},
        {QStringLiteral("a:b"), false},
        {QStringLiteral("a\\b"), false},
        {QStringLiteral("..\\b"), false},
        {QStringLiteral("a\tb"), false},
        {QStringLiteral("a\nb"), false},
        {QString::fromUtf16(u"a\u0000b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(PluginPackage::safePath(c.path), c.safe) << qPrintable(c.path);
}

// newer is true only when the first version is strictly greater. Components compare as numbers
// ("1.10" beats "1.9", "10" beats "2") and missing parts count as zero ("1.0" and "1" are equal).
TEST(PluginPackage, VersionOrder) {
    struct Case { const char* a; const char* b; bool newer; };
    // newer never throws on text that validation would refuse. These rows fix how such text
    // compares: "+2" is newer than "1", but " 2", "2\n" and an Arabic-Indic digit are not.
    const Case cases[] = {
        {"1.10", "1.9", true},    {"1.9", "1.10", false}, {"2", "10", false},   {"10", "2", true},
        {"1.0.1", "1", true},     {"1.0", "1", false},    {"1", "1.0", false},  {"1.2.3", "1.2.3", false},
        {"1.a", "1.0", false},    {"1.0", "1.a", false},  {"1", "", true},      {"", "1", false},
        {"1..2", "1.1", true},    {"+2", "1", true},      {"-1", "0", false},   {" 2", "1", false},
        {"2\n", "1", false},      {"1.\u0662", "1.1", false},
        {"99999999999999999999", "1", false},  // overflow counts as 0
        {"9223372036854775807", "9223372036854775806", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PluginPackage::newer(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.newer) << c.a << " vs " << c.b;
}
