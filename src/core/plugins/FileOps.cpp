/*
 * Implements POSIX-level file helpers for plugin folders: inspecting a path without following
 * links, deleting a tree, creating nested folders, renaming, replacing a file through a temporary
 * name, flushing a tree to disk and reading under a size cap. Deletion and sync descend through
 * folder descriptors (openat, fstatat, unlinkat), so a symbolic link met inside a tree is removed
 * or skipped, never followed. Failures go out through throwErrno with the path in the message;
 * QFile reads throw PlatformError.
 */
#include "core/plugins/FileOps.h"

#include "util/Errors.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace wendar::fileops {

namespace {

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// Empties the folder open at `dirFd` and closes it. Entries are examined with fstatat(AT_SYMLINK_NOFOLLOW)
// and sub-folders opened with O_NOFOLLOW, so a link is only ever unlinked.
void emptyFolder(int dirFd, const QString& shownPath) {
    // On success the DIR owns dirFd and closedir closes it; on failure the descriptor is closed
    // here, so every way out of this function releases dirFd.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        const int e = errno;
        ::close(dirFd);
        throwErrno(QStringLiteral("open folder ") + shownPath, e);
    }
    // Names are gathered before any removal, because removing entries while readdir walks the same
    // stream leaves unspecified whether later entries are returned.
    std::vector<std::string> names;
    // errno is cleared before each readdir because a null return means either the end of the
    // listing or a failure; only a non-zero errno afterwards marks the failure.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    if (errno != 0) {
        const int e = errno;
        ::closedir(dir);
        throwErrno(QStringLiteral("read folder ") + shownPath, e);
    }
    const int fd = ::dirfd(dir);
    for (const std::string& name : names) {
        const QString shown = shownPath + u'/' + QFile::decodeName(QByteArray::fromStdString(name));
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            // The entry vanished after it was listed, which already meets the goal.
            if (e == ENOENT) continue;
            ::closedir(dir);
            throwErrno(QStringLiteral("inspect ") + shown, e);
        }
        if (S_ISDIR(st.st_mode)) {
            // With O_NOFOLLOW, an entry that became a link after fstatat makes the open fail
            // instead of descending into the link's target.
            const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                const int e = errno;
                ::closedir(dir);
                throwErrno(QStringLiteral("open folder ") + shown, e);
            }
            try {
                // The recursive call owns child and closes it whether it returns or throws; the
                // catch closes only this level's stream.
                emptyFolder(child, shown);
            } catch (...) {
                ::closedir(dir);
                throw;
            }
        }
        // The folder is empty by now, so AT_REMOVEDIR succeeds; links and files are unlinked
        // themselves, never their targets. ENOENT means another process removed the entry first.
        if (::unlinkat(fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
            const int e = errno;
            ::closedir(dir);
            throwErrno(QStringLiteral("remove ") + shown, e);
        }
    }
    ::closedir(dir);
}

}  // namespace

Kind kindOf(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0) {
        const int e = errno;
        // ENOTDIR means a component of the path is not a folder, so nothing can exist at the path.
        if (e == ENOENT || e == ENOTDIR) return Kind::Missing;
        throwErrno(QStringLiteral("inspect ") + path, e);
    }
    if (S_ISLNK(st.st_mode)) return Kind::Link;
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    return Kind::Other;
}

