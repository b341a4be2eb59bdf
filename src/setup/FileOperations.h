#pragma once

#include "util/FileOps.h"

#include <QString>

#include <sys/types.h>

namespace wendar::setup {

// The install's copies, moves and exchanges, done by the file layer (util/FileOps.h) on entries of folders
// held open (setup/Folder.h), with seams for tests: copyFile() is the one step a copy makes per regular
// file (tests make a copy fail part way), exchangeEntries() is the exchange itself (tests refuse it as a
// file system without exchanges does), and moved() is told of every move and exchange right after it took
// effect (tests stop a run there). Every failure throws PlatformError with the system's description.
class FileOperations {
public:
    virtual ~FileOperations() = default;

    // fileops::copyTree, each regular file through copyFile().
    void copyTree(const fileops::Entry& source, const fileops::Entry& target);
    // fileops::moveTree (copies across file systems through copyFile()), then moved().
    void move(const fileops::Entry& source, const fileops::Entry& target);
    // Exchanges the two entries in one step, then moved(). Returns false, having changed nothing, when the
    // file system cannot exchange (EINVAL); any other failure throws.
    bool exchange(const fileops::Entry& a, const fileops::Entry& b);

protected:
    // Copies one regular file's bytes to a new file `target` and gives it `mode` (fileops::copyFile).
    virtual void copyFile(const fileops::Entry& source, const fileops::Entry& target, mode_t mode);
    // renameat2 with RENAME_EXCHANGE: 0, or the error number of the failure.
    virtual int exchangeEntries(const fileops::Entry& a, const fileops::Entry& b);
    virtual void moved(const QString& source, const QString& target);

private:
    // copyFile() as the file layer's per-file step.
    fileops::FileCopy copyEach();
};

}  // namespace wendar::setup
