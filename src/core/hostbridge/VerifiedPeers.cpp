#include "core/hostbridge/VerifiedPeers.h"

#include <QByteArray>
#include <QFile>

#include <sys/stat.h>

#include <algorithm>

namespace wendar::transport {

std::optional<ProcessFingerprint> fingerprintOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const QByteArray base = "/proc/" + QByteArray::number(pid);
    QFile stat(QString::fromLatin1(base + "/stat"));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray line = stat.read(4096);
    // The command name (field 2) may hold spaces and parentheses: the fields after it follow the last ')'.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Field 3 (state) is the first after the name; field 22 (start time) is the 20th.
    if (fields.size() < 20) return std::nullopt;
    bool ok = false;
    const quint64 startTime = fields.at(19).toULongLong(&ok);
    if (!ok) return std::nullopt;
    struct stat st {};
    if (::stat((base + "/exe").constData(), &st) != 0) return std::nullopt;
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
