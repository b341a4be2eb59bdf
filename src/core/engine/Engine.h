#pragma once

#include "core/engine/EngineEnvironment.h"
#include "core/network/HTTP.h"
#include "core/plugins/PackageFetcher.h"
#include "core/plugins/PackageManager.h"
#include "core/plugins/PluginOperations.h"
#include "core/records/Connection.h"
#include "core/records/CreationJob.h"
#include "core/records/Event.h"
#include "core/records/ManagedProfile.h"
#include "core/records/Plugin.h"
#include "core/storage/Store.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace wendar {

class BitClient;
class CDP;
class ExtensionInstaller;
class Vault;

// The one model object of the console. It owns the data folder's store (as its exclusive owner), the
// plugin run folders, the HTTP client and the package cache, shares the vault with its creator, and runs
// every user-started operation and every monitoring pass through perform().
//
// Published state: each published field has a getter, a setter and its own change signal
// (<field>Changed(), no arguments; read the getter). A setter emits only when the value really changes.
// Getters return copies (lists are implicitly shared, so copies are cheap): never keep a position in
// profiles() or jobs() across a suspension; find the record again by id (profile(), updateProfile()).
//
// Threads: main thread only. The engine holds no lock of its own; operations that suspend let other
// main-thread work run between their steps. The engine lives for the whole process; tests let it finish
// (busy() false) before destroying it.
class Engine : public QObject {
    Q_OBJECT

public:
    // An operation run by perform(). Fails by throwing.
    using Action = std::function<QCoro::Task<>()>;

    static constexpr int kShownEvents = 200;
    static constexpr int kExportedEvents = 10000;

    // Everything construction reads from the data folder, in the order the engine loads it. open() fails,
    // leaving nothing running, when the store cannot be opened or is owned by another console, the package
    // folder is refused or cannot be made, a stored record cannot be read or decoded, or the event log
    // cannot be read. Nothing is written: a default connection record (and its new machine id) reaches the
    // store only with the first persist().
    struct Foundation {
        EngineEnvironment environment;
        QString root;  // the data folder, links resolved
        std::unique_ptr<Store> store;
        std::shared_ptr<const Vault> vault;
        std::unique_ptr<PackageManager> packages;
        Connection connection;
        QList<ManagedProfile> profiles;
        QList<CreationJob> jobs;
        QList<Event> events;
        QMap<QString, QString> enrollments;
        QMap<QString, QString> tokenReceipts;
    };
    // `root`: the data folder; absent: the home folder + "Library/Application Support/Orv Wendar".
    static Foundation open(std::optional<QString> root, std::shared_ptr<const Vault> vault,
                           EngineEnvironment environment = {});

    // The engine of a data folder: open(), then an engine on what it read. Throws what open() throws.
    static std::unique_ptr<Engine> create(std::optional<QString> root, std::shared_ptr<const Vault> vault,
                                          EngineEnvironment environment = {});
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The home folder + "Library/Application Support/Orv Wendar".
    static QString defaultRoot();
    // The console's version text: the main bundle's "CFBundleShortVersionString" when it is a text, else
    // "3.0.0"; worked out once, on first use.
    static QString version();
    // The same rule on a given Info.plist value (absent or not a text gives "3.0.0").
    static QString versionFrom(const std::optional<QString>& shortVersion);

    // ---- Published state ----
    Connection connection() const { return m_connection; }
    void setConnection(const Connection& connection);
    // Changes the connection record in place and publishes it.
    void updateConnection(const std::function<void(Connection&)>& change);

    QList<ManagedProfile> profiles() const { return m_profiles; }
    void setProfiles(const QList<ManagedProfile>& profiles);
    // The window with this id as it is now, or nullopt.
    std::optional<ManagedProfile> profile(const QString& id) const;
    // Finds the window by id and changes it in place in one step (no suspension between finding and
    // writing), then publishes the list. false, and nothing changed, when no window has that id.
    bool updateProfile(const QString& id, const std::function<void(ManagedProfile&)>& change);

