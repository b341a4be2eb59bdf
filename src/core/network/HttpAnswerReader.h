#pragma once

// Reads one HTTP/1.1 answer from the bytes of a connection as they arrive, in whatever pieces they come:
// the head (interim 1xx heads are passed over, and one empty line before the first status line is
// skipped), the status and announced length checked against the transfer rules, then the body by its
// length, in chunks (trailers passed over) or up to the end of the connection, handed to the sink within
// the cap.
//
// It is a state machine over the bytes received so far: a line is collected until its line feed arrives
// and only then read, the body goes to the sink straight from the piece that carries it, and nothing else
// is kept. So whatever way an answer is cut into pieces, it reads exactly as when it arrives whole: the
// same body, the same outcome, the same failure. A line (a status line, a header field, a chunk's size
// line, a trailer) ends in CR LF; a bare CR or LF in one is not HTTP. A field (in any head, or a trailer)
// is a token, a colon right after it and the value, without a NUL; a chunk's size is hex digits,
// followed by nothing or by extensions after a ";"; chunks are the one transfer coding read. Anything
// else is not HTTP.
//
// Limits: the heads of one answer, its interim ones included, and its trailers together hold at most
// kMaxHead bytes, and a chunk's size line at most kMaxChunkLine; past either the answer is not HTTP.

#include "core/network/HttpExchange.h"

#include <QByteArray>
#include <QByteArrayView>

#include <exception>
#include <optional>

namespace wendar::httpexchange {

class AnswerReader {
public:
    static constexpr qsizetype kMaxHead = 64 * 1024;
    static constexpr qsizetype kMaxChunkLine = 1024;

    AnswerReader(qint64 maxBytes, BodySink sink, BodyLength announced = {})
        : m_maxBytes(maxBytes), m_sink(std::move(sink)), m_announced(std::move(announced)) {}

    // Takes the next bytes of the connection; returns true once the answer is complete or has failed.
    // Bytes that arrive after the answer's end are not taken (they make the connection unfit to reuse).
    bool feed(QByteArrayView bytes);

    // The connection ended: the peer closed it (`platformText` empty), or it failed with that text.
    void closed(const QString& platformText);

    bool finished() const { return m_stage == Stage::Done || m_failure; }
    bool complete() const { return m_stage == Stage::Done && !m_failure; }
    std::exception_ptr failure() const { return m_failure; }
    // The connection can carry another request: the answer was complete, its end known without the
    // connection closing, nothing arrived beyond it, it did not ask to close (a "close" counts beside any
    // "keep-alive"), and it was not framed two ways (chunks beside a length, or chunks in HTTP/1.0).
    bool reusable() const { return complete() && m_keepAlive && !m_beyond; }
    // Body bytes handed to the sink.
    qint64 received() const { return m_received; }

private:
    enum class Stage { StatusLine, Fields, Length, ChunkSize, ChunkData, ChunkEnd, Trailers, ToClose, Done };

    // Takes bytes from the front of `bytes` for the current stage.
    void step(QByteArrayView& bytes);
    // Collects the current line from the front of `bytes`; true once its line feed arrived. The line
    // without its CR LF is then in m_line. More than `limit` bytes before the CR LF is not HTTP.
    bool collectLine(QByteArrayView& bytes, qsizetype limit);
    // What the head budget leaves for the current line.
    qsizetype headLeft() const { return kMaxHead - m_headBytes; }
    void statusLine();
    void field();
    void headEnded();
    void chunkSize();
    // Hands up to `most` bytes from the front of `bytes` to the sink; returns how many.
    qint64 deliver(QByteArrayView& bytes, qint64 most);

    const qint64 m_maxBytes;
    const BodySink m_sink;
    const BodyLength m_announced;
    Stage m_stage = Stage::StatusLine;
    QByteArray m_line;        // the line being collected
    qsizetype m_headBytes = 0;  // bytes of heads and trailers so far, line ends included
    bool m_skippedEmpty = false;
    bool m_interim = false;   // the head being read is a 1xx one
    int m_status = 0;
    bool m_http10 = false;
    std::optional<qint64> m_length;
    bool m_chunked = false;
    bool m_closeAsked = false;      // "close" among the head's connection options
    bool m_keepAliveAsked = false;  // "keep-alive" among them
    qint64 m_left = 0;
    qint64 m_received = 0;
    bool m_accepted = false;  // a 2xx head within the cap was read
    bool m_keepAlive = false;  // the head lets the connection carry another answer
    bool m_beyond = false;    // bytes arrived after the answer's end
    std::exception_ptr m_failure;
};

}  // namespace wendar::httpexchange
