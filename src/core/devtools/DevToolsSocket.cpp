#include "core/devtools/DevToolsSocket.h"

#include <QCryptographicHash>
#include <QEvent>
#include <QList>
#include <QRandomGenerator>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendar {

namespace {

#ifdef MSG_NOSIGNAL
// Where the flag exists, a send to a closed peer returns an error instead of raising SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// The smallest read. A partly received large frame makes readAvailable ask for more at once.
constexpr qsizetype kReadChunk = 65536;
// A peer that sends this many bytes without ending its HTTP head is refused.
constexpr qsizetype kMaxHandshakeBytes = 16384;
// Bytes read and thrown away before the socket is closed, so that unread input does not turn the
// orderly end (and the closing frame just written) into a reset.
constexpr qsizetype kMaxDrainBytes = 1 << 20;

enum Opcode { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QString closedText(quint16 code) {
    return QStringLiteral("The DevTools connection is closed (close code %1)").arg(code);
}

// The value of header `name` (lower case) in an HTTP head, or an empty array when it is absent.
QByteArray headerValue(const QList<QByteArray>& lines, const QByteArray& name) {
    // The status line is skipped. Names are compared after trimming and lowering, the first match
    // wins, and a line starting with a colon never matches.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0 && lines[i].left(colon).trimmed().toLower() == name) return lines[i].mid(colon + 1).trimmed();
    }
    return {};
}

}  // namespace

// A socket notifier that calls its socket straight from the activation, without the two signals the
// base class emits for each one (a DevTools command costs one activation).
class DevToolsSocket::Notifier final : public QSocketNotifier {
public:
    Notifier(int fd, Type type, DevToolsSocket* socket, void (DevToolsSocket::*handler)())
        : QSocketNotifier(fd, type), m_socket(socket), m_handler(handler) {}

    // Disabled and cut from its socket; possibly inside its own activation, so it goes from the event loop.
    static void dispose(std::unique_ptr<Notifier>& notifier) {
        if (!notifier) return;
        notifier->setEnabled(false);
        notifier->m_socket = nullptr;
        // deleteLater defers the deletion to the event loop. Clearing m_socket first makes any
        // activation still pending do nothing.
        notifier.release()->deleteLater();
    }

protected:
    bool event(QEvent* event) override {
        if (event->type() != QEvent::SockAct) return QSocketNotifier::event(event);
        // The call may dispose of this notifier and destroy the socket: nothing is touched after it.
        if (m_socket) (m_socket->*m_handler)();
        return true;
    }

private:
    DevToolsSocket* m_socket;
    void (DevToolsSocket::*m_handler)();
};

DevToolsSocket::DevToolsSocket(std::uint64_t maxMessageBytes, Listener& listener)
    : m_max(maxMessageBytes), m_listener(listener) {}

DevToolsSocket::~DevToolsSocket() { shutDown(); }

// The host is kept as Latin-1 bytes for the Host header and the choice of addresses; an empty
// resource becomes "/".
void DevToolsSocket::open(const QString& host, quint16 port, const QByteArray& resource) {
    m_host = host.toLatin1();
    m_port = port;
    m_resource = resource.isEmpty() ? QByteArrayLiteral("/") : resource;
    m_state = State::Connecting;
    m_nextAddress = 0;
    connectNext();
    m_changed = false;  // the owner reads the state itself after its own calls
}

