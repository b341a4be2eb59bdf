#pragma once

// The world of the plugin-update tests on the scripted browser: an engine on a temporary data folder whose
// plugin operations run the real update, restore and recovery code while installs and verifications are
// recorded stand-ins; the browser's local API and the window's DevTools version document on one loopback
// server; the scripted peer with one managed extension; the Orv stand-in serving the packages.

#include "EngineHarness.h"
#include "ScriptedExtension.h"

#include "core/plugins/PluginOperations.h"
#include "core/plugins/OperationRecords.h"
#include "support/DevToolsPeer.h"
#include "support/HttpStandIn.h"
#include "support/OrvStandIn.h"
#include "support/ProbeExtension.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace wendar::test {

inline const QString kWindow = QStringLiteral("w-upd");
inline const QString kPluginID = QStringLiteral("probe-a");
inline const QString kPluginName = QStringLiteral("Probe A");
inline const QString kCredential = QStringLiteral("device-credential-1");

// An update or resume record as a map of texts.
using Record = QMap<QString, QString>;
void saveUpdate(Engine& engine, const QString& window, const QString& plugin, const Record& record);
std::optional<Record> loadUpdate(Engine& engine, const QString& window, const QString& plugin);

// Plugin operations whose update, recovery and restore are the engine's own and whose install and
// verification are recorded stand-ins. The verification fails when `failVerify` says so, else when the
// model's running version differs from the installed one; it records the running version on the window.
class RecordingOperations : public PluginOperations {
public:
    explicit RecordingOperations(Engine* engine) : m_engine(engine) {}

    QCoro::Task<> installProfile(QString profile) override;
    QCoro::Task<> verifyRuntime(QString profile) override;
    QCoro::Task<> updatePlugin(Plugin plugin, QString profile) override;
    QCoro::Task<> recoverUpdates() override;

    QStringList calls;
    // Asked on each verification with its number (1 = first); a text is the failure to throw.
    std::function<std::optional<QString>(int)> failVerify;
    std::function<QString()> runningVersion;

private:
    Engine* m_engine;
    int m_verifications = 0;
};

// A plugin package of the test probe (manifest and background script).
PluginPackage probePackage(const QString& version, const QString& name = kPluginName);

class UpdateWorld {
public:
    UpdateWorld();
    ~UpdateWorld();

    // Whether "/browser/ports" lists the window.
    std::atomic<bool> open{true};

    EngineHarness h;
    std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
    std::unique_ptr<Engine> engine;
    RecordingOperations* operations = nullptr;
    OrvStandIn orv;
    DevToolsPeer peer;
    std::unique_ptr<ScriptedExtension> extension;
    HttpStandIn browser;  // last: its threads stop before what its handlers use

    Plugin plugin(const QString& version = QStringLiteral("1.0.1")) const { return Plugin(kPluginID, kPluginName, version); }
    QString runFolder() const;
    // The installed manifest's version, or "" when nothing is installed.
    QString installed() const;
    // The version in the kept previous copy, or "" when there is none.
    QString kept() const;
    std::optional<Record> record() const;
    std::optional<Record> resume() const;
    QStringList events() const;  // messages, oldest first
    // The pauses of exactly 500 ms taken so far.
    int settles() const;
    ManagedProfile window() const { return *engine->parts().book.find(kWindow); }
    std::optional<ManagedProfile> savedWindow() const;
};

}  // namespace wendar::test
