#include "setup/FileOperations.h"

#include "util/FileOps.h"

namespace wendar::setup {

void FileOperations::copyFile(const QString& source, const QString& target, mode_t mode) {
    fileops::copyFile(source, target, mode);
}

void FileOperations::moved(const QString&, const QString&) {}

fileops::FileCopy FileOperations::copyEach() {
    return [this](const QString& from, const QString& to, mode_t mode) { copyFile(from, to, mode); };
}

void FileOperations::copyTree(const QString& source, const QString& target) {
    fileops::copyTree(source, target, copyEach());
}

void FileOperations::move(const QString& source, const QString& target) {
    fileops::moveTree(source, target, copyEach());
    moved(source, target);
}

void FileOperations::exchange(const QString& a, const QString& b) {
    fileops::exchangePaths(a, b);
    moved(a, b);
}

}  // namespace wendar::setup
