#pragma once

#include "util/FileOps.h"

#include <QString>

#include <sys/types.h>

namespace wendar::setup {

// The install's copies, moves and exchanges, done by the file layer (util/FileOps.h) with two seams for
// tests: copyFile() is the one step a copy makes per regular file (tests make a copy fail part way), and
// moved() is told of every move and exchange right after it took effect (tests stop a run there). Every
// failure throws PlatformError with the system's description.
class FileOperations {
public:
    virtual ~FileOperations() = default;

    // fileops::copyTree, each regular file through copyFile().
    void copyTree(const QString& source, const QString& target);
    // fileops::moveTree (copies across file systems through copyFile()), then moved().
    void move(const QString& source, const QString& target);
    // fileops::exchangePaths, then moved().
    void exchange(const QString& a, const QString& b);

protected:
    // Copies one regular file's bytes to a new file `target` and gives it `mode` (fileops::copyFile).
    virtual void copyFile(const QString& source, const QString& target, mode_t mode);
    virtual void moved(const QString& source, const QString& target);

private:
    // copyFile() as the file layer's per-file step.
    fileops::FileCopy copyEach();
};

}  // namespace wendar::setup
