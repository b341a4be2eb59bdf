/*
 * Locks an update's staging folder with an exclusive flock on a descriptor opened on the folder
 * itself; the lock lasts as long as the StagingLock owning that descriptor.
 */
#include "core/update/StagingLock.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace wendar {

std::optional<StagingLock> StagingLock::take(const QString& folder) { return lock(folder, true); }

std::optional<StagingLock> StagingLock::tryTake(const QString& folder) { return lock(folder, false); }

std::optional<StagingLock> StagingLock::lock(const QString& folder, bool wait) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int rc = 0;
    // A signal can interrupt flock with EINTR; the call is retried, not taken as another holder.
    do {
        rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return StagingLock(fd);
}

StagingLock::~StagingLock() {
    // A moved-from lock holds -1, so only the last owner closes the descriptor and releases the
    // lock.
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace wendar
