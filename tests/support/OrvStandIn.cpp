/*
 * Serves the four endpoints on a keep-alive HttpStandIn, answering from one model whose state is
 * shared under m_mutex. Every request goes through handle, which first uses a scripted reply for
 * its route (a one-shot queue, then a standing override) and falls back to the model only when
 * neither exists. The routes are linked: login returns an account's token, the credential route
 * requires that token in X-Token, and each credential it issues becomes accepted for X-Push-Token
 * on hello and package. Requests are logged by the underlying server, so requests, count and
 * hellos read that log rather than this class's state.
 */
#include "support/OrvStandIn.h"

#include "util/BuildSettings.h"
#include "util/Text.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QUuid>

namespace wendar::test {

namespace {

// Yields nullopt both for unparsable bodies and for JSON that is not an object, such as "[1]".
std::optional<QJsonObject> objectOf(const std::string& body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

// get_header_value returns an empty string when the header is absent, so a missing header reads as
// an empty QString.
QString headerOf(const httplib::Request& req, const char* name) {
    return QString::fromStdString(req.get_header_value(name));
}

void answer(httplib::Response& res, int status, const QByteArray& body,
            const QString& contentType = QStringLiteral("application/json")) {
    res.status = status;
    res.set_content(body.toStdString(), contentType.toStdString());
}

void answer(httplib::Response& res, const QJsonObject& body) {
    answer(res, 200, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void unauthorized(httplib::Response& res) { answer(res, 401, QByteArrayLiteral(R"({"error":"unauthorized"})")); }

// The receipt a device returns for a plugin token: SHA-256 of the build's receipt prefix and the token.
QString receiptDigest(const QString& token) {
    // issueTokens compares this value with the digest that a hello's token receipt carries.
    return text::sha256Hex((BuildSettings::current().receiptPrefix + token).toUtf8());
}

}  // namespace

OrvReply OrvReply::json(const QByteArray& body, int status) {
    OrvReply r;
    r.status = status;
    r.body = body;
    return r;
}

OrvReply OrvReply::json(const QJsonObject& body, int status) {
    return json(QJsonDocument(body).toJson(QJsonDocument::Compact), status);
}

// An error reply carries an empty body, so only its status reaches the client.
OrvReply OrvReply::error(int status) {
    OrvReply r;
    r.status = status;
    return r;
}

OrvReply OrvReply::redirect(const QString& location, int status) {
    OrvReply r;
    r.status = status;
    r.location = location;
    return r;
}

OrvReply OrvReply::hanging() {
    OrvReply r;
    r.hang = true;
    return r;
}

// Returns a delayed copy and leaves this reply unchanged, so one base reply can be scripted both
// with and without a wait.
OrvReply OrvReply::after(std::chrono::milliseconds wait) const {
    OrvReply r = *this;
    r.delay = wait;
    return r;
}

// The same strings serve routing in the constructor and the lookups in requests and count, so the
// two always agree.
const char* OrvStandIn::path(OrvRoute route) {
    switch (route) {
    case OrvRoute::Login: return "/api/login";
    case OrvRoute::Credential: return "/api/img/ext/token/pkg";
    case OrvRoute::Hello: return "/api/ext/helper/hello";
    case OrvRoute::Package: return "/api/img/ext/pkg";
    }
    return "";
}

// Only these four method and path pairs are scripted; anything else gets HttpStandIn's 404. For
// Package, the ext_key query is not part of the match.
OrvStandIn::OrvStandIn(int port) : m_server(true, port) {
    const auto route = [this](OrvRoute r) {
        return [this, r](const httplib::Request& req, httplib::Response& res) { handle(r, req, res); };
    };
    m_server.on("POST", path(OrvRoute::Login), route(OrvRoute::Login));
    m_server.on("POST", path(OrvRoute::Credential), route(OrvRoute::Credential));
    m_server.on("POST", path(OrvRoute::Hello), route(OrvRoute::Hello));
    m_server.on("GET", path(OrvRoute::Package), route(OrvRoute::Package));
}

// Stopping in the destructor's body wakes hanging handlers and joins the server threads before any
// member of this class is destroyed, because those handlers use the mutex and the maps.
OrvStandIn::~OrvStandIn() { m_server.stop(); }

// ---- The model ----

void OrvStandIn::addAccount(const QString& username, const QString& password, const QString& role,
                            const QString& token) {
    std::lock_guard lock(m_mutex);
    // An empty token is generated from the username and the counter shared with credential
    // numbering. For example, the first call for "ann" with the counter at 0 gives "adm-ann-1".
    const QString t = token.isEmpty() ? QStringLiteral("adm-%1-%2").arg(username).arg(++m_counter) : token;
    m_accounts.insert(username, Account{password, role, t});
}

QString OrvStandIn::adminToken(const QString& username) const {
    std::lock_guard lock(m_mutex);
    // An unknown username yields a default Account, so the result is an empty token.
    return m_accounts.value(username).token;
}

// Lets a test use a credential on hello or package without going through the credential route.
void OrvStandIn::acceptCredential(const QString& credential) {
    std::lock_guard lock(m_mutex);
    m_accepted.insert(credential);
}

QStringList OrvStandIn::issuedCredentials() const {
    std::lock_guard lock(m_mutex);
    return m_issued;
}

// The credential is used once: the next credential request takes it and clears it.
void OrvStandIn::setNextCredential(const QString& credential) {
    std::lock_guard lock(m_mutex);
    m_nextCredential = credential;
}

void OrvStandIn::setAutoAcknowledge(bool on) {
    std::lock_guard lock(m_mutex);
    m_autoAck = on;
}

void OrvStandIn::setAutoEnroll(bool on) {
    std::lock_guard lock(m_mutex);
    m_autoEnroll = on;
}

void OrvStandIn::setBlocked(const QStringList& windowIDs) {
    std::lock_guard lock(m_mutex);
    m_blocked = windowIDs;
}

void OrvStandIn::setCatalog(const QByteArray& json) {
    std::lock_guard lock(m_mutex);
    m_catalog = json;
}

void OrvStandIn::setPluginTokens(const QByteArray& json) {
    std::lock_guard lock(m_mutex);
    m_pluginTokens = json;
}

void OrvStandIn::setIssuePluginTokens(bool on) {
    std::lock_guard lock(m_mutex);
    m_issueTokens = on;
}

void OrvStandIn::setHelloExtra(const QJsonObject& extra) {
    std::lock_guard lock(m_mutex);
    m_helloExtra = extra;
}

void OrvStandIn::setPackage(const QString& extKey, const QByteArray& json) {
    std::lock_guard lock(m_mutex);
    m_packages.insert(extKey, json);
}

// ---- Scripts ----

void OrvStandIn::script(OrvRoute route, const OrvReply& reply) {
    std::lock_guard lock(m_mutex);
    // Queued replies are served first in, first out, one per request, ahead of any override.
    m_scripts[route].push_back(reply);
}

void OrvStandIn::setOverride(OrvRoute route, const OrvReply& reply) {
    std::lock_guard lock(m_mutex);
    // An override replaces any earlier one and answers every request while the route's queue is
    // empty.
    m_overrides[route] = reply;
}

void OrvStandIn::clearScripts() {
    std::lock_guard lock(m_mutex);
    // The model state and the recorded requests are left as they are.
    m_scripts.clear();
    m_overrides.clear();
}

// ---- What was received ----

std::vector<RecordedRequest> OrvStandIn::requests(OrvRoute route) const { return m_server.requests(path(route)); }

std::size_t OrvStandIn::count(OrvRoute route) const { return m_server.count(path(route)); }

// Bodies that do not parse to an object are skipped, so this list can be shorter than
// count(OrvRoute::Hello).
QList<QJsonObject> OrvStandIn::hellos() const {
    QList<QJsonObject> out;
    for (const RecordedRequest& r : requests(OrvRoute::Hello))
        if (const auto body = objectOf(r.body)) out.append(*body);
    return out;
}

QStringList OrvStandIn::acknowledged() const {
    std::lock_guard lock(m_mutex);
    return m_acknowledged;
}

// ---- Serving ----

void OrvStandIn::handle(OrvRoute route, const httplib::Request& req, httplib::Response& res) {
    if (scripted(route, res)) return;
    switch (route) {
    case OrvRoute::Login: login(req, res); break;
    case OrvRoute::Credential: credential(req, res); break;
    case OrvRoute::Hello: hello(req, res); break;
    case OrvRoute::Package: package(req, res); break;
    }
}

// The reply is copied out under the lock, and the lock is released before any wait, so a hanging
// or delayed reply does not block other handlers or the test's setters.
bool OrvStandIn::scripted(OrvRoute route, httplib::Response& res) {
    OrvReply reply;
    {
        std::lock_guard lock(m_mutex);
        auto queued = m_scripts.find(route);
        if (queued != m_scripts.end() && !queued->second.empty()) {
            reply = queued->second.front();
            queued->second.pop_front();
        } else if (const auto fixed = m_overrides.find(route); fixed != m_overrides.end()) {
            reply = fixed->second;
        } else {
            return false;
        }
    }
    // The 503 only goes out once stop has woken the wait.
    if (reply.hang) {
        m_server.hang();
        res.status = 503;
        return true;
    }
    // pause returns false when the server is stopping; the delayed reply is then dropped for a
    // 503.
    if (reply.delay.count() > 0 && !m_server.pause(reply.delay)) {
        res.status = 503;
        return true;
    }
    // A location takes precedence over the body, and the reply's status becomes the redirect code.
    if (!reply.location.isEmpty()) {
        res.set_redirect(reply.location.toStdString(), reply.status);
        return true;
    }
    answer(res, reply.status, reply.body, reply.contentType);
    return true;
}

void OrvStandIn::login(const httplib::Request& req, httplib::Response& res) {
    const auto body = objectOf(req.body);
    std::lock_guard lock(m_mutex);
    if (!body) return answer(res, 400, QByteArrayLiteral(R"({"error":"bad request"})"));
    const auto account = m_accounts.constFind(body->value(QStringLiteral("username")).toString());
    // The password must be a JSON string: a number 123 fails even when the stored password is
    // "123".
    if (account == m_accounts.constEnd() || !body->value(QStringLiteral("password")).isString() ||
        body->value(QStringLiteral("password")).toString() != account->password)
        return unauthorized(res);
    answer(res, QJsonObject{{QStringLiteral("token"), account->token}, {QStringLiteral("role"), account->role}});
}

void OrvStandIn::credential(const httplib::Request& req, httplib::Response& res) {
    const QString adminToken = headerOf(req, "X-Token");
    std::lock_guard lock(m_mutex);
    bool known = false;
    // An empty X-Token never matches any account, whatever tokens are stored.
    for (const Account& a : std::as_const(m_accounts)) known = known || (!adminToken.isEmpty() && a.token == adminToken);
    // The body must be a JSON object, but its contents are not read.
    if (!known || !objectOf(req.body)) return unauthorized(res);
    QString issued = m_nextCredential;
    m_nextCredential.clear();
    // With the counter at 1 after one generated admin token, the first generated credential is
    // "orv_device-2".
    if (issued.isEmpty()) issued = QStringLiteral("orv_device-%1").arg(++m_counter);
    m_issued.append(issued);
    m_accepted.insert(issued);
    answer(res, QJsonObject{{QStringLiteral("token"), issued}});
}

void OrvStandIn::hello(const httplib::Request& req, httplib::Response& res) {
    const auto body = objectOf(req.body);
    std::lock_guard lock(m_mutex);
    // The credential is checked before the body, so an unknown credential with a malformed body
    // gets 401, not 400.
    if (!m_accepted.contains(headerOf(req, "X-Push-Token"))) return unauthorized(res);
    if (!body) return answer(res, 400, QByteArrayLiteral(R"({"error":"bad request"})"));

    QJsonObject reply{{QStringLiteral("protocol"), 2}};
    // An event without an id is echoed, and recorded in m_acknowledged, as an empty string.
    if (m_autoAck) {
        QJsonArray ids;
        for (const QJsonValue& e : body->value(QStringLiteral("events")).toArray()) {
            const QString id = e.toObject().value(QStringLiteral("id")).toString();
            ids.append(id);
            m_acknowledged.append(id);
        }
        reply.insert(QStringLiteral("ack_events"), ids);
    }
    if (m_autoEnroll) {
        QJsonArray ids;
        for (const QJsonValue& r : body->value(QStringLiteral("register_profiles")).toArray())
            ids.append(r.toObject().value(QStringLiteral("profile_id")));
        reply.insert(QStringLiteral("enrolled"), ids);
    }
    if (!m_blocked.isEmpty()) reply.insert(QStringLiteral("blocked_profiles"), QJsonArray::fromStringList(m_blocked));
    // A catalog that is not a JSON array turns into an empty array.
    if (!m_catalog.isEmpty()) reply.insert(QStringLiteral("catalog"), QJsonDocument::fromJson(m_catalog).array());
    QJsonArray tokens = QJsonDocument::fromJson(m_pluginTokens).array();
    if (m_issueTokens) issueTokens(*body, tokens);
    // plugin_tokens appears when a fixed list was set, even one that parses to nothing, or when
    // tokens were issued.
    if (!m_pluginTokens.isEmpty() || !tokens.isEmpty()) reply.insert(QStringLiteral("plugin_tokens"), tokens);
    // Extras are inserted last, so they overwrite any key set above, including "protocol".
    for (auto it = m_helloExtra.begin(); it != m_helloExtra.end(); ++it) reply.insert(it.key(), it.value());
    answer(res, reply);
}

// Runs under m_mutex from hello. m_tokens persists across hellos, so a (window, plugin) pair is
// re-sent the same token until a receipt with its matching digest arrives; after that the pair is
// left out of the list.
void OrvStandIn::issueTokens(const QJsonObject& hello, QJsonArray& tokens) {
    QSet<QPair<QString, QString>> received;  // (window id, plugin name) whose receipt names the token issued
    for (const QJsonValue& r : hello.value(QStringLiteral("token_receipts")).toArray()) {
        const QJsonObject receipt = r.toObject();
        const QPair<QString, QString> key(receipt.value(QStringLiteral("profile_id")).toString(),
                                          receipt.value(QStringLiteral("ext_key")).toString());
        const auto issued = m_tokens.constFind(key);
        if (issued != m_tokens.constEnd() && receipt.value(QStringLiteral("digest")).toString() == receiptDigest(*issued))
            received.insert(key);
    }
    for (const QJsonValue& w : hello.value(QStringLiteral("profile_plugins")).toArray()) {
        const QString window = w.toObject().value(QStringLiteral("profile_id")).toString();
        for (const QJsonValue& p : w.toObject().value(QStringLiteral("plugins")).toArray()) {
            const QPair<QString, QString> key(window, p.toString());
            // Pairs with an empty window id or plugin name are never issued a token.
            if (window.isEmpty() || key.second.isEmpty() || received.contains(key)) continue;
            QString& token = m_tokens[key];
            // A token is generated only the first time a pair is seen, then reused.
            if (token.isEmpty()) token = QStringLiteral("orv_plugin-") + QUuid::createUuid().toString(QUuid::Id128);
            tokens.append(QJsonObject{{QStringLiteral("profile_id"), key.first},
                                      {QStringLiteral("ext_key"), key.second},
                                      {QStringLiteral("token"), token}});
        }
    }
}

void OrvStandIn::package(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m_mutex);
    if (!m_accepted.contains(headerOf(req, "X-Push-Token"))) return unauthorized(res);
    // A missing ext_key reads as an empty string, which matches only a package set under an empty
    // key.
    const QString extKey = QString::fromStdString(req.get_param_value("ext_key"));
    const auto it = m_packages.constFind(extKey);
    if (it == m_packages.constEnd()) return answer(res, 404, QByteArrayLiteral(R"({"error":"no such package"})"));
    // The stored bytes are sent as they are, as application/json, without checking that they
    // parse.
    answer(res, 200, it.value());
}

}  // namespace wendar::test
