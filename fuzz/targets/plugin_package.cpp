// The plugin package document (core/plugins/PluginPackage, PackageFile) as the Orv server delivers it.
//
// The input is either the raw document (JSON bytes) or, to reach past the digests, a package built from it:
// a name, a version and files whose paths and contents come from the input, with their size, SHA-256 and
// Base64 made right and then possibly spoilt one at a time.
//
// Properties checked:
// - decoding: fromJson reads a document or refuses it with a PlatformError; what it reads goes back
//   through toJson and fromJson unchanged;
// - validation refuses with exactly one of the four package messages, and nothing else;
// - what validation accepts: 1 ... 1000 files, each path safe (non-empty, at most 239 user-perceived
//   characters, relative, no "\" or ":", nothing below U+0020, no empty, "." or ".." piece) and unique
//   regardless of letter case; each file's decoded bytes have its stated size and SHA-256 and encode back
//   to its Base64 text; at most 32 MiB in all; a "manifest.json" whose "name", "version" and
//   "manifest_version" 3 match the package;
// - installing it (core/plugins/PackageManager, over an installed earlier copy in a temporary root): the
//   run folder then holds exactly the package's files and bytes, and the earlier copy is the rollback
//   folder; when the install fails, the run folder still holds the earlier copy exactly (nothing is lost).
#include "FuzzSupport.h"

#include "core/plugins/PackageManager.h"
#include "core/plugins/PluginPackage.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "util/Text.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QSet>

using namespace wendar;

namespace {

const QStringList kMessages = {QStringLiteral("插件包版本或文件数量非法"), QStringLiteral("插件包校验失败，未修改已安装版本"),
                               QStringLiteral("插件包解压后过大"), QStringLiteral("插件身份或 manifest 不匹配")};

bool safeByTheRules(const QString& path) {
    if (path.isEmpty() || text::graphemeCount(path) > 239 || path.startsWith(u'/')) return false;
    for (const QChar c : path)
        if (c == u'\\' || c == u':' || c.unicode() < 0x20) return false;
    for (const QString& piece : path.split(u'/'))
        if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String("..")) return false;
    return true;
}

QString hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QJsonObject built(fuzz::Input& in) {
    const QString name = QString::fromUtf8(in.until('\0'));
    const QString version = QString::fromUtf8(in.until('\0'));
    QJsonArray files;
    if (in.pick(4) != 0) {
        QJsonObject manifest{{QStringLiteral("name"), name}, {QStringLiteral("version"), version},
                             {QStringLiteral("manifest_version"), in.pick(4) ? 3 : 2}};
        const QByteArray bytes = json::write(manifest);
        files.append(QJsonObject{{QStringLiteral("path"), QStringLiteral("manifest.json")},
                                 {QStringLiteral("size"), bytes.size()},
                                 {QStringLiteral("sha256"), hex(bytes)},
                                 {QStringLiteral("b64"), QString::fromLatin1(bytes.toBase64())}});
    }
    while (!in.empty() && files.size() < 40) {
        const QString path = QString::fromUtf8(in.until('\0'));
        const QByteArray content = in.until('\0');
        QJsonObject file{{QStringLiteral("path"), path},
                         {QStringLiteral("size"), content.size()},
                         {QStringLiteral("sha256"), hex(content)},
                         {QStringLiteral("b64"), QString::fromLatin1(content.toBase64())}};
        switch (in.pick(8)) {
        case 0: file.insert(QStringLiteral("size"), content.size() + 1); break;
        case 1: file.insert(QStringLiteral("sha256"), hex(content).toUpper()); break;
        case 2: file.insert(QStringLiteral("b64"), QString::fromLatin1(content.toBase64(QByteArray::OmitTrailingEquals))); break;
        case 3: file.insert(QStringLiteral("b64"), QString::fromLatin1(content.toBase64()) + u'\n'); break;
        default: break;
        }
        files.append(file);
    }
    return QJsonObject{{QStringLiteral("ext_key"), name}, {QStringLiteral("version"), version}, {QStringLiteral("files"), files}};
}