void DevToolsSocket::connectNext() {
    // "localhost" may be served on either loopback address; the address check admits nothing else.
    const int addresses = m_host == "localhost" ? 2 : 1;
    // Reported when no address is left to try. After the last address fails in connectionSettled,
    // the loop does not run, and this default is what fail receives.
    int lastError = ECONNREFUSED;
    while (m_nextAddress < addresses) {
        // The counter advances before the attempt, so a later call resumes with the next address:
        // IPv4 first, then IPv6 only for localhost.
        const bool v6 = m_nextAddress++ == 1;
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(m_port);
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_port = htons(m_port);
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        }
        const int fd = ::socket(storage.ss_family, SOCK_STREAM, 0);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        const int one = 1;
        // Every frame leaves in one write; holding small ones back only adds latency.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
        int result;
        // A connect interrupted by a signal is retried. EINPROGRESS means the attempt is pending,
        // and connectionSettled decides it later.
        do {
            result = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length);
        } while (result != 0 && errno == EINTR);
        if (result != 0 && errno != EINPROGRESS) {
            lastError = errno;
            ::close(fd);
            continue;
        }
        m_fd = fd;
        m_tcpConnected = false;
        m_readNotifier = std::make_unique<Notifier>(fd, QSocketNotifier::Read, this, &DevToolsSocket::onReadable);
        m_writeNotifier = std::make_unique<Notifier>(fd, QSocketNotifier::Write, this, &DevToolsSocket::onWritable);
        m_writeWanted = true;  // a connection in progress reports through writability
        return;
    }
    fail(systemError(lastError));
}

void DevToolsSocket::startHandshake() {
    // The key is 16 random bytes, written as four 32-bit words and base64-encoded. The expected
    // Sec-WebSocket-Accept is computed here: base64 of the SHA-1 of the key with the protocol's
    // fixed suffix, so parseHandshake can compare it directly.
    QByteArray nonce(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(nonce.data()), 4);
    const QByteArray key = nonce.toBase64();
    m_accept = QCryptographicHash::hash(key + QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11"),
                                        QCryptographicHash::Sha1)
                   .toBase64();
    // Appended to m_out and flushed right away; m_tcpConnected is already true, so it goes out as
    // far as the socket takes it.
    m_out += "GET " + m_resource + " HTTP/1.1\r\nHost: " + m_host + ':' + QByteArray::number(m_port) +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
             "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    flushOut();
}

// While the connection attempt runs: true once it has succeeded (the handshake is then on its way);
// false while it is pending or after it failed (then the next address is tried, or the socket is closed).
bool DevToolsSocket::connectionSettled() {
    if (m_tcpConnected) return true;
    int error = 0;
    socklen_t size = sizeof error;
    // SO_ERROR reports the outcome of the non-blocking connect, but zero also reads while the
    // connect is still pending. getpeername succeeding is what marks the connection as made.
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == 0) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;  // still pending
        m_tcpConnected = true;
        startHandshake();
        return true;
    }
    // This address did not take the connection: the next one, if any.
    Notifier::dispose(m_readNotifier);
    Notifier::dispose(m_writeNotifier);
    ::close(m_fd);
    m_fd = -1;
    connectNext();
    return false;
}

// Either notifier can fire first. Whichever finds the connection settled goes on, and one that
// triggers the next address only reports through tell.
void DevToolsSocket::onWritable() {
    if (connectionSettled()) flushOut();
    tell();
}

void DevToolsSocket::onReadable() {
    if (connectionSettled()) readAvailable();
    tell();
}

void DevToolsSocket::readAvailable() {
    while (m_fd >= 0) {
        // m_wanted is what parseFrames last found missing from a partial frame. A large frame is
        // therefore read in one call rather than in 64 KiB steps.
        const qsizetype want = std::max(kReadChunk, m_wanted);
        const qsizetype old = m_in.size();
        m_in.resize(old + want);
        const ssize_t got = ::read(m_fd, m_in.data() + old, static_cast<size_t>(want));
        if (got < 0) {
            const int error = errno;
            m_in.resize(old);
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            fail(systemError(error));
            return;
        }
        m_in.resize(old + got);
        // End of stream, seen before any close frame, fails the connection.
        if (got == 0) {
            fail(QStringLiteral("The remote host closed the connection"));
            return;
        }
        // The upgrade answer and the first frames can arrive in one read. Once the head is parsed
        // and removed, the rest is parsed as frames straight away.
        if (!m_upgraded) parseHandshake();
        if (m_upgraded) parseFrames();
        // A short read means the socket is drained for now. A full one may leave more, so the loop
        // reads again until EAGAIN.
        if (m_state == State::Closed || got < want) return;
    }
}

