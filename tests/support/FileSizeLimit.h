#pragma once

#include <sys/resource.h>

#include <csignal>

namespace wendar::test {

// Caps the size of every file this process writes at `bytes` for the life of the object (RLIMIT_FSIZE): a
// write past it fails with EFBIG, as on a full disk, instead of raising SIGXFSZ. The previous limit and
// signal disposition come back afterwards.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : m_handler(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limited = m_previous;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    void (*m_handler)(int);
    rlimit m_previous{};
};

}  // namespace wendar::test
