#pragma once

#include <QString>

namespace wendar::fileops {

// Exchanges two existing entries of one file system in one atomic step (renameat2 RENAME_EXCHANGE): each
// name then refers to what the other one did; there is no moment at which either name is missing.
// Failures throw PlatformError ("exchange <a> and <b>: ...").
void exchangePaths(const QString& a, const QString& b);

}  // namespace wendar::fileops
