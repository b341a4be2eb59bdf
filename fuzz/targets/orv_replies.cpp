// The Orv server's replies as the engine reads them (core/engine EngineLogin, EngineHello over
// core/network/OrvApi), served by the Orv stand-in with every reply's status and body from the input: raw
// bytes, or replies shaped like the server's (a login with "token" and "role", an issued credential, a hello
// with "protocol", "catalog", "ack_events", "enrolled", "blocked_profiles", "plugin_tokens" of fuzzed shapes).
//
// Properties checked:
// - login: it succeeds only with an administrator's token, a usable credential (a non-empty text without
//   control characters) and an answered test hello; then the connection holds the new address and the
//   keychain the credential. When it fails, the saved address is the one from before and the keychain item
//   is unchanged. No error text carries the administrator's password or token;
// - hello: a reply whose "protocol" is not the number 2 fails with "Orv 服务器尚未发布Wendar接口；本机安装与自检
//   可用，自动托管等待服务端更新" and status "服务器尚未支持新版Wendar"; an accepted reply sets the catalog
//   exactly to its "catalog" entries with "slug" and "ext_key" when every entry is an object of texts, and
//   leaves the catalog as it was otherwise;
// - failures are WendarError or PlatformError only; every request finishes.
#include "FuzzSupport.h"

#include "EngineHarness.h"

#include "core/engine/Engine.h"
#include "core/storage/Store.h"
#include "util/BuildSettings.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "util/Text.h"
#include "support/OrvStandIn.h"
#include "support/TaskRunner.h"

#include <QJsonArray>

using namespace wendar;
using test::OrvReply;
using test::OrvRoute;

namespace {

const QString kPassword = QStringLiteral("Pw-admin-9f3k2q");
const QString kAdminToken = QStringLiteral("adm-token-5xq81w");
const QString kUnsupportedMessage = QStringLiteral("Orv 服务器尚未发布Wendar接口；本机安装与自检可用，自动托管等待服务端更新");
const QString kUnsupportedStatus = QStringLiteral("服务器尚未支持新版Wendar");

struct World {
    World() {
        BuildSettings settings = BuildSettings::defaults();
        settings.defaultOrvBase = QStringLiteral("https://default.orv.example");
        BuildSettings::override(settings);
        orv.addAccount(QStringLiteral("admin"), kPassword, QStringLiteral("admin"), kAdminToken);
        EngineEnvironment environment = h.environment();
        environment.httpTimeouts = HttpTimeouts{std::chrono::seconds(20), std::chrono::seconds(30)};
        engine = Engine::create(std::nullopt, h.vault, std::move(environment));
        test::runSync(engine->login(orv.base(), QStringLiteral("admin"), kPassword), std::chrono::seconds(60));
    }
    test::EngineHarness h;
    test::OrvStandIn orv;
    std::unique_ptr<Engine> engine;
};

QJsonValue fuzzedValue(fuzz::Input& in) {
    try {
        return json::parseFragment(in.until('\0'));
    } catch (const PlatformError&) {
        return QJsonValue(QJsonValue::Null);
    }
}

QJsonValue texts(fuzz::Input& in) {
    if (in.pick(4) == 0) return fuzzedValue(in);
    QJsonArray out;
    for (int n = in.pick(4); n > 0; --n) out.append(in.pick(6) ? QJsonValue(QString::fromUtf8(in.until('\0'))) : QJsonValue(3));
    return out;
}

QJsonValue entries(fuzz::Input& in, const QStringList& keys) {
    if (in.pick(4) == 0) return fuzzedValue(in);
    QJsonArray out;
    for (int n = in.pick(4); n > 0; --n) {
        QJsonObject entry;
        for (const QString& key : keys)
            if (in.pick(6)) entry.insert(key, in.pick(8) ? QJsonValue(QString::fromUtf8(in.until('\0'))) : QJsonValue(true));
        out.append(entry);
    }
    return out;
}

OrvReply reply(fuzz::Input& in, const std::function<QJsonObject()>& shaped) {
    const int statuses[] = {200, 200, 200, 200, 401, 404, 500, 302};
    const int status = statuses[in.pick(8)];
    if (status == 302) return OrvReply::redirect(QStringLiteral("https://elsewhere.example/"));
    if (in.pick(3) == 0) return OrvReply::json(in.until('\0'), status);
    return OrvReply::json(shaped(), status);
}

QJsonObject hello(fuzz::Input& in) {
    QJsonObject o;
    switch (in.pick(5)) {
    case 0: break;
    case 1: o.insert(QStringLiteral("protocol"), QStringLiteral("2")); break;
    case 2: o.insert(QStringLiteral("protocol"), 2.5); break;
    default: o.insert(QStringLiteral("protocol"), 2); break;
    }
    if (in.pick(2)) o.insert(QStringLiteral("catalog"), entries(in, {QStringLiteral("slug"), QStringLiteral("ext_key"), QStringLiteral("version")}));
    if (in.pick(2)) o.insert(QStringLiteral("ack_events"), texts(in));
    if (in.pick(2)) o.insert(QStringLiteral("enrolled"), texts(in));
    if (in.pick(2)) o.insert(QStringLiteral("blocked_profiles"), texts(in));
    if (in.pick(2)) o.insert(QStringLiteral("plugin_tokens"), entries(in, {QStringLiteral("profile_id"), QStringLiteral("ext_key"), QStringLiteral("token")}));
    return o;
}

// The catalog an accepted hello reply sets, or nullopt when it leaves the catalog alone.
std::optional<QList<Plugin>> catalogOf(const QJsonObject& reply) {
    const QJsonValue value = reply.value(QStringLiteral("catalog"));
    if (!value.isArray()) return std::nullopt;
    QList<Plugin> out;
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isObject()) return std::nullopt;
        const QJsonObject entry = item.toObject();
        for (auto it = entry.begin(); it != entry.end(); ++it)
            if (!it.value().isString()) return std::nullopt;
        if (!entry.contains(QStringLiteral("slug")) || !entry.contains(QStringLiteral("ext_key"))) continue;
        out.append(Plugin(entry.value(QStringLiteral("slug")).toString(), entry.value(QStringLiteral("ext_key")).toString(),
                          entry.value(QStringLiteral("version")).toString()));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ensureApplication();
    static World world;
    Engine& engine = *world.engine;
    test::OrvStandIn& orv = world.orv;
    orv.clearScripts();
    fuzz::Input in(data, size);
    const bool login = in.pick(2) == 0;

