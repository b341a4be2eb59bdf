/*
 * Builds the scripted world for the engine's plugin operations. The constructor routes the
 * window's local API to HTTP handlers and adds a DevTools peer hook for inventory and
 * enable/disable scripts. It then creates an engine whose installer and sleeper are the two test
 * doubles. The `extensions` list is the model, and sync() pushes it to the peer as service-worker
 * targets, identity answers and inventory answers, so any change to the model needs a sync()
 * before the peer reflects it. ScriptedInstaller edits the model and syncs by itself, and the
 * remaining accessors read back what the browser and peer received.
 */
#include "DeliveryWorld.h"

#include "core/devtools/ExtensionScripts.h"
#include "core/network/BitClient.h"
#include "util/Json.h"
#include "util/Errors.h"
#include "support/PackageFixtures.h"
#include "support/ProbeExtension.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace wendar::test {

const QString DeliveryWorld::kWindow = QStringLiteral("w-1");

namespace {

// Wraps `data` in the compact envelope {"success":true,"data":…} that every browser route answers
// with.
void reply(httplib::Response& res, const QJsonValue& data) {
    const QJsonObject body{{QStringLiteral("success"), true}, {QStringLiteral("data"), data}};
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

}  // namespace

// The folder is recorded before any check, so failed installs still appear in `installed`; a
// scripted `failure` wins over a wrong pid.
QCoro::Task<QString> ScriptedInstaller::install(QString directory, QString name, CDP*, qint64 pid) {
    installed.append(directory);
    if (!failure.isEmpty()) throw WendarError(failure);
    if (pid != DeliveryWorld::kPid) throw WendarError(QStringLiteral("wrong pid"));
    QFile file(directory + QStringLiteral("/manifest.json"));
    if (!file.open(QIODevice::ReadOnly)) throw WendarError(QStringLiteral("no manifest"));
    const QJsonObject manifest = QJsonDocument::fromJson(file.readAll()).object();
    // A `loadedAs` entry overrides the id derived from the path; an id already in the model is
    // refreshed in place (version from the manifest, enabled, running per `startsRunning`) while
    // keeping its name and path, so no duplicate row appears.
    const QString id = loadedAs.value(directory, unpackedExtensionId(directory));
    for (ModelExtension& e : m_world.extensions)
        if (e.id == id) {
            e.version = manifest.value(QStringLiteral("version")).toString();
            e.enabled = true;
            e.running = startsRunning;
            m_world.sync();
            co_return id;
        }
    // A new row takes its name from the caller, while only the version comes from the manifest.
    m_world.extensions.append(ModelExtension{id, name, directory, manifest.value(QStringLiteral("version")).toString(),
                                             true, startsRunning});
    m_world.sync();
    co_return id;
}

QCoro::Task<> PauseRecorder::sleep(std::chrono::milliseconds duration) {
    // Waits of 12 s or more block on the virtual clock until a test moves it; shorter ones are
    // recorded and pass at once, e.g. 1500 ms moves the clock from now to now + 1.5.
    if (duration >= std::chrono::seconds(12)) {
        co_await m_clock->sleep(duration);
        co_return;
    }
    pauses.append(duration);
    m_clock->set(m_clock->now() + static_cast<double>(duration.count()) / 1000.0);
}

DeliveryWorld::DeliveryWorld() : sleeper(std::make_shared<PauseRecorder>(h.clock)), installer(std::make_shared<ScriptedInstaller>(*this)) {
    // The version document points webSocketDebuggerUrl at the scripted peer, so DevTools
    // connections reach the peer and not a real browser.
    const std::string version = R"({"Browser":"Chrome/156","webSocketDebuggerUrl":")" + peer.url().toStdString() + R"("})";
    browser.on("GET", "/json/version", HttpStandIn::json(version));
    browser.on("POST", "/browser/ports", [this](const httplib::Request&, httplib::Response& res) {
        // Calls count from 1, and once `onPorts` returns true `m_running` stays true; an empty
        // data object reports the window closed, while a running window maps kWindow to this
        // server's port.
        const int call = ++m_portsCalls;
        if (onPorts && onPorts(call)) m_running = true;
        QJsonObject data;
        if (m_running) data.insert(kWindow, browser.port());
        reply(res, data);
    });
    browser.on("POST", "/browser/open", [this](const httplib::Request&, httplib::Response& res) {
        m_running = true;
        reply(res, QJsonObject());
    });
    browser.on("POST", "/browser/close", [this](const httplib::Request&, httplib::Response& res) {
        m_running = false;
        reply(res, QJsonObject());
    });
    browser.on("POST", "/browser/pids/all", [](const httplib::Request&, httplib::Response& res) {
        // Always reports kPid for the window, which is the pid ScriptedInstaller::install
        // requires.
        reply(res, QJsonObject{{kWindow, kPid}});
    });

    peer.setEvaluation(extension_scripts::readinessProbe(), Evaluation::of(true));
    // Enabling and disabling on the extensions page change the model.
    peer.setHook([this](const PeerCommand& c) {
        // The hook always returns false, so the peer still answers the command itself; the hook
        // only replaces the stored answers beforehand.
        if (c.method != QLatin1String("Runtime.evaluate")) return false;
        const QString expression = c.params.value(QStringLiteral("expression")).toString();
        // The inventory of a name with no extension at all is an empty list.
        const std::optional<ManagedProfile> window = engine ? engine->parts().book.find(kWindow) : std::nullopt;
        const QList<Plugin> plugins = window ? window->plugins : QList<Plugin>();
        for (const Plugin& plugin : plugins)
                if (expression == extension_scripts::inventory(plugin.name) && !peerKnows(plugin.name))
                    peer.setEvaluation(expression, Evaluation::of(QJsonArray()));
        for (ModelExtension& e : extensions)
            for (const bool on : {true, false})
                if (expression == extension_scripts::setEnabled(e.id, on)) {
                    e.enabled = on;
                    m_controls.append((on ? QStringLiteral("enable ") : QStringLiteral("disable ")) + e.id);
                    sync();
                    peer.setEvaluation(expression, Evaluation::of(true));
                }
        return false;
    });

    h.vault->set(QStringLiteral("orv-device-token"), QStringLiteral("device-credential"));
    orv.acceptCredential(QStringLiteral("device-credential"));
    auto environment = h.environment();
    environment.installer = installer;
    environment.sleeper = sleeper;
    engine = Engine::create(std::nullopt, h.vault, environment);
    engine->parts().browser.setClient(std::make_shared<BitClient>(browser.base(), QString(), std::make_shared<HTTP>()));
    engine->parts().book.updateConnection([this](Connection& c) { c.orvBase = orv.base(); });
    sync();
}

// Clears the hook before members go, so the peer cannot call back into a half-destroyed world.
DeliveryWorld::~DeliveryWorld() { peer.setHook({}); }

void DeliveryWorld::sync() {
    QList<QJsonObject> targets;
    QMap<QString, QJsonArray> inventories;
    for (const ModelExtension& e : extensions) {
        QJsonObject row{{QStringLiteral("id"), e.id},
                        {QStringLiteral("path"), e.path},
                        {QStringLiteral("state"), e.enabled ? QStringLiteral("ENABLED") : QStringLiteral("DISABLED")}};
        inventories[e.name].append(row);
        // Disabled or stopped extensions still appear in the inventory with their state word, but
        // only enabled and running ones get a worker target.
        if (!e.enabled || !e.running) continue;
        const QString target = QStringLiteral("sw-") + e.id;
        targets.append(QJsonObject{{QStringLiteral("targetId"), target},
                                   {QStringLiteral("type"), QStringLiteral("service_worker")},
                                   {QStringLiteral("url"), QStringLiteral("chrome-extension://") + e.id +
                                                               QStringLiteral("/background.js")}});
        const QJsonObject identity{{QStringLiteral("name"), e.name}, {QStringLiteral("version"), e.version},
                                   {QStringLiteral("id"), e.id}};
        // The identity probe is answered only on that extension's own "sw-<id>" target.
        peer.setEvaluation(extension_scripts::identityProbe(), Evaluation::of(identity), target);
    }
    peer.setTargets(targets);
    for (auto it = inventories.begin(); it != inventories.end(); ++it)
        peer.setEvaluation(extension_scripts::inventory(it.key()), Evaluation::of(it.value()));
}

bool DeliveryWorld::peerKnows(const QString& name) const {
    for (const ModelExtension& e : extensions)
        if (e.name == name) return true;
    return false;
}

ModelExtension* DeliveryWorld::extension(const QString& id) {
    for (ModelExtension& e : extensions)
        if (e.id == id) return &e;
    return nullptr;
}

QString DeliveryWorld::runFolder(const QString& plugin) const { return engine->parts().packages.directory(kWindow, plugin); }

void DeliveryWorld::servePackage(const QString& name, const QString& version) {
    // The package holds a single one-byte background.js.
    const PluginPackage package = makePackage(name, version, {{QStringLiteral("background.js"), QByteArray("x")}});
    orv.setPackage(name, json::write(package.toJson().toObject()));
}

QStringList DeliveryWorld::evaluatedIn(const QString& target) const {
    QStringList out;
    for (const PeerCommand& c : peer.commands())
        if (c.method == QLatin1String("Runtime.evaluate") && c.target == target)
            out.append(c.params.value(QStringLiteral("expression")).toString());
    return out;
}

QStringList DeliveryWorld::browserCalls() const {
    QStringList out;
    for (const auto& r : browser.requests()) {
        const QString path = QString::fromStdString(r.path);
        // Polling of "/browser/ports" is left out, so the list shows only actions such as open and
        // close.
        if (path.startsWith(QStringLiteral("/browser/")) && path != QLatin1String("/browser/ports")) out.append(path);
    }
    return out;
}

QJsonObject DeliveryWorld::bodyOf(const QString& path, int index) const {
    const auto found = browser.requests(path.toStdString());
    // An index past the recorded requests gives an empty object.
    if (index >= static_cast<int>(found.size())) return {};
    return QJsonDocument::fromJson(found[index].bodyBytes()).object();
}

QStringList DeliveryWorld::events() {
    QStringList out;
    // At most 1000 events are read; prepending reverses the store's order into oldest first.
    for (const Event& e : engine->parts().store.events(false, 1000)) out.prepend(e.message);
    return out;
}

}  // namespace wendar::test
