// The DevTools connection's own WebSocket client against a raw TCP peer that writes exactly the bytes a
// case asks for: the opening handshake, frame parsing (lengths, fragments, pings, closing frames),
// malformed frames and handshakes, the IPv6 loopback, and a connection destroyed from inside its answer.
#include "Printers.h"
#include "core/devtools/CDP.h"
#include "support/DevToolsPeer.h"
#include "support/TaskRunner.h"
#include "support/VirtualClock.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

using namespace wendar;
using namespace std::chrono_literals;
using test::pumpUntil;

namespace {

// Builds one frame as the server would send it, byte by byte, for the cases to send as they are or
// to break on purpose. The length takes the shortest of the three forms the protocol has. `masked`
// adds the mask bit and a key, which a client must refuse from a server. For example, a 300-byte
// payload gives a second byte of 126 followed by 0x01 0x2C.
QByteArray frame(int opcode, const QByteArray& payload, bool fin = true, quint8 extraBits = 0, bool masked = false) {
    QByteArray out;
    // `extraBits` is or-ed in unchecked, so 0x40 sets the first reserved bit, as the
    // malformed-frame case needs.
    out += char((fin ? 0x80 : 0) | extraBits | opcode);
    const qsizetype n = payload.size();
    const char maskBit = masked ? char(0x80) : char(0);
    // Lengths up to 125 fit in the seven low bits of the second byte itself.
    if (n < 126) {
        out += char(maskBit | n);
    } else if (n < 65536) {
        // The marker 126 says a 16-bit big-endian length follows.
        out += char(maskBit | 126);
        out += char(n >> 8);
        out += char(n & 0xff);
    } else {
        // The marker 127 says a 64-bit big-endian length follows. For 70000 (0x11170) the eight
        // bytes are 00 00 00 00 00 01 11 70.
        out += char(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += char((quint64(n) >> shift) & 0xff);
    }
    if (masked) out += QByteArray(4, '\0');  // a zero key leaves the payload as it is
    return out + payload;
}

// A closing frame's body: the code as two big-endian bytes, then the reason. 4001 gives 0x0F 0xA1.
// With no reason the body is just those two bytes, which is what the "code is named" case sends.
QByteArray closePayload(quint16 code, const QByteArray& reason = {}) {
    QByteArray p;
    p += char(code >> 8);
    p += char(code & 0xff);
    return p + reason;
}

// The accept value for a key: the key joined with the protocol's fixed GUID, hashed with SHA-1 and
// Base64-encoded. The client compares it with the key it sent, so any other key's answer must be
// refused.
QByteArray acceptFor(const QByteArray& key) {
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
}

// A complete 101 answer for `key`. Each header in `extraHeaders` must end in CRLF, because only
// the blank line that closes the head is added after them.
QByteArray upgrade(const QByteArray& key, const QByteArray& extraHeaders = {}) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           acceptFor(key) + "\r\n" + extraHeaders + "\r\n";
}

// One frame as the client wrote it, with the mask already removed.
struct ClientFrame {
    int opcode = 0;
    bool fin = false;
    QByteArray payload;  // unmasked
};

// One client at a time, everything in the test's thread. The handshake answer and the reaction to each
// command are the case's; what the client sent is kept frame by frame.
class RawPeer : public QObject {
public:
    // By default the peer answers with a correct upgrade for whatever key the request carried. The
    // handshake cases replace this to send wrong answers.
    std::function<QByteArray(const QByteArray& key)> handshake = [](const QByteArray& key) { return upgrade(key); };
    // Called with the id of each text frame the client sends. Left empty, commands get no answer.
    std::function<void(qint64 id)> onCommand;
    QByteArray request;  // the client's opening request
    // Every frame the client sent, pongs and closing frames included, in arrival order.
    QList<ClientFrame> frames;

    // Port 0 lets the system pick a free port, which `url()` reads back. Each new connection
    // replaces `m_client`, deleting the previous socket, so the peer serves one client at a time.
    bool listen(const QHostAddress& address) {
        if (!m_server.listen(address, 0)) return false;
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_client.reset(m_server.nextPendingConnection());
            QObject::connect(m_client.get(), &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        });
        return true;
    }
    QString url(const QString& host = QStringLiteral("127.0.0.1")) const {
        return QStringLiteral("ws://%1:%2/devtools/browser/raw").arg(host).arg(m_server.serverPort());
    }

