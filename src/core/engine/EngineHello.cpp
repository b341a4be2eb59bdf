// The hello: the one exchange in which the device reports to the Orv server and the server acts on it.

#include "core/engine/Engine.h"

#include "core/network/BitClient.h"
#include "core/network/OrvApi.h"
#include "core/storage/Vault.h"
#include "util/BuildSettings.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "util/Text.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <exception>

namespace wendar {

namespace {

constexpr int kHelloEvents = 50;

const QString kNoCredential = QStringLiteral("请先连接 Orv，或迁移本机旧Wendar");
const QString kUnsupportedStatus = QStringLiteral("服务器尚未支持新版Wendar");
const QString kUnsupportedMessage =
    QStringLiteral("Orv 服务器尚未发布Wendar接口；本机安装与自检可用，自动托管等待服务端更新");
const QString kConnectedStatus = QStringLiteral("已连接 · 日志已同步");
const QString kWithdrawnStatus = QStringLiteral("Orv 已取消托管");
const QString kWithdrawnError = QStringLiteral("窗口已从服务端花名册移除");

// The engine's own HTTP client as the Orv calls take it, without taking ownership: the engine outlives
// every request it starts, and a started request does not depend on the client object anyway.

// A reply key counts only when its whole value has the expected shape: one element of another type and
// the key is ignored as a whole, exactly as if it were absent.

// An array whose every element is a text.
std::optional<QStringList> textArray(const QJsonObject& reply, const QString& key) {
    const QJsonValue value = reply.value(key);
    if (!value.isArray()) return std::nullopt;
    QStringList out;
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isString()) return std::nullopt;
        out.append(item.toString());
    }
    return out;
}

// An array whose every element is an object whose every value is a text.
std::optional<QList<QJsonObject>> textObjectArray(const QJsonObject& reply, const QString& key) {
    const QJsonValue value = reply.value(key);
    if (!value.isArray()) return std::nullopt;
    QList<QJsonObject> out;
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isObject()) return std::nullopt;
        const QJsonObject entry = item.toObject();
        for (auto it = entry.begin(); it != entry.end(); ++it)
            if (!it.value().isString()) return std::nullopt;
        out.append(entry);
    }
    return out;
}

QJsonObject runtimeObject(const QMap<QString, QString>& runtime) {
    QJsonObject out;
    for (auto it = runtime.cbegin(); it != runtime.cend(); ++it) out.insert(it.key(), it.value());
    return out;
}

}  // namespace

const QString Engine::kDeviceTokenAccount = QStringLiteral("orv-device-token");

QString Engine::pluginTokenAccount(const QString& windowID, const QString& pluginID) {
    return QStringLiteral("plugin:") + windowID + u':' + pluginID;
}

QString Engine::receiptKey(const QString& windowID, const QString& pluginID) { return windowID + u':' + pluginID; }

QString Engine::receiptDigest(const QString& token) {
    return sha256((BuildSettings::current().receiptPrefix + token).toUtf8());
}

HttpHeaders Engine::orvHeaders() {
    const std::optional<QString> credential = m_vault->get(kDeviceTokenAccount);
    if (!credential || credential->isEmpty()) throw WendarError(kNoCredential);
    addSecret(*credential);
    // The credential goes into a header, where a line break would start a header of its own: such a
    // credential is unusable, as if none were stored.
    if (text::hasControlCharacter(*credential)) throw WendarError(kNoCredential);
    return OrvApi::deviceHeaders(*credential);
}

