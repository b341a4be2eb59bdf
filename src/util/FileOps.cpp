/*
 * File-system helpers that work relative to an open folder descriptor where they can: an Entry
 * pairs a folder descriptor (or AT_FDCWD), a name in native encoding and a path used in messages.
 * Inspection, removal, copying and moving examine entries with AT_SYMLINK_NOFOLLOW and open
 * folders with O_NOFOLLOW, so links are copied or unlinked as links and never followed. Failures
 * become PlatformError through throwErrno, naming the action and the shown path. Writes go through
 * a temporary sibling renamed over the target, and reads are capped through readAtMost.
 */
#include "util/FileOps.h"

#include "util/Errors.h"

#include <QFile>
#include <QIODevice>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace wendar::fileops {

namespace {

// QFile::encodeName gives the bytes the system calls expect for a path.
QByteArray native(const QString& path) { return QFile::encodeName(path); }

// A descriptor closed on every way out.
struct Fd {
    int fd = -1;
    // Closes only a held descriptor; code that must report close's own error takes the descriptor
    // out first by setting fd to -1.
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether a folder's owner lacks read, write or search permission (it could not be emptied then).
bool closedToOwner(const struct stat& st) { return (st.st_mode & 0700) != 0700; }

// Empties the folder open at `dirFd` and closes it. Entries are examined with fstatat(AT_SYMLINK_NOFOLLOW)
// and sub-folders opened with O_NOFOLLOW, so a link is only ever unlinked.
void emptyFolder(int dirFd, const QString& shownPath) {
    // On success fdopendir takes over dirFd, so from here on closedir closes it; on failure dirFd
    // must be closed by hand.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        const int e = errno;
        ::close(dirFd);
        throwErrno(QStringLiteral("open folder ") + shownPath, e);
    }
    // All names are collected before anything is removed, so unlinking does not disturb the
    // directory stream being read.
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; resetting errno before each call tells
    // the two apart.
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
            // An entry that vanished since it was listed needs no removal.
            if (e == ENOENT) continue;
            ::closedir(dir);
            throwErrno(QStringLiteral("inspect ") + shown, e);
        }
        if (S_ISDIR(st.st_mode)) {
            // A folder lacking owner rwx could not be opened or emptied, so the owner bits are
            // added first, e.g. 0555 becomes 0755; a failure here is not checked and surfaces at
            // openat or unlinkat.
            if (closedToOwner(st)) ::fchmodat(fd, name.c_str(), (st.st_mode & 07777) | 0700, 0);
            const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                const int e = errno;
                ::closedir(dir);
                throwErrno(QStringLiteral("open folder ") + shown, e);
            }
            try {
                // emptyFolder closes child itself on every path, so only this stream needs closing
                // when it throws.
                emptyFolder(child, shown);
            } catch (...) {
                ::closedir(dir);
                throw;
            }
        }
        // ENOENT is tolerated: the entry was removed by someone else first.
        if (::unlinkat(fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
            const int e = errno;
            ::closedir(dir);
            throwErrno(QStringLiteral("remove ") + shown, e);
        }
    }
    ::closedir(dir);
}

// The entry `name` of the folder open at `fd`, below `parent`.
Entry childEntry(int fd, const Entry& parent, const QByteArray& name) {
    // The child's folder is the parent's open descriptor; e.g. parent shown "/a" and name "b" give
    // shown "/a/b".
    return {fd, name, parent.shown + QLatin1Char('/') + QFile::decodeName(name)};
}

