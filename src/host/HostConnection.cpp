#include "host/HostConnection.h"

#include "host/HostService.h"

#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace wendar::host {

HostConnection::HostConnection(int fd, HostOperations& operations, ConnectionLimits limits, QObject* parent)
    : QObject(parent), m_service(HostService::create(operations)), m_limits(limits) {
    m_idle.setSingleShot(true);
    m_idle.setInterval(m_limits.idleTimeout);
    connect(&m_idle, &QTimer::timeout, this, &HostConnection::abort);
    // The request may have arrived with the connection: clients send it before they see the accept byte.
    // What has arrived is read and answered with plain system calls, and the accept byte leaves together
    // with a reply that is ready at once: the client gets its answer before any socket object is made.
    m_unsent.append(transport::kAcceptByte);
    answerArrived(fd);

    m_socket = new QLocalSocket(this);
    if (!m_socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(fd);
        m_service->invalidate();
        deleteLater();
        return;
    }
    // Bytes the connection has not asked for stay in the kernel: the peer's writes block, not our memory.
    m_socket->setReadBufferSize(kReadBufferBytes);
    connect(m_socket, &QLocalSocket::readyRead, this, &HostConnection::onReadyRead);
    connect(m_socket, &QLocalSocket::bytesWritten, this, &HostConnection::onReadyRead);
    connect(m_socket, &QLocalSocket::disconnected, this, &HostConnection::onDisconnected);
    if (!m_unsent.isEmpty()) {
        m_socket->write(m_unsent);
        m_unsent.clear();
        m_socket->flush();
    }
    if (!m_busy) m_idle.start();
    closeWhenDone();
}

void HostConnection::answerArrived(int fd) {
    char buffer[4096];
    qsizetype taken = 0;
    while (m_reading && taken < kReadBufferBytes && m_unsent.size() < m_limits.maxQueuedBytes) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // nothing more yet (or closed, or broken: the socket object finds out)
        taken += n;
        m_reader.feed(buffer, n, [this](transport::RequestReader::Event event) { onFrame(std::move(event)); });
    }
    while (!m_unsent.isEmpty()) {
        const ssize_t n = ::send(fd, m_unsent.constData(), static_cast<size_t>(m_unsent.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the rest goes through the socket object
        m_unsent.remove(0, n);
    }
}

HostConnection::~HostConnection() {
    m_service->invalidate();
    if (m_socket) QObject::disconnect(m_socket, nullptr, this, nullptr);
}

void HostConnection::abort() {
    m_idle.stop();
    m_reading = false;
    m_service->invalidate();
    if (m_socket) {
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
    deleteLater();
}

void HostConnection::onReadyRead() {
    if (m_inRead) return;  // the running loop reads on
    m_inRead = true;
    char buffer[4096];
    while (m_socket && m_reading && m_socket->bytesToWrite() < m_limits.maxQueuedBytes) {
        const qint64 n = m_socket->read(buffer, sizeof buffer);
        if (n <= 0) break;
        m_reader.feed(buffer, n, [this](transport::RequestReader::Event event) { onFrame(std::move(event)); });
    }
    m_inRead = false;
}

void HostConnection::onFrame(transport::RequestReader::Event event) {
    if (!m_reading) return;
    QPointer<HostConnection> self(this);
    auto reply = [self](std::optional<QByteArray> data, std::optional<QString> error) {
        if (!self) return;  // the connection is gone: the reply goes nowhere
        if (error) self->sendReply(transport::replyFrame(transport::ReplyKind::Error, error->toUtf8()));
        else if (data) self->sendReply(transport::replyFrame(transport::ReplyKind::Data, *data));
        else self->sendReply(transport::replyFrame(transport::ReplyKind::Missing, {}));
    };
    if (event.kind == transport::RequestReader::Event::Kind::TooLarge) {
        // The body is never read: HostService refuses by size alone.
        reply(std::nullopt, HostService::tooLargeText());
        return;
    }
    if (m_claimed) {
        // A frame after the one request gets its refusal; nothing after it is read.
        m_reading = false;
        m_service->perform(std::move(event.body), std::move(reply));
        closeWhenDone();
        return;
    }
    m_claimed = true;
    m_busy = true;
    m_idle.stop();
    auto finished = [self, reply = std::move(reply)](std::optional<QByteArray> data, std::optional<QString> error) {
        if (!self) return;
        self->m_busy = false;
        reply(std::move(data), std::move(error));
        self->m_idle.start();
        self->closeWhenDone();
    };
    m_service->perform(std::move(event.body), std::move(finished));
}

void HostConnection::closeWhenDone() {
    // Closed once the request's reply is out and nothing more is read; until then the idle time-out holds.
    if (!m_socket || m_busy || m_reading) return;
    m_socket->disconnectFromServer();  // writes what is queued first
}

void HostConnection::onDisconnected() {
    m_idle.stop();
    m_service->invalidate();
    deleteLater();
}

void HostConnection::sendReply(const QByteArray& frame) {
    if (!m_socket) {
        m_unsent.append(frame);  // answered before the socket object exists
        return;
    }
    if (m_socket->state() != QLocalSocket::ConnectedState) return;
    m_socket->write(frame);
    m_socket->flush();
}

}  // namespace wendar::host
