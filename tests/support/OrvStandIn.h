#pragma once

// A stand-in of the Orv server on the loopback (plain HTTP on 127.0.0.1, which the server-address rule
// allows), built on HttpStandIn. It answers the four routes the agent uses and records every request:
//
//   POST "/api/login"              {"username","password"}  -> {"token": <admin token>, "role": <role>}
//                                                              of a matching account, else 401
//   POST "/api/img/ext/token/pkg"  "X-Token": an admin token  -> {"token": <new device credential>}; the
//                                                              credential is accepted from then on; else 401
//   POST "/api/ext/helper/hello"   "X-Push-Token": accepted   -> {"protocol": 2, ...} (below), else 401
//   GET  "/api/img/ext/pkg"        "X-Push-Token": accepted   -> the package set for the query's ext_key,
//                                                              404 for an unknown one, else 401
//
// The hello's default reply: "protocol" 2; "ack_events": the ids of the events in the request (unless
// setAutoAcknowledge(false)); "enrolled": the window ids of "register_profiles" (unless
// setAutoEnroll(false)); "blocked_profiles", "catalog" and "plugin_tokens" when set (the issued tokens after
// the ones set, see setIssuePluginTokens); then every key of
// setHelloExtra() on top, replacing same-named keys (for wrong types: {"catalog": 7}).
//
// Scripted answers take precedence over the model, per route: script() queues answers for the next
// requests, one each; setOverride() answers every request until cleared. An OrvReply can be any status and
// raw body, a redirect, a delay before answering, or a hang until the stand-in stops. Scripted requests
// are recorded like all others, and a scripted hello changes no model state.
//
//   test::OrvStandIn orv;
//   orv.addAccount("admin", "pw");                          // role "admin"
//   orv.setCatalog(R"([{"slug":"a","ext_key":"Ext A","version":"1.0"}])");
//   orv.script(test::OrvRoute::Hello, test::OrvReply::json(R"({"protocol":"2"})"));
//   ... engine->login(orv.base(), "admin", "pw") ...
//   orv.hellos();                                           // the request bodies, in order
//
// Connections are kept alive between requests, as a web server keeps them. Handlers run on the server's
// threads; every setter and reader may be called from the test at any time.

#include "support/HttpStandIn.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace wendar::test {

enum class OrvRoute { Login, Credential, Hello, Package };

// One scripted answer.
struct OrvReply {
    int status = 200;
    QByteArray body;                              // sent as is
    QString contentType = QStringLiteral("application/json");
    QString location;                             // set for a redirect
    std::chrono::milliseconds delay{0};           // wait before answering
    bool hang = false;                            // never answer (until the stand-in stops)

    static OrvReply json(const QByteArray& body, int status = 200);
    static OrvReply json(const QJsonObject& body, int status = 200);
    static OrvReply error(int status);            // empty body
    static OrvReply redirect(const QString& location, int status = 302);
    static OrvReply hanging();
    OrvReply after(std::chrono::milliseconds wait) const;  // the same answer, delayed
};

class OrvStandIn {
public:
    static const char* path(OrvRoute route);  // "/api/login", ...

    explicit OrvStandIn(int port = 0);  // 0: any free loopback port
    ~OrvStandIn();
    OrvStandIn(const OrvStandIn&) = delete;
    OrvStandIn& operator=(const OrvStandIn&) = delete;

    QString base() const { return m_server.base(); }  // "http://127.0.0.1:<port>"
    HttpStandIn& server() { return m_server; }

    // ---- The model ----
    // An account that "/api/login" accepts; its token is made up unless given.
    void addAccount(const QString& username, const QString& password, const QString& role = QStringLiteral("admin"),
                    const QString& token = QString());
    QString adminToken(const QString& username) const;
    // A device credential the hello and the package route accept (besides the ones issued).
    void acceptCredential(const QString& credential);
    // The credentials "/api/img/ext/token/pkg" issued, in order; the next one issued.
    QStringList issuedCredentials() const;
    void setNextCredential(const QString& credential);

    void setAutoAcknowledge(bool on);
    void setAutoEnroll(bool on);
    void setBlocked(const QStringList& windowIDs);
    // Raw JSON of the "catalog" and "plugin_tokens" arrays; an empty text leaves the key out.
    void setCatalog(const QByteArray& json);
    void setPluginTokens(const QByteArray& json);
    // Plugin tokens as the Orv server issues them: each hello's reply then also carries a token for each
    // plugin of each window the device reports ("profile_plugins"), made once per window and plugin name,
    // until the device's hello returns its receipt ("token_receipts" with that token's digest).
    void setIssuePluginTokens(bool on);
    void setHelloExtra(const QJsonObject& extra);
    // The package document served for one ext_key (raw JSON bytes).
    void setPackage(const QString& extKey, const QByteArray& json);

    // ---- Scripts ----
    void script(OrvRoute route, const OrvReply& reply);
    void setOverride(OrvRoute route, const OrvReply& reply);
    void clearScripts();

    // ---- What was received ----
    std::vector<RecordedRequest> requests(OrvRoute route) const;
    std::size_t count(OrvRoute route) const;
    std::size_t total() const { return m_server.total(); }
    // The bodies of the hellos received, in order (requests whose body is not a JSON object are skipped).
    QList<QJsonObject> hellos() const;
    // The event ids acknowledged so far by the model's hello answers.
    QStringList acknowledged() const;

private:
    void handle(OrvRoute route, const httplib::Request& req, httplib::Response& res);
    bool scripted(OrvRoute route, httplib::Response& res);
    void login(const httplib::Request& req, httplib::Response& res);
    void credential(const httplib::Request& req, httplib::Response& res);
    void hello(const httplib::Request& req, httplib::Response& res);
    // Appends the issued tokens whose receipt the hello does not return (under the lock).
    void issueTokens(const QJsonObject& hello, QJsonArray& tokens);
    void package(const httplib::Request& req, httplib::Response& res);

    struct Account {
        QString password;
        QString role;
        QString token;
    };

    HttpStandIn m_server;
    mutable std::mutex m_mutex;
    QMap<QString, Account> m_accounts;
    QSet<QString> m_accepted;
    QStringList m_issued;
    QString m_nextCredential;
    int m_counter = 0;
    bool m_autoAck = true;
    bool m_autoEnroll = true;
    QStringList m_blocked;
    QByteArray m_catalog;
    QByteArray m_pluginTokens;
    bool m_issueTokens = false;
    QMap<QPair<QString, QString>, QString> m_tokens;  // (window id, plugin name) -> the token issued
    QJsonObject m_helloExtra;
    QMap<QString, QByteArray> m_packages;
    QStringList m_acknowledged;
    std::map<OrvRoute, std::deque<OrvReply>> m_scripts;
    std::map<OrvRoute, OrvReply> m_overrides;
};

}  // namespace wendar::test
