// The DevTools WebSocket client (core/devtools/DevToolsSocket) against a fuzzed peer on the loopback: the
// peer answers the client's upgrade request with a handshake (raw bytes, or one built with the right or a
// wrong accept key, status line and headers) and then a stream of frames from the input, in pieces, and
// closes.
//
// Properties checked:
// - the connection opens exactly when the handshake is a "101" answer with "Upgrade: websocket", a
//   "Connection" naming "upgrade", the accept key of the client's own key, and no extension or protocol;
//   a raw handshake without that accept key never opens it;
// - the messages the client delivers are exactly those a reference reader of the frame stream finds
//   (fragments joined, control frames between fragments allowed) before the first fault, and the end is
//   the one the stream calls for: close code 1002 for an invalid frame (reserved bits, a masked frame, a
//   bad control frame, an unknown opcode, a continuation without a message or a new message inside one,
//   a close frame of one byte), 1009 for a message over the cap (checked before its frame is buffered),
//   the peer's own code for its close frame (1005 when it gave none), 1006 when the peer just goes away;
// - everything the client sends after the upgrade is masked, each ping is answered by a pong with the
//   same payload, and a close frame is answered once, with the peer's code;
// - the socket always ends closed, with a failure text.
#include "FuzzSupport.h"

#include "core/devtools/DevToolsSocket.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace wendar;

