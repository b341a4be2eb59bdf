#include "core/network/HttpAnswerReader.h"

#include "core/network/HTTP.h"
#include "util/Errors.h"

#include <algorithm>
#include <limits>

namespace wendar::httpexchange {

namespace {

const QString kClosed = QStringLiteral("Connection closed");

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(QByteArrayView text) { return std::all_of(text.begin(), text.end(), isDigit); }

// The value of a hex digit, or -1.
int hexDigit(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The text without the blanks (spaces and tabs) at its ends.
QByteArrayView withoutBlanks(QByteArrayView text) {
    while (!text.isEmpty() && isBlank(text.front())) text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back())) text.chop(1);
    return text;
}

// A field name: letters, digits and the marks that HTTP allows in a token, at least one.
bool isToken(QByteArrayView text) {
    static constexpr QByteArrayView kMarks("!#$%&'*+-.^_`|~");
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || kMarks.contains(c);
    });
}

struct Field {
    QByteArrayView name;
    QByteArrayView value;  // without the blanks around it
};

// A line of a head or of the trailers: a token, a colon right after it, and the value. A name with blanks
// before its colon, a line folded onto the one before (it starts with a blank) and a NUL are not HTTP.
Field fieldOf(QByteArrayView line) {
    const qsizetype colon = line.indexOf(':');
    if (colon < 0 || !isToken(line.first(colon)) || line.contains('\0')) throw WendarError(kNotHttp);
    return {line.first(colon), withoutBlanks(line.sliced(colon + 1))};
}

// Calls `item` with each element of a comma-separated list, without its blanks; empty elements are skipped.
template <typename Item> void forEachElement(QByteArrayView list, Item item) {
    while (!list.isEmpty()) {
        const qsizetype comma = list.indexOf(',');
        const QByteArrayView element = withoutBlanks(comma < 0 ? list : list.first(comma));
        list = comma < 0 ? QByteArrayView() : list.sliced(comma + 1);
        if (!element.isEmpty()) item(element);
    }
}

}  // namespace

bool AnswerReader::feed(QByteArrayView bytes) {
    if (bytes.isEmpty()) return finished();
    try {
        while (!bytes.isEmpty() && !finished()) step(bytes);
    } catch (...) {
        m_failure = std::current_exception();
    }
    if (!bytes.isEmpty() && complete()) m_beyond = true;
    return finished();
}

void AnswerReader::closed(const QString& platformText) {
    if (finished()) return;
    if (m_stage == Stage::ToClose && platformText.isEmpty()) {
        m_stage = Stage::Done;
        return;
    }
    if (m_accepted) m_failure = std::make_exception_ptr(TransferCutShort(kClosed));
    else m_failure = std::make_exception_ptr(PlatformError(platformText.isEmpty() ? kClosed : platformText));
}

void AnswerReader::step(QByteArrayView& bytes) {
    switch (m_stage) {
    case Stage::StatusLine:
    case Stage::Fields:
    case Stage::Trailers:
        // Every line of the heads and of the trailers draws on the one budget.
        if (!collectLine(bytes, headLeft() - 2)) return;
        m_headBytes += m_line.size() + 2;
        if (m_stage == Stage::StatusLine) statusLine();
        else if (m_stage == Stage::Fields) field();
        else if (m_line.isEmpty()) m_stage = Stage::Done;
        else fieldOf(m_line);  // a trailer is passed over, but it is a field all the same
        break;
    case Stage::Length:
    case Stage::ChunkData:
        m_left -= deliver(bytes, m_left);
        if (m_left == 0) m_stage = m_stage == Stage::Length ? Stage::Done : Stage::ChunkEnd;
        return;
    case Stage::ChunkSize:
        if (!collectLine(bytes, kMaxChunkLine)) return;
        chunkSize();
        break;
    case Stage::ChunkEnd:
        // Exactly CR LF after a chunk's data.
        if (!collectLine(bytes, 0)) return;
        m_stage = Stage::ChunkSize;
        break;
    case Stage::ToClose:
        deliver(bytes, bytes.size());
        return;
    case Stage::Done:
        return;
    }
    m_line.truncate(0);  // keeps its room for the next line
}

bool AnswerReader::collectLine(QByteArrayView& bytes, qsizetype limit) {
    const qsizetype lf = bytes.indexOf('\n');
    const QByteArrayView part = lf < 0 ? bytes : bytes.first(lf);
    // The line's CR counts beside the limit; what lies past it is decided on the bytes so far alone.
    if (m_line.size() + part.size() > limit + 1) throw WendarError(kNotHttp);
    m_line.append(part);
    if (lf < 0) {
        bytes = {};
        return false;
    }
    bytes = bytes.sliced(lf + 1);
    if (!m_line.endsWith('\r')) throw WendarError(kNotHttp);
    m_line.chop(1);
    if (m_line.contains('\r')) throw WendarError(kNotHttp);
    return true;
}

