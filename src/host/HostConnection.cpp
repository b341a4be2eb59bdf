#include "host/HostConnection.h"

#include "host/HostService.h"

#include <QLocalSocket>

#include <unistd.h>

namespace wendar::host {

HostConnection::HostConnection(int fd, HostOperations& operations, QObject* parent)
    : QObject(parent), m_socket(new QLocalSocket(this)), m_service(HostService::create(operations)) {
    if (!m_socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(fd);
        m_service->invalidate();
        deleteLater();
        return;
    }
    connect(m_socket, &QLocalSocket::readyRead, this, &HostConnection::onReadyRead);
    connect(m_socket, &QLocalSocket::disconnected, this, &HostConnection::onDisconnected);
    // Bytes may have arrived before the socket was watched.
    if (m_socket->bytesAvailable() > 0) onReadyRead();
}

HostConnection::~HostConnection() {
    m_service->invalidate();
    if (m_socket) QObject::disconnect(m_socket, nullptr, this, nullptr);
}

void HostConnection::onReadyRead() {
    if (!m_socket) return;
    const QByteArray bytes = m_socket->readAll();
    m_reader.feed(bytes.constData(), bytes.size(), [this](transport::RequestReader::Event event) {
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
        m_service->perform(std::move(event.body), std::move(reply));
    });
}

void HostConnection::onDisconnected() {
    m_service->invalidate();
    deleteLater();
}

void HostConnection::sendReply(const QByteArray& frame) {
    if (!m_socket || m_socket->state() != QLocalSocket::ConnectedState) return;
    m_socket->write(frame);
    m_socket->flush();
}

}  // namespace wendar::host
