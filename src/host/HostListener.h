#pragma once

#include "core/hostbridge/HostTransport.h"
#include "core/hostbridge/VerifiedPeers.h"
#include "host/HostConnection.h"
#include "platform/ServiceSocket.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QMap>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace wendar::platform {
class CodeIdentity;
class ProcessTable;
}  // namespace wendar::platform

namespace wendar::host {

class HostOperations;

// Listens on the service's socket and accepts a connection only when its peer passes the accept rule
// (transport::checkPeer): the peer runs as this process's real user, the client requirement text is a
// non-empty string, and the peer's executable satisfies it. A refused connection is closed before a byte
// is exchanged; an accepted one gets the accept byte and then carries its requests (HostConnection). Main
// thread only.
//
// A peer process that passed the check is remembered (transport::VerifiedPeers) and accepted at once on its
// next connections. Any other peer is checked on a worker thread, so hashing a bundle never holds up the
// connections already accepted. The connections held at once are capped (ConnectionLimits).
class HostListener : public QObject {
public:
    // The client requirement, read at every connection ("OrvClientRequirement" of the service's bundle).
    using Requirement = std::function<QString()>;

    HostListener(HostOperations& operations, std::shared_ptr<const platform::CodeIdentity> identity,
                 std::shared_ptr<const platform::ProcessTable> processes, Requirement requirement,
                 ConnectionLimits limits = ConnectionLimits(), QObject* parent = nullptr);
    ~HostListener() override;

    // Binds and listens at `socketPath`, replacing a stale socket file there (the caller holds the
    // single-instance lock). Throws PlatformError.
    void listen(const QString& socketPath);
    // Takes over a listening socket that the launch agent holds at the service's path and handed to this
    // process (platform::servicesocket::takeInherited). Throws PlatformError.
    void adopt(int fd);
    // Stops listening; removes the socket file that listen() placed, unless another socket took the path since.
    void close();

    int acceptedConnections() const { return m_accepted; }
    int refusedConnections() const { return m_refused; }
    // The accepted connections not yet closed.
    int heldConnections() const;

private:
    void watch(int fd);
    void onReadable();
    // Closes the connections idle longer than the time-out.
    void closeIdle();
    void handle(int fd);
    void accept(int fd);
    void acceptIfRoom(int fd);
    void refuse(int fd);
    // Makes room for one more connection: false when every held connection is running a request.
    bool makeRoom();

    HostOperations& m_operations;
    std::shared_ptr<const platform::CodeIdentity> m_identity;
    Requirement m_requirement;
    platform::servicesocket::PlacedSocket m_placed;
    QSocketNotifier* m_notifier = nullptr;
    int m_accepted = 0;
    int m_refused = 0;
    ConnectionLimits m_limits;
    const uid_t m_uid;  // this process's real user, which never changes
    std::shared_ptr<ConnectionWatch> m_watch;
    std::shared_ptr<transport::VerifiedPeers> m_verified;
    QList<QPointer<HostConnection>> m_connections;  // oldest first
    QTimer m_idleCheck;
    // Connections waiting for the check of their peer process, by pid; the first one started the check.
    QMap<pid_t, QList<int>> m_checking;
    static constexpr qsizetype kMaxWaitingForCheck = 64;
    QThreadPool m_checks;                           // last member: waited for before the rest goes
};

}  // namespace wendar::host
