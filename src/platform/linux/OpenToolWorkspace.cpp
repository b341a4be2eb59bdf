#include "platform/linux/OpenToolWorkspace.h"

#include <QProcess>

namespace wendar::platform {

OpenToolWorkspace::OpenToolWorkspace(QString tool) : m_tool(std::move(tool)) {}

void OpenToolWorkspace::openApplication(const QString& path) {
    // The outcome is not reported: a missing application or tool is simply not opened.
    QProcess::startDetached(m_tool, {path});
}

}  // namespace wendar::platform
