#include "core/hostbridge/HostBridge.h"

#include "core/hostbridge/HostTransport.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "util/Text.h"
#include "platform/CodeIdentity.h"
#include "platform/Paths.h"
#include "platform/ServiceSocket.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFileInfo>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wendar {

namespace {

const QString kNoRequirement = QStringLiteral("未配置固定设备服务身份，停止请求");
const QString kUnavailable = QStringLiteral("固定设备服务不可用");
const QString kNotConnected = QStringLiteral("固定设备服务未连接，请打开 Orv Wendar");
const QString kIdentityOrBroken = QStringLiteral("固定设备服务身份校验失败或连接中断");
const QString kTimedOut = QStringLiteral("固定设备服务响应超时；请检查首次系统许可");
const QString kMissingReply = QStringLiteral("固定设备服务响应缺失");

using Clock = std::chrono::steady_clock;

// One connection to the service; closed on every way out.
class Connection {
public:
    explicit Connection(Clock::time_point deadline) : m_deadline(deadline) {}
    ~Connection() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return m_fd; }

    void connectTo(const QString& path) {
        sockaddr_un address{};
        if (!platform::servicesocket::socketAddress(path, &address)) throw WendarError(kNotConnected);

        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_fd < 0) throwErrno(QStringLiteral("socket"), errno);
        // The kernel then tells which process sent each byte that arrives (see readAcceptByte).
        const int on = 1;
        if (::setsockopt(m_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) throwErrno(QStringLiteral("setsockopt"), errno);
        for (;;) {
            if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
            if (errno == EINTR) continue;
            // A full backlog answers EAGAIN; the service may take the connection a moment later.
            if (errno == EAGAIN) {
                if (remainingMs() <= 0) throw WendarError(kTimedOut);
                ::poll(nullptr, 0, qMin(10, remainingMs()));
                continue;
            }
            throw WendarError(kNotConnected);
        }
    }

    // Reads exactly `size` bytes. `onClose` is the text for a connection closed before they arrived.
    // Whatever has arrived is taken in one read and kept for the next calls: the accept byte and the reply
    // usually come together.
    QByteArray read(qsizetype size, const QString& onClose) {
        while (m_received.size() - m_taken < size) {
            waitFor(POLLIN);
            char buffer[kReadChunkBytes];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                m_received.append(buffer, n);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            throw WendarError(onClose);  // closed (0) or broken (ECONNRESET and the like)
        }
        const QByteArray out = m_received.mid(m_taken, size);
        m_taken += size;
        return out;
    }

    // Reads the first byte of the connection with the credentials of the process that sent it, as the
    // kernel gives them; nothing when they did not come with it. `onClose` is the text for a connection
    // closed before it.
    std::optional<transport::PeerCredentials> readAcceptByte(char* byte, const QString& onClose) {
        for (;;) {
            waitFor(POLLIN);
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            iovec part{byte, 1};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(m_fd, &message, MSG_CMSG_CLOEXEC);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) throw WendarError(onClose);
            m_received.append(*byte);
            ++m_taken;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len != CMSG_LEN(sizeof(ucred)))
                    continue;
                ucred sender{};
                std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
                return transport::PeerCredentials{sender.pid, sender.uid, sender.gid};
            }
            return std::nullopt;
        }
    }

    // Writes everything; waits for room only when the socket has none.
    void write(const QByteArray& bytes) {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(m_fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                waitFor(POLLOUT);
                continue;
            }
            throw WendarError(kIdentityOrBroken);
        }
    }

private:
    int remainingMs() const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(qMin<qint64>(left, 1 << 30));
    }

    // Waits until the socket is ready for `events` or the one deadline of the request has passed. A closed
    // or broken socket counts as ready: the following read or write reports it.
    void waitFor(short events) {
        for (;;) {
            const int left = remainingMs();
            if (left <= 0) throw WendarError(kTimedOut);
            pollfd p{m_fd, events, 0};
            const int r = ::poll(&p, 1, left);
            if (r > 0) return;
            if (r == 0) throw WendarError(kTimedOut);
            if (errno != EINTR) throwErrno(QStringLiteral("poll"), errno);
        }
    }

    static constexpr qsizetype kReadChunkBytes = 16 * 1024;

    const Clock::time_point m_deadline;
    int m_fd = -1;
    QByteArray m_received;  // read from the socket, from m_taken on not yet handed out
    qsizetype m_taken = 0;
};

QString homeData() { return platform::homePath(QStringLiteral("Library/Application Support/Orv Wendar")); }

}  // namespace

HostBridge::HostBridge(Environment environment)
    : m_environment(std::move(environment)),
      m_verified(std::make_shared<transport::VerifiedPeers>(m_environment.processes)) {}