// Opens the folder at the entry, never through a link.
int openFolder(const Entry& entry) {
    const int fd = ::openat(entry.folder, entry.name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwErrno(QStringLiteral("open folder ") + entry.shown, errno);
    return fd;
}

// The text of the symbolic link at the entry, whose lstat() gave `st`.
QByteArray readLink(const Entry& entry, const struct stat& st) {
    // One byte more than lstat reported lets a link that grew since lstat be detected: readlinkat
    // filling the whole buffer means the text may be cut off.
    QByteArray link(static_cast<qsizetype>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(entry.folder, entry.name.constData(), link.data(), static_cast<size_t>(link.size()));
    if (n < 0) throwErrno(QStringLiteral("readlink ") + entry.shown, errno);
    if (n >= link.size()) throw PlatformError(QStringLiteral("readlink ") + entry.shown + QStringLiteral(": link changed while reading"));
    link.truncate(n);
    return link;
}

// fsync of the entry `name` of the folder open at `dirFd`, and of everything below it when it is a folder.
void syncEntry(int dirFd, const char* name, const QString& shown) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // O_NOFOLLOW on a link fails with ELOOP, so links are skipped rather than flushed through.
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
        // fdopendir takes over its descriptor, so a duplicate is listed and fd stays open for the
        // children's openat and the final fsync.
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
            for (const std::string& n : names)
                syncEntry(fd, n.c_str(), shown + u'/' + QFile::decodeName(QByteArray::fromStdString(n)));
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    // Only folders and regular files are flushed; other kinds count as done, and children are
    // flushed before their folder.
    const int rc = (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) ? ::fsync(fd) : 0;
    // errno is saved before close can overwrite it.
    const int e = errno;
    ::close(fd);
    if (rc != 0) throwErrno(QStringLiteral("sync ") + shown, e);
}

}  // namespace

// AT_FDCWD makes the name resolve as a path, relative to the working folder when it is not
// absolute.
Entry pathEntry(const QString& path) { return {AT_FDCWD, native(path), path}; }

QList<QByteArray> folderNames(int fd, const QString& shown) {
    const int listed = ::dup(fd);
    // The duplicate belongs to the stream, which closedir releases when dir goes out of scope, on
    // success and on throw alike.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(listed < 0 ? nullptr : ::fdopendir(listed), &::closedir);
    if (!dir) {
        const int e = errno;
        if (listed >= 0) ::close(listed);
        throwErrno(QStringLiteral("open ") + shown, e);
    }
    // The copy shares its position with `fd`: from the start, whoever read the folder before.
    ::rewinddir(dir.get());
    QList<QByteArray> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        const QByteArray name(e->d_name);
        if (name != "." && name != "..") names.append(name);
        errno = 0;
    }
    if (errno != 0) throwErrno(QStringLiteral("read ") + shown, errno);
    return names;
}

