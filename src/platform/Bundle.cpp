#include "platform/Bundle.h"

#include "util/Errors.h"

#include <QDir>
#include <QFileInfo>

namespace wendar::platform {

std::optional<QString> mainBundlePath();  // BundleInfo.cpp

namespace {

const QString kContents = QStringLiteral("Contents");

}  // namespace

Bundle Bundle::open(const QString& path) {
    const QFileInfo folder(path);
    if (!folder.isDir()) throw PlatformError(path + QStringLiteral(": not a bundle folder"));
    QString clean = QDir::cleanPath(path);
    BundleInfo info = BundleInfo::readFile(clean + QStringLiteral("/Contents/Info.plist"));
    return Bundle(std::move(clean), std::move(info));
}

std::optional<QString> Bundle::folderOfExecutable(const QString& executablePath) {
    if (executablePath.isEmpty()) return std::nullopt;
    const QString clean = QDir::cleanPath(executablePath);
    const QStringList parts = clean.split(QLatin1Char('/'));
    // ..., "<Name>.app", "Contents", "MacOS", "<file>"
    if (parts.size() < 5) return std::nullopt;
    const qsizetype n = parts.size();
    const QString& app = parts[n - 4];
    if (parts[n - 1].isEmpty() || parts[n - 2] != QStringLiteral("MacOS") || parts[n - 3] != kContents ||
        !app.endsWith(QStringLiteral(".app")) || app.size() <= 4)
        return std::nullopt;
    return QStringList(parts.mid(0, n - 3)).join(QLatin1Char('/'));
}

std::optional<Bundle> Bundle::ofExecutable(const QString& executablePath) {
    const auto folder = folderOfExecutable(executablePath);
    if (!folder) return std::nullopt;
    try {
        Bundle bundle = open(*folder);
        if (bundle.info().executableName() != QFileInfo(executablePath).fileName()) return std::nullopt;
        return bundle;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Bundle> Bundle::main() {
    const auto path = mainBundlePath();
    if (!path) return std::nullopt;
    try {
        return open(*path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString Bundle::fileName() const { return QFileInfo(m_path).fileName(); }
QString Bundle::contentsPath() const { return m_path + QStringLiteral("/Contents"); }
QString Bundle::infoPlistPath() const { return m_path + QStringLiteral("/Contents/Info.plist"); }
QString Bundle::executablePath() const {
    const QString name = m_info.executableName();
    if (name.isEmpty() || name.contains(QLatin1Char('/'))) return QString();
    return m_path + QStringLiteral("/Contents/MacOS/") + name;
}
QString Bundle::resourcesPath() const { return m_path + QStringLiteral("/Contents/Resources"); }
QString Bundle::resourcePath(const QString& name) const { return resourcesPath() + QLatin1Char('/') + name; }

}  // namespace wendar::platform
