/*
 * Defines the Orv endpoint constants and the two calls with fixed bodies. login and
 * issueCredential build their JSON body and headers and hand everything to call, which checks the
 * server address before HTTP::json sends the request.
 */
#include "core/network/OrvApi.h"

namespace wendar {

const QString OrvApi::kLoginPath = QStringLiteral("/api/login");
const QString OrvApi::kCredentialPath = QStringLiteral("/api/img/ext/token/pkg");
const QString OrvApi::kHelloPath = QStringLiteral("/api/ext/helper/hello");
// Ends in "?" so that packagePath can append the query parameter directly.
const QString OrvApi::kPackagePath = QStringLiteral("/api/img/ext/pkg?");
const QString OrvApi::kAdminTokenHeader = QStringLiteral("X-Token");
const QString OrvApi::kDeviceHeader = QStringLiteral("X-Push-Token");

HttpHeaders OrvApi::deviceHeaders(const QString& credential) { return HttpHeaders{{kDeviceHeader, credential}}; }

QString OrvApi::packagePath(const QString& extKey) {
    // QUrl::toPercentEncoding encodes the key's UTF-8 bytes, so the key "a b" gives
    // "/api/img/ext/pkg?ext_key=a%20b".
    return kPackagePath + QStringLiteral("ext_key=") + QString::fromLatin1(QUrl::toPercentEncoding(extKey));
}

bool OrvApi::speaksHelloProtocol(const QJsonObject& reply) {
    const QJsonValue p = reply.value(QStringLiteral("protocol"));
    return p.isDouble() && p.toDouble() == kHelloProtocol;
}

QCoro::Task<QJsonObject> OrvApi::call(std::shared_ptr<HTTP> http, QString base, QString path,
                                      std::optional<QJsonObject> body, HttpHeaders headers) {
    // Called for its check alone: the URL it returns is dropped, and the base string reaches
    // HTTP::json unchanged.
    checkedBase(base);
    QJsonObject reply = co_await http->json(base, path, std::move(body), std::move(headers));
    co_return reply;
}

QCoro::Task<QJsonObject> OrvApi::login(std::shared_ptr<HTTP> http, QString base, QString username,
                                       QString password) {
    const QJsonObject body{{QStringLiteral("username"), username}, {QStringLiteral("password"), password}};
    // Not a coroutine: it returns call's task, and call takes every argument by value, so the
    // task's frame owns the base and body after this returns.
    return call(std::move(http), std::move(base), kLoginPath, body, {});
}

QCoro::Task<QJsonObject> OrvApi::issueCredential(std::shared_ptr<HTTP> http, QString base, QString adminToken,
                                                 QString machineLabel) {
    const QJsonObject body{{QStringLiteral("machine_label"), machineLabel}};
    return call(std::move(http), std::move(base), kCredentialPath, body, HttpHeaders{{kAdminTokenHeader, adminToken}});
}

}  // namespace wendar