bool HostBridge::qa() const {
    // 1. the command line; 2. a development build; 3. the choice stored in the user defaults; 4. otherwise
    // decide once, from where a store exists, and store the choice. 1 and 2 never change the stored value.
    if (m_environment.arguments.contains(QLatin1String(kLocalQaArgument))) return true;
    if (m_environment.bundle.boolean(QLatin1String(kDevelopmentBuildKey)).value_or(false)) return true;
    const QString key = QLatin1String(kPreserveQaStorageKey);
    if (m_environment.defaults) {
        if (const auto stored = m_environment.defaults->boolean(key)) return *stored;
    }
    const bool testStore = QFileInfo::exists(root(true) + QStringLiteral("/state.sqlite"));
    const bool normalStore = QFileInfo::exists(root(false) + QStringLiteral("/state.sqlite"));
    const bool choice = testStore && !normalStore;
    if (m_environment.defaults) m_environment.defaults->setBoolean(key, choice);
    return choice;
}

bool HostBridge::enabled() const {
    return m_environment.bundle.boolean(QLatin1String(kPermissionClientKey)).value_or(false);
}

QString HostBridge::root(bool qa) { return qa ? homeData() + QStringLiteral(" GUI QA") : homeData(); }

bool HostBridge::validAccount(const QString& account) {
    static const QRegularExpression plugin =
        text::wholeText(QStringLiteral("plugin:[A-Za-z0-9_-]{1,80}:[A-Za-z0-9_-]{1,80}"));
    return account == QLatin1String(kBitKeyAccount) || account == QLatin1String(kDeviceTokenAccount) ||
           text::fullMatch(plugin, account);
}

QJsonObject HostBridge::request(const QJsonObject& body, std::chrono::milliseconds timeout) const {
    // Nothing is opened without the service's identity to check it against.
    const QString requirement =
        m_environment.bundle.string(QLatin1String(kHostRequirementKey)).value_or(QString());
    if (requirement.isEmpty()) throw WendarError(kNoRequirement);

    QJsonObject envelope = body;
    envelope.insert(QStringLiteral("protocol"), kProtocol);
    envelope.insert(QStringLiteral("qa"), qa());
    const QByteArray frame = transport::requestFrame(jsonData(envelope));

    Connection connection(Clock::now() + timeout);
    const QString folder = m_environment.runtimeFolder.value_or(transport::runtimeFolder());
    // A folder that is not private to us may hold anybody's socket; one that does not exist holds none.
    if (transport::privateFolderProblem(folder)) {
        if (!QFileInfo::exists(folder)) throw WendarError(kNotConnected);
        throw WendarError(kIdentityOrBroken);
    }
    connection.connectTo(transport::socketPath(folder));

    // The service is checked before a byte of the request (which may carry a secret) is written. The
    // process that listens at the socket is the service, unless the launch agent holds the socket while it
    // starts the service for this connection: then the process that accepts it, which sends the accept
    // byte, is checked instead.
    if (!m_environment.identity) throw WendarError(kIdentityOrBroken);
    const auto passes = [&](const std::optional<transport::PeerCredentials>& peer) {
        return peer && m_verified->check(*peer, ::getuid(), requirement, *m_environment.identity) ==
                           transport::PeerVerdict::Accepted;
    };
    if (!passes(transport::peerCredentials(connection.fd()))) {
        // Nobody this program trusts has spoken yet: a close now is no refusal by the service.
        char accept = 0;
        const auto sender = connection.readAcceptByte(&accept, kIdentityOrBroken);
        if (accept != transport::kAcceptByte) throw WendarError(kUnavailable);
        if (!passes(sender)) throw WendarError(kIdentityOrBroken);
        connection.write(frame);
    } else {
        // The request goes out now that the service passed our check, without waiting for the service's
        // own verdict: the service reads nothing before it accepts us. It accepts with one byte after its
        // checks of this process; a close before that byte is a refusal.
        bool written = true;
        try {
            connection.write(frame);
        } catch (const WendarError&) {
            written = false;  // closed already: the read below tells a refusal from a break
        }
        const QByteArray accept = connection.read(1, kNotConnected);
        if (accept.at(0) != transport::kAcceptByte) throw WendarError(kUnavailable);
        if (!written) throw WendarError(kIdentityOrBroken);
    }

    const QByteArray header = connection.read(transport::kReplyHeaderBytes, kIdentityOrBroken);
    const auto kind = static_cast<unsigned char>(header.at(0));
    const quint32 length = transport::readBigEndian32(header.constData() + 1);
    if (kind > static_cast<unsigned char>(transport::ReplyKind::Error) ||
        length > static_cast<quint32>(transport::kMaxReplyBytes))
        throw WendarError(kUnavailable);
    const QByteArray payload =
        length ? connection.read(static_cast<qsizetype>(length), kIdentityOrBroken) : QByteArray();

    switch (static_cast<transport::ReplyKind>(kind)) {
    case transport::ReplyKind::Error: throw WendarError(QString::fromUtf8(payload));
    case transport::ReplyKind::Data: return jsonObject(payload);
    case transport::ReplyKind::Missing: break;
    }
    throw WendarError(kMissingReply);
}

}  // namespace wendar
