#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include <sys/types.h>

namespace wendar::standin {

// Starts `program` with `arguments` (arguments[0] is the program's own argv[0]) in a session of its own, as
// the system starts an application or an agent: working folder "/", standard input, output and error on the
// null device, no descriptor of ours inherited, the caller's environment. Does not wait for it. Returns its
// pid; a program that cannot be started throws PlatformError.
pid_t startDetached(const QString& program, const QStringList& arguments);

// The start time of a live process (clock ticks after boot, /proc/<pid>/stat field 22); nullopt when no
// such process exists or it has ended and not yet been reaped. With the pid, it names one process for good.
std::optional<quint64> processStartTime(pid_t pid);

// Ends a process: SIGTERM, then SIGKILL when it is still there after `graceMs`. Returns when it is gone (or
// after a further second). Does nothing unless `startTime` still names the live process `pid`.
void stopProcess(pid_t pid, quint64 startTime, int graceMs);

}  // namespace wendar::standin
