#pragma once

#include "EngineHarness.h"
#include "RecordingPluginOperations.h"

#include "core/engine/Engine.h"
#include "core/plugins/ExtensionInstaller.h"
#include "support/BitStandIn.h"
#include "support/DevToolsPeer.h"
#include "support/OrvStandIn.h"
#include "support/RoomPages.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace wendar::test {

// Grants or refuses the install permission; never installs.
class PermissionOnlyInstaller final : public ExtensionInstaller {
public:
    std::atomic<bool> granted{true};
    bool authorized() override { return granted; }
    void requestAccess() override {}
    QCoro::Task<QString> install(QString, QString, CDP*, qint64) override;
};

// An engine among stand-ins of everything it talks to while it patrols and creates windows: the browser's
// local API (windows without real browsers; every open window's DevTools endpoint is one scripted peer),
// the Orv server (accepting the stored device credential), the live-room pages, and plugin operations
// that only record their calls. Automatic mode is on and the browser's configuration file in the
// temporary home points at the browser stand-in.
class FleetFixture : public ::testing::Test {
protected:
    static constexpr const char* kCredential = "device-credential-0001";

    FleetFixture();
    ~FleetFixture() override;

    // A new engine on the same data folder, environment and stand-ins (the previous one must be gone).
    void makeEngine();

    // A browser window and its managed record (manual takeover off when it has a room).
    QString addWindow(const QString& name, const QList<Plugin>& plugins = {}, const QString& room = {},
                      const QString& status = QString::fromUtf8(ManagedProfile::kInitialStatus));
    // The installed copy of a plugin in a window, as the package manager reads it: a manifest with this
    // "version" value.
    void installManifest(const QString& window, const QString& plugin, const QJsonValue& version);
    // The kv record "update:<window>:<plugin>".
    void saveUpdateRecord(const QString& window, const QString& plugin, const QMap<QString, QString>& record);
    // A browser client on the stand-in, as a successful connection leaves it.
    void connectBrowser();

    // Every stored event as "level profile message", sorted.
    QStringList storedEvents();
    std::optional<ManagedProfile> window(const QString& id) const { return engine->parts().book.find(id); }

    EngineHarness h;
    std::shared_ptr<RecordingPluginOperations::Record> ops = std::make_shared<RecordingPluginOperations::Record>();
    std::shared_ptr<PermissionOnlyInstaller> installer = std::make_shared<PermissionOnlyInstaller>();
    OrvStandIn orv;
    RoomStandIn rooms;
    DevToolsPeer peer;
    // How many more "/browser/ports" calls answer; then the browser API fails every call of that path.
    std::atomic<int> portsLeft{-1};
    BitStandIn bit{BitStandInOptions{.realBrowsers = false}};  // after what its handlers use
    std::unique_ptr<Engine> engine;
};

}  // namespace wendar::test
