#pragma once

#include "core/engine/EngineEnvironment.h"
#include "core/network/HTTP.h"
#include "core/records/Connection.h"
#include "core/records/CreationJob.h"
#include "core/records/Event.h"
#include "core/records/ManagedProfile.h"
#include "core/records/Plugin.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendar {

class BrowserSession;
class CDP;
class EventLog;
class ExtensionInstaller;
class OperationsInForce;
class PackageFetcher;
class PackageManager;
class PluginDelivery;
class PluginOperations;
class Store;
class Vault;
class WindowBook;

// The console's model: the state the console shows, each field with its change signal, and the operations
// a user or the monitoring loop starts. The engine owns the data folder's store (as its exclusive owner),
// the window book, the event log, the browser session, the plugin run folders, the HTTP client and the
// package cache, shares the vault with its creator, and hands the work of each operation to the object
// that does it (the plugin steps, the patrol, the creation jobs).
//
// Published state: a setter emits the field's signal only when the value really changes. Getters return
// copies: never keep a position in profiles() or jobs() across a suspension; find the record again by id.
//
// Threads: main thread only. Operations that suspend let other main-thread work run between their steps.
// The engine lives for the whole process; tests let it finish (busy() false) before destroying it.
class Engine : public QObject {
    Q_OBJECT

public:
    // An operation run by perform(). Fails by throwing.
    using Action = std::function<QCoro::Task<>()>;

    // What the engine is made of, for the steps it hands work to and for tests that compose them.
    struct Parts {
        const QString& root;  // the data folder, links resolved
        Store& store;
        const Vault& vault;
        PackageManager& packages;
        PackageFetcher& packageCache;  // the last fetched package per plugin name; never persisted
        const std::shared_ptr<HTTP>& http;
        const Clock& clock;
        Sleeper& sleeper;
        WindowBook& book;
        BrowserSession& browser;
        EventLog& log;
        PluginOperations& operations;  // the plugin operations in force
        PluginDelivery& delivery;      // the engine's own plugin steps
    };

    // The engine of a data folder (absent: defaultRoot()). Writes nothing; fails, leaving nothing running,
    // when the store, the package folder, a stored record or the event log cannot be opened or read.
    static std::unique_ptr<Engine> create(std::optional<QString> root, std::shared_ptr<const Vault> vault,
                                          EngineEnvironment environment = {});
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    static QString defaultRoot();
    // The console's version text, worked out once from the main bundle.
    static QString version();
    // The same rule on a given short-version value (absent: the fallback version).
    static QString versionFrom(const std::optional<QString>& shortVersion);

    // ---- Published state ----
    Connection connection() const;
    QList<ManagedProfile> profiles() const;
    QList<CreationJob> jobs() const;
    // The newest stored events, newest first; reloaded after every logged event.
    QList<Event> events() const;
    // Browser windows listed at the last browser connection, offered for take-over.
    QList<ManagedProfile> available() const;

    // The Orv plugin catalog of the last hello; never persisted.
    QList<Plugin> catalog() const { return m_catalog; }
    void setCatalog(const QList<Plugin>& catalog);
    QString bitStatus() const { return m_bitStatus; }
    void setBitStatus(const QString& status);
    QString orvStatus() const { return m_orvStatus; }
    void setOrvStatus(const QString& status);
    // True while an action runs inside perform(); only perform() sets it.
    bool busy() const { return m_busy; }
    // While set (an application update is being installed), perform() starts nothing.
    bool applicationUpdatePending() const { return m_applicationUpdatePending; }
    void setApplicationUpdatePending(bool pending);
    // The redacted text of the last failed action; the console empties it to dismiss it.
    QString error() const { return m_error; }
    void setError(const QString& error);
    // The running or last action's title with its outcome.
    QString activity() const { return m_activity; }
    void setActivity(const QString& activity);
    QString selfTestReport() const { return m_selfTestReport; }
    void setSelfTestReport(const QString& report);

    // ---- What the console asks besides ----
    bool isolatedQA() const { return m_isolatedQA; }
    // Loads plugin folders into running windows; null when the environment gave none.
    std::shared_ptr<ExtensionInstaller> installer() const { return m_environment.installer; }
    // Start time of the last patrol, seconds since 1970.
    double lastCycle() const { return m_lastCycle; }
    bool monitoring() const { return m_monitoring; }
    Parts parts();

    // ---- Saving, the event log and the action runner ----
    // Saves the window book's records; the first failing write ends it (see WindowBook::save).
    void persist();
    // Stores one event (see EventLog::record) and publishes the reloaded events.
    void log(const QString& message, const QString& level, const QString& profile, const QString& task);
    // Runs `action` as the one busy action and saves; a failure becomes the redacted error and an event.
    // Never fails; false at once while another runs or an application update is pending.
    QCoro::Task<bool> perform(QString title, Action action);

    // ---- Automatic mode and the legacy agent (AutomaticMode.cpp) ----
    // Switches automatic mode; switching on checks its conditions and first hands the legacy agent over.
    // Synchronous; blocks on the system's tool.
    void setAutomatic(bool on);
    // Pauses automatic mode and starts the legacy agent again from the kept backup.
    void restoreLegacy();
    static QString legacyAgentPath();
    static QString legacyAgentAsidePath();
    QString legacyBackupPath() const;

