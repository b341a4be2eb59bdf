/*
 * Builds the console bundle's path as a sibling of the service bundle and launches it with an
 * external open tool, but only after the shared code-identity checker accepts that bundle against
 * the requirement. consolePath alone derives the path, and open adds the remaining checks, turning
 * each refusal into false rather than an error.
 */
#include "host/ConsoleOpener.h"

#include "platform/CodeIdentity.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace wendar::host {

ConsoleOpener::ConsoleOpener(std::optional<QString> serviceBundlePath, std::optional<QString> requirement,
                             std::shared_ptr<const platform::CodeIdentity> identity, QString openTool)
    : m_serviceBundlePath(std::move(serviceBundlePath)),
      m_requirement(std::move(requirement)),
      m_identity(std::move(identity)),
      m_openTool(std::move(openTool)) {}

std::optional<QString> ConsoleOpener::consolePath() const {
    if (!m_serviceBundlePath || m_serviceBundlePath->isEmpty()) return std::nullopt;
    QString bundle = *m_serviceBundlePath;
    while (bundle.size() > 1 && bundle.endsWith(QLatin1Char('/'))) bundle.chop(1);
    // Trailing slashes are trimmed first, so "/x/Svc.app/" becomes "/x/Svc.app", whose parent "/x"
    // yields "/x/OrvConsole.app"; the loop stops at one character, so a lone "/" is kept.
    return QFileInfo(bundle).path() + QLatin1Char('/') + QLatin1String(kConsoleBundleName);
}

bool ConsoleOpener::open() const {
    const auto console = consolePath();
    if (!console || !m_requirement || !m_identity) return false;
    try {
        // An empty or malformed requirement fails here too.
        m_identity->checkBundle(*console, *m_requirement);
    } catch (...) {
        return false;  // not our console: it is not opened
    }
    // The tool is tested only after the bundle passes, and a missing or non-executable tool also
    // ends in false.
    if (m_openTool.isEmpty() || !QFileInfo(m_openTool).isExecutable()) return false;
    return QProcess::startDetached(m_openTool, {*console});
}

}  // namespace wendar::host