    QList<CreationJob> jobs() const { return m_jobs; }
    void setJobs(const QList<CreationJob>& jobs);
    std::optional<CreationJob> job(const QString& id) const;
    bool updateJob(const QString& id, const std::function<void(CreationJob&)>& change);

    // The newest 200 stored events, newest first; reloaded after every logged event.
    QList<Event> events() const { return m_events; }
    void setEvents(const QList<Event>& events);

    // The Orv plugin catalog of the last hello; never persisted.
    QList<Plugin> catalog() const { return m_catalog; }
    void setCatalog(const QList<Plugin>& catalog);

    // Browser windows listed at the last browser connection, offered for take-over.
    QList<ManagedProfile> available() const { return m_available; }
    void setAvailable(const QList<ManagedProfile>& available);

    QString bitStatus() const { return m_bitStatus; }
    void setBitStatus(const QString& status);
    QString orvStatus() const { return m_orvStatus; }
    void setOrvStatus(const QString& status);

    // True while an action runs inside perform(); only perform() sets it.
    bool busy() const { return m_busy; }

    // Set by the console's application-update controller while it installs an update: perform() then
    // starts nothing.
    bool applicationUpdatePending() const { return m_applicationUpdatePending; }
    void setApplicationUpdatePending(bool pending);

    // The redacted text of the last failed action; the console empties it to dismiss the banner.
    QString error() const { return m_error; }
    void setError(const QString& error);

    // The running or last action's title with its outcome.
    QString activity() const { return m_activity; }
    void setActivity(const QString& activity);

    QString selfTestReport() const { return m_selfTestReport; }
    void setSelfTestReport(const QString& report);

    // ---- Services and bookkeeping ----
    bool isolatedQA() const { return m_isolatedQA; }
    // The data folder, links resolved.
    const QString& root() const { return m_root; }
    Store& store() { return *m_store; }
    const Vault& vault() const { return *m_vault; }
    PackageManager& packages() { return *m_packages; }
    // Shared with the requests in flight and with the clients that borrow it (room samples, Orv calls).
    const std::shared_ptr<HTTP>& http() const { return m_http; }
    // The last fetched package per plugin name; never persisted.
    PackageFetcher& packageCache() { return m_packageCache; }
    const Clock& clock() const { return *m_environment.clock; }
    Sleeper& sleeper() { return *m_environment.sleeper; }

    // The browser's local-API client of the last successful browser connection; null until then.
    std::shared_ptr<BitClient> bit() const { return m_bit; }
    void setBit(std::shared_ptr<BitClient> bit);

    // Literal secrets hidden in every logged or shown text.
    const QStringList& secrets() const { return m_secrets; }
    // Adds a secret unless it is empty or already known.
    void addSecret(const QString& secret);
    // The text with every known secret and credential pattern hidden, as it may be logged or shown.
    QString redact(const QString& text) const;

    // Start time of the last patrol, seconds since 1970.
    double lastCycle() const { return m_lastCycle; }
    void setLastCycle(double at) { m_lastCycle = at; }

    // Window registrations waiting for the server (window id -> request id); persisted.
    const QMap<QString, QString>& enrollments() const { return m_enrollments; }
    void setEnrollments(const QMap<QString, QString>& enrollments) { m_enrollments = enrollments; }
    // Receipt digests of confirmed plugin tokens ("<window>:<plugin>" -> digest); persisted.
    const QMap<QString, QString>& tokenReceipts() const { return m_tokenReceipts; }
    void setTokenReceipts(const QMap<QString, QString>& receipts) { m_tokenReceipts = receipts; }

    // ---- Persistence and the event log ----
    // Saves "connection", "profiles", "jobs", "enrollments" and "token-receipts", in this order, each as
    // its own upsert. The first failure ends it: the records before it stay saved, the later ones unwritten.
    void persist();
    // Stores one event (the message redacted, a new id, the current time), then reloads events(). A store
    // failure passes up; when storing failed, events() is not reloaded.
    void log(const QString& message, const QString& level, const QString& profile, const QString& task);