// Every file below `folder` by its relative path, with its bytes; links are not followed.
PluginPackage::FileMap tree(const QString& folder) {
    PluginPackage::FileMap out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        out.insert(path.mid(folder.size() + 1), file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
    }
    return out;
}

void checkInstall(const PluginPackage& package, const PluginPackage::FileMap& files) {
    static QTemporaryDir scratch;
    const QString root = scratch.filePath(QStringLiteral("run"));
    QDir(root).removeRecursively();
    const PackageManager manager(root);
    const QByteArray manifest = json::write(QJsonObject{{QStringLiteral("name"), QStringLiteral("earlier")},
                                                        {QStringLiteral("version"), QStringLiteral("0.9")},
                                                        {QStringLiteral("manifest_version"), 3}});
    const PluginPackage earlier(QStringLiteral("earlier"), QStringLiteral("0.9"),
                                {PackageFile(QStringLiteral("manifest.json"), manifest.size(), hex(manifest),
                                             QString::fromLatin1(manifest.toBase64()))});
    manager.install(earlier, QStringLiteral("w1"), QStringLiteral("p1"));
    const QString live = manager.directory(QStringLiteral("w1"), QStringLiteral("p1"));
    const PluginPackage::FileMap before = tree(live);

    bool installed = true;
    try {
        manager.install(package, QStringLiteral("w1"), QStringLiteral("p1"));
    } catch (const WendarError&) {
        installed = false;
    } catch (const PlatformError&) {
        installed = false;
    }
    if (installed) {
        FUZZ_REQUIRE(tree(live) == files, QStringLiteral("the run folder differs from the package"));
        FUZZ_REQUIRE(tree(live + QStringLiteral(".rollback")) == before, QStringLiteral("the rollback is not the earlier copy"));
    } else {
        FUZZ_REQUIRE(tree(live) == before, QStringLiteral("a failed install changed the run folder"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ensureApplication();
    fuzz::Input in(data, size);
    QJsonValue document;
    if (in.pick(2) == 0) {
        try {
            document = json::parse(in.rest());
        } catch (const PlatformError&) {
            return 0;
        }
    } else {
        document = built(in);
    }

    PluginPackage package;
    try {
        package = PluginPackage::fromJson(document);
    } catch (const PlatformError&) {
        return 0;
    }
    FUZZ_REQUIRE(PluginPackage::fromJson(package.toJson()) == package, QStringLiteral("toJson/fromJson"));

    PluginPackage::FileMap map;
    try {
        map = package.validated();
    } catch (const WendarError& e) {
        FUZZ_REQUIRE(kMessages.contains(e.message()), e.message());
        return 0;
    }

    FUZZ_REQUIRE(!package.files.isEmpty() && package.files.size() <= PluginPackage::kMaxFiles, QStringLiteral("count"));
    FUZZ_REQUIRE(map.size() == package.files.size(), QStringLiteral("every file in the map"));
    QSet<QString> folded;
    qint64 total = 0;
    for (const PackageFile& file : package.files) {
        FUZZ_REQUIRE(safeByTheRules(file.path) && PluginPackage::safePath(file.path), file.path);
        FUZZ_REQUIRE(!folded.contains(file.path.toLower()), file.path);
        folded.insert(file.path.toLower());
        const QByteArray bytes = map.value(file.path);
        FUZZ_REQUIRE(bytes.size() == file.size && hex(bytes) == file.sha256, file.path);
        FUZZ_REQUIRE(QString::fromLatin1(bytes.toBase64()) == file.b64, file.path);
        total += bytes.size();
    }
    FUZZ_REQUIRE(total <= PluginPackage::kMaxDecodedBytes, QStringLiteral("total"));
    const QJsonObject manifest = json::parseObject(map.value(QStringLiteral("manifest.json")));
    FUZZ_REQUIRE(manifest.value(QStringLiteral("name")) == QJsonValue(package.extKey) &&
                     manifest.value(QStringLiteral("version")) == QJsonValue(package.version) &&
                     manifest.value(QStringLiteral("manifest_version")) == QJsonValue(3),
                 QStringLiteral("manifest"));
    checkInstall(package, map);
    return 0;
}