    // Writes `bytes` now, or one byte per pass of the event loop.
    void send(const QByteArray& bytes, bool drip = false) {
        if (!drip) {
            m_client->write(bytes);
            m_client->flush();
            return;
        }
        // Drip mode queues the bytes. A chain of `dripOne` calls is started only when the queue
        // held nothing before, so a second `send` during a drip joins the running chain instead of
        // starting a second one.
        m_drip += bytes;
        if (m_drip.size() == bytes.size()) dripOne();
    }
    void hangUp() { m_client->disconnectFromHost(); }

    // Reads the code from the first closing frame that carries at least two body bytes, as a
    // big-endian number. It is empty until the client has sent such a frame.
    std::optional<quint16> closeCode() const {
        for (const ClientFrame& f : frames)
            if (f.opcode == 0x8 && f.payload.size() >= 2) return quint16((uchar(f.payload[0]) << 8) | uchar(f.payload[1]));
        return std::nullopt;
    }

private:
    // Writes a single byte and schedules itself for the next pass of the event loop, so the client
    // receives the message in many separate reads. It stops when the queue is empty or there is no
    // client.
    void dripOne() {
        if (m_drip.isEmpty() || !m_client) return;
        m_client->write(m_drip.left(1));
        m_client->flush();
        m_drip.remove(0, 1);
        QTimer::singleShot(0, this, [this] { dripOne(); });
    }

    // All input is buffered in `m_in`. Until the upgrade, it waits for the end of the HTTP head,
    // records the request, pulls out the key and answers. After that it parses every complete
    // frame in the buffer and leaves a partial one for the next read.
    void onReadyRead() {
        m_in += m_client->readAll();
        if (!m_upgraded) {
            const qsizetype end = m_in.indexOf("\r\n\r\n");
            if (end < 0) return;
            request = m_in.left(end + 4);
            m_in.remove(0, end + 4);
            QByteArray key;
            // Header names are matched case-insensitively. `mid(18)` skips exactly the 18
            // characters of "sec-websocket-key:".
            for (const QByteArray& line : request.split('\n'))
                if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
            // This is set before the answer goes out, and the frame loop below runs in the same
            // call, so frame bytes that arrived with the head are not left waiting.
            m_upgraded = true;
            send(handshake(key));
        }
        for (;;) {
            // Two bytes are the least that tells which length form the frame uses.
            if (m_in.size() < 2) return;
            const auto* p = reinterpret_cast<const uchar*>(m_in.constData());
            qsizetype length = p[1] & 0x7f;
            qsizetype header = 2;
            if (length == 126) {
                if (m_in.size() < 4) return;
                length = (p[2] << 8) | p[3];
                header = 4;
            } else if (length == 127) {
                if (m_in.size() < 10) return;
                length = 0;
                for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
                header = 10;
            }
            // Client frames are always expected to carry the four-byte mask key, so the frame is
            // complete only at header + 4 + length bytes.
            if (m_in.size() < header + 4 + length) return;
            const QByteArray mask = m_in.mid(header, 4);
            QByteArray payload = m_in.mid(header + 4, length);
            // Each payload byte is xor-ed with the key byte at its position modulo 4.
            for (qsizetype i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ mask[i % 4]);
            // Only the FIN bit and the opcode are kept; reserved bits are not looked at.
            frames.append({p[0] & 0x0f, (p[0] & 0x80) != 0, payload});
            m_in.remove(0, header + 4 + length);
            // Only text frames are read as commands. The id comes from their JSON, which is what
            // `answer` echoes back.
            if (frames.last().opcode == 0x1 && onCommand) {
                const QJsonObject command = QJsonDocument::fromJson(payload).object();
                onCommand(command.value(QStringLiteral("id")).toInteger());
            }
        }
    }

    QTcpServer m_server;
    std::unique_ptr<QTcpSocket> m_client;
    // Bytes received but not yet parsed into the request or a frame.
    QByteArray m_in;
    // Bytes still waiting to be dripped.
    QByteArray m_drip;
    bool m_upgraded = false;
};

// `result` must already be JSON text, because it is spliced into the reply unquoted.
QByteArray answer(qint64 id, const QByteArray& result) {
    return "{\"id\":" + QByteArray::number(id) + ",\"result\":" + result + "}";
}

}  // namespace

