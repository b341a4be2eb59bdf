/*
 * Builds the engine in two stages. The static open() checks the vault, clock and sleeper and opens
 * the store. It makes the data folder canonical, creates the package manager and loads every
 * stored record into a Foundation. Only then does the private constructor move those pieces into
 * members, build the HTTP client, the window book, the event log and the plugin delivery that all
 * share them, and forward the book's and log's signals as the engine's own. The publish helper
 * gives each published field a setter that emits its signal only on a real change.
 */
#include "core/engine/Engine.h"

#include "core/engine/OperationsInForce.h"
#include "core/plugins/PackageFetcher.h"
#include "core/plugins/PackageManager.h"
#include "core/plugins/PluginDelivery.h"
#include "core/state/BrowserSession.h"
#include "core/state/EventLog.h"
#include "core/state/WindowBook.h"
#include "core/storage/Store.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"
#include "platform/BundleInfo.h"
#include "platform/Paths.h"

namespace wendar {

namespace {

// Relative to the user's home folder; defaultRoot() resolves it with platform::homePath.
const QString kDataFolder = QStringLiteral("Library/Application Support/Orv Wendar");
const QString kPackageFolder = QStringLiteral("Plugins");
// Used by versionFrom when the main bundle has no short-version string.
const QString kFallbackVersion = QStringLiteral("3.0.0");

// Assigns and emits only on a real change.
template <typename T, typename Signal> void publish(Engine* engine, T& field, const T& value, Signal signal) {
    // Needs operator== on T, so QList<Plugin> compares element by element; setting the same
    // catalog twice emits nothing.
    if (field == value) return;
    field = value;
    // The signal arrives as a member-function pointer and is called on the engine, so one template
    // serves every setter.
    Q_EMIT(engine->*signal)();
}

}  // namespace

// Everything is gathered here before an Engine exists, so a throw anywhere in open() leaves no
// half-built engine and no connected signals.
struct Engine::Foundation {
    EngineEnvironment environment;
    QString root;  // the data folder, links resolved
    std::unique_ptr<Store> store;
    std::shared_ptr<const Vault> vault;
    std::unique_ptr<PackageManager> packages;
    WindowBook::Records records;
    QList<Event> events;
};

// Fails when the store cannot be opened or belongs to another console, the package folder is refused or
// cannot be made, or a stored record or the event log cannot be read.
Engine::Foundation Engine::open(std::optional<QString> root, std::shared_ptr<const Vault> vault,
                                EngineEnvironment environment) {
    // Checked before the store is opened, so these failures touch no folder.
    if (!vault) throw PlatformError(QStringLiteral("the engine needs a vault"));
    if (!environment.clock || !environment.sleeper) throw PlatformError(QStringLiteral("the engine needs a clock and a sleeper"));

    Foundation f;
    // An absent root means the folder under the user's home.
    const QString folder = root.value_or(defaultRoot());
    // Creates the folder (0700), takes the owner lock and opens "state.sqlite" (0600).
    f.store = std::make_unique<Store>(folder, true, environment.clock.get());
    // The browser records extension folders with links resolved, and run folders are compared with those
    // paths as exact texts: the data folder is made canonical once, now that it exists.
    f.root = platform::canonical(folder);
    f.vault = std::move(vault);
    // Built on the canonical root, so the package paths match the link-resolved paths the browser
    // records.
    f.packages = std::make_unique<PackageManager>(f.root + u'/' + kPackageFolder);
    // Nothing read here is written: a default connection record (and its new machine id) reaches the store
    // only with the first save.
    WindowBook::Records& r = f.records;
    // Each missing record falls back to its default instead of failing; only a record that exists
    // but cannot be read throws.
    r.connection = f.store->load<Connection>(WindowBook::kConnectionKey).value_or(Connection());
    r.windows = f.store->load<QList<ManagedProfile>>(WindowBook::kProfilesKey).value_or(QList<ManagedProfile>());
    r.jobs = f.store->load<QList<CreationJob>>(WindowBook::kJobsKey).value_or(QList<CreationJob>());
    f.events = f.store->events(false, EventLog::kShownEvents);
    r.enrollments = f.store->load<QMap<QString, QString>>(WindowBook::kEnrollmentsKey).value_or(QMap<QString, QString>());
    r.tokenReceipts =
        f.store->load<QMap<QString, QString>>(WindowBook::kTokenReceiptsKey).value_or(QMap<QString, QString>());
    // Moved last because the store already holds the clock's raw pointer; moving the owning
    // pointer keeps the same clock alive in m_environment, which is declared before m_store and so
    // is destroyed after it.
    f.environment = std::move(environment);
    return f;
}

std::unique_ptr<Engine> Engine::create(std::optional<QString> root, std::shared_ptr<const Vault> vault,
                                       EngineEnvironment environment) {
    // Plain new because the constructor is private and std::make_unique could not reach it.
    return std::unique_ptr<Engine>(new Engine(open(std::move(root), std::move(vault), std::move(environment))));
}

// The initializers run in member declaration order, not list order. m_http reads m_environment,
// and m_book and m_log read m_store, so each must stay declared after what it uses.
Engine::Engine(Foundation f)
    : m_environment(std::move(f.environment)),
      m_isolatedQA(m_environment.isolatedQA),
      m_root(std::move(f.root)),
      m_store(std::move(f.store)),
      m_vault(std::move(f.vault)),
      m_packages(std::move(f.packages)),
      m_http(std::make_shared<HTTP>(m_environment.httpTimeouts)),
      m_book(std::make_unique<WindowBook>(*m_store, std::move(f.records))),
      m_log(std::make_unique<EventLog>(*m_store, *m_environment.clock, std::move(f.events))),
      m_browser(std::make_unique<BrowserSession>()),
      m_operations(std::make_unique<OperationsInForce>()),
      m_bitStatus(QStringLiteral("待检测")),
      m_orvStatus(QStringLiteral("尚未连接")),
      m_activity(QStringLiteral("准备就绪")) {
    // The package downloads carry the device credential and go to the server address of the moment.
    PackageFetcher::Origin origin{[this] { return m_book->connection().orvBase; }, [this] { return orvHeaders(); }};
    m_packageCache = std::make_unique<PackageFetcher>(*m_http, std::move(origin));
    // Created after m_packageCache and every part it references. Its hello callback re-enters the
    // engine's heartbeat(), so it must not run before construction finishes.
    m_delivery = std::make_unique<PluginDelivery>(PluginDelivery::Parts{.book = *m_book,
                                                                        .browser = *m_browser,
                                                                        .log = *m_log,
                                                                        .store = *m_store,
                                                                        .vault = *m_vault,
                                                                        .packages = *m_packages,
                                                                        .fetcher = *m_packageCache,
                                                                        .http = m_http,
                                                                        .clock = *m_environment.clock,
                                                                        .sleeper = *m_environment.sleeper,
                                                                        .installer = m_environment.installer,
                                                                        .operations = *m_operations,
                                                                        .hello = [this] { return heartbeat(); }});
    // Until setPluginOperations replaces them, the operations in force are the engine's own
    // delivery.
    m_operations->set(*m_delivery);

    // The console subscribes to the engine alone, so the book's and log's change signals are
    // forwarded as engine signals.
    connect(m_book.get(), &WindowBook::connectionChanged, this, &Engine::connectionChanged);
    connect(m_book.get(), &WindowBook::windowsChanged, this, &Engine::profilesChanged);
    connect(m_book.get(), &WindowBook::jobsChanged, this, &Engine::jobsChanged);
    connect(m_book.get(), &WindowBook::availableChanged, this, &Engine::availableChanged);
    connect(m_log.get(), &EventLog::eventsChanged, this, &Engine::eventsChanged);
}

Engine::~Engine() = default;

QString Engine::defaultRoot() { return platform::homePath(kDataFolder); }

QString Engine::versionFrom(const std::optional<QString>& shortVersion) {
    return shortVersion.value_or(kFallbackVersion);
}

// The function-local static is initialized on the first call only, so the bundle is read once per
// process.
QString Engine::version() {
    static const QString text =
        versionFrom(platform::BundleInfo::main().string(QLatin1String(platform::BundleInfo::kShortVersionKey)));
    return text;
}

// Each Parts member refers into this engine and is valid only while the engine lives; http refers
// to the engine's shared pointer rather than a copy of it.
Engine::Parts Engine::parts() {
    return Parts{.root = m_root,
                 .store = *m_store,
                 .vault = *m_vault,
                 .packages = *m_packages,
                 .packageCache = *m_packageCache,
                 .http = m_http,
                 .clock = *m_environment.clock,
                 .sleeper = *m_environment.sleeper,
                 .book = *m_book,
                 .browser = *m_browser,
                 .log = *m_log,
                 .operations = *m_operations,
                 .delivery = *m_delivery};
}

// ---- Published state ----

Connection Engine::connection() const { return m_book->connection(); }
// A copy of the book's list, so an index into it is stale after any suspension.
QList<ManagedProfile> Engine::profiles() const { return m_book->windows(); }
QList<CreationJob> Engine::jobs() const { return m_book->jobs(); }
QList<Event> Engine::events() const { return m_log->events(); }
QList<ManagedProfile> Engine::available() const { return m_book->available(); }

// Each setter goes through publish, so callers may set unconditionally without causing redundant
// change signals.
void Engine::setCatalog(const QList<Plugin>& catalog) { publish(this, m_catalog, catalog, &Engine::catalogChanged); }
void Engine::setBitStatus(const QString& status) { publish(this, m_bitStatus, status, &Engine::bitStatusChanged); }
void Engine::setOrvStatus(const QString& status) { publish(this, m_orvStatus, status, &Engine::orvStatusChanged); }
void Engine::setBusy(bool busy) { publish(this, m_busy, busy, &Engine::busyChanged); }
void Engine::setApplicationUpdatePending(bool pending) {
    publish(this, m_applicationUpdatePending, pending, &Engine::applicationUpdatePendingChanged);
}
void Engine::setError(const QString& error) { publish(this, m_error, error, &Engine::errorChanged); }
void Engine::setActivity(const QString& activity) { publish(this, m_activity, activity, &Engine::activityChanged); }
void Engine::setSelfTestReport(const QString& report) {
    publish(this, m_selfTestReport, report, &Engine::selfTestReportChanged);
}

// ---- Saving and the event log ----

void Engine::persist() { m_book->save(); }

// EventLog::record stores the event and reloads the shown list, which the forwarded eventsChanged
// then announces.
void Engine::log(const QString& message, const QString& level, const QString& profile, const QString& task) {
    m_log->record(message, level, profile, task);
}

}  // namespace wendar