void DevToolsSocket::parseHandshake() {
    const qsizetype end = m_in.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_in.size() > kMaxHandshakeBytes) fail(QStringLiteral("The DevTools endpoint sent no WebSocket handshake"));
        return;
    }
    const QList<QByteArray> lines = m_in.left(end).split('\n');
    const QByteArray status = lines.value(0).trimmed();
    if (!status.startsWith("HTTP/1.1 101 ") && status != "HTTP/1.1 101") {
        // Only the status code is repeated: the rest of the line is the peer's text.
        const QByteArray code = status.mid(9, 3);
        bool numeric = false;
        code.toInt(&numeric);
        fail(QStringLiteral("The DevTools endpoint refused the WebSocket upgrade (HTTP status %1)")
                 .arg(numeric ? QString::fromLatin1(code) : QStringLiteral("missing")));
        return;
    }
    // Beyond the 101 status, the answer must upgrade to websocket, carry the expected accept
    // value, and agree to no extension and no subprotocol, since frames are parsed without either.
    const bool upgraded = headerValue(lines, "upgrade").toLower() == "websocket" &&
                          headerValue(lines, "connection").toLower().contains("upgrade") &&
                          headerValue(lines, "sec-websocket-accept") == m_accept &&
                          headerValue(lines, "sec-websocket-extensions").isEmpty() &&
                          headerValue(lines, "sec-websocket-protocol").isEmpty();
    if (!upgraded) {
        fail(QStringLiteral("The DevTools endpoint answered the WebSocket upgrade wrongly"));
        return;
    }
    m_upgraded = true;
    m_state = State::Open;
    m_changed = true;
    // Removes the head and its blank line, the 4 bytes of "\r\n\r\n". Anything after them is
    // already frame data.
    m_in.remove(0, end + 4);
}

