// The request frames (core/hostbridge/HostTransport::RequestReader) and the device service's connection
// (host/HostConnection) with a fuzzed peer.
//
// The input is the byte stream a peer sends, and how it is cut into the pieces the reader gets.
//
// Properties checked:
// - frames: the reader gives the same events however the stream is cut, and exactly the ones the framing
//   states (4-byte big-endian length, then the body; a length above 98304 is reported as too large at once
//   and its body skipped unkept); requestFrame(body) reads back as that one body;
// - connection: over a socket pair, the service's side of one connection sends the accept byte first and
//   then only whole reply frames (kind 1 or 2, a length within 1 MiB, the payload complete), at most one
//   per too-large frame plus one for the request and one refusal of a further frame; a data reply is a
//   JSON object, an error reply is UTF-8 text; once the peer has sent everything and shut its side, the
//   connection closes and its object is gone.
#include "FuzzSupport.h"

#include "core/hostbridge/HostTransport.h"
#include "util/Json.h"
#include "host/HostConnection.h"
#include "host/HostOperations.h"
#include "support/MemoryKeychain.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QtEndian>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace wendar;
using transport::RequestReader;

namespace {

using Events = QList<std::pair<RequestReader::Event::Kind, QByteArray>>;

Events feedAll(const QByteArray& stream, const QList<qsizetype>& cuts) {
    RequestReader reader;
    Events out;
    qsizetype at = 0;
    for (const qsizetype cut : cuts + QList<qsizetype>{stream.size()}) {
        const qsizetype end = qMin(stream.size(), qMax(at, cut));
        reader.feed(stream.constData() + at, end - at, [&](RequestReader::Event e) { out.append({e.kind, e.body}); });
        at = end;
    }
    return out;
}

// The framing as stated, read in one piece.
Events stated(const QByteArray& stream) {
    Events out;
    qsizetype at = 0;
    while (stream.size() - at >= 4) {
        const quint32 length = qFromBigEndian<quint32>(stream.constData() + at);
        at += 4;
        if (length > static_cast<quint32>(transport::kMaxRequestBytes)) {
            out.append({RequestReader::Event::Kind::TooLarge, {}});
            at += qMin<qint64>(length, stream.size() - at);
            continue;
        }
        if (stream.size() - at < static_cast<qsizetype>(length)) break;
        out.append({RequestReader::Event::Kind::Request, stream.mid(at, length)});
        at += length;
    }
    return out;
}

void checkConnection(const QByteArray& stream, const Events& events) {
    static auto keychain = std::make_shared<test::MemoryKeychain>();
    static host::HostOperations operations(keychain, host::HostOperations::Access{});
    static auto watch = std::make_shared<host::ConnectionWatch>();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const int peer = pair[0];

    // The peer's bytes are in the socket before the connection starts, as a client sends its request at once;
    // what does not fit is written while the connection runs.
    ::fcntl(peer, F_SETFL, O_NONBLOCK);
    qsizetype sent = 0;
    auto pump = [&] {
        while (sent < stream.size()) {
            const ssize_t n = ::send(peer, stream.constData() + sent, static_cast<size_t>(stream.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += n;
        }
    };
    pump();
    QPointer<host::HostConnection> connection =
        new host::HostConnection(pair[1], operations, watch, host::ConnectionLimits{8, std::chrono::milliseconds(2000), 64 * 1024});

    QByteArray received;
    bool shut = false;
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        pump();
        if (sent == stream.size() && !shut) {
            ::shutdown(peer, SHUT_WR);
            shut = true;
        }
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) received.append(buffer, n);
        const bool closed = n == 0;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (closed && !connection) break;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && !connection) break;
    }
    ::close(peer);
    FUZZ_REQUIRE(!connection, QStringLiteral("the connection never closed"));

    FUZZ_REQUIRE(!received.isEmpty() && received.at(0) == transport::kAcceptByte, QStringLiteral("no accept byte first"));
    qsizetype at = 1;
    int replies = 0;
    while (at < received.size()) {
        FUZZ_REQUIRE(received.size() - at >= transport::kReplyHeaderBytes, QStringLiteral("a cut reply header"));
        const auto kind = static_cast<unsigned char>(received.at(at));
        const quint32 length = qFromBigEndian<quint32>(received.constData() + at + 1);
        FUZZ_REQUIRE((kind == 1 || kind == 2) && length <= static_cast<quint32>(transport::kMaxReplyBytes),
                     QStringLiteral("reply kind %1 length %2").arg(kind).arg(length));
        at += transport::kReplyHeaderBytes;
        FUZZ_REQUIRE(received.size() - at >= static_cast<qsizetype>(length), QStringLiteral("a cut reply"));
        const QByteArray payload = received.mid(at, length);
        at += length;
        if (kind == 1) {
            bool object = true;
            try {
                json::parseObject(payload);
            } catch (const std::exception&) {
                object = false;
            }
            FUZZ_REQUIRE(object, QString::fromUtf8(payload));
        } else {
            FUZZ_REQUIRE(QString::fromUtf8(payload).toUtf8() == payload, QStringLiteral("an error text that is not UTF-8"));
        }
        ++replies;
    }
    int tooLarge = 0;
    int requests = 0;
    for (const auto& e : events) (e.first == RequestReader::Event::Kind::TooLarge ? tooLarge : requests)++;
    FUZZ_REQUIRE(replies <= tooLarge + qMin(requests, 2), QStringLiteral("%1 replies for %2 too large and %3 requests")
                                                              .arg(replies).arg(tooLarge).arg(requests));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ensureApplication();
    fuzz::Input in(data, size);
    QList<qsizetype> cuts;
    for (int n = in.pick(8); n > 0; --n) cuts.append(in.byte() * 7);
    std::sort(cuts.begin(), cuts.end());
    QByteArray stream = in.rest();
    // A frame announced larger than the limit carries no body here: the reader skips what follows.
    const Events whole = stated(stream);
    FUZZ_REQUIRE(feedAll(stream, {}) == whole, QStringLiteral("the reader differs from the framing"));
    FUZZ_REQUIRE(feedAll(stream, cuts) == whole, QStringLiteral("the reader depends on how the stream is cut"));
    const QByteArray body = stream.left(200);
    const Events one = feedAll(transport::requestFrame(body), {});
    FUZZ_REQUIRE(one.size() == 1 && one.first().second == body, QStringLiteral("requestFrame round trip"));

    checkConnection(stream, whole);
    return 0;
}