Kind kindOf(const Entry& entry) {
    struct stat st {};
    if (::fstatat(entry.folder, entry.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        // ENOTDIR means a path component is not a folder, which also counts as the entry not
        // existing.
        if (e == ENOENT || e == ENOTDIR) return Kind::Missing;
        throwErrno(QStringLiteral("inspect ") + entry.shown, e);
    }
    if (S_ISLNK(st.st_mode)) return Kind::Link;
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    return Kind::Other;
}

quint64 inode(const Entry& entry) {
    struct stat st {};
    if (::fstatat(entry.folder, entry.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throwErrno(QStringLiteral("stat ") + entry.shown, errno);
    // With AT_SYMLINK_NOFOLLOW this is a link's own inode, not its target's.
    return st.st_ino;
}

void makeFolders(const QString& path, std::optional<mode_t> mode) {
    const QByteArray p = native(path);
    struct stat st {};
    // An existing folder, even one reached through a link since stat follows links, is accepted
    // without touching its mode.
    if (::stat(p.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throwErrno(QStringLiteral("create folder ") + path, ENOTDIR);
    }
    // Walk from the top, creating each missing component.
    qsizetype next = 0;
    while (next >= 0) {
        // The search starts past index 0, so a leading '/' never yields an empty first part. E.g.
        // "/a/b" gives "/a", then the whole "/a/b" once next becomes -1, which also ends the loop.
        next = p.indexOf('/', next + 1);
        const QByteArray part = next < 0 ? p : p.left(next);
        // Empty parts and parts ending in '/', from doubled or trailing slashes, are skipped.
        if (part.isEmpty() || part.endsWith('/')) continue;
        if (::stat(part.constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) throwErrno(QStringLiteral("create folder ") + QFile::decodeName(part), ENOTDIR);
            continue;
        }
        if (errno != ENOENT) throwErrno(QStringLiteral("create folder ") + QFile::decodeName(part), errno);
        if (::mkdir(part.constData(), mode ? *mode : 0777) != 0) {
            const int e = errno;
            // EEXIST is accepted when a folder was created there meanwhile by someone else.
            if (e == EEXIST && ::stat(part.constData(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            throwErrno(QStringLiteral("create folder ") + QFile::decodeName(part), e);
        }
        // chmod follows mkdir because the umask may have cleared bits of the requested mode; only
        // folders created here get it.
        if (mode && ::chmod(part.constData(), *mode) != 0)
            throwErrno(QStringLiteral("set permissions of ") + QFile::decodeName(part), errno);
    }
}

void removeTree(const Entry& entry) {
    const char* name = entry.name.constData();
    struct stat st {};
    if (::fstatat(entry.folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        // Nothing to remove counts as success, so removing twice is not an error.
        if (e == ENOENT || e == ENOTDIR) return;
        throwErrno(QStringLiteral("inspect ") + entry.shown, e);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(entry.folder, name, 0) != 0 && errno != ENOENT) throwErrno(QStringLiteral("remove ") + entry.shown, errno);
        return;
    }
    // Owner bits are added as in emptyFolder; openFolder then opens it without following links,
    // and emptyFolder closes that descriptor.
    if (closedToOwner(st)) ::fchmodat(entry.folder, name, (st.st_mode & 07777) | 0700, 0);
    emptyFolder(openFolder(entry), entry.shown);
    if (::unlinkat(entry.folder, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        throwErrno(QStringLiteral("remove ") + entry.shown, errno);
}

void renamePath(const QString& from, const QString& to) {
    // Plain rename(2): an existing target may be replaced, and both paths must lie on one file
    // system.
    if (::rename(native(from).constData(), native(to).constData()) != 0)
        throwErrno(QStringLiteral("rename ") + from + QStringLiteral(" to ") + to, errno);
}

void exchangePaths(const QString& a, const QString& b) {
    // RENAME_EXCHANGE swaps both entries atomically; both must exist.
    if (::renameat2(AT_FDCWD, native(a).constData(), AT_FDCWD, native(b).constData(), RENAME_EXCHANGE) != 0)
        throwErrno(QStringLiteral("exchange ") + a + QStringLiteral(" and ") + b, errno);
}

void copyFile(const Entry& source, const Entry& target, mode_t mode) {
    Fd in;
    in.fd = ::openat(source.folder, source.name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in.fd < 0) throwErrno(QStringLiteral("open ") + source.shown, errno);
    Fd out;
    // O_EXCL never writes into an existing target, and 0600 keeps others from reading it before
    // its final mode is set.
    out.fd = ::openat(target.folder, target.name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out.fd < 0) throwErrno(QStringLiteral("create ") + target.shown, errno);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(QStringLiteral("read ") + source.shown, errno);
        }
        if (n == 0) break;
        writeAll(out.fd, buffer, n, target.shown);
    }
    // Only the permission bits of the given mode are applied, e.g. st_mode 0100755 gives 0755.
    if (::fchmod(out.fd, mode & 07777) != 0) throwErrno(QStringLiteral("chmod ") + target.shown, errno);
    const int fd = out.fd;
    out.fd = -1;
    // close is checked because a deferred write error can surface there; out no longer holds fd,
    // so it is not closed twice.
    if (::close(fd) != 0) throwErrno(QStringLiteral("write ") + target.shown, errno);
}

void copyTree(const Entry& source, const Entry& target, const FileCopy& copy) {
    struct stat st {};
    if (::fstatat(source.folder, source.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throwErrno(QStringLiteral("stat ") + source.shown, errno);
    if (S_ISLNK(st.st_mode)) {
        const QByteArray link = readLink(source, st);
        // The link's text is copied unchanged, so a relative link resolves relative to its new
        // place.
        if (::symlinkat(link.constData(), target.folder, target.name.constData()) != 0)
            throwErrno(QStringLiteral("symlink ") + target.shown, errno);
    } else if (S_ISREG(st.st_mode)) {
        // Regular files go through the caller's copy function, which receives the source's full
        // st_mode.
        copy(source, target, st.st_mode);
    } else if (S_ISDIR(st.st_mode)) {
        // mkdirat fails with EEXIST on an existing target, so a copy never merges into a folder.
        if (::mkdirat(target.folder, target.name.constData(), 0700) != 0)
            throwErrno(QStringLiteral("mkdir ") + target.shown, errno);
        Fd from;
        from.fd = openFolder(source);
        Fd to;
        to.fd = openFolder(target);
        for (const QByteArray& name : folderNames(from.fd, source.shown))
            copyTree(childEntry(from.fd, source, name), childEntry(to.fd, target, name), copy);
        // The folder's own mode last, so that a read-only folder could still be filled.
        if (::fchmod(to.fd, st.st_mode & 07777) != 0) throwErrno(QStringLiteral("chmod ") + target.shown, errno);
    } else {
        // Devices, pipes and sockets are refused.
        throw PlatformError(QStringLiteral("copy ") + source.shown + QStringLiteral(": not a folder, file or link"));
    }
}

void moveTree(const Entry& source, const Entry& target, const FileCopy& copy) {
    // An existing target, even a dangling link, stops the move with EEXIST before anything
    // changes.
    if (kindOf(target) != Kind::Missing) throwErrno(QStringLiteral("move to ") + target.shown, EEXIST);
    if (::renameat(source.folder, source.name.constData(), target.folder, target.name.constData()) == 0) return;
    // Only a move across file systems (EXDEV) falls back to copying and then removing the source.
    if (errno != EXDEV) throwErrno(QStringLiteral("move ") + source.shown, errno);
    try {
        copyTree(source, target, copy);
    } catch (...) {
        try {
            removeTree(target);
        } catch (...) {
            // Quiet on purpose: the copy's own failure is the one reported.
        }
        throw;
    }
    // The source is removed only after a complete copy; a failed copy leaves the source in place
    // and removes the partial target.
    removeTree(source);
}

void makeLink(const QString& text, const Entry& entry) {
    // The text is stored as given; nothing checks that it names an existing entry.
    if (::symlinkat(native(text).constData(), entry.folder, entry.name.constData()) != 0)
        throwErrno(QStringLiteral("symlink ") + entry.shown, errno);
}

std::optional<QString> linkText(const Entry& entry) {
    struct stat st {};
    // Any failure to inspect, or an entry that is not a link, gives nullopt rather than an error;
    // readLink can still throw.
    if (::fstatat(entry.folder, entry.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return std::nullopt;
    return QFile::decodeName(readLink(entry, st));
}

void writeAll(int fd, const char* data, qint64 size, const QString& shownPath) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes is reported as EIO, so the loop cannot spin without progress.
        if (n <= 0) throwErrno(QStringLiteral("write ") + shownPath, n < 0 ? errno : EIO);
        data += n;
        size -= n;
    }
}

void writeAtomically(const QString& path, const QByteArray& bytes, WriteOptions options) {
    // A temporary name beside the target, created exclusively (never through an existing entry), then
    // renamed over the target.
    const QByteArray target = native(path);
    // Without a given mode, an existing regular file's permission bits are kept, e.g. replacing a
    // 0644 file keeps 0644; a link or a missing target leaves mode empty.
    std::optional<mode_t> mode = options.mode;
    if (!mode) {
        struct stat replaced {};
        if (::lstat(target.constData(), &replaced) == 0 && S_ISREG(replaced.st_mode)) mode = replaced.st_mode & 07777;
    }
    // With a mode to set, nobody else may read the bytes before it is set; otherwise the umask gives the
    // process's default permissions.
    const mode_t created = mode ? 0600 : 0666;
    QByteArray temporary;
    Fd out;
    // Names run .wendar-tmp0, .wendar-tmp1 and on; an existing name is skipped, and EEXIST at
    // attempt 99, the hundredth name, is reported.
    for (int attempt = 0; out.fd < 0; ++attempt) {
        temporary = target + ".wendar-tmp" + QByteArray::number(attempt);
        out.fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, created);
        if (out.fd < 0 && (errno != EEXIST || attempt >= 99)) throwErrno(QStringLiteral("write ") + path, errno);
    }
    try {
        writeAll(out.fd, bytes.constData(), bytes.size(), path);
        // fchmod sets the exact mode, unaffected by the umask.
        if (mode && ::fchmod(out.fd, *mode) != 0) throwErrno(QStringLiteral("write ") + path, errno);
        // A file system that cannot flush (EINVAL) has nothing to wait for.
        if (options.flush && ::fsync(out.fd) != 0 && errno != EINVAL) throwErrno(QStringLiteral("write ") + path, errno);
        const int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0) throwErrno(QStringLiteral("write ") + path, errno);
        // rename replaces the target in one step, so readers see either the old file or the whole
        // new one.
        if (::rename(temporary.constData(), target.constData()) != 0) throwErrno(QStringLiteral("write ") + path, errno);
    } catch (...) {
        ::unlink(temporary.constData());
        throw;
    }
}

// Walks the tree from path, fsyncing each file and folder with children before their folder; links
// are skipped.
void syncTree(const QString& path) { syncEntry(AT_FDCWD, native(path).constData(), path); }

namespace {

// Reads up to `maxBytes` (all of it when negative).
QByteArray readUpTo(const QString& path, qint64 maxBytes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw PlatformError(QStringLiteral("read ") + path + QStringLiteral(": ") + file.errorString());
    QByteArray bytes = maxBytes < 0 ? file.readAll() : readAtMost(file, maxBytes);
    // A short read ends readAtMost without an error, so the device's error state is checked here.
    if (file.error() != QFileDevice::NoError)
        throw PlatformError(QStringLiteral("read ") + path + QStringLiteral(": ") + file.errorString());
    return bytes;
}

}  // namespace

QByteArray readAtMost(QIODevice& device, qint64 maxBytes) {
    // Where the device tells no size: enough for most such files in one read.
    constexpr qint64 kFirstPiece = 16 * 1024;
    // Sequential devices tell no usable size, so their first piece is kFirstPiece.
    const qint64 told = device.isSequential() ? 0 : device.size() - device.pos();
    // One byte beyond the told size lets a read reach end of file and shows whether the file grew.
    // E.g. 100 bytes told and maxBytes 1000: a 101-byte buffer, 100 bytes read, then a read
    // returning 0 ends the loop; with maxBytes 50 the buffer is 50.
    const qint64 first = told > 0 ? told + 1 : kFirstPiece;
    QByteArray bytes;
    qint64 have = 0;
    while (have < maxBytes) {
        // The first piece as told, then doubling.
        if (have == bytes.size()) bytes.resize(std::min(maxBytes, have + std::max(first, have)));
        const qint64 n = device.read(bytes.data() + have, bytes.size() - have);
        // 0 or -1 ends reading; an error is left for the caller to find on the device.
        if (n <= 0) break;
        have += n;
    }
    bytes.resize(have);
    return bytes;
}

QByteArray readAll(const QString& path) { return readUpTo(path, -1); }

// Reads up to maxBytes + 1 bytes, so a caller can tell a file of exactly maxBytes from a larger
// one.
QByteArray readFile(const QString& path, qint64 maxBytes) { return readUpTo(path, maxBytes + 1); }

QByteArray readBounded(const QString& path, qint64 maxBytes) {
    QByteArray bytes = readFile(path, maxBytes);
    // E.g. maxBytes 10: an 11-byte result means the file holds more than 10 bytes.
    if (bytes.size() > maxBytes)
        throw PlatformError(path + QStringLiteral(": file larger than %1 bytes").arg(maxBytes));
    return bytes;
}

}  // namespace wendar::fileops