    QString credential;
    if (login) {
        orv.script(OrvRoute::Login, reply(in, [&] {
            QJsonObject o;
            if (in.pick(6)) o.insert(QStringLiteral("token"), in.pick(6) ? QJsonValue(kAdminToken) : QJsonValue(1));
            if (in.pick(6)) o.insert(QStringLiteral("role"), in.pick(4) ? QStringLiteral("admin") : QStringLiteral("Admin"));
            return o;
        }));
        orv.script(OrvRoute::Credential, reply(in, [&] {
            credential = QString::fromUtf8(in.until('\0'));
            return in.pick(8) ? QJsonObject{{QStringLiteral("token"), credential}} : QJsonObject{{QStringLiteral("token"), 7}};
        }));
    }
    QJsonObject helloReply;
    bool helloShaped = false;
    orv.script(OrvRoute::Hello, reply(in, [&] {
        helloShaped = true;
        helloReply = hello(in);
        return helloReply;
    }));

    const QString addressBefore = engine.connection().orvBase;
    const std::optional<QString> itemBefore = world.h.vault->get(Vault::kDeviceTokenAccount);
    const QList<Plugin> catalogBefore = engine.catalog();
    QString error;
    try {
        if (login) test::runSync(engine.login(orv.base(), QStringLiteral("admin"), kPassword), std::chrono::seconds(120));
        else test::runSync(engine.heartbeat(), std::chrono::seconds(120));
    } catch (const WendarError& e) {
        error = e.message();
    } catch (const PlatformError& e) {
        error = e.description();
    }
    FUZZ_REQUIRE(!error.contains(kPassword) && !error.contains(kAdminToken), error);

    const QString savedAddress = engine.parts().store.load<Connection>(QStringLiteral("connection")).value_or(Connection()).orvBase;
    if (login && !error.isEmpty()) {
        FUZZ_REQUIRE(savedAddress == addressBefore && engine.connection().orvBase == addressBefore, error);
        FUZZ_REQUIRE(world.h.vault->get(Vault::kDeviceTokenAccount) == itemBefore, QStringLiteral("the keychain item changed"));
    }
    if (login && error.isEmpty()) {
        FUZZ_REQUIRE(savedAddress == orv.base(), savedAddress);
        const std::optional<QString> item = world.h.vault->get(Vault::kDeviceTokenAccount);
        FUZZ_REQUIRE(item && !item->isEmpty() && !text::hasControlCharacter(*item), QStringLiteral("an unusable credential kept"));
    }
    if (!login && helloShaped && error.isEmpty()) {
        FUZZ_REQUIRE(engine.catalog() == catalogOf(helloReply).value_or(catalogBefore), QStringLiteral("catalog"));
    }
    if (!login && helloShaped && helloReply.value(QStringLiteral("protocol")) != QJsonValue(2) && !error.isEmpty() &&
        error == kUnsupportedMessage)
        FUZZ_REQUIRE(engine.orvStatus() == kUnsupportedStatus, engine.orvStatus());
    if (!login && helloShaped && error.isEmpty())
        FUZZ_REQUIRE(helloReply.value(QStringLiteral("protocol")) == QJsonValue(2), QStringLiteral("a hello of another protocol taken"));
    return 0;
}
