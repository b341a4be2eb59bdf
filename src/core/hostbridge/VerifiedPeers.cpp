#include "core/hostbridge/VerifiedPeers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wendar::transport {

std::optional<ProcessFingerprint> fingerprintOf(pid_t pid) {
    // Read on every connection of a remembered peer: plain system calls into a stack buffer.
    if (pid <= 0) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char line[1024];
    ssize_t n;
    do {
        n = ::read(fd, line, sizeof line - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    line[n] = '\0';
    // The command name (field 2) may hold spaces and parentheses: the fields after it follow the last ')'.
    const char* close = std::strrchr(line, ')');
    if (!close || close[1] != ' ') return std::nullopt;
    // Field 3 (state) is the first after the name; field 22 (start time) is the 20th.
    const char* field = close + 2;
    for (int i = 0; i < 19; ++i) {
        field = std::strchr(field, ' ');
        if (!field) return std::nullopt;
        ++field;
    }
    if (*field < '0' || *field > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long startTime = std::strtoull(field, &end, 10);
    if (errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')) return std::nullopt;
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    struct stat st {};
    if (::stat(path, &st) != 0) return std::nullopt;
    return ProcessFingerprint{pid, startTime, st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

bool VerifiedPeers::contains(const QString& requirement, const ProcessFingerprint& fingerprint) const {
    std::lock_guard lock(m_lock);
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& e) {
        return e.fingerprint == fingerprint && e.requirement == requirement;
    });
}

bool VerifiedPeers::remembered(const PeerCredentials& peer, uid_t ourUid, const QString& requirement) const {
    if (peer.uid != ourUid || requirement.isEmpty()) return false;
    const auto now = fingerprintOf(peer.pid);
    return now && contains(requirement, *now);
}

PeerVerdict VerifiedPeers::check(const PeerCredentials& peer, uid_t ourUid, const QString& requirement,
                                 const platform::CodeIdentity& identity) {
    if (peer.uid != ourUid) return PeerVerdict::OtherUser;
    if (requirement.isEmpty()) return PeerVerdict::NoRequirement;
    const auto before = fingerprintOf(peer.pid);
    if (!before) return PeerVerdict::IdentityRefused;
    if (contains(requirement, *before)) return PeerVerdict::Accepted;
    const PeerVerdict verdict = checkPeer(peer, ourUid, requirement, identity);
    if (verdict != PeerVerdict::Accepted) return verdict;
    // Remembered only when nothing about the process changed while it was checked.
    const auto after = fingerprintOf(peer.pid);
    if (!after || *after != *before) return PeerVerdict::IdentityRefused;
    std::lock_guard lock(m_lock);
    m_entries.push_back(Entry{requirement, *after});
    while (m_entries.size() > m_capacity) m_entries.pop_front();
    return PeerVerdict::Accepted;
}

}  // namespace wendar::transport
