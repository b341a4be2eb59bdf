#pragma once

// A scripted browser world for the plugin operations of the engine: one managed window whose local API
// (ports, open, close, process ids, the version document) is an HTTP stand-in and whose DevTools endpoint
// is a scripted peer driven by a small model of the window's extensions. Extension workers appear as
// service-worker targets that answer the identity probe; the extensions page answers the inventory and
// enable/disable from the model; the scripted installer "loads" a run folder into the model. Packages
// come from the Orv stand-in, and time is virtual.

#include "EngineHarness.h"

#include "core/plugins/ExtensionInstaller.h"
#include "support/DevToolsPeer.h"
#include "support/HttpStandIn.h"
#include "support/OrvStandIn.h"

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace wendar::test {

struct ModelExtension {
    QString id;
    QString name;
    QString path;
    QString version;
    bool enabled = true;
    bool running = true;  // its worker is a target while it is enabled
};

class DeliveryWorld;

// The engine's sleeper in the world: the operations' own pauses (under 12 s) pass at once on the virtual
// clock and are recorded; the DevTools answer watchdogs wait on the virtual clock, which only a test
// moves, so a slow answer never times out by accident.
class PauseRecorder : public Sleeper {
public:
    explicit PauseRecorder(std::shared_ptr<VirtualClock> clock) : m_clock(std::move(clock)) {}
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override;
    // How many pauses of exactly `duration` were taken.
    int count(std::chrono::milliseconds duration) const { return static_cast<int>(pauses.count(duration)); }
    QList<std::chrono::milliseconds> pauses;

private:
    std::shared_ptr<VirtualClock> m_clock;
};

// Loads a folder into the model (its manifest gives name and version) and answers the new id; or fails.
class ScriptedInstaller : public ExtensionInstaller {
public:
    explicit ScriptedInstaller(DeliveryWorld& world) : m_world(world) {}
    bool authorized() override { return permitted; }
    void requestAccess() override {}
    QCoro::Task<QString> install(QString directory, QString name, CDP* cdp, qint64 pid) override;

    bool permitted = true;
    QString failure;           // non-empty: install fails with it
    bool startsRunning = true; // false: the new copy's worker never appears
    QStringList installed;     // the folders loaded, in order
    // A folder loaded under this id instead of the one its path gives (a browser that took it for an
    // extension it already has).
    QMap<QString, QString> loadedAs;

private:
    DeliveryWorld& m_world;
};

class DeliveryWorld {
public:
    static const QString kWindow;  // "w-1"
    static constexpr qint64 kPid = 4242;

    DeliveryWorld();
    ~DeliveryWorld();

    EngineHarness h;
    std::shared_ptr<PauseRecorder> sleeper;
    std::shared_ptr<ScriptedInstaller> installer;
    std::unique_ptr<Engine> engine;
    DevToolsPeer peer;
    OrvStandIn orv;

    // The window's extensions; call sync() after changing them from a test.
    QList<ModelExtension> extensions;
    void sync();
    ModelExtension* extension(const QString& id);
    // The run folder of a plugin of the managed window.
    QString runFolder(const QString& plugin) const;
    // Serves a valid package of name and version from the Orv stand-in.
    void servePackage(const QString& name, const QString& version);
    // Sets the window's running state (what "/browser/ports" reports).
    void setRunning(bool running) { m_running = running; }
    bool running() const { return m_running; }
    // Called when "/browser/ports" is asked, from the server's thread: return true to report the window
    // open from then on (a user opening it while a package downloads).
    std::function<bool(int call)> onPorts;

    // A script evaluated in an extension's worker answers this (by expression, any target).
    void answer(const QString& expression, const Evaluation& evaluation) { peer.setEvaluation(expression, evaluation); }
    QStringList evaluatedIn(const QString& target) const;
    // Browser API paths received, in order ("/browser/open", ...), without "/browser/ports".
    QStringList browserCalls() const;
    QJsonObject bodyOf(const QString& path, int index = 0) const;
    // "enable <id>" / "disable <id>", in order.
    QStringList controls() const { return m_controls; }
    QStringList events();  // messages, oldest first

private:
    bool peerKnows(const QString& name) const;

    std::atomic<bool> m_running{false};
    std::atomic<int> m_portsCalls{0};
    QStringList m_controls;

public:
    HttpStandIn browser;  // last: its threads stop before what its handlers use
};

}  // namespace wendar::test
