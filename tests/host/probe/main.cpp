// A console-side test client of the device service. Tests place copies of it in signed fixture bundles
// (as "OrvConsole.app"), so that the service sees a caller with a code identity, and read its output.
//
//   vault get|set|remove <account> [value]       through Vault with the program's own HostBridge
//   request <json object>                        HostBridge::request, 5 s
//   install <json object>                        HostBridge::request, 120 s (the install's time-out)
//   raw <payload file>...                        each file's bytes as one request frame on one connection
//   hold <count> <json object>                   holds <count> accepted connections that never send, then
//                                                `request`; prints "held <count held>" first
//   keychain get|set|remove <service> <account> [value]   the local keychain of this process's session
// Any argument "--local-qa" is left for the test-environment rule. Output: one line per result,
// "value <text>", "absent", "ok <json>", "reply <kind> <text>", "error <text>"; exit 1 after an error.

#include "core/hostbridge/HostBridge.h"
#include "core/hostbridge/HostTransport.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "platform/TrustedRoots.h"
#include "platform/linux/FileUserDefaults.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/ProcProcessTable.h"
#include "platform/linux/SecretServiceKeychain.h"

#include "RawClient.h"

#include <QCoreApplication>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

using namespace wendar;

namespace {

void line(const QString& text) {
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

int vaultCommand(const Vault& vault, const QStringList& args) {
    const QString op = args.value(0);
    const QString account = args.value(1);
    if (op == QLatin1String("get")) {
        const auto value = vault.get(account);
        line(value ? QStringLiteral("value ") + *value : QStringLiteral("absent"));
    } else if (op == QLatin1String("set")) {
        vault.set(account, args.value(2));
        line(QStringLiteral("ok {}"));
    } else if (op == QLatin1String("remove")) {
        vault.remove(account);
        line(QStringLiteral("ok {}"));
    } else {
        line(QStringLiteral("error usage"));
        return 2;
    }
    return 0;
}

int rawCommand(const QStringList& files) {
    test::RawClient client(transport::socketPath(transport::runtimeFolder()));
    if (!client.connected()) {
        line(QStringLiteral("error not connected"));
        return 1;
    }
    if (!client.accepted()) {
        line(QStringLiteral("error not accepted"));
        return 1;
    }
    for (const QString& name : files) {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly)) return 2;
        client.send(transport::requestFrame(file.readAll()));
        const auto reply = client.reply();
        if (!reply) {
            line(QStringLiteral("error no reply"));
            return 1;
        }
        line(QStringLiteral("reply ") + QString::number(reply->kind) + QLatin1Char(' ') + QString::fromUtf8(reply->payload));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    args.removeAll(QStringLiteral("--local-qa"));
    QString command = args.value(0);
    args.removeFirst();
    try {
        if (command == QLatin1String("keychain")) {
            // Tests of the time-out shorten it.
            const int timeoutMs = qEnvironmentVariableIntValue("WENDAR_TEST_KEYCHAIN_TIMEOUT_MS");
            auto keychain = std::make_shared<platform::SecretServiceKeychain>(
                timeoutMs > 0 ? std::chrono::milliseconds(timeoutMs) : platform::SecretServiceKeychain::kDefaultTimeout);
            const QString op = args.value(0);
            const Vault vault(args.value(1), keychain, nullptr);
            return vaultCommand(vault, {op, args.value(2), args.value(3)});
        }
        if (command == QLatin1String("raw")) return rawCommand(args);

        auto bridge = std::make_shared<HostBridge>(HostBridge::standardEnvironment(
            QCoreApplication::arguments(),
            std::make_shared<platform::FileUserDefaults>(platform::FileUserDefaults::standardPath()),
            std::make_shared<platform::LinuxCodeIdentity>(platform::TrustedRoots::ofRunningProgram()),
            std::make_shared<platform::ProcProcessTable>()));
        if (command == QLatin1String("vault")) {
            const Vault vault(Vault::serviceName(bridge->qa()), std::make_shared<platform::SecretServiceKeychain>(), bridge);
            return vaultCommand(vault, args);
        }
        // Connections that are opened and never used, as a hostile program of the same user would hold them.
        std::vector<std::unique_ptr<test::RawClient>> held;
        if (command == QLatin1String("hold")) {
            // Each one accepted before the next is opened, for at most 15 s.
            const int count = args.takeFirst().toInt();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (int(held.size()) < count && std::chrono::steady_clock::now() < deadline) {
                auto client = std::make_unique<test::RawClient>(transport::socketPath(transport::runtimeFolder()), true);
                if (client->accepted(std::chrono::seconds(1))) held.push_back(std::move(client));
            }
            line(QStringLiteral("held ") + QString::number(held.size()));
            command = QStringLiteral("request");
        }
        if (command == QLatin1String("request") || command == QLatin1String("install")) {
            const auto timeout = command == QLatin1String("install") ? HostBridge::kInstallTimeout : HostBridge::kVaultTimeout;
            const QJsonObject reply = bridge->request(jsonObject(args.value(0).toUtf8()), timeout);
            line(QStringLiteral("ok ") + QString::fromUtf8(jsonData(reply)));
            return 0;
        }
        line(QStringLiteral("error usage"));
        return 2;
    } catch (const std::exception& e) {
        line(QStringLiteral("error ") + describe(e));
        return 1;
    }
}
