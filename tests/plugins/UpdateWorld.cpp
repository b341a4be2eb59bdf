#include "UpdateWorld.h"

#include "core/network/BitClient.h"
#include "core/plugins/PluginDelivery.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"
#include "support/PackageFixtures.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace wendar::test {

namespace {

// Returns "" when the manifest cannot be opened. Invalid JSON or a missing field also gives "",
// since fromJson then yields an empty object.
QString manifestVersion(const QString& folder) {
    QFile file(folder + QStringLiteral("/manifest.json"));
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("version")).toString();
}

}  // namespace

QCoro::Task<> RecordingOperations::installProfile(QString profile) {
    calls.append(QStringLiteral("install:") + profile);
    co_return;
}

QCoro::Task<> RecordingOperations::verifyRuntime(QString profile) {
    // Counted before the failure check, so failVerify sees 1 on the first call, and failed calls
    // advance the count too.
    const int number = ++m_verifications;
    calls.append(QStringLiteral("verify:") + profile);
    if (failVerify) {
        // A failure text skips the version comparison and the book update.
        if (const std::optional<QString> failure = failVerify(number)) throw WendarError(*failure);
    }
    // With runningVersion unset, running is "", which matches only when nothing is installed for
    // kPluginID.
    const QString running = runningVersion ? runningVersion() : QString();
    const std::optional<QJsonObject> manifest = m_engine->parts().packages.installed(profile, kPluginID);
    const QString installed = manifest ? manifest->value(QStringLiteral("version")).toString() : QString();
    // Example: running 1.0.1 against an installed 1.0.0 throws. On a match the running version is
    // stored in the window's runtime map.
    if (running != installed) throw WendarError(QStringLiteral("插件运行版本与安装版本不同"));
    m_engine->parts().book.update(profile, [&](ManagedProfile& w) { w.runtime.insert(kPluginID, running); });
    co_return;
}

QCoro::Task<> RecordingOperations::updatePlugin(Plugin plugin, QString profile) {
    co_await m_engine->parts().delivery.updatePlugin(std::move(plugin), std::move(profile));
}

QCoro::Task<> RecordingOperations::recoverUpdates() { co_await m_engine->parts().delivery.recoverUpdates(); }

PluginPackage probePackage(const QString& version, const QString& name) {
    ProbeExtension probe;
    probe.name = name;
    probe.version = version;
    return PluginPackage(name, version,
                         {packageFile(QStringLiteral("manifest.json"), probe.manifest().toUtf8()),
                          packageFile(QStringLiteral("background.js"), probe.backgroundScript().toUtf8())});
}

UpdateWorld::UpdateWorld() {
    EngineEnvironment environment = h.environment();
    // The sleeper is shared with the engine so that settles() can count the pauses it takes.
    environment.sleeper = sleeper;
    engine = Engine::create(std::nullopt, h.vault, environment);
    // The raw pointer is taken before ownership moves to the engine, so it stays valid as long as
    // the engine lives.
    auto ops = std::make_unique<RecordingOperations>(engine.get());
    operations = ops.get();
    engine->setPluginOperations(std::move(ops));

    // The version document points webSocketDebuggerUrl at the scripted peer, so the engine's
    // DevTools connections reach it.
    const std::string version =
        R"({"Browser":"Chrome/156","webSocketDebuggerUrl":")" + peer.url().toStdString() + R"("})";
    browser.on("GET", "/json/version", HttpStandIn::json(version));
    browser.on("POST", "/browser/ports", [this](const httplib::Request&, httplib::Response& res) {
        QJsonObject data;
        if (open) data.insert(kWindow, browser.port());
        const QJsonObject reply{{QStringLiteral("success"), true}, {QStringLiteral("data"), data}};
        res.set_content(QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString(), "application/json");
    });
    browser.on("POST", "/browser/open", [this](const httplib::Request&, httplib::Response& res) {
        // Opening flips open, so a window the engine opens shows up in later port lookups.
        open = true;
        res.set_content(R"({"success":true,"data":{}})", "application/json");
    });
    engine->parts().browser.setClient(std::make_shared<BitClient>(browser.base(), QString(), std::make_shared<HTTP>()));

    orv.acceptCredential(kCredential);
    h.vault->set(Vault::kDeviceTokenAccount, kCredential);
    engine->parts().book.updateConnection([this](Connection& c) { c.orvBase = orv.base(); });
    // The served package is 1.0.1, so a real update moves the installed 1.0.0 forward one version.
    orv.setPackage(kPluginName, QJsonDocument(probePackage(QStringLiteral("1.0.1")).toJson().toObject()).toJson());

    engine->parts().packages.install(probePackage(QStringLiteral("1.0.0")), kWindow, kPluginID);
    // The id is computed from the folder of the 1.0.0 install and stored under the key the restore
    // looks up.
    const QString id = unpackedExtensionId(runFolder());
    engine->parts().store.save(QStringLiteral("extension-id:") + kWindow + u':' + kPluginID, id);

    ManagedProfile w(kWindow, QStringLiteral("更新窗口"), {plugin(QStringLiteral("1.0.0"))});
    w.manual = false;
    engine->parts().book.setWindows({w});

    extension = std::make_unique<ScriptedExtension>(peer, id, kPluginName, [this] { return installed(); });
    // By default the verification sees whatever version the extension model reports.
    operations->runningVersion = [this] { return extension->version; };
}

// Clears the peer's hook first, since the peer is destroyed after the members declared below it.
UpdateWorld::~UpdateWorld() { peer.setHook({}); }

QString UpdateWorld::runFolder() const { return engine->parts().packages.directory(kWindow, kPluginID); }

QString UpdateWorld::installed() const { return manifestVersion(runFolder()); }

QString UpdateWorld::kept() const { return manifestVersion(runFolder() + QStringLiteral(".rollback")); }

void saveUpdate(Engine& engine, const QString& window, const QString& plugin, const Record& record) {
    OperationRecords(engine.parts().store).saveUpdate(window, plugin, UpdateRecord{record});
}

std::optional<Record> loadUpdate(Engine& engine, const QString& window, const QString& plugin) {
    const std::optional<UpdateRecord> record = OperationRecords(engine.parts().store).update(window, plugin);
    if (!record) return std::nullopt;
    return record->fields;
}

std::optional<Record> UpdateWorld::record() const { return loadUpdate(*engine, kWindow, kPluginID); }

std::optional<Record> UpdateWorld::resume() const {
    return engine->parts().store.load<Record>(QStringLiteral("resume:") + kWindow + u':' + kPluginID);
}

QStringList UpdateWorld::events() const {
    QStringList out;
    // Reads at most 1000 events. Prepending reverses the store's order.
    for (const Event& e : engine->parts().store.events(false, 1000)) out.prepend(e.message);
    return out;
}

int UpdateWorld::settles() const {
    int n = 0;
    // Example: pauses of 500, 200 and 500 ms count as 2.
    for (const auto d : sleeper->slept) n += d == std::chrono::milliseconds(500) ? 1 : 0;
    return n;
}

std::optional<ManagedProfile> UpdateWorld::savedWindow() const {
    // The first persisted window, or nullopt when the list is absent or empty.
    const auto saved = engine->parts().store.load<QList<ManagedProfile>>(QStringLiteral("profiles"));
    if (!saved || saved->isEmpty()) return std::nullopt;
    return saved->first();
}

}  // namespace wendar::test
