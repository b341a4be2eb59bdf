/*
 * Wraps a folder descriptor opened with O_DIRECTORY and O_CLOEXEC, and reaches each sub-entry
 * through it with the *at calls rather than by path. A Folder owns its descriptor: a move hands it
 * over and leaves -1 behind, and the destructor closes it. Failures throw through throwErrno,
 * except a link found where links are refused, which goes to refuseLink().
 */
#include "setup/Folder.h"

#include "util/Errors.h"
#include "setup/SetupError.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace wendar::setup {

void refuseLink(const QString& path) {
    throw SetupError(QStringLiteral("安装位置中有符号链接，已停止安装：") + path);
}

Folder Folder::at(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwErrno(QStringLiteral("open folder ") + path, errno);
    return Folder(fd, path);
}

// The moved-from folder keeps -1, so its destructor closes nothing.
Folder::Folder(Folder&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        // The descriptor held until now is closed first, or it would stay open.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

Folder::~Folder() {
    if (m_fd >= 0) ::close(m_fd);
}

QString Folder::path(const QString& name) const { return m_path + QLatin1Char('/') + name; }

// The entry pairs this descriptor with the encoded name for system calls and the readable path for
// messages.
fileops::Entry Folder::entry(const QString& name) const { return {m_fd, QFile::encodeName(name), path(name)}; }

QString Folder::pathThrough(const QString& name) const {
    // With descriptor 7 and the name OrvConsole.app this gives /proc/self/fd/7/OrvConsole.app.
    return QStringLiteral("/proc/self/fd/%1/").arg(m_fd) + name;
}

fileops::Kind Folder::kindOf(const QString& name) const { return fileops::kindOf(entry(name)); }

QStringList Folder::names() const {
    QStringList names;
    for (const QByteArray& name : fileops::folderNames(m_fd, m_path)) names.append(QFile::decodeName(name));
    return names;
}

bool Folder::ownedByUser() const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) throwErrno(QStringLiteral("inspect ") + m_path, errno);
    return st.st_uid == ::geteuid();
}

Folder Folder::open(const QString& name, Links links) const {
    const fileops::Entry at = entry(name);
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::Follow ? 0 : O_NOFOLLOW);
    const int fd = ::openat(m_fd, at.name.constData(), flags);
    if (fd >= 0) return Folder(fd, at.shown);
    // errno is saved here because kindOf() makes further system calls that may change it.
    const int e = errno;
    // Linux answers a link with ENOTDIR here, other systems with ELOOP: the entry itself tells.
    if (links == Links::Refuse && kindOf(name) == fileops::Kind::Link) refuseLink(at.shown);
    throwErrno(QStringLiteral("open folder ") + at.shown, e);
}

Folder Folder::openOrMake(const QString& name, Links links) const {
    const fileops::Entry at = entry(name);
    // EEXIST is let through so that an existing entry is opened; open() then decides whether it is
    // a folder and whether a link is allowed.
    if (::mkdirat(m_fd, at.name.constData(), 0777) != 0 && errno != EEXIST)
        throwErrno(QStringLiteral("mkdir ") + at.shown, errno);
    return open(name, links);
}

Folder Folder::make(const QString& name, std::optional<mode_t> mode) const {
    const fileops::Entry at = entry(name);
    // Without a mode, 0777 is asked for and the umask narrows it.
    if (::mkdirat(m_fd, at.name.constData(), mode.value_or(0777)) != 0) {
        const int e = errno;
        // A link at the name is reported as a link; any other existing entry falls through to the
        // mkdir error.
        if (e == EEXIST && kindOf(name) == fileops::Kind::Link) refuseLink(at.shown);
        throwErrno(QStringLiteral("mkdir ") + at.shown, e);
    }
    // Opened with the default Links::Refuse.
    Folder made = open(name);
    // The umask only removes bits: the mode is set on the folder that was opened, not on whatever the
    // name may lead to by now.
    if (mode && ::fchmod(made.m_fd, *mode) != 0) throwErrno(QStringLiteral("chmod ") + at.shown, errno);
    return made;
}

}  // namespace wendar::setup