    // ---- Action runner ----
    // Runs `action` once, unless an action is already running or an application update is pending: then
    // it returns false at once and changes nothing. Otherwise sets busy, empties error, shows the title as
    // the activity, awaits the action and saves the records. Success: activity = title + "完成". Failure
    // of the action or of the save: error = the redacted description, activity = title + "未完成", one
    // "error" event, and one more save (whose failure, like a failure to record the event, is swallowed).
    // busy is cleared on every way out; never fails; true once the action has run, whatever its outcome.
    QCoro::Task<bool> perform(QString title, Action action);

    // ---- Automatic mode and the legacy agent ----
    // Switching off only saves autoRun false. Switching on requires a passed self-test, a connected Orv
    // server and, in the test environment, only windows that the engine's creation jobs made; outside the
    // test environment it then stops the legacy agent and moves its launch-agent file aside (keeping a
    // backup in the data folder), and finally saves autoRun true. Synchronous; blocks on the tool.
    void setAutomatic(bool on);
    // Pauses automatic mode and gives the machine back to the legacy agent from the kept backup.
    void restoreLegacy();

    // Legacy agent paths: the launch-agent file, its moved-aside name, and the backup in the data folder.
    static QString legacyAgentPath();
    static QString legacyAgentAsidePath();
    QString legacyBackupPath() const;

    // ---- Orv server: hello, login and enrolment, legacy migration (EngineHello/Login/Migration.cpp) ----
    // Keychain account of the device credential.
    static const QString kDeviceTokenAccount;  // "orv-device-token"
    // Keychain account of the plugin token of one window and plugin: "plugin:<window>:<plugin>".
    static QString pluginTokenAccount(const QString& windowID, const QString& pluginID);
    // Key of tokenReceipts for one window and plugin: "<window>:<plugin>".
    static QString receiptKey(const QString& windowID, const QString& pluginID);
    // The receipt of a plugin token: lower-case hexadecimal SHA-256 of the build's 8-character receipt
    // prefix followed by the token (UTF-8). The hello sends it; the runtime verification records it.
    static QString receiptDigest(const QString& token);

    // The hello: reports the device, its windows and up to 50 pending events (oldest first) to the Orv
    // server and applies the reply (acknowledged events, accepted registrations, withdrawn windows, save,
    // catalog, plugin tokens, orvStatus). With `credential` that text is the device credential; without,
    // the stored one (orvHeaders()). Fails with the error of the step that failed; what was applied
    // before a failure stays applied.
    QCoro::Task<> heartbeat(std::optional<QString> credential = std::nullopt);
    // The headers of every request that carries the stored device credential; adds the credential to the
    // secrets. Fails with "请先连接 Orv，或迁移本机旧Wendar" when none usable is stored.
    HttpHeaders orvHeaders();

    // Enrols this device through an administrator's login on `base`: checks the address, logs in (the
    // role must be "admin"), has a device credential issued, proves it with a test hello on `base`, then
    // keeps the credential in the keychain and `base` as the server address. When the test hello, the
    // keychain write or the save fails, the previous server address is put back and saved. The password
    // and the administrator's token live only in this call.
    QCoro::Task<> login(QString base, QString username, QString password);

    // Takes the device credential, the server address and (outside the test environment, when valid) the
    // machine id over from the legacy agent's configuration file, switches automatic mode off, saves and
    // logs. Nothing is sent. A refused file changes nothing.
    void migrateLegacy();
    // The legacy agent's configuration file: the home folder + ".orv-helper/config.json".
    static QString legacyConfigPath();

    // ---- Diagnostics ----
    // Writes the diagnostics object (version, machine id, both statuses, the newest 10000 events and every
    // window's state) to `path` atomically: on any failure the file at `path` is left as it was.
    void exportDiagnostics(const QString& path);

