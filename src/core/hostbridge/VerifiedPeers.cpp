/*
 * Caches successful peer checks by requirement text and process fingerprint. check() runs the full
 * checkPeer only when the current fingerprint and requirement are not yet stored; remembered()
 * answers from the store alone. m_lock guards only m_entries, so the process-table reads and the
 * identity check run unlocked.
 */
#include "core/hostbridge/VerifiedPeers.h"

#include <algorithm>

namespace wendar::transport {

std::optional<platform::ProcessFingerprint> VerifiedPeers::fingerprintOf(pid_t pid) const {
    // With no process table there is no fingerprint, so check refuses and remembered returns
    // false.
    if (!m_processes) return std::nullopt;
    return m_processes->fingerprint(pid);
}

bool VerifiedPeers::contains(const QString& requirement, const platform::ProcessFingerprint& fingerprint) const {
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
    // A stored match skips the hashing identity check; it costs only this fingerprint read.
    if (contains(requirement, *before)) return PeerVerdict::Accepted;
    const PeerVerdict verdict = checkPeer(peer, ourUid, requirement, identity, *m_processes);
    if (verdict != PeerVerdict::Accepted) return verdict;
    // Remembered only when nothing about the process changed while it was checked.
    const auto after = fingerprintOf(peer.pid);
    // The before and after fingerprints must match, so a process that changed during the full
    // check is refused instead of stored.
    if (!after || *after != *before) return PeerVerdict::IdentityRefused;
    std::lock_guard lock(m_lock);
    m_entries.push_back(Entry{requirement, *after});
    while (m_entries.size() > m_capacity) m_entries.pop_front();
    return PeerVerdict::Accepted;
}

}  // namespace wendar::transport
