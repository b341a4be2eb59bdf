#pragma once

#include <QList>
#include <QtGlobal>
#include <QString>

#include <optional>

#include <sys/types.h>

namespace wendar::platform {

// One running process as the process table shows it.
struct RunningProcess {
    pid_t pid = 0;
    uid_t uid = 0;                       // real user id
    std::optional<QString> executable;   // links resolved; nullopt when unreadable or deleted/replaced
    QString bundleIdentifier;            // of the bundle whose main executable it runs; "" when none
    QString bundlePath;                  // that bundle's folder; "" when none
};

// What changes when a pid names another process or the process runs another file: its start time, and the
// device, inode and change time of the file it executes.
struct ProcessFingerprint {
    pid_t pid = 0;
    quint64 startTime = 0;  // clock ticks after boot
    dev_t device = 0;
    ino_t inode = 0;
    qint64 changeSeconds = 0;
    long changeNanoseconds = 0;
    bool operator==(const ProcessFingerprint&) const = default;
};

// Running processes (the workspace's running-application lookups).
class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    // Whether a process with this id exists (a zombie counts as gone).
    virtual bool exists(pid_t pid) const = 0;
    // The process's executable with links resolved; nullopt when the process is gone, the link cannot be
    // read, or the file was deleted or replaced since the process started.
    virtual std::optional<QString> executable(pid_t pid) const = 0;
    // The process as a whole; nullopt when it does not exist. The bundle is found from the executable path
    // even when that file was replaced since (an old copy of a bundle still counts as that bundle).
    virtual std::optional<RunningProcess> process(pid_t pid) const = 0;
    // The processes of the current real user, in increasing pid order.
    virtual QList<RunningProcess> userProcesses() const = 0;
    // The start time of a live process (clock ticks after boot); nullopt when no such process exists or it
    // has ended and not yet been reaped. With the pid it names one process for good.
    virtual std::optional<quint64> startTime(pid_t pid) const = 0;
    // The process's fingerprint; nullopt when it is gone or its executable cannot be looked at. Cheap
    // enough for every connection of a remembered peer.
    virtual std::optional<ProcessFingerprint> fingerprint(pid_t pid) const = 0;
};

}  // namespace wendar::platform
