#pragma once

#include <QString>

#include <optional>

namespace wendar {

// A lock on an update's staging folder, held by whoever still needs what the folder holds: the relaunch
// helper holds it for as long as it keeps the previous bundle there to put back. The clean-up of folders
// that earlier updates left behind passes over a folder whose lock is held.
//
// It is an flock(2) on the folder itself: the kernel drops it however its holder ends (a killed helper
// leaves a folder that the next clean-up may take), nothing stale can outlive the holder, and the
// descriptor is closed in every program the holder starts.
class StagingLock {
public:
    // Takes the lock, waiting while another holder has it (a clean-up deciding about the folder); nullopt
    // when the folder cannot be opened as a folder (links are not followed).
    static std::optional<StagingLock> take(const QString& folder);
    // Takes the lock only if nobody holds it; nullopt otherwise, or when the folder cannot be opened.
    static std::optional<StagingLock> tryTake(const QString& folder);

    StagingLock(StagingLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    StagingLock& operator=(StagingLock&&) = delete;
    StagingLock(const StagingLock&) = delete;
    ~StagingLock();

private:
    explicit StagingLock(int fd) : m_fd(fd) {}
    static std::optional<StagingLock> lock(const QString& folder, bool wait);
    int m_fd = -1;
};

}  // namespace wendar
