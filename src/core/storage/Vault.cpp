/*
 * Keeps secrets as text under accounts of one service. Each get, set and remove goes as a JSON
 * request through the host bridge when one is set and enabled, and otherwise to the local
 * keychain. Locally, only a missing account reads as nullopt; a keychain failure, or found data
 * that is absent or not valid UTF-8, throws a message asking to unlock the keychain. Plugin tokens
 * use accounts built from a window id and a plugin id.
 */
#include "core/storage/Vault.h"

#include "core/hostbridge/HostBridge.h"
#include "util/Errors.h"
#include "platform/Keychain.h"

#include <QJsonObject>
#include <QStringDecoder>

namespace wendar {

namespace {

using Kind = platform::Keychain::Result::Kind;

// Status 0 is what get() passes for an item that was found but whose data cannot be used.
QString readFailure(int status) {
    return QStringLiteral("无法读取钥匙串（") + QString::number(status) + QStringLiteral("），请解锁 macOS 钥匙串");
}

// Invalid byte sequences set hasError(), so malformed data is rejected instead of decoded with
// replacement characters.
std::optional<QString> strictUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// Only the unrouted path reaches this, so a store that uses only the bridge needs no keychain.
platform::Keychain& local(const std::shared_ptr<platform::Keychain>& keychain) {
    if (!keychain) throw PlatformError(QStringLiteral("no keychain is configured in this program"));
    return *keychain;
}

}  // namespace

const QString Vault::kDeviceTokenAccount = QStringLiteral("orv-device-token");

// For example, window "w1" and plugin "p2" give "plugin:w1:p2".
QString Vault::pluginTokenAccount(const QString& windowID, const QString& pluginID) {
    return QStringLiteral("plugin:") + windowID + u':' + pluginID;
}

Vault::Vault(QString service, std::shared_ptr<platform::Keychain> keychain, std::shared_ptr<const HostBridge> bridge)
    : m_service(std::move(service)), m_keychain(std::move(keychain)), m_bridge(std::move(bridge)) {}

// Checked on every call, so the route follows the bridge's current enabled state.
bool Vault::routed() const { return m_bridge && m_bridge->enabled(); }

std::optional<QString> Vault::get(const QString& account) const {
    if (routed()) {
        const QJsonObject body{{QLatin1String(HostBridge::kOperationKey), QLatin1String(HostBridge::kVaultGet)},
                               {QLatin1String(HostBridge::kAccountKey), account}};
        const QJsonObject reply = m_bridge->request(body, HostBridge::kVaultTimeout);
        const QJsonValue value = reply.value(QLatin1String(HostBridge::kValueKey));
        // Any reply whose value is not a string, a missing value included, reads as no secret.
        if (!value.isString()) return std::nullopt;
        return value.toString();
    }
    const auto result = local(m_keychain).read(m_service, account);
    switch (result.kind) {
    case Kind::NotFound: return std::nullopt;
    case Kind::Failure: throw WendarError(readFailure(result.status));
    case Kind::Success: break;
    }
    // Found, but without data or with data that is not UTF-8 text.
    if (!result.data) throw WendarError(readFailure(0));
    auto text = strictUtf8(*result.data);
    if (!text) throw WendarError(readFailure(0));
    return text;
}

void Vault::set(const QString& account, const QString& value) const {
    if (routed()) {
        const QJsonObject body{{QLatin1String(HostBridge::kOperationKey), QLatin1String(HostBridge::kVaultSet)},
                               {QLatin1String(HostBridge::kAccountKey), account},
                               {QLatin1String(HostBridge::kValueKey), value}};
        // The reply is not read; only a failure thrown by request() reaches the caller.
        m_bridge->request(body, HostBridge::kVaultTimeout);
        return;
    }
    const auto result = local(m_keychain).write(m_service, account, value.toUtf8());
    if (result.kind == Kind::Success) return;
    // A write result that is neither success nor failure is reported with the fixed status -25300.
    const int status = result.kind == Kind::Failure ? result.status : -25300;
    throw WendarError(QStringLiteral("钥匙串保存失败（") + QString::number(status) + QStringLiteral("）"));
}

void Vault::remove(const QString& account) const {
    if (routed()) {
        const QJsonObject body{{QLatin1String(HostBridge::kOperationKey), QLatin1String(HostBridge::kVaultRemove)},
                               {QLatin1String(HostBridge::kAccountKey), account}};
        m_bridge->request(body, HostBridge::kVaultTimeout);
        return;
    }
    const auto result = local(m_keychain).remove(m_service, account);
    // NotFound passes too, so removing an account that does not exist succeeds.
    if (result.kind != Kind::Failure) return;
    throw WendarError(QStringLiteral("钥匙串删除未完成（") + QString::number(result.status) + QStringLiteral("）"));
}

}  // namespace wendar