TEST(WireProtocol, OpeningRequestIsAPlainUpgradeForThePathAsGiven) {
    RawPeer peer;
    ASSERT_TRUE(peer.listen(QHostAddress::LocalHost));
    // Every command gets an empty result, so the call succeeds once the handshake and the first
    // frame are right.
    peer.onCommand = [&](qint64 id) { peer.send(frame(0x1, answer(id, "{}"))); };
    test::VirtualClock clock;
    // The query string `?x=1` must reach the request line unchanged.
    CDP cdp(peer.url() + QStringLiteral("?x=1"), clock);
    ASSERT_TRUE(test::tryRun(cdp.call(QStringLiteral("Browser.getVersion"), {}), 5s).ok());
    const QList<QByteArray> lines = peer.request.split('\n');
    // Splitting on '\n' leaves the '\r' at the end of each line, which `trimmed` removes.
    EXPECT_EQ(lines.value(0).trimmed(), QByteArray("GET /devtools/browser/raw?x=1 HTTP/1.1"));
    EXPECT_TRUE(peer.request.contains("\r\nHost: 127.0.0.1:")) << peer.request.toStdString();
    EXPECT_TRUE(peer.request.contains("\r\nSec-WebSocket-Version: 13\r\n"));
    // No Origin: the browser refuses foreign origins, and this client has none.
    EXPECT_FALSE(peer.request.toLower().contains("origin:"));
    ASSERT_FALSE(peer.frames.isEmpty());
    // The command went out as a single, unfragmented text frame.
    EXPECT_EQ(peer.frames[0].opcode, 0x1);
    EXPECT_TRUE(peer.frames[0].fin);
}

// Answers split across frames and reads: a fragmented message with a ping between its fragments, dripped
// one byte at a time, then answers whose lengths take the 16-bit and the 64-bit length forms.
TEST(WireProtocol, AnswersSurviveFragmentsPingsAndSlowPeers) {
    RawPeer peer;
    ASSERT_TRUE(peer.listen(QHostAddress::LocalHost));
    peer.onCommand = [&](qint64 id) {
        // The first answer is cut into three fragments with a ping between the first two, and all
        // of it is dripped. For `{"id":1,"result":{"ok":true}}`, `left(7)` is `{"id":1` and
        // `mid(7, 5)` is `,"res`.
        if (id == 1) {
            const QByteArray whole = answer(id, "{\"ok\":true}");
            peer.send(frame(0x1, whole.left(7), false) + frame(0x9, "are you there") + frame(0x0, whole.mid(7, 5), false) +
                          frame(0x0, whole.mid(12)),
                      true);
        } else {
            // A pad of 300 makes the answer take the 16-bit length form; 70000 makes it take the
            // 64-bit form. This relies on the client numbering its calls 1, 2, 3, so id 2 is the
            // first call of the loop below.
            const int pad = id == 2 ? 300 : 70000;
            peer.send(frame(0x1, answer(id, "{\"pad\":\"" + QByteArray(pad, 'x') + "\"}")));
        }
    };
    test::VirtualClock clock;
    CDP cdp(peer.url(), clock);
    // This limit is longer than the others because the message arrives one byte per event-loop
    // pass.
    const auto first = test::tryRun(cdp.call(QStringLiteral("Browser.getVersion"), {}), 10s);
    ASSERT_TRUE(first.ok()) << first.error.toStdString();
    EXPECT_EQ(first.value->value(QStringLiteral("ok")), QJsonValue(true));
    for (const int pad : {300, 70000}) {
        const auto out = test::tryRun(cdp.call(QStringLiteral("Browser.getVersion"), {}), 5s);
        ASSERT_TRUE(out.ok()) << out.error.toStdString();
        EXPECT_EQ(out.value->value(QStringLiteral("pad")).toString().size(), pad);
    }
    // The ping was answered with its own payload.
    const auto pong = std::find_if(peer.frames.begin(), peer.frames.end(), [](const ClientFrame& f) { return f.opcode == 0xA; });
    ASSERT_NE(pong, peer.frames.end());
    EXPECT_EQ(pong->payload, QByteArray("are you there"));
}

