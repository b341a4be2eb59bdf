/*
 * Implements the transport's shared pieces: folder and socket paths forwarded to
 * platform::servicesocket, a peer's kernel credentials, the peer check both ends run, and the
 * framing of requests and replies. A connection's fd goes to peerCredentials, and the result goes
 * to checkPeer with the checking side's requirement text. Frames come after the check.
 * RequestReader keeps one connection's parse state across feed calls, so bytes may arrive split at
 * any point.
 */
#include "core/hostbridge/HostTransport.h"

#include "util/Errors.h"
#include "platform/CodeIdentity.h"
#include "platform/ProcessTable.h"
#include "platform/ServiceSocket.h"

#include <sys/socket.h>

namespace wendar::transport {

QString runtimeFolder() { return platform::servicesocket::folder(); }

QString socketPath(const QString& folder) { return platform::servicesocket::path(folder, QLatin1String(kServiceName)); }

QString lockPath(const QString& folder) { return socketPath(folder) + QStringLiteral(".lock"); }

std::optional<QString> privateFolderProblem(const QString& folder) {
    return platform::servicesocket::privateFolderProblem(folder);
}

void makePrivateFolder(const QString& folder) { platform::servicesocket::makePrivateFolder(folder); }

bool fitsSocketAddress(const QString& path) { return platform::servicesocket::fitsSocketAddress(path); }

std::optional<PeerCredentials> peerCredentials(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    // A failed or short read gives no credentials instead of zero-filled ones, which would carry
    // uid 0 into the user comparison.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

PeerVerdict checkPeer(const PeerCredentials& peer, uid_t ourUid, const QString& requirement,
                      const platform::CodeIdentity& identity, const platform::ProcessTable& processes) {
    // User first, then requirement: a peer of another user is reported as OtherUser even when no
    // requirement text is set.
    if (peer.uid != ourUid) return PeerVerdict::OtherUser;
    if (requirement.isEmpty()) return PeerVerdict::NoRequirement;
    if (peer.pid <= 0) return PeerVerdict::IdentityRefused;
    platform::ProcessCode code;
    try {
        code = identity.checkProcess(peer.pid, requirement);
    } catch (...) {
        return PeerVerdict::IdentityRefused;  // every failure of the check refuses, whatever its cause
    }
    // The second look catches a pid reused or an exec during the check. The executable's device
    // and inode now must equal those the identity check reported.
    const auto now = processes.fingerprint(peer.pid);
    if (!now || now->device != code.device || now->inode != code.inode) return PeerVerdict::IdentityRefused;
    return PeerVerdict::Accepted;
}

namespace {
void appendBigEndian32(QByteArray& out, quint32 value) {
    out.append(static_cast<char>((value >> 24) & 0xff));
    out.append(static_cast<char>((value >> 16) & 0xff));
    out.append(static_cast<char>((value >> 8) & 0xff));
    out.append(static_cast<char>(value & 0xff));
}
}  // namespace

// Bytes are read as unsigned so values above 0x7f do not sign-extend; e.g. 00 00 01 00 reads as
// 256.
quint32 readBigEndian32(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
}

QByteArray requestFrame(const QByteArray& body) {
    QByteArray out;
    out.reserve(kRequestHeaderBytes + body.size());
    appendBigEndian32(out, static_cast<quint32>(body.size()));
    out.append(body);
    return out;
}

// A 3-byte Data payload gives 01, then 00 00 00 03, then the three bytes.
QByteArray replyFrame(ReplyKind kind, const QByteArray& payload) {
    QByteArray out;
    out.reserve(kReplyHeaderBytes + payload.size());
    out.append(static_cast<char>(kind));
    appendBigEndian32(out, static_cast<quint32>(payload.size()));
    out.append(payload);
    return out;
}

void RequestReader::feed(const char* data, qsizetype size, const std::function<void(Event)>& emit) {
    qsizetype at = 0;
    while (at < size) {
        switch (m_state) {
        case State::Header: {
            // The header may arrive split across calls. m_header collects up to four bytes, e.g.
            // two now and two on the next feed.
            const qsizetype take = qMin<qsizetype>(kRequestHeaderBytes - m_header.size(), size - at);
            m_header.append(data + at, take);
            at += take;
            if (m_header.size() < kRequestHeaderBytes) break;
            const quint32 length = readBigEndian32(m_header.constData());
            m_header.clear();
            // An oversized length is reported before any body byte is read, and Skip then discards
            // the body. The kept body is therefore never longer than kMaxRequestBytes.
            if (length > static_cast<quint32>(kMaxRequestBytes)) {
                m_remaining = length;
                m_state = State::Skip;
                emit(Event{Event::Kind::TooLarge, {}});
            } else if (length == 0) {
                emit(Event{Event::Kind::Request, {}});
            } else {
                m_remaining = length;
                m_body.clear();
                m_body.reserve(length);
                m_state = State::Body;
            }
            break;
        }
        case State::Body: {
            const qsizetype take = qMin<qsizetype>(static_cast<qsizetype>(m_remaining), size - at);
            m_body.append(data + at, take);
            at += take;
            m_remaining -= static_cast<quint64>(take);
            if (m_remaining == 0) {
                m_state = State::Header;
                // The body is moved out to emit without a copy, and m_body is reset for the next
                // frame.
                QByteArray body = std::move(m_body);
                m_body = QByteArray();
                emit(Event{Event::Kind::Request, std::move(body)});
            }
            break;
        }
        case State::Skip: {
            const auto take = static_cast<qsizetype>(qMin<quint64>(m_remaining, quint64(size - at)));
            at += take;
            m_remaining -= static_cast<quint64>(take);
            if (m_remaining == 0) m_state = State::Header;
            break;
        }
        }
    }
}

}  // namespace wendar::transport
