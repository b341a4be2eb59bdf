#pragma once

#include "core/hostbridge/HostTransport.h"
#include "platform/ProcessTable.h"

#include <QString>

#include <sys/types.h>

#include <deque>
#include <memory>
#include <mutex>

namespace wendar::transport {

// The peer check (checkPeer) with a memory: a peer process that passed it is remembered with its
// fingerprint (platform::ProcessFingerprint) and the requirement it satisfied, so its later connections
// cost two small reads of the process table instead of hashing its bundle. Any change of the fingerprint
// (another process under the pid, an exec, the executable replaced or written to) is a different peer and
// is checked in full. Refusals are not remembered. Holds at most `capacity` peers, forgetting the oldest.
// Thread-safe.
class VerifiedPeers {
public:
    explicit VerifiedPeers(std::shared_ptr<const platform::ProcessTable> processes, std::size_t capacity = 64)
        : m_processes(std::move(processes)), m_capacity(capacity) {}

    // Without a process table nothing is accepted.
    PeerVerdict check(const PeerCredentials& peer, uid_t ourUid, const QString& requirement,
                      const platform::CodeIdentity& identity);
    // Whether the peer is remembered as it is now; never hashes anything.
    bool remembered(const PeerCredentials& peer, uid_t ourUid, const QString& requirement) const;

private:
    struct Entry {
        QString requirement;
        platform::ProcessFingerprint fingerprint;
    };
    bool contains(const QString& requirement, const platform::ProcessFingerprint& fingerprint) const;
    std::optional<platform::ProcessFingerprint> fingerprintOf(pid_t pid) const;

    std::shared_ptr<const platform::ProcessTable> m_processes;
    std::size_t m_capacity;
    mutable std::mutex m_lock;
    std::deque<Entry> m_entries;  // oldest first
};

}  // namespace wendar::transport