void AnswerReader::statusLine() {
    // A line break left after an earlier answer on the connection.
    if (m_line.isEmpty() && m_status == 0 && !m_skippedEmpty) {
        m_skippedEmpty = true;
        return;
    }
    // "HTTP/1.x NNN reason"
    const QByteArrayView status = m_line;
    if (status.size() < 12 || !status.startsWith("HTTP/1.") || !isDigit(status.at(7)) || status.at(8) != ' ' ||
        !allDigits(status.sliced(9, 3)) || (status.size() > 12 && status.at(12) != ' '))
        throw WendarError(kNotHttp);
    m_status = status.sliced(9, 3).toInt();
    // An interim answer: its fields are passed over, the real answer follows.
    m_interim = m_status >= 100 && m_status < 200;
    m_http10 = status.at(7) == '0';
    m_length.reset();
    m_chunked = false;
    m_closeAsked = false;
    m_keepAliveAsked = false;
    m_stage = Stage::Fields;
}

void AnswerReader::field() {
    if (m_line.isEmpty()) {
        headEnded();
        return;
    }
    const auto [name, value] = fieldOf(m_line);
    if (m_interim) return;
    if (sameName(name, "Content-Length")) {
        bool ok = false;
        const qint64 n = value.toLongLong(&ok);
        if (!ok || !allDigits(value) || (m_length && *m_length != n)) throw WendarError(kNotHttp);
        m_length = n;
    } else if (sameName(name, "Transfer-Encoding")) {
        // Chunks are the one coding read: another one, under them or instead, or chunks twice, would hand
        // over a body still coded.
        forEachElement(value, [this](QByteArrayView coding) {
            if (m_chunked || !sameName(coding, "chunked")) throw WendarError(kNotHttp);
            m_chunked = true;
        });
        if (!m_chunked) throw WendarError(kNotHttp);
    } else if (sameName(name, "Connection")) {
        forEachElement(value, [this](QByteArrayView option) {
            m_closeAsked = m_closeAsked || sameName(option, "close");
            m_keepAliveAsked = m_keepAliveAsked || sameName(option, "keep-alive");
        });
    }
}

void AnswerReader::headEnded() {
    if (m_interim) {
        m_stage = Stage::StatusLine;
        return;
    }
    if (m_status < 200 || m_status > 299) throw statusError(m_status);
    if (m_length && *m_length > m_maxBytes) throw WendarError(kTooLarge);
    m_accepted = true;
    // The connection carries another answer only when both ends take it to: "close" ends it whatever else
    // the answer asks, HTTP/1.0 keeps it only when asked to, and an answer framed two ways (chunks beside a
    // length, or chunks in HTTP/1.0) is read by its chunks, but the connection is not trusted with another.
    m_keepAlive = !m_closeAsked && (!m_http10 || m_keepAliveAsked) && !(m_chunked && (m_length || m_http10));
    if (m_status == 204) {
        m_stage = Stage::Done;
    } else if (m_chunked) {
        m_stage = Stage::ChunkSize;
    } else if (m_length) {
        m_left = *m_length;
        m_stage = m_left == 0 ? Stage::Done : Stage::Length;
        if (m_announced) m_announced(m_left);
    } else {
        m_stage = Stage::ToClose;
        m_keepAlive = false;
    }
}

void AnswerReader::chunkSize() {
    // Hex digits, then nothing, or the extensions after a ";" (blanks may come before it); they are not read.
    const QByteArrayView line = m_line;
    qsizetype digits = 0;
    qint64 size = 0;
    for (; digits < line.size(); ++digits) {
        const int digit = hexDigit(line.at(digits));
        if (digit < 0) break;
        // Past what a length holds (leading zeros cost nothing).
        if (size > std::numeric_limits<qint64>::max() / 16) throw WendarError(kNotHttp);
        size = size * 16 + digit;
    }
    const QByteArrayView rest = line.sliced(digits);
    if (digits == 0 || (!rest.isEmpty() && !withoutBlanks(rest).startsWith(';'))) throw WendarError(kNotHttp);
    m_left = size;
    m_stage = size == 0 ? Stage::Trailers : Stage::ChunkData;
}

qint64 AnswerReader::deliver(QByteArrayView& bytes, qint64 most) {
    const qint64 n = std::min<qint64>(most, bytes.size());
    // The cap is counted byte by byte: what fits goes to the sink, the first byte past it fails.
    const qint64 fits = std::min<qint64>(n, m_maxBytes - m_received);
    if (fits > 0) {
        m_received += fits;
        const QByteArrayView piece = bytes.first(fits);
        bytes = bytes.sliced(fits);
        m_sink(piece);
    }
    if (fits < n) throw WendarError(kTooLarge);
    return fits;
}

}  // namespace wendar::httpexchange