void DevToolsSocket::parseFrames() {
    // at counts the bytes of complete frames consumed in this pass; the buffer is compacted once,
    // after the loop.
    qsizetype at = 0;
    m_wanted = 0;
    while (m_state == State::Open) {
        const qsizetype available = m_in.size() - at;
        if (available < 2) break;
        const auto* p = reinterpret_cast<const uchar*>(m_in.constData() + at);
        const bool fin = p[0] & 0x80;
        const int opcode = p[0] & 0x0f;
        if ((p[0] & 0x70) != 0 || (p[1] & 0x80) != 0) {
            // No extension was agreed, and a server never masks.
            fail(QStringLiteral("The DevTools endpoint sent an invalid WebSocket frame"), 1002);
            break;
        }
        std::uint64_t length = p[1] & 0x7f;
        qsizetype header = 2;
        // 126 means a 16-bit length follows and 127 a 64-bit one. For example, 0x81 0x7E 0x01 0x00
        // is a final text frame of 256 bytes with a 4-byte header. An incomplete header waits for
        // more input.
        if (length == 126) {
            if (available < 4) break;
            length = (std::uint64_t(p[2]) << 8) | p[3];
            header = 4;
        } else if (length == 127) {
            if (available < 10) break;
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
            header = 10;
        }
        const bool control = opcode >= 0x8;
        // Control frames must be final, at most 125 bytes, and one of close, ping or pong. A
        // continuation is valid only inside a fragmented message, and a new text or binary frame
        // only outside one.
        const bool valid = control ? (fin && length <= 125 && (opcode == kClose || opcode == kPing || opcode == kPong))
                                   : (opcode == kContinuation ? m_inMessage
                                                              : (opcode == kText || opcode == kBinary) && !m_inMessage);
        if (!valid) {
            fail(QStringLiteral("The DevTools endpoint sent an invalid WebSocket frame"), 1002);
            break;
        }
        // The cap holds before a frame is buffered.
        if (!control && (length > m_max || static_cast<std::uint64_t>(m_message.size()) + length > m_max)) {
            fail(QStringLiteral("Received message is too big."), 1009);
            break;
        }
        // Records how many bytes are still missing. For example, a 10-byte header announcing
        // 100000 bytes with 50000 bytes available leaves m_wanted at 10 + 100000 - 50000 = 50010.
        if (static_cast<std::uint64_t>(available - header) < length) {
            m_wanted = header + static_cast<qsizetype>(length) - available;
            break;
        }
        const char* payload = m_in.constData() + at + header;
        const auto size = static_cast<qsizetype>(length);
        at += header + size;
        if (!control) {
            // An unfragmented message goes straight into the inbox. Fragments gather in m_message
            // until the final one moves the whole message over.
            if (fin && !m_inMessage) {
                m_inbox.emplace_back(payload, size);
                m_changed = true;
            } else {
                m_message.append(payload, size);
                m_inMessage = !fin;
                if (fin) {
                    m_inbox.push_back(std::move(m_message));
                    m_message = QByteArray();
                    m_changed = true;
                }
            }
        } else if (opcode == kPing) {
            // A ping is answered with a pong carrying the same payload.
            writeFrame(kPong, payload, static_cast<std::size_t>(size));
        } else if (opcode == kClose) {
            // A one-byte close payload is malformed. An empty payload means no code was given,
            // which is recorded as 1005.
            if (size == 1) {
                fail(QStringLiteral("The DevTools endpoint sent an invalid WebSocket frame"), 1002);
                break;
            }
            const quint16 code = size >= 2 ? quint16((uchar(payload[0]) << 8) | uchar(payload[1])) : 1005;
            const QString reason = QString::fromUtf8(payload + std::min<qsizetype>(size, 2), std::max<qsizetype>(size - 2, 0));
            if (!m_closeSent) {
                // The closing handshake: the same code back (none when none came).
                m_closeSent = true;
                char echo[2] = {payload[0], size >= 2 ? payload[1] : char(0)};
                writeFrame(kClose, echo, size >= 2 ? 2 : 0);
            }
            m_closeCode = code;
            finish(reason.isEmpty() ? closedText(code) : reason);
            break;
        }
    }
    // After a close or a failure, shutDown has already emptied the buffers, so there is nothing to
    // compact.
    if (m_state != State::Open) return;
    if (at == m_in.size()) {
        m_in.resize(0);
    } else if (at > 0) {
        // Only the start of one frame is left: moved once, not on every read of a long frame.
        std::memmove(m_in.data(), m_in.constData() + at, static_cast<size_t>(m_in.size() - at));
        m_in.resize(m_in.size() - at);
    }
}

bool DevToolsSocket::sendText(const QByteArray& text) {
    if (m_state != State::Open) return false;
    return writeFrame(kText, text.constData(), static_cast<std::size_t>(text.size()));
}

bool DevToolsSocket::writeFrame(int opcode, const char* payload, std::size_t size) {
    const qsizetype start = m_out.size();
    // Reserves room for the largest header, 2 + 8 length bytes + 4 mask bytes = 14, then trims to
    // the real size once the header length is known.
    m_out.resize(start + 14 + static_cast<qsizetype>(size));
    auto* p = reinterpret_cast<uchar*>(m_out.data() + start);
    qsizetype h = 0;
    p[h++] = static_cast<uchar>(0x80 | opcode);
    if (size < 126) {
        // Every client frame sets the mask bit in its length byte.
        p[h++] = static_cast<uchar>(0x80 | size);
    } else if (size < 65536) {
        p[h++] = 0x80 | 126;
        p[h++] = static_cast<uchar>(size >> 8);
        p[h++] = static_cast<uchar>(size);
    } else {
        p[h++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8) p[h++] = static_cast<uchar>(size >> shift);
    }
    // A client masks every frame with a fresh key.
    const quint32 key = QRandomGenerator::global()->generate();
    uchar mask[8];
    std::memcpy(mask, &key, 4);
    // The 4-byte key is doubled to 8 bytes so the payload can be XORed a 64-bit word at a time.
    // The byte tail uses the index modulo 4, which stays in step because the word loop advances by
    // 8.
    std::memcpy(mask + 4, &key, 4);
    std::memcpy(p + h, mask, 4);
    h += 4;
    uchar* out = p + h;
    std::uint64_t wide;
    std::memcpy(&wide, mask, 8);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, payload + i, 8);
        v ^= wide;
        std::memcpy(out + i, &v, 8);
    }
    for (; i < size; ++i) out[i] = static_cast<uchar>(payload[i]) ^ mask[i & 3];
    m_out.resize(start + h + static_cast<qsizetype>(size));
    return flushOut();
}

