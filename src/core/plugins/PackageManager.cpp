#include "core/plugins/PackageManager.h"

#include "util/Errors.h"
#include "util/FileOps.h"
#include "util/Json.h"
#include "util/Text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>

namespace wendar {

namespace {

constexpr mode_t kPrivateFolder = 0700;
const QString kLoadExtension = QStringLiteral("--load-extension=");

QString sibling(const QString& directory, const char* extension) {
    return directory + u'.' + QLatin1String(extension);
}

// The read-back of one staged file must give exactly the validated bytes. It is compared a piece at a
// time through one small buffer: a second whole copy of a large file would cost more in fresh memory than
// the read itself.
void verifyWritten(const QString& path, const QString& relative, const QByteArray& expected) {
    const QString mismatch = QStringLiteral("插件磁盘校验失败：") + relative;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw PlatformError(QStringLiteral("read ") + path + QStringLiteral(": ") + file.errorString());
    QByteArray piece(64 * 1024, Qt::Uninitialized);
    qsizetype at = 0;
    for (;;) {
        const qint64 n = file.read(piece.data(), piece.size());
        if (n < 0) throw PlatformError(QStringLiteral("read ") + path + QStringLiteral(": ") + file.errorString());
        if (n == 0) break;
        if (n > expected.size() - at ||
            std::memcmp(piece.constData(), expected.constData() + at, static_cast<size_t>(n)) != 0)
            throw WendarError(mismatch);
        at += static_cast<qsizetype>(n);
    }
    if (at != expected.size()) throw WendarError(mismatch);
}

}  // namespace

PackageManager::PackageManager(const QString& root) {
    if (root.contains(u',')) throw WendarError(QStringLiteral("运行目录含逗号，无法安全传给比特启动参数"));
    m_root = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    fileops::makeFolders(m_root, kPrivateFolder);
}

QString PackageManager::directory(const QString& profile, const QString& plugin) const {
    static const QRegularExpression id = text::wholeText(QStringLiteral("[A-Za-z0-9_-]{1,80}"));
    if (!text::fullMatch(id, profile) || !text::fullMatch(id, plugin))
        throw WendarError(QStringLiteral("插件或窗口标识不合法"));
    return m_root + u'/' + profile + u'/' + plugin;
}

std::optional<QJsonObject> PackageManager::installed(const QString& profile, const QString& plugin) const {
    const QString d = directory(profile, plugin);
    if (!QFileInfo::exists(d)) return std::nullopt;
    // The file on disk may have been changed by anyone since we wrote it: never more than a package could
    // have held is read.
    return jsonObject(fileops::readBounded(d + QStringLiteral("/manifest.json"), PluginPackage::kMaxDecodedBytes));
}

void PackageManager::install(const PluginPackage& package, const QString& profile, const QString& plugin) const {
    const PluginPackage::FileMap files = package.validated();
    const QString d = directory(profile, plugin);
    recover(profile, plugin);

    const QString s = sibling(d, "stage");
    const QString r = sibling(d, "rollback");
    fileops::removeTree(s);
    fileops::makeFolders(s, kPrivateFolder);
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        const QString target = s + u'/' + it.key();
        fileops::makeFolders(QFileInfo(target).path(), std::nullopt);
        fileops::writeAtomically(target, it.value(), {.flush = false});
    }
    fileops::syncTree(s);  // the staged copy is on disk before it can become the live one
    for (auto it = files.constBegin(); it != files.constEnd(); ++it)
        verifyWritten(s + u'/' + it.key(), it.key(), it.value());

    // From here on the previous live copy is always in D or in R. The copy before it is first renamed
    // aside and only then deleted: a stop in the middle of a deletion never leaves a partial R that a
    // later rollback would make live.
    const QString discard = sibling(d, "discard");
    fileops::removeTree(discard);
    if (fileops::exists(r)) {
        fileops::renamePath(r, discard);
        fileops::removeTree(discard);
    }
    if (fileops::exists(d)) fileops::renamePath(d, r);
    try {
        fileops::renamePath(s, d);
    } catch (...) {
        if (fileops::exists(r)) fileops::renamePath(r, d);  // its own failure is the one thrown
        throw;
    }
}

void PackageManager::rollback(const QString& profile, const QString& plugin) const {
    const QString d = directory(profile, plugin);
    const QString r = sibling(d, "rollback");
    const QString j = sibling(d, "rejected");
    if (!fileops::exists(r)) throw WendarError(QStringLiteral("没有可恢复的上一版"));
    fileops::removeTree(j);
    if (fileops::exists(d)) fileops::renamePath(d, j);
    fileops::renamePath(r, d);
}

void PackageManager::recover(const QString& profile, const QString& plugin) const {
    const QString d = directory(profile, plugin);
    const QString r = sibling(d, "rollback");
    if (!fileops::exists(d) && fileops::exists(r)) fileops::renamePath(r, d);
    if (fileops::kindOf(d) == fileops::Kind::Link) throw WendarError(QStringLiteral("插件运行目录不能是符号链接"));
}

QString PackageManager::launchArgs(const QString& existing, const QStringList& add) {
    for (const QString& path : add)
        if (!path.startsWith(u'/') || path.contains(u',') || path.contains(u'\n'))
            throw WendarError(QStringLiteral("插件路径不能用于启动参数"));

    QStringList others;
    QStringList paths;
    bool inList = false;
    for (const QString& piece : existing.split(u',', Qt::SkipEmptyParts)) {
        if (piece.startsWith(kLoadExtension)) {
            paths.append(piece.mid(kLoadExtension.size()));
            inList = true;
        } else if (inList && !piece.startsWith(QStringLiteral("--"))) {
            paths.append(piece);
        } else {
            others.append(piece);
            inList = false;
        }
    }
    for (const QString& path : add)
        if (!paths.contains(path)) paths.append(path);
    if (!paths.isEmpty()) others.append(kLoadExtension + paths.join(u','));
    return others.join(u',');
}

std::optional<QString> PackageManager::installedVersion(const QString& profile, const QString& plugin) const {
    const std::optional<QJsonObject> manifest = installed(profile, plugin);
    if (!manifest) return std::nullopt;
    const QJsonValue version = manifest->value(QStringLiteral("version"));
    if (!version.isString()) return std::nullopt;
    return version.toString();
}

}  // namespace wendar
