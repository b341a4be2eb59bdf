#include "platform/linux/XdgAutostartLoginItem.h"

#include "util/Errors.h"
#include "util/FileOps.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace wendar::platform {

namespace {

QString configHome() {
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
    return homePath(QStringLiteral(".config"));
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(QString name, QString program, QString title)
    : m_name(std::move(name)), m_program(std::move(program)), m_title(std::move(title)) {}

QString XdgAutostartLoginItem::entryPath() const {
    return configHome() + QStringLiteral("/autostart/") + m_name + QStringLiteral(".desktop");
}

QString XdgAutostartLoginItem::execArgument(const QString& program) {
    // Inside quotes '"', '`', '$' and '\\' take a backslash; the file's string escaping then doubles every
    // backslash ('$' is written "\\$", a backslash "\\\\"). '%' starts a field code and is doubled.
    QString out = QStringLiteral("\"");
    for (const QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$') out += QStringLiteral("\\\\");
        else if (c == u'\\') out += QStringLiteral("\\\\\\");
        else if (c == u'%') out += u'%';
        out += c;
    }
    return out + u'"';
}

bool XdgAutostartLoginItem::enabled() const {
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QList<QByteArray> lines = fileops::readAtMost(file, 64 * 1024).split('\n');
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

void XdgAutostartLoginItem::setEnabled(bool on) {
    const QString path = entryPath();
    if (!on) {
        if (QFileInfo(path).isSymLink() || QFile::exists(path)) {
            QFile file(path);
            if (!file.remove()) throw PlatformError(file.errorString());
        }
        return;
    }
    if (!QDir().mkpath(QFileInfo(path).path())) throw PlatformError(QStringLiteral("无法创建自动启动目录"));
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nTerminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(m_title, execArgument(m_program));
    fileops::writeAtomically(path, text.toUtf8());
}

}  // namespace wendar::platform
