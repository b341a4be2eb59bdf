/*
 * Decides the start mode from the command line and runs the two device-service probes, each of
 * which sends JSON requests through the HostBridge and turns the reply into one printable line.
 * Every request carries its operation under HostBridge's operation key, keychain requests also
 * carry the fixed probe account, and every call waits at most kVaultTimeout.
 */
#include "app/Probes.h"

#include "core/hostbridge/HostBridge.h"
#include "util/Errors.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QUuid>

namespace wendar::app {

namespace {

constexpr char kStatusSwitch[] = "--permission-host-status";
constexpr char kVaultSwitch[] = "--permission-host-vault-probe";
constexpr char kCleanupSwitch[] = "--cleanup";
constexpr char kProbePrefix[] = "--permission-host-";
constexpr char kProbeAccount[] = "plugin:hostqa:upgrade-probe";

// Builds a keychain request for the probe account; a write adds the value key to it afterwards.
QJsonObject probeRequest(const char* operation) {
    return QJsonObject{{QLatin1String(HostBridge::kOperationKey), QLatin1String(operation)},
                       {QLatin1String(HostBridge::kAccountKey), QLatin1String(kProbeAccount)}};
}

}  // namespace

StartChoice chooseStartMode(const QStringList& arguments) {
    StartChoice choice;
    // Checked first, so the keychain switch wins when both switches are given.
    if (arguments.contains(QLatin1String(kVaultSwitch))) {
        choice.mode = StartMode::VaultProbe;
        choice.cleanup = arguments.contains(QLatin1String(kCleanupSwitch));
    } else if (arguments.contains(QLatin1String(kStatusSwitch))) {
        choice.mode = StartMode::StatusProbe;
    }
    return choice;
}

bool reportsOnStandardError(const QStringList& arguments) {
    for (const QString& argument : arguments)
        if (argument.startsWith(QLatin1String(kProbePrefix))) return true;
    return false;
}

QString statusProbe(const HostBridge& bridge) {
    const QJsonObject request{{QLatin1String(HostBridge::kOperationKey), QLatin1String(HostBridge::kStatusOperation)}};
    const QJsonObject reply = bridge.request(request, HostBridge::kVaultTimeout);
    const QByteArray bytes = QJsonDocument(reply).toJson(QJsonDocument::Compact);
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString line = decoder.decode(bytes);
    // If the bytes are not valid UTF-8, an empty JSON object is printed instead of a damaged line.
    return decoder.hasError() ? QStringLiteral("{}") : line;
}

QString vaultProbe(const HostBridge& bridge, bool cleanup) {
    if (!bridge.qa()) throw WendarError(QStringLiteral("钥匙串升级探针只允许测试环境"));
    if (cleanup) {
        bridge.request(probeRequest(HostBridge::kVaultRemove), HostBridge::kVaultTimeout);
        return QStringLiteral("probe removed");
    }
    const QJsonObject first = bridge.request(probeRequest(HostBridge::kVaultGet), HostBridge::kVaultTimeout);
    QString value;
    // An existing value is kept, so repeated runs print the same digest for as long as the item
    // survives; only a missing or non-string value leads to a new one being written.
    if (first.value(QLatin1String(HostBridge::kValueKey)).isString()) {
        value = first.value(QLatin1String(HostBridge::kValueKey)).toString();
    } else {
        value = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        QJsonObject set = probeRequest(HostBridge::kVaultSet);
        set.insert(QLatin1String(HostBridge::kValueKey), value);
        bridge.request(set, HostBridge::kVaultTimeout);
    }
    const QJsonObject second = bridge.request(probeRequest(HostBridge::kVaultGet), HostBridge::kVaultTimeout);
    const QJsonValue readBack = second.value(QLatin1String(HostBridge::kValueKey));
    // The second read must return exactly the value just read or written; a missing, non-string or
    // different value fails the probe.
    if (!readBack.isString() || readBack.toString() != value) throw WendarError(QStringLiteral("钥匙串探针读回不一致"));
    return QString::fromLatin1(QCryptographicHash::hash(value.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace wendar::app
