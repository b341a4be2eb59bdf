#pragma once

#include "platform/PlistValue.h"

#include <QString>

namespace wendar::setup {

// The device service's per-user launch agent: "Library/LaunchAgents/quorlen.orv.wendar.permission-host.plist"
// under the home folder, an XML property list holding exactly Label, ProgramArguments, MachServices and
// ProcessType.
class LaunchAgent {
public:
    static constexpr char kService[] = "quorlen.orv.wendar.permission-host";

    // home + "Library/LaunchAgents"
    static QString folderPath(const QString& home);
    // folderPath + "/quorlen.orv.wendar.permission-host.plist"
    static QString filePath(const QString& home);
    // The dictionary the agent must hold for the service executable at `serviceExecutable`.
    static platform::PlistValue desired(const QString& serviceExecutable);
};

}  // namespace wendar::setup
