#include "setup/FileOperations.h"

#include "util/Errors.h"
#include "util/PathExchange.h"

#include <QFile>

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendar::setup {

namespace {

QByteArray native(const QString& path) { return QFile::encodeName(path); }

QString child(const QString& folder, const QByteArray& name) {
    return folder + QLatin1Char('/') + QFile::decodeName(name);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Names in a folder, without "." and "..".
QList<QByteArray> entries(const QString& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(native(folder).constData()), &::closedir);
    if (!dir) throwErrno(QStringLiteral("open ") + folder, errno);
    QList<QByteArray> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        const QByteArray name(e->d_name);
        if (name != "." && name != "..") names.append(name);
        errno = 0;
    }
    if (errno != 0) throwErrno(QStringLiteral("read ") + folder, errno);
    return names;
}

void writeAll(int fd, const char* data, size_t size, const QString& target) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(QStringLiteral("write ") + target, errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// The text of the symbolic link at `path`, whose lstat() gave `st`.
QByteArray readLink(const QString& path, const struct stat& st) {
    QByteArray link(static_cast<qsizetype>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(native(path).constData(), link.data(), static_cast<size_t>(link.size()));
    if (n < 0) throwErrno(QStringLiteral("readlink ") + path, errno);
    if (n >= link.size()) throw PlatformError(QStringLiteral("readlink ") + path + QStringLiteral(": link changed while reading"));
    link.truncate(n);
    return link;
}

}  // namespace

bool FileOperations::exists(const QString& path) const {
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0;
}

void FileOperations::copyFile(const QString& source, const QString& target, mode_t mode) {
    Fd in;
    in.fd = ::open(native(source).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in.fd < 0) throwErrno(QStringLiteral("open ") + source, errno);
    Fd out;
    out.fd = ::open(native(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out.fd < 0) throwErrno(QStringLiteral("create ") + target, errno);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(QStringLiteral("read ") + source, errno);
        }
        if (n == 0) break;
        writeAll(out.fd, buffer, static_cast<size_t>(n), target);
    }
    if (::fchmod(out.fd, mode & 07777) != 0) throwErrno(QStringLiteral("chmod ") + target, errno);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throwErrno(QStringLiteral("write ") + target, errno);
}

void FileOperations::copyTree(const QString& source, const QString& target) {
    struct stat st {};
    if (::lstat(native(source).constData(), &st) != 0) throwErrno(QStringLiteral("stat ") + source, errno);
    if (S_ISLNK(st.st_mode)) {
        const QByteArray link = readLink(source, st);
        if (::symlink(link.constData(), native(target).constData()) != 0)
            throwErrno(QStringLiteral("symlink ") + target, errno);
    } else if (S_ISREG(st.st_mode)) {
        copyFile(source, target, st.st_mode);
    } else if (S_ISDIR(st.st_mode)) {
        if (::mkdir(native(target).constData(), 0700) != 0) throwErrno(QStringLiteral("mkdir ") + target, errno);
        for (const QByteArray& name : entries(source)) copyTree(child(source, name), child(target, name));
        // The folder's own mode last, so that a read-only folder could still be filled.
        if (::chmod(native(target).constData(), st.st_mode & 07777) != 0)
            throwErrno(QStringLiteral("chmod ") + target, errno);
    } else {
        throw PlatformError(QStringLiteral("copy ") + source + QStringLiteral(": not a folder, file or link"));
    }
}

void FileOperations::moved(const QString&, const QString&) {}

void FileOperations::move(const QString& source, const QString& target) {
    if (exists(target)) throwErrno(QStringLiteral("move to ") + target, EEXIST);
    if (::rename(native(source).constData(), native(target).constData()) == 0) {
        moved(source, target);
        return;
    }
    if (errno != EXDEV) throwErrno(QStringLiteral("move ") + source, errno);
    try {
        copyTree(source, target);
    } catch (...) {
        try {
            remove(target);
        } catch (...) {
        }
        throw;
    }
    remove(source);
    moved(source, target);
}

void FileOperations::exchange(const QString& a, const QString& b) {
    fileops::exchangePaths(a, b);
    moved(a, b);
}

quint64 FileOperations::inode(const QString& path) const {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0) throwErrno(QStringLiteral("stat ") + path, errno);
    return st.st_ino;
}

void FileOperations::makeLink(const QString& text, const QString& path) {
    if (::symlink(native(text).constData(), native(path).constData()) != 0)
        throwErrno(QStringLiteral("symlink ") + path, errno);
}

std::optional<QString> FileOperations::linkText(const QString& path) const {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    return QFile::decodeName(readLink(path, st));
}

void FileOperations::remove(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0) {
        if (errno == ENOENT) return;
        throwErrno(QStringLiteral("stat ") + path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
        // A folder without write or search permission for its owner cannot be emptied; open it up first.
        if ((st.st_mode & 0700) != 0700) ::chmod(native(path).constData(), (st.st_mode & 07777) | 0700);
        for (const QByteArray& name : entries(path)) remove(child(path, name));
        if (::rmdir(native(path).constData()) != 0) throwErrno(QStringLiteral("remove ") + path, errno);
    } else if (::unlink(native(path).constData()) != 0) {
        throwErrno(QStringLiteral("remove ") + path, errno);
    }
}

void FileOperations::makePath(const QString& path) {
    struct stat st {};
    if (::stat(native(path).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throwErrno(QStringLiteral("mkdir ") + path, ENOTDIR);
    }
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash > 0) makePath(path.left(slash));
    if (::mkdir(native(path).constData(), 0777) != 0 && errno != EEXIST)
        throwErrno(QStringLiteral("mkdir ") + path, errno);
}

void FileOperations::makeFolder(const QString& path, std::optional<mode_t> mode) {
    if (::mkdir(native(path).constData(), mode.value_or(0777)) != 0) throwErrno(QStringLiteral("mkdir ") + path, errno);
    if (mode && ::chmod(native(path).constData(), *mode) != 0) throwErrno(QStringLiteral("chmod ") + path, errno);
}

QByteArray FileOperations::readAll(const QString& path) const {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw PlatformError(path + QStringLiteral(": ") + file.errorString());
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw PlatformError(path + QStringLiteral(": ") + file.errorString());
    return bytes;
}

}  // namespace wendar::setup