    // ---- Browser connection (EngineBrowser.cpp) ----
    // Finds a working address and key of the browser's local API and keeps them. With both a manual
    // address and a manual key only that pair is tried; otherwise the pair in the browser's configuration
    // file (unreadable or unusable: no candidate), then the saved address with the key stored in "bit-key"
    // (a keychain that cannot be read ends the call). The first pair whose window list answers, whose key
    // is stored and whose address is saved becomes bit(); available() lists its windows, bitStatus() says
    // "已连接 · <n> 个窗口". No pair: "未发现本地接口" and "请先打开比特浏览器并启用本地 API，Wendar会自动读取并保存连接";
    // every pair failed: "连接中断" and "无法连接比特本地 API；…". An address the client refuses (not plain
    // http on the loopback) ends the call with the client's message, bitStatus() unchanged.
    QCoro::Task<> connectBit(std::optional<QString> manualBase = std::nullopt,
                             std::optional<QString> manualKey = std::nullopt);

    // ---- Live room and the managed live page (EngineLiveRoom.cpp) ----
    // Stores a window's live room (normalised; an empty text clears it) and its manual-takeover flag and
    // resets its broadcast gate. An unknown window id changes nothing. A room that does not normalise, or
    // a change of room while a managed live page is recorded ("请先关闭当前托管直播页，再更换房间"), fails
    // and changes nothing; a failed save leaves the change in memory.
    void setRoom(const QString& profile, const QString& room, bool manual);
    // Opens (or closes) the managed live page of a window: one tab on the room page, created over the
    // window's DevTools connection and recorded in targetID. Opening does nothing while the recorded tab,
    // or any tab, shows the room page; opening a window that is not running starts it first
    // (openProfile). Closing closes only the recorded tab while it still shows the room page (keeping one
    // tab in the window), and only forgets it when it is gone, shows another address, or the window is
    // not running. No window or no room: nothing, without any browser traffic. Failures are thrown, none
    // is logged here.
    QCoro::Task<> livePage(QString profile, bool open);
    // One watch of a window's live room, as the patrol runs it for each window: samples `window.room`
    // (the patrol's snapshot) unless the window is under manual takeover or has no room, folds the
    // observation into the window's current gate, logs a change of state, opens the live page while the
    // gate answers "live" and closes it once it answers "offline", then saves. A window that left the list
    // while its room was sampled is skipped and nothing is saved. Failures are thrown.
    QCoro::Task<> watchRoom(ManagedProfile window);
    // Starts a window through the browser's local API ("请先连接比特" without a browser connection), then
    // verifies the plugins running in it (verifyRuntime). Virtual so that tests can stand in for what
    // opening a window involves.
    virtual QCoro::Task<> openProfile(QString profile);

    // ---- Monitoring loop and patrol (MonitorLoop.cpp, Patrol.cpp) ----
    // Starts the monitoring loop, once (a later call does nothing). The loop sleeps 20 s before every
    // pass, the first included, and starts its next sleep only when the pass has returned. A pass that
    // finds an action running does nothing; otherwise it runs the patrol as "自动巡检" while automatic
    // mode is on, else the hello as "同步设备日志" when a non-empty device credential can be read. The
    // loop holds the engine weakly and ends at the first wake after the engine is gone.
    void startMonitoring();
    bool monitoring() const { return m_monitoring; }
    // One patrol of the managed windows, due once automatic mode is on and 20 s have passed since the
    // last one began: browser connection, update recovery, runtime verification of the running windows,
    // the hello, then per window its plugin updates, its deferred install and its live room. A failure
    // before the per-window work ends the patrol; one window's failure is recorded on it and the patrol
    // goes on with the next.
    QCoro::Task<> cycle();

    // ---- Window creation jobs (CreationJobs.cpp) ----
    // Records a job for a new window of that name (its first 80 characters, blanks kept) with these
    // plugins, copying the network settings of window `templateID` (none: local network), and runs it.
    QCoro::Task<> create(QString name, QList<Plugin> plugins, std::optional<QString> templateID);
    // Runs a recorded job from where it stands: finds the window tagged with the job's marker or creates
    // it (never a second time once a create request went out), registers it, sends the hello and
    // installs its plugins. A failure after the browser check is written into the job's error.
    QCoro::Task<> resume(QString id);
    // Loads plugin folders into running windows; null when the environment gave none.
    std::shared_ptr<ExtensionInstaller> installer() const { return m_environment.installer; }