void removeTree(const QString& path) {
    const QByteArray p = native(path);
    const Kind kind = kindOf(path);
    if (kind == Kind::Missing) return;
    // Links and other non-folders are unlinked; for a link to a folder, only the link goes.
    if (kind != Kind::Folder) {
        if (::unlink(p.constData()) != 0 && errno != ENOENT) throwErrno(QStringLiteral("remove ") + path, errno);
        return;
    }
    // O_NOFOLLOW makes the open fail if the folder was replaced by a link after kindOf.
    const int fd = ::open(p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwErrno(QStringLiteral("open folder ") + path, errno);
    emptyFolder(fd, path);
    if (::rmdir(p.constData()) != 0 && errno != ENOENT) throwErrno(QStringLiteral("remove ") + path, errno);
}

void makeFolders(const QString& path, std::optional<mode_t> mode) {
    const QByteArray p = native(path);
    struct stat st {};
    // stat follows links, so a link to a folder already counts as done. An existing target keeps
    // its permissions even when `mode` is given.
    if (::stat(p.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throwErrno(QStringLiteral("create folder ") + path, ENOTDIR);
    }
    // Walk from the top, creating each missing component.
    qsizetype next = 0;
    while (next >= 0) {
        // Searching from next + 1 skips a leading slash. For "/a/b" the parts are "/a", then
        // "/a/b", and the loop ends once indexOf returns -1.
        next = p.indexOf('/', next + 1);
        const QByteArray part = next < 0 ? p : p.left(next);
        // Skips the parts that doubled or trailing slashes produce, such as "a/" from "a//b".
        if (part.isEmpty() || part.endsWith('/')) continue;
        if (::stat(part.constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) throwErrno(QStringLiteral("create folder ") + QFile::decodeName(part), ENOTDIR);
            continue;
        }
        if (errno != ENOENT) throwErrno(QStringLiteral("create folder ") + QFile::decodeName(part), errno);
        if (::mkdir(part.constData(), mode ? *mode : 0777) != 0) {
            const int e = errno;
            // EEXIST with a folder now present means another process created it between stat and
            // mkdir, which counts as success.
            if (e == EEXIST && ::stat(part.constData(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            throwErrno(QStringLiteral("create folder ") + QFile::decodeName(part), e);
        }
        // chmod after mkdir sets `mode` exactly, since the umask reduces mkdir's mode. Only
        // folders created here are changed.
        if (mode && ::chmod(part.constData(), *mode) != 0)
            throwErrno(QStringLiteral("set permissions of ") + QFile::decodeName(part), errno);
    }
}

void renamePath(const QString& from, const QString& to) {
    if (::rename(native(from).constData(), native(to).constData()) != 0)
        throwErrno(QStringLiteral("rename ") + from + QStringLiteral(" to ") + to, errno);
}

void writeAtomically(const QString& path, const QByteArray& bytes) {
    // A temporary name beside the target, created exclusively (never through an existing entry), then
    // renamed over the target. Mode 0666 lets the umask give the process's default permissions.
    const QByteArray target = native(path);
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        // Names run from .wendar-tmp0 to .wendar-tmp99. With O_EXCL and O_NOFOLLOW any existing
        // entry, a link included, makes the open fail; each EEXIST tries the next number, and the
        // hundredth collision throws.
        temporary = target + ".wendar-tmp" + QByteArray::number(attempt);
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 99)) throwErrno(QStringLiteral("write ") + path, errno);
    }
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        // An interrupted write is retried. A write of zero bytes is reported as EIO, because
        // retrying it could loop without end.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temporary.constData());
            throwErrno(QStringLiteral("write ") + path, e);
        }
        data += n;
        left -= n;
    }
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(temporary.constData());
        throwErrno(QStringLiteral("write ") + path, e);
    }
    // rename replaces the target in one step, so readers see the old content or the new one, never
    // a partial file. On failure the temporary is removed.
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int e = errno;
        ::unlink(temporary.constData());
        throwErrno(QStringLiteral("write ") + path, e);
    }
}

namespace {

// fsync of the entry `name` of the folder open at `dirFd`, and of everything below it when it is a folder.
void syncEntry(int dirFd, const char* name, const QString& shown) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // ELOOP from O_NOFOLLOW marks the entry as a link, which is skipped.
        if (errno == ELOOP) return;  // a link: not ours to flush
        throwErrno(QStringLiteral("sync ") + shown, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        throwErrno(QStringLiteral("sync ") + shown, e);
    }
    if (S_ISDIR(st.st_mode)) {
        // fdopendir takes ownership of the descriptor it gets, and closedir closes it. The listing
        // therefore uses a duplicate, so fd stays open for the children's openat and the folder's
        // own fsync.
        const int listed = ::dup(fd);
        DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
        if (!dir) {
            const int e = errno;
            if (listed >= 0) ::close(listed);
            ::close(fd);
            throwErrno(QStringLiteral("sync ") + shown, e);
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string n = entry->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(dir);
        try {
            // Children are flushed before the folder that holds them, and the folder's fsync comes
            // last.
            for (const std::string& n : names)
                syncEntry(fd, n.c_str(), shown + u'/' + QFile::decodeName(QByteArray::fromStdString(n)));
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    // Only folders and regular files are flushed; other kinds count as done.
    const int rc = (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) ? ::fsync(fd) : 0;
    // errno is saved before close, which may change it.
    const int e = errno;
    ::close(fd);
    if (rc != 0) throwErrno(QStringLiteral("sync ") + shown, e);
}

}  // namespace

// With AT_FDCWD a relative path resolves from the current folder, and O_NOFOLLOW guards only the
// last component of the path.
void syncTree(const QString& path) { syncEntry(AT_FDCWD, native(path).constData(), path); }

QByteArray readFile(const QString& path, qint64 maxBytes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw PlatformError(QStringLiteral("read ") + path + QStringLiteral(": ") + file.errorString());
    // Reads one byte past the cap, so a caller can spot an oversize file by its length without
    // reading the rest. readFile itself returns up to maxBytes + 1 bytes.
    QByteArray bytes = file.read(maxBytes + 1);
    if (file.error() != QFileDevice::NoError)
        throw PlatformError(QStringLiteral("read ") + path + QStringLiteral(": ") + file.errorString());
    return bytes;
}

QByteArray readBounded(const QString& path, qint64 maxBytes) {
    QByteArray bytes = readFile(path, maxBytes);
    // With maxBytes 10, a 12-byte file yields 11 bytes from readFile and is refused here.
    if (bytes.size() > maxBytes)
        throw PlatformError(path + QStringLiteral(": file larger than %1 bytes").arg(maxBytes));
    return bytes;
}

}  // namespace wendar::fileops
