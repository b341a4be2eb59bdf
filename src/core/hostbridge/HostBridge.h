#pragma once

#include "core/hostbridge/HostTransport.h"
#include "core/hostbridge/VerifiedPeers.h"
#include "platform/BundleInfo.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace wendar::platform {
class CodeIdentity;
class ProcessTable;
class UserDefaults;
}  // namespace wendar::platform

namespace wendar {

// The console's client of the device service, and the rules that the console and the service share: the
// test-environment switch, the switch that makes a program a client of the service, the data folder, the
// service's name and the keychain accounts the service may touch.
//
// A request is one JSON object over a new connection to the service's socket; the calling thread blocks
// (poll, no event loop) until the one reply arrives or the time-out passes. Before anything is written the
// service's process is checked: same user, and its executable satisfies the requirement text
// "OrvHostRequirement" of this program's Info.plist; a service process checked once is remembered until
// its pid, start time or executable changes (transport::VerifiedPeers). The process checked is the one
// that listens at the socket, or, when that one fails the check (the launch agent holds the socket while it
// starts the service for this connection), the one that sent the accept byte. Thread-safe.
class HostBridge {
public:
    static constexpr auto& kService = transport::kServiceName;  // "quorlen.orv.wendar.permission-host"
    static constexpr int kProtocol = 1;
    static constexpr char kLocalQaArgument[] = "--local-qa";
    static constexpr char kDevelopmentBuildKey[] = "OrvDevelopmentBuild";
    static constexpr char kPermissionClientKey[] = "OrvPermissionClient";
    static constexpr char kHostRequirementKey[] = "OrvHostRequirement";
    static constexpr char kPreserveQaStorageKey[] = "OrvPreserveLegacyQAStorage";

    // The request vocabulary that the clients and the service share: the request's keys, the operations
    // on the keychain and the service's "status" with its "installing" key, and the two fixed accounts.
    static constexpr char kOperationKey[] = "operation";
    static constexpr char kAccountKey[] = "account";
    static constexpr char kValueKey[] = "value";
    static constexpr char kStatusOperation[] = "status";
    static constexpr char kInstallingKey[] = "installing";
    static constexpr char kVaultGet[] = "vault.get";
    static constexpr char kVaultSet[] = "vault.set";
    static constexpr char kVaultRemove[] = "vault.remove";
    static constexpr char kBitKeyAccount[] = "bit-key";
    static constexpr char kDeviceTokenAccount[] = "orv-device-token";

    // The time-outs callers use: status and access requests; keychain operations and the command-line
    // probes; the delegated install.
    static constexpr std::chrono::milliseconds kStatusTimeout{2000};
    static constexpr std::chrono::milliseconds kVaultTimeout{5000};
    static constexpr std::chrono::milliseconds kInstallTimeout{120000};

    // What the bridge reads of its process. A program's main() takes standardEnvironment(); tests build
    // their own.
    struct Environment {
        QStringList arguments;                                   // the process's command line
        platform::BundleInfo bundle;                             // the main bundle's Info.plist
        std::shared_ptr<platform::UserDefaults> defaults;        // the user's defaults
        std::shared_ptr<const platform::CodeIdentity> identity;  // checks the service's process
        std::shared_ptr<const platform::ProcessTable> processes; // looks at it (start time, executable)
        std::optional<QString> runtimeFolder;                    // the socket's folder; standard when absent
    };
    // The running program's command line and main bundle, with the user defaults, code identity and
    // process table its main() picked (normally the standard defaults file and the trusted roots of its
    // own bundle).
    static Environment standardEnvironment(QStringList arguments, std::shared_ptr<platform::UserDefaults> defaults,
                                           std::shared_ptr<const platform::CodeIdentity> identity,
                                           std::shared_ptr<const platform::ProcessTable> processes);

    explicit HostBridge(Environment environment);

    // Whether the test environment is in force; decided anew at every call (see qa rules in the .cpp).
    bool qa() const;
    // Whether keychain, permission and install work goes to the device service: the bundle's
    // "OrvPermissionClient" when it is a Boolean, else false.
    bool enabled() const;
    // The data folder of the normal or the test environment under the user's home.
    static QString root(bool qa);
    // Whether the device service may touch this keychain account.
    static bool validAccount(const QString& account);

    // One request; returns the reply object. Fails with WendarError (the client's texts, or the service's
    // error text unchanged) or PlatformError (reply bytes that are not JSON).
    QJsonObject request(const QJsonObject& body, std::chrono::milliseconds timeout) const;

    const Environment& environment() const { return m_environment; }

private:
    Environment m_environment;
    // Service processes that passed the identity check: a request to one of them costs no hashing.
    std::shared_ptr<transport::VerifiedPeers> m_verified;
};

}  // namespace wendar