    // ---- Plugin delivery (core/plugins) ----
    // Takes over a window of available() with the chosen plugins (manual takeover on), registers it for
    // the Orv server, saves, runs the hello and installs ("这个窗口已在Wendar中", "请选择至少一个插件").
    QCoro::Task<> adopt(ManagedProfile profile, QList<Plugin> plugins);
    // Adds a plugin to a managed window, or replaces the entry with the same id ("窗口未接管"), saves, runs
    // the hello, then installs a new plugin or updates one that was listed.
    QCoro::Task<> assign(Plugin plugin, QString profile);
    // The migration journal of a window (core/plugins/MigrationJournal).
    QCoro::Task<> prepareMigration(CDP* cdp, QString profile, Plugin plugin);
    QCoro::Task<> recoverMigration(QString profile);
    // The validated package of a plugin from the Orv server, cached per name while its version is wanted.
    QCoro::Task<PluginPackage> fetchPackage(Plugin plugin);
    // The operations below hand the work to the engine's PluginOperations.
    QCoro::Task<> installProfile(QString profile);
    QCoro::Task<> verifyRuntime(QString profile);
    QCoro::Task<> updatePlugin(Plugin plugin, QString profile);
    QCoro::Task<> recoverUpdates();
    // Replaces the plugin operations (tests inject a recording fake). Never null.
    void setPluginOperations(std::unique_ptr<PluginOperations> operations);
    PluginOperations& pluginOperations() { return *m_pluginOperations; }
    // The engine's own plugin operations (built at construction).
    std::unique_ptr<PluginOperations> makePluginOperations();

    // ---- Rollback and restore of plugin updates (core/plugins/UpdateRecovery) ----
    // The user's one-step rollback of a plugin in a closed window, verified by opening the window.
    QCoro::Task<> rollbackPlugin(Plugin plugin, QString profile);
    // Puts back the version that the update recorded in `transaction` (its update record) replaced.
    QCoro::Task<> restoreUpdate(Plugin plugin, QString profile, QMap<QString, QString> transaction);

    // ---- Self-test of the install chain (core/plugins/SelfTest) ----
    // Runs the whole self-test in a window of its own, publishing its lines in selfTestReport(); records
    // "self-test-passed" after a complete passing run. Throws the error that ended the run.
    QCoro::Task<> selfTest();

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

protected:
    explicit Engine(Foundation foundation);
    void setBusy(bool busy);

private:
    void handOverLegacyAgent();

    bool m_monitoring = false;

    EngineEnvironment m_environment;  // first: the store's clock must outlive the store

    // Published.
    Connection m_connection;
    QList<ManagedProfile> m_profiles;
    QList<CreationJob> m_jobs;
    QList<Event> m_events;
    QList<Plugin> m_catalog;
    QList<ManagedProfile> m_available;
    QString m_bitStatus;
    QString m_orvStatus;
    bool m_busy = false;
    bool m_applicationUpdatePending = false;
    QString m_error;
    QString m_activity;
    QString m_selfTestReport;

    // Constant after construction.
    bool m_isolatedQA;
    QString m_root;
    std::unique_ptr<Store> m_store;
    std::shared_ptr<const Vault> m_vault;
    std::unique_ptr<PackageManager> m_packages;
    std::shared_ptr<HTTP> m_http;

    // Plain state.
    std::shared_ptr<BitClient> m_bit;
    QStringList m_secrets;
    double m_lastCycle = 0;
    PackageFetcher m_packageCache;
    QMap<QString, QString> m_enrollments;
    QMap<QString, QString> m_tokenReceipts;
    std::unique_ptr<PluginOperations> m_pluginOperations;
};

}  // namespace wendar
