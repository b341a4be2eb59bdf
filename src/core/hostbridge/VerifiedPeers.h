#pragma once

#include "core/hostbridge/HostTransport.h"

#include <QString>

#include <sys/types.h>

#include <deque>
#include <mutex>
#include <optional>

namespace wendar::transport {

// What the kernel says about a running process that changes when the pid is another process or the
// process runs another file: its start time, and the device, inode and change time of its executable.
struct ProcessFingerprint {
    pid_t pid = 0;
    quint64 startTime = 0;  // clock ticks after boot (/proc/<pid>/stat, field 22)
    dev_t device = 0;
    ino_t inode = 0;
    qint64 changeSeconds = 0;
    long changeNanoseconds = 0;
    bool operator==(const ProcessFingerprint&) const = default;
};
std::optional<ProcessFingerprint> fingerprintOf(pid_t pid);

// The peer check (checkPeer) with a memory: a peer process that passed it is remembered with its
// fingerprint and the requirement it satisfied, so its later connections cost two small reads of /proc
// instead of hashing its bundle. Any change of the fingerprint (another process under the pid, an exec, the
// executable replaced or written to) is a different peer and is checked in full. Refusals are not
// remembered. Holds at most `capacity` peers, forgetting the oldest. Thread-safe.
class VerifiedPeers {
public:
    explicit VerifiedPeers(std::size_t capacity = 64) : m_capacity(capacity) {}

    PeerVerdict check(const PeerCredentials& peer, uid_t ourUid, const QString& requirement,
                      const platform::CodeIdentity& identity);
    // Whether the peer is remembered as it is now; never hashes anything.
    bool remembered(const PeerCredentials& peer, uid_t ourUid, const QString& requirement) const;

private:
    struct Entry {
        QString requirement;
        ProcessFingerprint fingerprint;
    };
    bool contains(const QString& requirement, const ProcessFingerprint& fingerprint) const;

    std::size_t m_capacity;
    mutable std::mutex m_lock;
    std::deque<Entry> m_entries;  // oldest first
};

}  // namespace wendar::transport
