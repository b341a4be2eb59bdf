#pragma once

#include <QString>

namespace wendar::host {

// The per-user single-instance lock of the device service: an exclusive flock on a file beside the
// socket, held for the life of the process (released by the kernel when it ends, also on a crash).
class SingleInstance {
public:
    // Opens (0600, close-on-exec) and tries to lock the file. Throws PlatformError when it cannot be opened.
    explicit SingleInstance(const QString& lockPath);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another process holds the lock.
    bool held() const { return m_held; }

private:
    int m_fd = -1;
    bool m_held = false;
};

}  // namespace wendar::host