    // ---- Orv server (EngineHello/Login/Migration.cpp) ----
    // Reports the device, its windows and pending events and applies the reply; with `credential` that
    // text is the device credential, else the stored one. What was applied before a failure stays.
    QCoro::Task<> heartbeat(std::optional<QString> credential = std::nullopt);
    // The headers carrying the stored device credential (added to the secrets); fails when none usable.
    HttpHeaders orvHeaders();
    // Enrols the device through an administrator's login on `base`, proved by a test hello; on a failure
    // after the address was switched, the previous address is put back and saved.
    QCoro::Task<> login(QString base, QString username, QString password);
    // Takes the legacy agent's credential, server address and machine id over; nothing is sent.
    void migrateLegacy();
    static QString legacyConfigPath();

    // Writes the diagnostics file to `path` atomically.
    void exportDiagnostics(const QString& path);

    // ---- Browser (EngineBrowser.cpp) ----
    // Finds a working address and key of the browser's local API (the manual pair only, when both are
    // given), keeps them, lists the offered windows and sets the browser status.
    QCoro::Task<> connectBit(std::optional<QString> manualBase = std::nullopt,
                             std::optional<QString> manualKey = std::nullopt);
    // The start-up: browser connection, recovery of interrupted updates, then the hello when a device
    // credential is stored.
    QCoro::Task<> restoreConnection();

    // ---- Live room (EngineLiveRoom.cpp) ----
    // Stores a window's live room (normalised; empty clears) and manual flag and resets its gate.
    void setRoom(const QString& profile, const QString& room, bool manual);
    // Opens or closes the window's managed live page, the one tab recorded in its targetID.
    QCoro::Task<> livePage(QString profile, bool open);
    // One patrol watch of a window's room (`window`: the patrol's snapshot): sample, gate, live page, save.
    QCoro::Task<> watchRoom(ManagedProfile window);
    // Starts a window through the browser's local API, then verifies its plugins.
    QCoro::Task<> openProfile(QString profile);

    // ---- Monitoring (MonitorLoop.cpp, Patrol.cpp) ----
    // Starts the monitoring loop once; a later call does nothing.
    void startMonitoring();
    // One patrol of the managed windows, when automatic mode is on and one is due.
    QCoro::Task<> cycle();

    // ---- Windows and plugins ----
    // Records a job for a new window with these plugins (network settings from `templateID`) and runs it.
    QCoro::Task<> create(QString name, QList<Plugin> plugins, std::optional<QString> templateID);
    // Runs a recorded job from where it stands; a window is never created twice.
    QCoro::Task<> resume(QString id);
    // Takes over an offered window with the chosen plugins.
    QCoro::Task<> adopt(ManagedProfile profile, QList<Plugin> plugins);
    // Adds a plugin to a managed window, or replaces the one with the same id.
    QCoro::Task<> assign(Plugin plugin, QString profile);
    // The user's one-step rollback of a plugin in a closed window.
    QCoro::Task<> rollbackPlugin(Plugin plugin, QString profile);
    // The self-test of the install chain, published line by line in selfTestReport().
    QCoro::Task<> selfTest();
    // Replaces the plugin operations in force (tests inject a recording fake). Never null.
    void setPluginOperations(std::unique_ptr<PluginOperations> operations);

Q_SIGNALS:
    void connectionChanged();
    void profilesChanged();
    void jobsChanged();
    void eventsChanged();
    void catalogChanged();
    void availableChanged();
    void bitStatusChanged();
    void orvStatusChanged();
    void busyChanged();
    void applicationUpdatePendingChanged();
    void errorChanged();
    void activityChanged();
    void selfTestReportChanged();

private:
    // Everything construction reads from the data folder, in the order the engine loads it.
    struct Foundation;

    static Foundation open(std::optional<QString> root, std::shared_ptr<const Vault> vault, EngineEnvironment environment);
    explicit Engine(Foundation foundation);
    void setBusy(bool busy);
    void handOverLegacyAgent();

    EngineEnvironment m_environment;  // first: the store's clock must outlive the store

    // Constant after construction.
    bool m_isolatedQA;
    QString m_root;
    std::unique_ptr<Store> m_store;
    std::shared_ptr<const Vault> m_vault;
    std::unique_ptr<PackageManager> m_packages;
    std::shared_ptr<HTTP> m_http;
    std::unique_ptr<PackageFetcher> m_packageCache;
    std::unique_ptr<WindowBook> m_book;
    std::unique_ptr<EventLog> m_log;
    std::unique_ptr<BrowserSession> m_browser;
    std::unique_ptr<OperationsInForce> m_operations;
    std::unique_ptr<PluginDelivery> m_delivery;

    // Published.
    QList<Plugin> m_catalog;
    QString m_bitStatus;
    QString m_orvStatus;
    bool m_busy = false;
    bool m_applicationUpdatePending = false;
    QString m_error;
    QString m_activity;
    QString m_selfTestReport;

    // Monitoring.
    bool m_monitoring = false;
    double m_lastCycle = 0;
};

}  // namespace wendar
