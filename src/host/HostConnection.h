#pragma once

#include "core/hostbridge/HostTransport.h"

#include <QObject>
#include <QPointer>

#include <memory>

class QLocalSocket;

namespace wendar::host {

class HostOperations;
class HostService;

// One accepted connection: reads request frames, hands each to the connection's HostService and writes
// one reply frame per request. A frame announced larger than the limit is refused as soon as its length
// is read and its body is skipped unread. Deletes itself when the peer closes; that closing invalidates
// the HostService and cancels its running request.
class HostConnection : public QObject {
public:
    // Takes over a connected socket descriptor.
    HostConnection(int fd, HostOperations& operations, QObject* parent = nullptr);
    ~HostConnection() override;

private:
    void onReadyRead();
    void onDisconnected();
    void sendReply(const QByteArray& frame);

    QPointer<QLocalSocket> m_socket;
    std::shared_ptr<HostService> m_service;
    transport::RequestReader m_reader;
};

}  // namespace wendar::host