TEST(WireProtocol, MalformedFramesEndTheConnectionWithAProtocolError) {
    // Each case is the whole answer to the first command. The client must fail the call with the
    // frame error, close with 1002, and refuse later calls.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"masked by the server", frame(0x1, answer(1, "{}"), true, 0, true)},
        {"reserved bit set", frame(0x1, answer(1, "{}"), true, 0x40)},
        {"unknown opcode", frame(0x3, answer(1, "{}"))},
        {"control frame over 125 bytes", frame(0x9, QByteArray(126, 'p'))},
        {"fragmented control frame", frame(0x9, "p", false)},
        {"continuation without a start", frame(0x0, answer(1, "{}"))},
        {"new message inside a fragmented one", frame(0x1, "{\"id\":", false) + frame(0x1, answer(1, "{}"))},
        {"closing frame with a one-byte body", frame(0x8, "x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        ASSERT_TRUE(peer.listen(QHostAddress::LocalHost));
        // Each case runs with a fresh peer and client, so no state carries over from the case
        // before.
        peer.onCommand = [&](qint64) { peer.send(c.bytes); };
        test::VirtualClock clock;
        CDP cdp(peer.url(), clock);
        const auto out = test::tryRun(cdp.call(QStringLiteral("Browser.getVersion"), {}), 5s);
        EXPECT_EQ(out.error, QStringLiteral("The DevTools endpoint sent an invalid WebSocket frame"));
        // The error can be reported before the client's closing frame reaches the peer, so the
        // test pumps the loop until the frame is in.
        ASSERT_TRUE(pumpUntil([&] { return peer.closeCode().has_value(); }));
        EXPECT_EQ(*peer.closeCode(), 1002);
        // The connection stays ended.
        EXPECT_FALSE(test::tryRun(cdp.call(QStringLiteral("Browser.getVersion"), {}), 5s).ok());
    }
}

// Handshakes that are not an agreed upgrade fail at once (no watchdog needed) and never repeat the peer's
// own text in the error.
TEST(WireProtocol, HandshakesThatAreNotAnUpgradeFailAtOnce) {
    // Each case replaces the peer's handshake answer. The client must fail with the expected
    // message without writing a single frame.
    const struct {
        const char* name;
        std::function<QByteArray(const QByteArray&)> answer;
        QString error;
    } cases[] = {
        {"not found",
         [](const QByteArray&) { return QByteArray("HTTP/1.1 404 Not Found\r\nX-Note: token=SECRET\r\n\r\n"); },
         "The DevTools endpoint refused the WebSocket upgrade (HTTP status 404)"},
        {"garbage status line", [](const QByteArray&) { return QByteArray("SECRET\r\n\r\n"); },
         "The DevTools endpoint refused the WebSocket upgrade (HTTP status missing)"},
        {"wrong accept key",
         [](const QByteArray&) {
             return upgrade("dGhlIHNhbXBsZSBub25jZQ==");  // the answer to somebody else's key
         },
         "The DevTools endpoint answered the WebSocket upgrade wrongly"},
        {"extension nobody asked for",
         [](const QByteArray& key) { return upgrade(key, "Sec-WebSocket-Extensions: permessage-deflate\r\n"); },
         "The DevTools endpoint answered the WebSocket upgrade wrongly"},
        {"endless head", [](const QByteArray&) { return QByteArray("HTTP/1.1 101 OK\r\n") + QByteArray(20000, 'h'); },
         "The DevTools endpoint sent no WebSocket handshake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        ASSERT_TRUE(peer.listen(QHostAddress::LocalHost));
        peer.handshake = c.answer;
        test::VirtualClock clock;
        CDP cdp(peer.url(), clock);
        // `targets()` is used here as the call that opens the connection.
        const auto out = test::tryRun(cdp.targets(), 5s);
        EXPECT_EQ(out.error, c.error);
        EXPECT_TRUE(peer.frames.isEmpty()) << "no command may be sent before the upgrade";
    }

    // The peer hangs up in the middle of the handshake.
    RawPeer peer;
    ASSERT_TRUE(peer.listen(QHostAddress::LocalHost));
    // Answers with a status line that has no line end, then hangs up on the next loop pass. The
    // client sees the socket close while the head is still incomplete, and the socket's own error
    // text is expected.
    peer.handshake = [&](const QByteArray&) {
        QTimer::singleShot(0, &peer, [&] { peer.hangUp(); });
        return QByteArray("HTTP/1.1 101 Switching");
    };
    test::VirtualClock clock;
    CDP cdp(peer.url(), clock);
    EXPECT_EQ(test::tryRun(cdp.targets(), 5s).error, QStringLiteral("The remote host closed the connection"));
}

TEST(WireProtocol, BrowsersClosingFrameEndsTheCommandWithItsReasonAndIsAnswered) {
    RawPeer peer;
    ASSERT_TRUE(peer.listen(QHostAddress::LocalHost));
    // The closing frame carries code 4001 and a reason. The reason becomes the call's error, and
    // the client's own closing frame must repeat 4001.
    peer.onCommand = [&](qint64) { peer.send(frame(0x8, closePayload(4001, "browser shutting down"))); };
    test::VirtualClock clock;
    CDP cdp(peer.url(), clock);
    EXPECT_EQ(test::tryRun(cdp.targets(), 5s).error, QStringLiteral("browser shutting down"));
    ASSERT_TRUE(pumpUntil([&] { return peer.closeCode().has_value(); }));
    EXPECT_EQ(*peer.closeCode(), 4001);

    // Without a reason the code is named.
    RawPeer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost));
    other.onCommand = [&](qint64) { other.send(frame(0x8, closePayload(1001))); };
    // The second client reuses the first case's clock.
    CDP second(other.url(), clock);
    EXPECT_EQ(test::tryRun(second.targets(), 5s).error,
              QStringLiteral("The DevTools connection is closed (close code 1001)"));
}

