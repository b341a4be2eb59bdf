#include "platform/SystemTools.h"

#include "platform/Bundle.h"

#include <QDir>
#include <QFileInfo>

namespace wendar::platform {

QString systemToolName(SystemTool tool) {
    switch (tool) {
    case SystemTool::Launchctl: return QStringLiteral("launchctl");
    case SystemTool::Open: return QStringLiteral("open");
    }
    return {};
}

QString systemToolEnvironmentVariable(SystemTool tool) {
    switch (tool) {
    case SystemTool::Launchctl: return QStringLiteral("WENDAR_LAUNCHCTL_TOOL");
    case SystemTool::Open: return QStringLiteral("WENDAR_OPEN_TOOL");
    }
    return {};
}

QString systemToolPath(SystemTool tool) {
    const QString name = systemToolName(tool);
    const QString fromEnvironment = qEnvironmentVariable(systemToolEnvironmentVariable(tool).toUtf8().constData());
    if (!fromEnvironment.isEmpty()) return QFileInfo(fromEnvironment).absoluteFilePath();

    if (const auto bundle = Bundle::main())
        return QDir(bundle->contentsPath()).filePath(QStringLiteral("Helpers/") + name);
    return QStringLiteral("/nonexistent/wendar-tools/") + name;
}

}  // namespace wendar::platform
