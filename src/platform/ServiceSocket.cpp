/*
 * Places and finds the program's Unix-domain listening sockets in a per-user folder. folder picks
 * the location, makePrivateFolder and privateFolderProblem keep it a directory of the effective
 * user that is closed to others, and socketAddress checks that a path fits sockaddr_un. listenAt
 * binds under a temporary name, renames the socket into place and records the file's device and
 * inode, so close removes only that file. A listening socket can also be handed down:
 * inheritedEntry writes the name=fd list that takeInherited reads back from the environment and
 * consumes.
 */
#include "platform/ServiceSocket.h"

#include "util/Errors.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace wendar::platform::servicesocket {

// XDG_RUNTIME_DIR counts only when it is absolute. Otherwise a hidden folder in the home folder is
// used, with a non-empty $HOME taking precedence.
QString folder() {
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (runtime.startsWith(QLatin1Char('/'))) return runtime + QStringLiteral("/quorlen.orv.wendar");
    const QByteArray home = qgetenv("HOME");
    return (home.isEmpty() ? QDir::homePath() : QString::fromLocal8Bit(home)) + QStringLiteral("/.quorlen.orv.wendar");
}

QString path(const QString& folder, const QString& name) { return folder + QLatin1Char('/') + name; }

std::optional<QString> privateFolderProblem(const QString& folder) {
    struct stat st {};
    const QByteArray path = QFile::encodeName(folder);
    // lstat does not follow links, so a symbolic link at the folder's path is reported as not a
    // directory. Each problem comes back as a message, and nullopt means the folder is usable.
    if (::lstat(path.constData(), &st) != 0) return folder + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return folder + QStringLiteral(" is not a directory");
    if (st.st_uid != ::geteuid()) return folder + QStringLiteral(" belongs to another user");
    // Any group or other permission bit counts as open, for example mode 0750.
    if ((st.st_mode & 077) != 0) return folder + QStringLiteral(" is open to other users");
    return std::nullopt;
}

void makePrivateFolder(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    // mkdir's EEXIST lets an existing folder through, but it must then pass the same checks as a
    // new one.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) throwErrno(QStringLiteral("mkdir ") + folder, errno);
    if (const auto problem = privateFolderProblem(folder)) throw PlatformError(*problem);
}

bool fitsSocketAddress(const QString& path) {
    sockaddr_un address{};
    return socketAddress(path, &address);
}

bool socketAddress(const QString& path, sockaddr_un* address) {
    const QByteArray encoded = QFile::encodeName(path);
    // The path must leave room in sun_path for the terminating NUL, which the zeroed address
    // supplies.
    if (encoded.size() >= static_cast<qsizetype>(sizeof address->sun_path)) return false;
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    return true;
}

bool takesConnections(const QString& path) {
    sockaddr_un address{};
    if (!socketAddress(path, &address)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // A full backlog (EAGAIN) is a listener too.
    const bool takes = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN;
    ::close(fd);
    return takes;
}

PlacedSocket listenAt(const QString& path) {
    const QString temporary = path + QStringLiteral(".new");
    sockaddr_un address{};
    // The temporary name is four characters longer than path, so if it fits, path fits too.
    if (!socketAddress(temporary, &address)) throw PlatformError(QStringLiteral("socket path too long: ") + path);
    const QByteArray encoded = QFile::encodeName(path);
    const QByteArray encodedTemporary = QFile::encodeName(temporary);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throwErrno(QStringLiteral("socket"), errno);
    // Whoever places the socket owns the path (the caller made sure), so a file left at the temporary name
    // is stale.
    ::unlink(encodedTemporary.constData());
    // The device and inode of the bound file identify it for close; rename keeps both.
    struct stat placed {};
    // Binding at the temporary name, restricting it to 0600 and listening all happen before the
    // rename. Whoever connects at path therefore finds a listening socket, never a half-prepared
    // one, and rename replaces any old file there in one step.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(encodedTemporary.constData(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::lstat(encodedTemporary.constData(), &placed) != 0 ||
        ::rename(encodedTemporary.constData(), encoded.constData()) != 0) {
        // errno is saved before close and unlink can change it, and the temporary file is removed
        // on every failure.
        const int e = errno;
        ::close(fd);
        ::unlink(encodedTemporary.constData());
        throwErrno(QStringLiteral("listen ") + path, e);
    }
    return PlacedSocket{fd, path, placed.st_dev, placed.st_ino};
}

void close(PlacedSocket& socket) {
    // Closing twice is harmless, because the first call sets fd to -1.
    if (socket.fd < 0) return;
    ::close(socket.fd);
    socket.fd = -1;
    if (socket.path.isEmpty()) return;  // a socket taken over from its holder, who owns its file
    // A socket placed there later (by the launch agent, or another copy of the program) is not ours to remove.
    const QByteArray encoded = QFile::encodeName(socket.path);
    struct stat st {};
    if (::lstat(encoded.constData(), &st) == 0 && st.st_dev == socket.device && st.st_ino == socket.inode)
        ::unlink(encoded.constData());
}

QString inheritedEntry(const QList<QPair<QString, int>>& services) {
    QStringList entries;
    // For example ("a", 3) and ("b", 4) give "a=3;b=4", the format takeInherited reads.
    for (const auto& [name, fd] : services) entries.append(name + QLatin1Char('=') + QString::number(fd));
    return entries.join(QLatin1Char(';'));
}

std::optional<int> takeInherited(const QString& name) {
    if (!qEnvironmentVariableIsSet(kInheritedVariable)) return std::nullopt;
    const QString value = qEnvironmentVariable(kInheritedVariable);
    ::unsetenv(kInheritedVariable);
    for (const QString& entry : value.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // The last '=' splits the name from the number, so a name may itself contain '='.
        const qsizetype equals = entry.lastIndexOf(QLatin1Char('='));
        if (equals < 0 || entry.left(equals) != name) continue;
        bool number = false;
        const int fd = entry.mid(equals + 1).toInt(&number);
        const auto option = [fd](int level, int name) {
            int v = -1;
            socklen_t length = sizeof v;
            return ::getsockopt(fd, level, name, &v, &length) == 0 ? v : -1;
        };
        // The fd must be a number above the three standard streams and must name a listening Unix
        // stream socket. A bad entry for the requested name throws instead of being skipped.
        if (!number || fd < 3 || option(SOL_SOCKET, SO_DOMAIN) != AF_UNIX || option(SOL_SOCKET, SO_TYPE) != SOCK_STREAM ||
            option(SOL_SOCKET, SO_ACCEPTCONN) != 1)
            throw PlatformError(QStringLiteral("%1 names no listening socket for %2: %3")
                                    .arg(QLatin1String(kInheritedVariable), name, entry));
        const int flags = ::fcntl(fd, F_GETFL);
        // The inherited descriptor is made close-on-exec and non-blocking, like one from listenAt.
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            throwErrno(QStringLiteral("fcntl ") + QString::number(fd), errno);
        return fd;
    }
    // Also reached when the variable holds no entry for name.
    return std::nullopt;
}

}  // namespace wendar::platform::servicesocket
