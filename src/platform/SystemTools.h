#pragma once

#include <QString>

namespace wendar::platform {

// The command-line tools of the system that the programs run: "/bin/launchctl" (per-user launch agents)
// and "/usr/bin/open" (opening an application bundle). Neither exists here as the programs expect it (there
// is no launchctl, and Debian's /usr/bin/open is xdg-open, which must never be called), so small stand-ins
// of the same file names do their work: tools/launchctl-standin and tools/open-standin. The file name
// matters: failure texts name the tool by it.
//
// A tool's path is found in this order:
//   1. the environment variable WENDAR_LAUNCHCTL_TOOL or WENDAR_OPEN_TOOL, when set and not empty (made
//      absolute against the working folder; never looked up in PATH) — tests point these at recording fakes;
//   2. the stand-in shipped in the running program's bundle: Contents/Helpers/launchctl or .../open.
// A program that runs outside a bundle has no tool unless the variable names one: the path returned then
// does not exist, so that starting it fails with the platform's own error rather than falling back to some
// other program of the same name.
enum class SystemTool { Launchctl, Open };

QString systemToolName(SystemTool tool);                   // "launchctl", "open"
QString systemToolEnvironmentVariable(SystemTool tool);   // "WENDAR_LAUNCHCTL_TOOL", "WENDAR_OPEN_TOOL"
QString systemToolPath(SystemTool tool);

}  // namespace wendar::platform
