/*
 * Sets up an engine among scripted peers. The browser's local API answers the version query with
 * the DevTools peer's address, and its port query maps every open window to that one peer. The
 * keychain holds a device credential that the server accepts, and the engine runs in automatic
 * mode pointed at the server. The browser handlers capture this and read portsLeft and bit, and
 * the destructor resets the engine before any other member is destroyed. Engines made again with
 * makeEngine share the same harness, operation record and installer.
 */
#include "FleetFixture.h"

#include "core/network/BitClient.h"
#include "core/storage/Store.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"

#include <QDir>
#include <QJsonDocument>

namespace wendar::test {

// Always throws. co_return makes this a coroutine, so the error is delivered through the returned
// task rather than at the call.
QCoro::Task<QString> PermissionOnlyInstaller::install(QString, QString, CDP*, qint64) {
    throw WendarError(QStringLiteral("no installs here"));
    co_return QString();
}

FleetFixture::FleetFixture() {
    // The browser's configuration file is written into the temporary home, so the engine finds the
    // scripted browser API there.
    BitStandIn::writeConfig(h.home.path(), bit.config());
    const std::string version =
        R"({"Browser":"Chrome/156","webSocketDebuggerUrl":")" + peer.url().toStdString() + R"("})";
    bit.server().on("GET", "/json/version", HttpStandIn::json(version));
    // portsLeft counts the answers still allowed: negative means no limit, and 0 means failure.
    // With 2, two calls answer and every later call replies success false.
    bit.server().on("POST", "/browser/ports", [this](const httplib::Request&, httplib::Response& res) {
        if (portsLeft == 0) {
            res.set_content(R"({"success":false,"msg":"browser gone"})", "application/json");
            return;
        }
        if (portsLeft > 0) --portsLeft;
        QJsonObject data;
        for (const BitWindow& w : bit.windows())
            if (w.open) data.insert(w.id, bit.port());  // every open window's DevTools: the one scripted peer
        const QJsonObject reply{{QStringLiteral("success"), true}, {QStringLiteral("data"), data}};
        res.set_content(QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString(), "application/json");
    });

    // Seeded straight into the keychain before the engine exists, so the first engine already
    // finds the credential.
    h.keychain->items[qMakePair(Vault::serviceName(false), Vault::kDeviceTokenAccount)] = QByteArray(kCredential);
    orv.acceptCredential(QString::fromLatin1(kCredential));
    makeEngine();
}

void FleetFixture::makeEngine() {
    EngineEnvironment environment = h.environment();
    environment.installer = installer;
    engine = Engine::create(std::nullopt, h.vault, std::move(environment));
    // Every engine made here records into the same ops object, so calls from an engine made again
    // add to the earlier record.
    engine->setPluginOperations(std::make_unique<RecordingPluginOperations>(ops));
    // Automatic mode and the server address are set on the connection after creation, for each new
    // engine.
    engine->parts().book.updateConnection([this](Connection& c) {
        c.orvBase = orv.base();
        c.autoRun = true;
    });
}

FleetFixture::~FleetFixture() { engine.reset(); }

QString FleetFixture::addWindow(const QString& name, const QList<Plugin>& plugins, const QString& room,
                                const QString& status) {
    // The browser assigns the id; the managed record reuses it, so the engine can match the record
    // to the browser window.
    const QString id = bit.addWindow(name);
    ManagedProfile p(id, name, plugins);
    p.room = room;
    // A window without a room is under manual takeover.
    p.manual = room.isEmpty();
    p.status = status;
    QList<ManagedProfile> profiles = engine->profiles();
    profiles.append(p);
    // Appended to the current list, so windows added earlier are kept.
    engine->parts().book.setWindows(profiles);
    return id;
}

void FleetFixture::installManifest(const QString& window, const QString& plugin, const QJsonValue& version) {
    // The manifest goes where the package manager will look for this window and plugin.
    const QString folder = engine->parts().packages.directory(window, plugin);
    QDir().mkpath(folder);
    const QJsonObject manifest{{QStringLiteral("name"), plugin}, {QStringLiteral("version"), version},
                               {QStringLiteral("manifest_version"), 3}};
    writeFile(folder + QStringLiteral("/manifest.json"), QJsonDocument(manifest).toJson());
}

void FleetFixture::saveUpdateRecord(const QString& window, const QString& plugin,
                                    const QMap<QString, QString>& record) {
    engine->parts().store.save(QStringLiteral("update:") + window + u':' + plugin, record);
}

void FleetFixture::connectBrowser() {
    engine->parts().browser.setClient(std::make_shared<BitClient>(bit.base(), QString(), engine->parts().http));
}

QStringList FleetFixture::storedEvents() {
    QStringList out;
    for (const Event& e : engine->parts().store.events(false, 10000))
        out.append(e.level + u' ' + e.profile + u' ' + e.message);
    // Events logged at one virtual instant share a time, so they are sorted by text to make
    // comparisons stable.
    out.sort();  // events logged within one virtual instant share their time: order them by text
    return out;
}

}  // namespace wendar::test
