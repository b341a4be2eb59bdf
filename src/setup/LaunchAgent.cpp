/*
 * Derives the agent file's folder and path under a home folder and builds the dictionary that file
 * should hold. filePath is folderPath plus kService and ".plist", and desired depends only on the
 * executable path it is given.
 */
#include "setup/LaunchAgent.h"

#include <QDir>

namespace wendar::setup {

using platform::PlistValue;

QString LaunchAgent::folderPath(const QString& home) {
    return QDir(home).filePath(QStringLiteral("Library/LaunchAgents"));
}

QString LaunchAgent::filePath(const QString& home) {
    return QDir(folderPath(home)).filePath(QString::fromLatin1(kService) + QStringLiteral(".plist"));
}

PlistValue LaunchAgent::desired(const QString& serviceExecutable) {
    const QString service = QString::fromLatin1(kService);
    PlistValue::Dictionary machServices;
    // kService serves as both the Label and the only MachServices key, so the two always agree.
    machServices.insert(service, PlistValue(true));
    PlistValue::Dictionary agent;
    agent.insert(QStringLiteral("Label"), PlistValue(service));
    agent.insert(QStringLiteral("ProgramArguments"),
                 PlistValue(PlistValue::Array{PlistValue(serviceExecutable), PlistValue("--service")}));
    agent.insert(QStringLiteral("MachServices"), PlistValue(machServices));
    agent.insert(QStringLiteral("ProcessType"), PlistValue("Interactive"));
    return PlistValue(agent);
}

}  // namespace wendar::setup