bool DevToolsSocket::flushOut() {
    if (m_fd < 0) return false;
    qsizetype done = 0;
    // Until the TCP connection is settled nothing is sent, and bytes stay queued in m_out.
    if (m_tcpConnected) {
        while (done < m_out.size()) {
            const ssize_t written = ::send(m_fd, m_out.constData() + done, static_cast<size_t>(m_out.size() - done), kSendFlags);
            if (written < 0) {
                const int error = errno;
                if (error == EINTR) continue;
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                fail(systemError(error));
                return false;
            }
            done += written;
        }
        if (done == m_out.size())
            m_out.resize(0);
        else if (done > 0)
            m_out.remove(0, done);
    }
    // Writability is watched while connecting, since a pending connect reports through it, or
    // while bytes remain. The notifier is toggled only when that need changes.
    const bool wanted = !m_tcpConnected || !m_out.isEmpty();
    if (wanted != m_writeWanted) {
        m_writeWanted = wanted;
        m_writeNotifier->setEnabled(wanted);
    }
    return true;
}

// An open connection gets a close frame with the code; any other state simply ends. m_changed is
// cleared because the owner started this and reads the state itself.
void DevToolsSocket::close(quint16 code) {
    if (m_state == State::Open)
        fail(closedText(code), code);
    else
        abort();
    m_changed = false;
}

void DevToolsSocket::abort() {
    if (m_state == State::Closed) return;
    finish(closedText(m_closeCode));
    m_changed = false;
}

// A code of 0 sends no close frame. A nonzero code is sent once, and only while Open, but it is
// recorded as the close code in any case.
void DevToolsSocket::fail(const QString& why, quint16 code) {
    if (m_state == State::Closed) return;
    if (code != 0) {
        if (m_state == State::Open && !m_closeSent) {
            m_closeSent = true;
            const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
            writeFrame(kClose, payload, 2);
        }
        m_closeCode = code;
    }
    finish(why);
}

void DevToolsSocket::finish(const QString& why) {
    if (m_state == State::Closed) return;
    m_state = State::Closed;
    m_failure = why;
    m_changed = true;
    shutDown();
}

// A second call finds no notifiers and no descriptor, and returns early. The drain reads 4 KiB
// pieces from the non-blocking socket, up to 1 MiB, and stops at EAGAIN, end of stream or an
// error.
void DevToolsSocket::shutDown() {
    Notifier::dispose(m_readNotifier);
    Notifier::dispose(m_writeNotifier);
    if (m_fd < 0) return;
    char sink[4096];
    for (qsizetype drained = 0; drained < kMaxDrainBytes;) {
        const ssize_t got = ::read(m_fd, sink, sizeof sink);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        drained += got;
    }
    ::close(m_fd);
    m_fd = -1;
    m_out = QByteArray();
    m_in = QByteArray();
    m_message = QByteArray();
}

// Reports at most once per notifier event, however many frames or state changes it produced.
void DevToolsSocket::tell() {
    if (!m_changed) return;
    m_changed = false;
    m_listener.socketActivity();  // last: the listener may destroy this socket
}

}  // namespace wendar
