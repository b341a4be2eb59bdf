// The loopback HTTP client's reader of an answer (core/network/HttpAnswerReader), fed the bytes of one
// connection: raw bytes from the input, or a valid answer built from it (framed by its length, in chunks
// with extensions and trailers, in chunks beside a length, or up to the close; after interim answers and
// one empty line; with or without connection options). Each is read whole, cut into pieces of lengths the
// input gives, and one byte at a time; then the connection closes.
//
// Properties checked:
// - an answer read in pieces reads exactly as it does whole: the same bytes handed to the sink, the same
//   outcome (complete, or the same failure of the same kind with the same text), the same count and the
//   same reusability;
// - the sink never receives more than the cap, and the count is what it received;
// - a valid answer reads as its body when the body is within the cap, and fails with "响应超过大小限制"
//   otherwise;
// - a valid answer within the cap leaves its connection for the next request exactly when its end is known
//   without the close, it is framed one way only, and "close" is not among its connection options.
#include "FuzzSupport.h"

#include "core/network/HTTP.h"
#include "core/network/HttpAnswerReader.h"
#include "util/Errors.h"

using namespace wendar;

namespace {

struct Read {
    QByteArray body;
    QString kind;  // "complete", or the failure's kind
    QString text;
    qint64 received = 0;
    bool reusable = false;
    bool operator==(const Read&) const = default;
    QString shown() const {
        return QStringLiteral("%1 %2 (%3 bytes, reusable %4)").arg(kind, text).arg(received).arg(reusable);
    }
};

QString kindOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TransferCutShort&) {
        return QStringLiteral("cut short");
    } catch (const PlatformError&) {
        return QStringLiteral("platform");
    } catch (const WendarError&) {
        return QStringLiteral("system");
    } catch (...) {
        return QStringLiteral("other");
    }
}

Read readInPieces(const QByteArray& answer, const QList<qsizetype>& pieces, qint64 cap) {
    Read out;
    httpexchange::AnswerReader reader(cap, [&out](QByteArrayView piece) { out.body += piece; });
    qsizetype at = 0;
    // Every piece is fed, also after the end: bytes beyond it make the connection unfit to reuse.
    for (qsizetype i = 0; at < answer.size(); ++i) {
        const qsizetype n = i < pieces.size() ? std::min(pieces.at(i), answer.size() - at) : answer.size() - at;
        reader.feed(QByteArrayView(answer).sliced(at, n));
        at += n;
    }
    out.reusable = reader.reusable();
    reader.closed(QString());
    out.received = reader.received();
    if (const std::exception_ptr failure = reader.failure()) {
        out.kind = kindOf(failure);
        out.text = describe(failure);
    } else {
        out.kind = reader.complete() ? QStringLiteral("complete") : QStringLiteral("unfinished");
    }
    return out;
}

// A valid answer carrying `body`, framed as the input says; `announced` when its head gives the length,
// `kept` when it leaves the connection for the next request.
QByteArray built(fuzz::Input& in, QByteArray& body, bool& announced, bool& kept) {
    const std::uint8_t shape = in.byte();
    const int chunk = 1 + in.pick(64);
    body = in.rest();
    QByteArray out;
    const int framing = (shape >> 3) & 3;
    // The connection options of the final head: none, keep-alive, or close beside keep-alive in one field
    // or in two.
    static const QByteArray options[] = {"", "Connection: keep-alive\r\n", "Connection: close, keep-alive\r\n",
                                         "Connection: keep-alive\r\nConnection: close\r\n"};
    const int option = shape >> 6;
    announced = framing == 0;
    kept = (framing == 0 || framing == 2) && option < 2;
    if (shape & 1) out += "\r\n";
    for (int i = (shape >> 1) & 3; i > 0; --i) out += "HTTP/1.1 100 Continue\r\nX-I: " + QByteArray::number(i) + "\r\n\r\n";
    switch (framing) {
    case 0:
        out += "HTTP/1.1 200 OK\r\n" + options[option] + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        break;
    case 1:
        out += "HTTP/1.0 200 OK\r\n" + options[option] + "Content-Type: application/octet-stream\r\n\r\n" + body;
        break;
    default:
        // Chunks override a length beside them.
        out += "HTTP/1.1 200 OK\r\n" + options[option] + (framing == 3 ? "Content-Length: 0\r\n" : "") +
               "Transfer-Encoding: chunked\r\n\r\n";
        for (qsizetype at = 0; at < body.size(); at += chunk) {
            const QByteArray piece = body.mid(at, chunk);
            out += QByteArray::number(piece.size(), 16) + ((at / chunk) % 2 ? ";x=\"y\"" : "") + "\r\n" + piece + "\r\n";
        }
        out += "0\r\n";
        if (shape & 0x20) out += "X-Trailer: 1\r\nX-Other: two\r\n";
        out += "\r\n";
        break;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const bool valid = in.pick(4) == 0;
    static const qint64 caps[] = {0, 1, 5, 64, 4096, 1 << 20};
    const qint64 cap = caps[in.pick(6)];
    QList<qsizetype> pieces;
    for (int n = in.pick(8); n > 0; --n) pieces.append(1 + in.byte());
    QByteArray body;
    bool announced = false;
    bool kept = false;
    const QByteArray answer = valid ? built(in, body, announced, kept) : in.rest();

    const Read whole = readInPieces(answer, {}, cap);
    FUZZ_REQUIRE(whole.body.size() == whole.received && whole.received <= cap,
                 QStringLiteral("%1 bytes handed over, %2 counted, cap %3").arg(whole.body.size()).arg(whole.received).arg(cap));
    const Read cut = readInPieces(answer, pieces, cap);
    FUZZ_REQUIRE(cut == whole, QStringLiteral("in pieces: %1; whole: %2").arg(cut.shown(), whole.shown()));
    const Read bytes = readInPieces(answer, QList<qsizetype>(answer.size(), 1), cap);
    FUZZ_REQUIRE(bytes == whole, QStringLiteral("a byte at a time: %1; whole: %2").arg(bytes.shown(), whole.shown()));

    if (valid) {
        if (body.size() <= cap)
            FUZZ_REQUIRE(whole.kind == QLatin1String("complete") && whole.body == body && whole.reusable == kept,
                         QStringLiteral("a valid answer read as %1").arg(whole.shown()));
        else
            FUZZ_REQUIRE(whole.text == QStringLiteral("响应超过大小限制") && whole.body == (announced ? QByteArray() : body.first(cap)),
                         QStringLiteral("an answer over the cap read as %1").arg(whole.shown()));
    }
    return 0;
}
