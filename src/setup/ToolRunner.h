#pragma once

#include <QString>
#include <QStringList>

namespace wendar::setup {

// Runs one command-line tool to its end, blocking the calling thread (the installer is single-threaded).
class ToolRunner {
public:
    virtual ~ToolRunner() = default;

    // Starts `program` (a path; never looked up in PATH, never through a shell) with `arguments`; its
    // standard output and standard error go to the null device and its standard input is inherited. Waits
    // for it to exit, with no time-out. Returns its exit status when that is 0 or `allowFailure` is true;
    // otherwise fails with "安装步骤失败：<file name>，状态 <status>". A program killed by a signal has that
    // signal's number as its status. A program that cannot be started fails with the platform's own error
    // (PlatformError), not with the text above.
    virtual int run(const QString& program, const QStringList& arguments, bool allowFailure) const;
};

}  // namespace wendar::setup
