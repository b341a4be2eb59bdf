#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace wendar::platform {
class Keychain;
}

namespace wendar {

class HostBridge;

// Secrets as generic-password items of one keychain service name, one item per account. Accounts in use:
// "orv-device-token", "bit-key" and "plugin:<window id>:<plugin id>".
//
// When the program is a client of the device service (HostBridge::enabled), no operation touches the
// keychain: each becomes one request to the service (5 s), which derives the service name from the
// request's test-environment flag. Otherwise the operations go to the keychain directly. Either way they
// block the calling thread; a Vault keeps no state besides its name and may be used from any thread.
class Vault {
public:
    static constexpr char kNormalService[] = "quorlen.orv.wendar";
    static constexpr char kQaService[] = "quorlen.orv.wendar.gui-qa";
    static QString serviceName(bool qa) { return QLatin1String(qa ? kQaService : kNormalService); }

    // The account of the device credential.
    static const QString kDeviceTokenAccount;  // "orv-device-token"
    // The account of the plugin token of one window and plugin: "plugin:<window>:<plugin>".
    static QString pluginTokenAccount(const QString& windowID, const QString& pluginID);

    // `bridge` may be null: then every operation is local.
    Vault(QString service, std::shared_ptr<platform::Keychain> keychain, std::shared_ptr<const HostBridge> bridge);

    const QString& service() const { return m_service; }

    // The account's secret, or nothing when no item exists. A keychain that cannot be read (locked, not
    // reachable) fails; it never reads as "no item".
    std::optional<QString> get(const QString& account) const;
    void set(const QString& account, const QString& value) const;
    // A missing item counts as removed.
    void remove(const QString& account) const;

private:
    bool routed() const;

    const QString m_service;
    const std::shared_ptr<platform::Keychain> m_keychain;
    const std::shared_ptr<const HostBridge> m_bridge;
};

}  // namespace wendar
