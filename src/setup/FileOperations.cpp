/*
 * Carries out copies, moves and exchanges by handing them to the fileops layer, with each regular
 * file of a copy going through the virtual copyFile(). After move() and after a successful
 * exchange(), the two shown paths go to moved(), which does nothing here.
 */
#include "setup/FileOperations.h"

#include "util/Errors.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>

namespace wendar::setup {

void FileOperations::copyFile(const fileops::Entry& source, const fileops::Entry& target, mode_t mode) {
    fileops::copyFile(source, target, mode);
}

int FileOperations::exchangeEntries(const fileops::Entry& a, const fileops::Entry& b) {
    // errno is read in the same expression, right after the failed call, before anything else can
    // overwrite it.
    return ::renameat2(a.folder, a.name.constData(), b.folder, b.name.constData(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

void FileOperations::moved(const QString&, const QString&) {}

fileops::FileCopy FileOperations::copyEach() {
    // The lambda captures this, so an override of copyFile() is reached, and the returned step
    // must not outlive this object.
    return [this](const fileops::Entry& from, const fileops::Entry& to, mode_t mode) { copyFile(from, to, mode); };
}

void FileOperations::copyTree(const fileops::Entry& source, const fileops::Entry& target) {
    fileops::copyTree(source, target, copyEach());
}

void FileOperations::move(const fileops::Entry& source, const fileops::Entry& target) {
    fileops::moveTree(source, target, copyEach());
    moved(source.shown, target.shown);
}

bool FileOperations::exchange(const fileops::Entry& a, const fileops::Entry& b) {
    const int error = exchangeEntries(a, b);
    if (error == EINVAL) return false;
    if (error != 0) throwErrno(QStringLiteral("exchange ") + a.shown + QStringLiteral(" and ") + b.shown, error);
    // moved() gets a as the source and b as the target, even though both entries changed places.
    moved(a.shown, b.shown);
    return true;
}

}  // namespace wendar::setup
