#pragma once

// The Orv server's endpoints as the agent uses them. The agent is only the server's client: it logs an
// administrator in once, has a device credential issued, exchanges the hello and downloads plugin
// packages. Every request is an HTTP JSON call (GET without a body, POST with one) whose reply must be a
// JSON object; status handling, time-outs, size caps and the refusal of redirects are the HTTP client's.
//
// | call             | method, path                        | header                       |
// |------------------|-------------------------------------|------------------------------|
// | login            | POST "/api/login"                   | none                         |
// | issueCredential  | POST "/api/img/ext/token/pkg"       | "X-Token": administrator     |
// | hello            | POST "/api/ext/helper/hello"        | "X-Push-Token": device       |
// | package          | GET  "/api/img/ext/pkg?ext_key=..." | "X-Push-Token": device       |
//
// The hello (the engine, with the headers it chose) and the package download (the package fetcher) go
// through call() with the paths above.
//
// Every call checks the base first with the server-address rule (https on any host, or plain http on a
// loopback host), so a credential never travels in the clear to another machine. The base is used as
// given (the HTTP client trims its slashes); what the replies mean is for the callers to read.

#include "core/network/HTTP.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>

#include <memory>

namespace wendar {

class OrvApi {
public:
    static constexpr int kHelloProtocol = 2;

    static const QString kLoginPath;        // "/api/login"
    static const QString kCredentialPath;   // "/api/img/ext/token/pkg"
    static const QString kHelloPath;        // "/api/ext/helper/hello"
    static const QString kPackagePath;      // "/api/img/ext/pkg?"
    static const QString kAdminTokenHeader; // "X-Token"
    static const QString kDeviceHeader;     // "X-Push-Token"

    // The rule for server addresses a user types or the legacy agent's file holds ("Orv 地址必须使用 HTTPS",
    // "接口地址格式不正确").
    static QUrl checkedBase(const QString& text) { return HTTP::checkedBase(text, false); }

    // The headers of every request that carries the device credential.
    static HttpHeaders deviceHeaders(const QString& credential);

    // "/api/img/ext/pkg?ext_key=" + the name percent-encoded as UTF-8 (only unreserved characters stay, so
    // "+", "&", spaces and "·" are all encoded).
    static QString packagePath(const QString& extKey);

    // True when the hello reply's "protocol" is the number 2 (the text "2" is not).
    static bool speaksHelloProtocol(const QJsonObject& reply);

    // POST {"username", "password"} with no extra header; the reply carries "token" and "role".
    static QCoro::Task<QJsonObject> login(std::shared_ptr<HTTP> http, QString base, QString username,
                                          QString password);
    // POST {"machine_label"} with the administrator's token; the reply carries the device credential.
    static QCoro::Task<QJsonObject> issueCredential(std::shared_ptr<HTTP> http, QString base, QString adminToken,
                                                    QString machineLabel);
    // The one shape of every call above: checks the base, then HTTP::json.
    static QCoro::Task<QJsonObject> call(std::shared_ptr<HTTP> http, QString base, QString path,
                                         std::optional<QJsonObject> body, HttpHeaders headers);
};

}  // namespace wendar
