#include "host/SingleInstance.h"

#include "util/Errors.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace wendar::host {

SingleInstance::SingleInstance(const QString& lockPath) {
    m_fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) throwErrno(QStringLiteral("open ") + lockPath, errno);
    // flock, not fcntl: record locks do not conflict within one process and vanish on any close.
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return;
        const int e = errno;
        ::close(m_fd);
        m_fd = -1;
        throwErrno(QStringLiteral("flock ") + lockPath, e);
    }
    m_held = true;
}

SingleInstance::~SingleInstance() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace wendar::host
