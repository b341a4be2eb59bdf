#include "core/network/HttpAnswerReader.h"

#include "core/network/HTTP.h"
#include "util/Errors.h"

#include <algorithm>

namespace wendar::httpexchange {

namespace {

const QString kClosed = QStringLiteral("Connection closed");

bool allDigits(QByteArrayView text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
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
    m_line.clear();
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
    if (status.size() < 12 || !status.startsWith("HTTP/1.") || status.at(8) != ' ' || !allDigits(status.sliced(9, 3)) ||
        (status.size() > 12 && status.at(12) != ' '))
        throw WendarError(kNotHttp);
    m_status = status.sliced(9, 3).toInt();
    // An interim answer: its fields are passed over, the real answer follows.
    m_interim = m_status >= 100 && m_status < 200;
    m_http10 = status.at(7) == '0';
    m_keepAlive = !m_http10;
    m_length.reset();
    m_chunked = false;
    m_stage = Stage::Fields;
}

void AnswerReader::field() {
    if (m_line.isEmpty()) {
        headEnded();
        return;
    }
    if (m_interim) return;
    const QByteArrayView line = m_line;
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) throw WendarError(kNotHttp);
    const QByteArrayView name = line.first(colon);
    const QByteArrayView value = line.sliced(colon + 1).trimmed();
    if (sameName(name, "Content-Length")) {
        bool ok = false;
        const qint64 n = value.toLongLong(&ok);
        if (!ok || n < 0 || !allDigits(value) || (m_length && *m_length != n)) throw WendarError(kNotHttp);
        m_length = n;
    } else if (sameName(name, "Transfer-Encoding")) {
        const QByteArrayView last = value.sliced(value.lastIndexOf(',') + 1).trimmed();
        m_chunked = sameName(last, "chunked");
        if (!m_chunked) throw WendarError(kNotHttp);
    } else if (sameName(name, "Connection")) {
        for (const QByteArrayView option : QByteArray(value.data(), value.size()).split(',')) {
            if (sameName(option.trimmed(), "close")) m_keepAlive = false;
            if (sameName(option.trimmed(), "keep-alive")) m_keepAlive = true;
        }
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
    if (m_status == 204) {
        m_stage = Stage::Done;
    } else if (m_chunked) {
        m_stage = Stage::ChunkSize;
    } else if (m_length) {
        m_left = *m_length;
        m_stage = m_left == 0 ? Stage::Done : Stage::Length;
    } else {
        m_stage = Stage::ToClose;
        m_keepAlive = false;
    }
}

void AnswerReader::chunkSize() {
    QByteArrayView digits = m_line;
    if (const qsizetype semicolon = digits.indexOf(';'); semicolon >= 0) digits = digits.first(semicolon);
    digits = digits.trimmed();
    bool ok = false;
    const qint64 size = digits.toLongLong(&ok, 16);
    if (!ok || size < 0 || digits.size() > 15 || digits.startsWith('-') || digits.startsWith('+'))
        throw WendarError(kNotHttp);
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
