#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace wendar::platform {

// Starts `program` with `arguments` (arguments[0] is the program's own argv[0]) in a session of its own, as
// the system starts an application or an agent: working folder "/", standard input, output and error on the
// null device, no descriptor of ours inherited, the caller's environment. Does not wait for it. Returns its
// pid; a program that cannot be started throws PlatformError.
pid_t startDetached(const QString& program, const QStringList& arguments);

}  // namespace wendar::platform
