#pragma once

// The local transport between the console's device-service client and the device service: one Unix stream
// socket named after the service, in a private folder of the user (0700, owned by the user, checked before
// every use). Both ends check the other end before anything else is exchanged: the peer's user (from the
// kernel) must be ours and the peer's executable must satisfy the requirement text of the checking side.
// The client's peer is the process that listens at the socket; when that one fails the check (the launch
// agent holds the socket until the service it starts for the connection takes it), it is the process that
// sent the accept byte, whose credentials the kernel gives with it, and the request waits for that byte.
//
// On one connection:
//   service -> client   one accept byte, sent only after the service's own checks of the client; a client
//                       that sees the connection close before it tells a refusal from a later break
//   client  -> service  request frames: 4-byte big-endian length, then that many bytes of JSON; the length
//                       is checked against kMaxRequestBytes before any of the body is read
//   service -> client   one reply frame per request frame: 1 kind byte, 4-byte big-endian length, payload
// A client sends one request per connection.

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace wendar::platform {
class CodeIdentity;
class ProcessTable;
}  // namespace wendar::platform

#include <functional>
#include <optional>

namespace wendar::transport {

inline constexpr char kServiceName[] = "quorlen.orv.wendar.permission-host";
inline constexpr qsizetype kMaxRequestBytes = 98304;
// Replies are small JSON objects or error texts; anything larger is not a reply of the service.
inline constexpr qsizetype kMaxReplyBytes = 1 << 20;
inline constexpr char kAcceptByte = '\x06';
inline constexpr int kRequestHeaderBytes = 4;
inline constexpr int kReplyHeaderBytes = 5;

enum class ReplyKind : unsigned char {
    Missing = 0,  // neither reply bytes nor an error text
    Data = 1,     // the reply object's JSON bytes
    Error = 2,    // an error text (UTF-8)
};

// The private folder of the service's socket (platform::servicesocket: $XDG_RUNTIME_DIR/quorlen.orv.wendar,
// else $HOME/.quorlen.orv.wendar), and the folder's rules below.
QString runtimeFolder();
QString socketPath(const QString& folder);
// The service's single-instance lock beside the socket.
QString lockPath(const QString& folder);

// Why a folder is not private to us, or nothing when it is: an existing directory (not a symbolic link),
// owned by our user, with no access for group or others.
std::optional<QString> privateFolderProblem(const QString& folder);
// Creates the folder with mode 0700, then checks it. Throws PlatformError with the problem.
void makePrivateFolder(const QString& folder);
// A socket address holds at most 107 bytes of path.
bool fitsSocketAddress(const QString& path);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
// The peer of a connected Unix socket, from the kernel.
std::optional<PeerCredentials> peerCredentials(int fd);

enum class PeerVerdict {
    Accepted,
    OtherUser,          // the peer runs as another user
    NoRequirement,      // the checking side has no requirement text: nothing is accepted
    IdentityRefused,    // the peer's executable does not satisfy the requirement, or changed during the check
};
// The rule both ends apply to their peer, in this order: same user as `ourUid`, a non-empty requirement
// text, the peer's executable satisfying it (the dynamic code-identity check). The file the process runs
// is looked at again after the check and must be the one that was checked: the kernel gives no handle on
// the peer process here, so a pid reused or an exec during the check is caught this way (through
// `processes`); a narrower race between the two looks remains.
PeerVerdict checkPeer(const PeerCredentials& peer, uid_t ourUid, const QString& requirement,
                      const platform::CodeIdentity& identity, const platform::ProcessTable& processes);

QByteArray requestFrame(const QByteArray& body);
QByteArray replyFrame(ReplyKind kind, const QByteArray& payload);
quint32 readBigEndian32(const char* bytes);

// Splits the byte stream of a connection into request frames. A frame whose announced length exceeds
// kMaxRequestBytes is reported as too large at once and its body is skipped without being kept, so the
// connection can carry a later frame.
class RequestReader {
public:
    struct Event {
        enum class Kind { Request, TooLarge } kind;
        QByteArray body;  // Request only
    };
    // Consumes bytes; calls `emit` for every complete frame or oversized header, in order.
    void feed(const char* data, qsizetype size, const std::function<void(Event)>& emit);

private:
    enum class State { Header, Body, Skip };
    State m_state = State::Header;
    QByteArray m_header;
    QByteArray m_body;
    quint64 m_remaining = 0;
};

}  // namespace wendar::transport
