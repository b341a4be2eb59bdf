#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace wendar::platform {
class Keychain;
}

namespace wendar {
class CredentialWorker;
}

namespace wendar::host {

class GuardedInstall;
class HostService;

// The device service's request handling: what one request asks for, and the state that all connections
// share (the install flag, the credential slots and their in-flight counts). Lives on the main thread;
// only the credential workers run elsewhere.
class HostOperations {
public:
    static constexpr char kHostVersion[] = "1.0.0";
    static constexpr qsizetype kMaxRequestBytes = 98304;
    static constexpr qsizetype kMaxValueBytes = 16384;

    // What this process can say and do about the Accessibility permission. Without a desktop backend the
    // process is not trusted and a request does nothing. Asking the desktop costs round trips to other
    // processes, and every console window asks for the status: an answer is reused for `reuseFor`, and a
    // request for access makes the next status ask again.
    struct Access {
        std::function<bool()> authorized;
        std::function<void()> requestAccess;
        std::chrono::milliseconds reuseFor{1000};
    };

    HostOperations(std::shared_ptr<platform::Keychain> keychain, Access access);
    ~HostOperations();
    HostOperations(const HostOperations&) = delete;
    HostOperations& operator=(const HostOperations&) = delete;

    // The plugin install this service carries; without one, "install" is refused like an unknown operation.
    void setInstall(std::shared_ptr<GuardedInstall> install) { m_install = std::move(install); }

    // Runs one request of `connection` and returns the reply's bytes; fails with the error whose
    // description becomes the reply's error text.
    QCoro::Task<QByteArray> run(QByteArray request, std::shared_ptr<HostService> connection);

    // The display names of the accounts whose keychain operations are in flight, sorted.
    QStringList credentialWaiting() const;
    bool installing() const { return m_installing; }

private:
    QCoro::Task<std::optional<QString>> credential(bool qa, QString account, QString operation,
                                                   std::optional<QString> value,
                                                   std::shared_ptr<HostService> connection);
    CredentialWorker& worker(bool qa, const QString& account);

    bool trusted();

    std::shared_ptr<platform::Keychain> m_keychain;
    Access m_access;
    std::optional<std::pair<bool, std::chrono::steady_clock::time_point>> m_trusted;  // the last answer, when
    bool m_installing = false;
    std::shared_ptr<GuardedInstall> m_install;
    QMap<QString, int> m_credentialRequests;
    // Receives the workers' completions on the main thread; destroyed after the workers.
    std::unique_ptr<QObject> m_mainThread;
    std::map<QString, std::unique_ptr<CredentialWorker>> m_credentialSlots;
};

}  // namespace wendar::host
