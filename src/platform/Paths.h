#pragma once

#include <QString>

namespace wendar::platform {

// The user's home folder, from $HOME (tests point it at a temporary folder). Every home-relative path of
// the system ("Library/Application Support/Orv Wendar", "Library/LaunchAgents", "Applications", ...) is
// kept verbatim under it.
QString homeDir();
QString homePath(const QString& relative);

// Resolves symbolic links of an existing path; returns the path unchanged when it does not exist.
QString canonical(const QString& path);

}  // namespace wendar::platform