TEST(WireProtocol, LocalhostAlsoReachesABrowserOnTheIPv6Loopback) {
    RawPeer peer;
    // Listening on the IPv6 loopback can fail on some machines, and then the case is skipped
    // rather than failed.
    if (!peer.listen(QHostAddress::LocalHostIPv6)) GTEST_SKIP() << "no IPv6 loopback here";
    peer.onCommand = [&](qint64 id) { peer.send(frame(0x1, answer(id, "{\"v6\":true}"))); };
    test::VirtualClock clock;
    // Using the name "localhost" makes the client resolve it. Only the IPv6 loopback has a
    // listener, so reaching it shows that address is tried.
    CDP cdp(peer.url(QStringLiteral("localhost")), clock);
    const auto out = test::tryRun(cdp.call(QStringLiteral("Browser.getVersion"), {}), 5s);
    ASSERT_TRUE(out.ok()) << out.error.toStdString();
    EXPECT_EQ(out.value->value(QStringLiteral("v6")), QJsonValue(true));
    // The Host header keeps the name as written, not the resolved address.
    EXPECT_TRUE(peer.request.contains("\r\nHost: localhost:"));
}

namespace {
// Owns its connection and drops it as soon as the answer is in: that happens while the socket is still
// handling the read that brought the answer (and the event that came with it).
QCoro::Task<int> callAndDrop(QString url, Sleeper* sleeper) {
    // The connection belongs to the coroutine alone. `reset` destroys it right after the answer
    // resumes the coroutine, and the result was copied into `targets` before that.
    auto cdp = std::make_unique<CDP>(url, *sleeper);
    const QList<QJsonObject> targets = co_await cdp->targets();
    cdp.reset();
    co_return static_cast<int>(targets.size());
}
}  // namespace

TEST(WireProtocol, ConnectionMayBeDestroyedByTheCommandItAnswers) {
    test::DevToolsPeer peer;
    // Each command gets its answer and then an event, both written at once. The hook returns true
    // for every command.
    peer.setHook([&peer](const test::PeerCommand& c) {
        // The answer and an event after it arrive in one read.
        peer.sendText(QStringLiteral(R"({"id":%1,"result":{"targetInfos":[]}})").arg(c.id));
        peer.sendText(QStringLiteral(R"({"method":"Target.targetCreated","params":{}})"));
        return true;
    });
    test::VirtualClock clock;
    // Three rounds, each with a new connection, against the same peer.
    for (int i = 0; i < 3; ++i) {
        const auto out = test::tryRun(callAndDrop(peer.url(), &clock), 5s);
        ASSERT_TRUE(out.ok()) << out.error.toStdString();
        EXPECT_EQ(*out.value, 0);
    }
    // 1000 is the normal closing code, expected after the last connection is dropped.
    test::pumpUntil([&] { return peer.closeCode().has_value(); });
    EXPECT_EQ(peer.closeCode(), std::optional<int>(1000));
}