QCoro::Task<> Engine::heartbeat(std::optional<QString> credential) {
    // Everything up to the request reads only: a failure here sends nothing and changes nothing.
    const HttpHeaders headers = credential ? OrvApi::deviceHeaders(*credential) : orvHeaders();

    QJsonArray events;
    for (const Event& event : m_store->events(true, kHelloEvents)) events.append(event.toJson());
    json::requireFinite(events);

    // One pass over a snapshot of the windows; the only further reads are one keychain item per plugin.
    const QList<ManagedProfile> windows = m_profiles;
    QJsonArray receipts;
    QJsonObject versions;
    QJsonArray windowPlugins;
    QJsonArray status;
    for (const ManagedProfile& window : windows) {
        QJsonArray names;
        for (const Plugin& plugin : window.plugins) {
            names.append(plugin.name);
            // Several windows may carry one plugin at different versions: the server hears the lowest,
            // and of equal ones the first.
            if (!versions.contains(plugin.name) ||
                PluginPackage::newer(versions.value(plugin.name).toString(), plugin.version))
                versions.insert(plugin.name, plugin.version);

            // A receipt goes out only for the token stored now, and only once the running extension has
            // confirmed exactly that token.
            const std::optional<QString> token = m_vault->get(pluginTokenAccount(window.id, plugin.id));
            if (!token) continue;
            const QString digest = receiptDigest(*token);
            const auto recorded = m_tokenReceipts.constFind(receiptKey(window.id, plugin.id));
            if (recorded == m_tokenReceipts.constEnd() || recorded.value() != digest) continue;
            receipts.append(QJsonObject{{QStringLiteral("profile_id"), window.id},
                                        {QStringLiteral("ext_key"), plugin.name},
                                        {QStringLiteral("digest"), digest},
                                        {QStringLiteral("runtime_version"), window.runtime.value(plugin.id, QString(""))}});
        }
        windowPlugins.append(QJsonObject{{QStringLiteral("profile_id"), window.id},
                                         {QStringLiteral("label"), window.name},
                                         {QStringLiteral("plugins"), names}});
        status.append(QJsonObject{{QStringLiteral("profile_id"), window.id},
                                  {QStringLiteral("status"), window.status},
                                  {QStringLiteral("runtime"), runtimeObject(window.runtime)},
                                  {QStringLiteral("broadcast"), toText(window.gate.state)},
                                  {QStringLiteral("manual"), window.manual}});
    }

    QJsonArray registrations;
    for (auto it = m_enrollments.cbegin(); it != m_enrollments.cend(); ++it)
        registrations.append(
            QJsonObject{{QStringLiteral("profile_id"), it.key()}, {QStringLiteral("request_id"), it.value()}});

    QJsonObject report{{QStringLiteral("machine_id"), m_connection.machineID},
                       {QStringLiteral("os"), QStringLiteral("darwin")},
                       {QStringLiteral("helper_ver"), version()},
                       {QStringLiteral("protocol"), OrvApi::kHelloProtocol},
                       {QStringLiteral("seat_scope"), QStringLiteral("all")},
                       {QStringLiteral("ext_versions"), versions},
                       {QStringLiteral("register_profiles"), registrations},
                       {QStringLiteral("profile_plugins"), windowPlugins},
                       {QStringLiteral("token_receipts"), receipts},
                       {QStringLiteral("events"), events},
                       {QStringLiteral("device_status"), status}};

    // The open windows are reported only when the browser answered; a failing query is not an error.
    if (const std::shared_ptr<BitClient> bit = m_bit) {
        std::optional<QStringList> open;
        try {
            const QMap<QString, qint64> ports = co_await bit->ports();
            open = ports.keys();
        } catch (...) {
        }
        if (open) report.insert(QStringLiteral("browsers_open"), QJsonArray::fromStringList(*open));
    }

    // The address as it is now, after the port query.
    const QString base = m_connection.orvBase;
    const QJsonObject reply =
        co_await OrvApi::call(m_http, base, OrvApi::kHelloPath, std::move(report), headers);

    // The reply is applied to the state as it is now: windows are found by id, never by a position
    // remembered from before the request.
    if (!OrvApi::speaksHelloProtocol(reply)) {
        setOrvStatus(kUnsupportedStatus);
        throw WendarError(kUnsupportedMessage);
    }

    if (const auto acknowledged = textArray(reply, QStringLiteral("ack_events")))
        m_store->acknowledge(*acknowledged);

    if (const auto enrolled = textArray(reply, QStringLiteral("enrolled"))) {
        QMap<QString, QString> pending = m_enrollments;
        for (const QString& id : *enrolled) pending.remove(id);
        setEnrollments(pending);
    }

    if (const auto blocked = textArray(reply, QStringLiteral("blocked_profiles"))) {
        const QSet<QString> ids(blocked->cbegin(), blocked->cend());
        // Each withdrawn window is its own change of the published list; the window stays managed.
        for (qsizetype i = 0; i < m_profiles.size(); ++i) {
            if (!ids.contains(m_profiles.at(i).id)) continue;
            QList<ManagedProfile> next = m_profiles;
            ManagedProfile& window = next[i];
            window.manual = true;
            window.status = kWithdrawnStatus;
            window.lastError = kWithdrawnError;
            setProfiles(next);
        }
    }

    persist();

    if (const auto entries = textObjectArray(reply, QStringLiteral("catalog"))) {
        QList<Plugin> catalog;
        for (const QJsonObject& entry : *entries) {
            if (!entry.contains(QStringLiteral("slug")) || !entry.contains(QStringLiteral("ext_key"))) continue;
            catalog.append(Plugin(entry.value(QStringLiteral("slug")).toString(),
                                  entry.value(QStringLiteral("ext_key")).toString(),
                                  entry.value(QStringLiteral("version")).toString()));
        }
        setCatalog(catalog);
    }

    if (const auto entries = textObjectArray(reply, QStringLiteral("plugin_tokens"))) {
        for (const QJsonObject& entry : *entries) {
            if (!entry.contains(QStringLiteral("profile_id")) || !entry.contains(QStringLiteral("ext_key")) ||
                !entry.contains(QStringLiteral("token")))
                continue;
            const std::optional<ManagedProfile> window = profile(entry.value(QStringLiteral("profile_id")).toString());
            if (!window) continue;
            const QString name = entry.value(QStringLiteral("ext_key")).toString();
            const auto plugin = std::find_if(window->plugins.cbegin(), window->plugins.cend(),
                                             [&](const Plugin& p) { return p.name == name; });
            if (plugin == window->plugins.cend()) continue;
            const QString token = entry.value(QStringLiteral("token")).toString();
            addSecret(token);
            m_vault->set(pluginTokenAccount(window->id, plugin->id), token);
        }
    }

    setOrvStatus(kConnectedStatus);
}

}  // namespace wendar
