// The hello: the one exchange in which the device reports to the Orv server and the server acts on it.

#include "core/engine/Engine.h"

#include "core/network/BitClient.h"
#include "core/network/OrvApi.h"
#include "core/plugins/PluginPackage.h"
#include "core/state/BrowserSession.h"
#include "core/state/EventLog.h"
#include "core/state/WindowBook.h"
#include "core/storage/Store.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "util/Text.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

namespace wendar {

namespace {

constexpr int kHelloEvents = 50;

const QString kNoCredential = QStringLiteral("请先连接 Orv，或迁移本机旧Wendar");
const QString kUnsupportedStatus = QStringLiteral("服务器尚未支持新版Wendar");
const QString kUnsupportedMessage =
    QStringLiteral("Orv 服务器尚未发布Wendar接口；本机安装与自检可用，自动托管等待服务端更新");
const QString kConnectedStatus = QStringLiteral("已连接 · 日志已同步");
const QString kWithdrawnError = QStringLiteral("窗口已从服务端花名册移除");

// ---- The report ----

// Up to 50 events not yet sent, oldest first.
QJsonArray pendingEvents(Store& store) {
    QJsonArray events;
    for (const Event& event : store.events(true, kHelloEvents)) events.append(event.toJson());
    json::requireFinite(events);
    return events;
}

QJsonObject runtimeObject(const QMap<QString, QString>& runtime) {
    QJsonObject out;
    for (auto it = runtime.cbegin(); it != runtime.cend(); ++it) out.insert(it.key(), it.value());
    return out;
}

// What the report says about the windows: one pass over a snapshot, whose only further reads are one
// keychain item per plugin.
struct WindowsReport {
    QJsonObject versions;
    QJsonArray plugins;
    QJsonArray receipts;
    QJsonArray status;
};

WindowsReport reportWindows(const QList<ManagedProfile>& windows, const Vault& vault, const WindowBook& book) {
    WindowsReport out;
    for (const ManagedProfile& window : windows) {
        QJsonArray names;
        for (const Plugin& plugin : window.plugins) {
            names.append(plugin.name);
            // Several windows may carry one plugin at different versions: the server hears the lowest,
            // and of equal ones the first.
            if (!out.versions.contains(plugin.name) ||
                PluginPackage::newer(out.versions.value(plugin.name).toString(), plugin.version))
                out.versions.insert(plugin.name, plugin.version);

            // A receipt goes out only for the token stored now, and only once the running extension has
            // confirmed exactly that token.
            const std::optional<QString> token = vault.get(Vault::pluginTokenAccount(window.id, plugin.id));
            if (!token) continue;
            const std::optional<QString> digest = book.confirmedReceipt(window.id, plugin.id, *token);
            if (!digest) continue;
            out.receipts.append(QJsonObject{{QStringLiteral("profile_id"), window.id},
                                            {QStringLiteral("ext_key"), plugin.name},
                                            {QStringLiteral("digest"), *digest},
                                            {QStringLiteral("runtime_version"), window.runtime.value(plugin.id, QString(""))}});
        }
        out.plugins.append(QJsonObject{{QStringLiteral("profile_id"), window.id},
                                       {QStringLiteral("label"), window.name},
                                       {QStringLiteral("plugins"), names}});
        out.status.append(QJsonObject{{QStringLiteral("profile_id"), window.id},
                                      {QStringLiteral("status"), window.status},
                                      {QStringLiteral("runtime"), runtimeObject(window.runtime)},
                                      {QStringLiteral("broadcast"), toText(window.gate.state)},
                                      {QStringLiteral("manual"), window.manual}});
    }
    return out;
}

QJsonArray registrations(const QMap<QString, QString>& enrollments) {
    QJsonArray out;
    for (auto it = enrollments.cbegin(); it != enrollments.cend(); ++it)
        out.append(QJsonObject{{QStringLiteral("profile_id"), it.key()}, {QStringLiteral("request_id"), it.value()}});
    return out;
}

// The running windows when the browser answers; a failing query is not an error.
QCoro::Task<std::optional<QStringList>> openWindows(std::shared_ptr<BitClient> bit) {
    std::optional<QStringList> open;
    if (!bit) co_return open;
    try {
        const QMap<QString, qint64> ports = co_await bit->ports();
        open = ports.keys();
    } catch (...) {
        // Quiet on purpose: the hello goes without its list of open windows.
    }
    co_return open;
}

// ---- The reply ----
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

// Acknowledged events, accepted registrations and withdrawn windows, applied to the records as they are
// now: windows are found by id, never by a position remembered from before the request.
void applyRecords(const QJsonObject& reply, Store& store, WindowBook& book) {
    if (const auto acknowledged = textArray(reply, QStringLiteral("ack_events"))) store.acknowledge(*acknowledged);

    if (const auto enrolled = textArray(reply, QStringLiteral("enrolled"))) {
        QMap<QString, QString> pending = book.enrollments();
        for (const QString& id : *enrolled) pending.remove(id);
        book.setEnrollments(pending);
    }

    if (const auto blocked = textArray(reply, QStringLiteral("blocked_profiles"))) {
        const QSet<QString> ids(blocked->cbegin(), blocked->cend());
        // Each withdrawn window is its own change of the list; the window stays managed.
        const auto withdrawn = [&ids](const ManagedProfile& w) { return ids.contains(w.id); };
        book.changeEach(withdrawn, [](ManagedProfile& window) {
            window.manual = true;
            window.status = QString::fromUtf8(ManagedProfile::kWithdrawnStatus);
            window.lastError = kWithdrawnError;
        });
    }
}

std::optional<QList<Plugin>> catalogOf(const QJsonObject& reply) {
    const auto entries = textObjectArray(reply, QStringLiteral("catalog"));
    if (!entries) return std::nullopt;
    QList<Plugin> catalog;
    for (const QJsonObject& entry : *entries) {
        if (!entry.contains(QStringLiteral("slug")) || !entry.contains(QStringLiteral("ext_key"))) continue;
        catalog.append(Plugin(entry.value(QStringLiteral("slug")).toString(), entry.value(QStringLiteral("ext_key")).toString(),
                              entry.value(QStringLiteral("version")).toString()));
    }
    return catalog;
}

// Each delivered plugin token of a managed window's plugin goes into the keychain (and the secrets).
void keepTokens(const QJsonObject& reply, const WindowBook& book, EventLog& log, const Vault& vault) {
    const auto entries = textObjectArray(reply, QStringLiteral("plugin_tokens"));
    if (!entries) return;
    for (const QJsonObject& entry : *entries) {
        if (!entry.contains(QStringLiteral("profile_id")) || !entry.contains(QStringLiteral("ext_key")) ||
            !entry.contains(QStringLiteral("token")))
            continue;
        const std::optional<ManagedProfile> window = book.find(entry.value(QStringLiteral("profile_id")).toString());
        if (!window) continue;
        const QString name = entry.value(QStringLiteral("ext_key")).toString();
        const auto plugin = std::find_if(window->plugins.cbegin(), window->plugins.cend(),
                                         [&](const Plugin& p) { return p.name == name; });
        if (plugin == window->plugins.cend()) continue;
        const QString token = entry.value(QStringLiteral("token")).toString();
        log.addSecret(token);
        vault.set(Vault::pluginTokenAccount(window->id, plugin->id), token);
    }
}

}  // namespace

HttpHeaders Engine::orvHeaders() {
    const std::optional<QString> credential = m_vault->get(Vault::kDeviceTokenAccount);
    if (!credential || credential->isEmpty()) throw WendarError(kNoCredential);
    m_log->addSecret(*credential);
    // The credential goes into a header, where a line break would start a header of its own: such a
    // credential is unusable, as if none were stored.
    if (text::hasControlCharacter(*credential)) throw WendarError(kNoCredential);
    return OrvApi::deviceHeaders(*credential);
}

QCoro::Task<> Engine::heartbeat(std::optional<QString> credential) {
    // Everything up to the request reads only: a failure here sends nothing and changes nothing.
    const HttpHeaders headers = credential ? OrvApi::deviceHeaders(*credential) : orvHeaders();
    const QJsonArray events = pendingEvents(*m_store);
    const QList<ManagedProfile> windows = m_book->windows();
    const WindowsReport reported = reportWindows(windows, *m_vault, *m_book);
    QJsonObject report{{QStringLiteral("machine_id"), m_book->connection().machineID},
                       {QStringLiteral("os"), QStringLiteral("darwin")},
                       {QStringLiteral("helper_ver"), version()},
                       {QStringLiteral("protocol"), OrvApi::kHelloProtocol},
                       {QStringLiteral("seat_scope"), QStringLiteral("all")},
                       {QStringLiteral("ext_versions"), reported.versions},
                       {QStringLiteral("register_profiles"), registrations(m_book->enrollments())},
                       {QStringLiteral("profile_plugins"), reported.plugins},
                       {QStringLiteral("token_receipts"), reported.receipts},
                       {QStringLiteral("events"), events},
                       {QStringLiteral("device_status"), reported.status}};
    const std::optional<QStringList> open = co_await openWindows(m_browser->current());
    if (open) report.insert(QStringLiteral("browsers_open"), QJsonArray::fromStringList(*open));

    // The address as it is now, after the port query.
    const QString base = m_book->connection().orvBase;
    const QJsonObject reply = co_await OrvApi::call(m_http, base, OrvApi::kHelloPath, std::move(report), headers);

    if (!OrvApi::speaksHelloProtocol(reply)) {
        setOrvStatus(kUnsupportedStatus);
        throw WendarError(kUnsupportedMessage);
    }
    applyRecords(reply, *m_store, *m_book);
    persist();
    if (const std::optional<QList<Plugin>> catalog = catalogOf(reply)) setCatalog(*catalog);
    keepTokens(reply, *m_book, *m_log, *m_vault);
    setOrvStatus(kConnectedStatus);
}

}  // namespace wendar