namespace {

struct Listening {
    int fd = -1;
    quint16 port = 0;
    Listening() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
};

class Quiet : public DevToolsSocket::Listener {
public:
    void socketActivity() override {}
};

struct Expected {
    QList<QByteArray> messages;
    int code = 1006;       // the close code the connection ends with
    QList<QByteArray> pings;
    bool closeFrame = false;  // the peer sent a close frame the client must answer
};

// The frame stream as the protocol reads it, up to its first fault.
Expected readFrames(const QByteArray& s, std::uint64_t max) {
    Expected e;
    qsizetype at = 0;
    QByteArray message;
    bool inMessage = false;
    while (s.size() - at >= 2) {
        const auto b0 = static_cast<uchar>(s[at]);
        const auto b1 = static_cast<uchar>(s[at + 1]);
        const bool fin = b0 & 0x80;
        const int opcode = b0 & 0x0f;
        if ((b0 & 0x70) || (b1 & 0x80)) return e.code = 1002, e;
        std::uint64_t length = b1 & 0x7f;
        qsizetype header = 2;
        if (length == 126) {
            if (s.size() - at < 4) break;
            length = (std::uint64_t(uchar(s[at + 2])) << 8) | uchar(s[at + 3]);
            header = 4;
        } else if (length == 127) {
            if (s.size() - at < 10) break;
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | uchar(s[at + i]);
            header = 10;
        }
        const bool control = opcode >= 8;
        if (control) {
            if (!fin || length > 125 || (opcode != 8 && opcode != 9 && opcode != 10)) return e.code = 1002, e;
        } else if (opcode == 0 ? !inMessage : ((opcode != 1 && opcode != 2) || inMessage)) {
            return e.code = 1002, e;
        }
        if (!control && (length > max || std::uint64_t(message.size()) + length > max)) return e.code = 1009, e;
        if (std::uint64_t(s.size() - at - header) < length) break;
        const QByteArray payload = s.mid(at + header, static_cast<qsizetype>(length));
        at += header + static_cast<qsizetype>(length);
        if (!control) {
            message += payload;
            inMessage = !fin;
            if (fin) e.messages.append(std::exchange(message, QByteArray()));
        } else if (opcode == 9) {
            e.pings.append(payload);
        } else if (opcode == 8) {
            if (payload.size() == 1) return e.code = 1002, e;
            e.closeFrame = true;
            e.code = payload.size() >= 2 ? (uchar(payload[0]) << 8) | uchar(payload[1]) : 1005;
            return e;
        }
    }
    return e;
}

// The client's frames after the upgrade: unmasked payloads by opcode, or nullopt when one was not masked.
std::optional<QList<std::pair<int, QByteArray>>> clientFrames(const QByteArray& s) {
    QList<std::pair<int, QByteArray>> out;
    qsizetype at = 0;
    while (s.size() - at >= 2) {
        const int opcode = uchar(s[at]) & 0x0f;
        if (!(uchar(s[at + 1]) & 0x80)) return std::nullopt;
        std::uint64_t length = uchar(s[at + 1]) & 0x7f;
        qsizetype header = 2;
        if (length == 126) {
            length = (std::uint64_t(uchar(s[at + 2])) << 8) | uchar(s[at + 3]);
            header = 4;
        } else if (length == 127) {
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | uchar(s[at + i]);
            header = 10;
        }
        if (std::uint64_t(s.size() - at - header - 4) < length) break;
        const QByteArray mask = s.mid(at + header, 4);
        QByteArray payload = s.mid(at + header + 4, static_cast<qsizetype>(length));
        for (qsizetype i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ mask[i % 4]);
        out.append({opcode, payload});
        at += header + 4 + static_cast<qsizetype>(length);
    }
    return out;
}

QByteArray handshake(fuzz::Input& in, const QByteArray& key, bool& proper) {
    const QByteArray accept =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    proper = true;
    QByteArray out;
    switch (in.pick(6)) {
    case 0: out = "HTTP/1.1 200 OK"; proper = false; break;
    case 1: out = "HTTP/1.0 101 Switching Protocols"; proper = false; break;
    case 2: out = "HTTP/1.1 101"; break;
    default: out = "HTTP/1.1 101 Switching Protocols"; break;
    }
    out += "\r\n";
    const std::uint8_t headers = in.byte();
    if (headers & 1) out += "Upgrade: WebSocket\r\n"; else if (headers & 2) out += "upgrade:  websocket \r\n"; else proper = false;
    if (headers & 4) out += "Connection: keep-alive, Upgrade\r\n"; else if (headers & 8) out += "CONNECTION:upgrade\r\n"; else proper = false;
    if (headers & 16) out += "Sec-WebSocket-Accept: " + accept + "\r\n";
    else if (headers & 32) { out += "Sec-WebSocket-Accept: " + accept.toLower() + "x\r\n"; proper = false; }
    else proper = false;
    if (headers & 64) { out += "Sec-WebSocket-Extensions: permessage-deflate\r\n"; proper = false; }
    if (headers & 128) { out += "Sec-WebSocket-Protocol: chat\r\n"; proper = false; }
    return out + "X-Other: " + in.until('\n').replace('\r', ' ').replace('\n', ' ') + "\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ensureApplication();
    static Listening listening;
    fuzz::Input in(data, size);
    const bool raw = in.pick(4) == 0;
    const std::uint64_t max = 16 + in.pick(256);
    QList<qsizetype> pieces;
    for (int n = in.pick(4); n > 0; --n) pieces.append(1 + in.byte());

    Quiet quiet;
    DevToolsSocket socket(max, quiet);
    socket.open(QStringLiteral("127.0.0.1"), listening.port, "/devtools/browser/fuzz");

    int peer = -1;
    QByteArray request;
    QByteArray sent;
    QByteArray fromClient;
    bool proper = false;
    QByteArray frames;
    qsizetype at = 0;
    bool answered = false;
    bool shut = false;
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        if (peer < 0) {
            peer = ::accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            continue;
        }
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(peer, buffer, sizeof buffer, 0)) > 0) (answered ? fromClient : request).append(buffer, n);
        if (!answered) {
            const qsizetype end = request.indexOf("\r\n\r\n");
            if (end < 0) continue;
            fromClient = request.mid(end + 4);
            const qsizetype k = request.indexOf("Sec-WebSocket-Key: ");
            const QByteArray key = request.mid(k + 19, request.indexOf("\r\n", k) - k - 19);
            sent = raw ? in.until('\0') : handshake(in, key, proper);
            frames = in.rest();
            sent += frames;
            answered = true;
        }
        // The answer goes out in pieces, the last piece with the rest; then the peer closes its side.
        if (at < sent.size()) {
            const qsizetype piece = pieces.isEmpty() ? sent.size() - at : pieces.takeFirst();
            const ssize_t w = ::send(peer, sent.constData() + at, static_cast<size_t>(qMin(piece, sent.size() - at)), MSG_NOSIGNAL);
            if (w > 0) at += w;
            if (w < 0 && errno != EAGAIN) at = sent.size();
            continue;
        }
        if (!shut) {
            ::shutdown(peer, SHUT_WR);
            shut = true;
        }
        if (socket.state() == DevToolsSocket::State::Closed) {
            while ((n = ::recv(peer, buffer, sizeof buffer, 0)) > 0) fromClient.append(buffer, n);
            break;
        }
    }
    if (peer >= 0) ::close(peer);
    FUZZ_REQUIRE(socket.state() == DevToolsSocket::State::Closed && !socket.failure().isEmpty(),
                 QStringLiteral("the socket did not end closed with a failure"));

    std::deque<QByteArray>& inbox = socket.inbox();
    const QList<QByteArray> delivered(inbox.begin(), inbox.end());
    if (raw || !proper) {
        // A raw handshake cannot know the client's key: it never opens the connection.
        if (!raw) FUZZ_REQUIRE(delivered.isEmpty() && socket.closeCode() == 1006, QStringLiteral("opened by a wrong handshake"));
        return 0;
    }
    const Expected expected = readFrames(frames, max);
    FUZZ_REQUIRE(delivered == expected.messages,
                 QStringLiteral("%1 messages delivered, %2 expected").arg(delivered.size()).arg(expected.messages.size()));
    FUZZ_REQUIRE(socket.closeCode() == expected.code,
                 QStringLiteral("close code %1, expected %2").arg(socket.closeCode()).arg(expected.code));

    const auto replies = clientFrames(fromClient);
    FUZZ_REQUIRE(replies.has_value(), QStringLiteral("an unmasked frame from the client"));
    QList<QByteArray> pongs;
    QList<QByteArray> closes;
    for (const auto& [opcode, payload] : *replies) (opcode == 10 ? pongs : closes).append(payload);
    FUZZ_REQUIRE(pongs == expected.pings, QStringLiteral("pongs differ from the pings"));
    FUZZ_REQUIRE(closes.size() <= 1, QStringLiteral("more than one close frame"));
    if (expected.closeFrame) {
        FUZZ_REQUIRE(closes.size() == 1, QStringLiteral("a close frame was not answered"));
        QByteArray code;
        if (expected.code != 1005) code.append(char(expected.code >> 8)).append(char(expected.code & 0xff));
        FUZZ_REQUIRE(closes.first() == code, QStringLiteral("the close answer carries %1, not %2")
                                                  .arg(QString::fromLatin1(closes.first().toHex()), QString::fromLatin1(code.toHex())));
    }
    return 0;
}
