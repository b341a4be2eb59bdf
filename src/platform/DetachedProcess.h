#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace wendar::platform {

// What a detached program gets besides its command line.
struct DetachedOptions {
    // Descriptors of the caller that the program gets as 3, 4, ... in this order (each given once).
    QList<int> descriptors;
    // "NAME=value" entries set for the program on top of the caller's environment.
    QStringList environment;
};

// Starts `program` with `arguments` (arguments[0] is the program's own argv[0]) in a session of its own, as
// the system starts an application or an agent: working folder "/", standard input, output and error on the
// null device, no descriptor of ours inherited but those `options` pass, the caller's environment. Does not
// wait for it. Returns its pid; a program that cannot be started throws PlatformError.
pid_t startDetached(const QString& program, const QStringList& arguments, const DetachedOptions& options = {});

}  // namespace wendar::platform
