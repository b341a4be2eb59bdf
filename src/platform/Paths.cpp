/*
 * Finds the user's home folder, preferring a non-empty $HOME over Qt's lookup, and builds or
 * link-resolves paths.
 */
#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>

namespace wendar::platform {

QString homeDir() {
    const QByteArray home = qgetenv("HOME");
    if (!home.isEmpty()) return QString::fromLocal8Bit(home);
    return QDir::homePath();
}

QString homePath(const QString& relative) { return QDir(homeDir()).filePath(relative); }

QString canonical(const QString& path) {
    const QString c = QFileInfo(path).canonicalFilePath();
    // An empty result means the path does not exist.
    return c.isEmpty() ? path : c;
}

}  // namespace wendar::platform
