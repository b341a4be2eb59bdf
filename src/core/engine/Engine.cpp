#include "core/engine/Engine.h"

#include "core/storage/Vault.h"
#include "util/Errors.h"
#include "util/Redactor.h"
#include "platform/BundleInfo.h"
#include "platform/Paths.h"

namespace wendar {

namespace {

const QString kConnectionKey = QStringLiteral("connection");
const QString kProfilesKey = QStringLiteral("profiles");
const QString kJobsKey = QStringLiteral("jobs");
const QString kEnrollmentsKey = QStringLiteral("enrollments");
const QString kTokenReceiptsKey = QStringLiteral("token-receipts");

const QString kDataFolder = QStringLiteral("Library/Application Support/Orv Wendar");
const QString kPackageFolder = QStringLiteral("Plugins");
const QString kFallbackVersion = QStringLiteral("3.0.0");

// Assigns and emits only on a real change.
template <typename T, typename Signal> void publish(Engine* engine, T& field, const T& value, Signal signal) {
    if (field == value) return;
    field = value;
    Q_EMIT(engine->*signal)();
}

}  // namespace

Engine::Foundation Engine::open(std::optional<QString> root, std::shared_ptr<const Vault> vault,
                                EngineEnvironment environment) {
    if (!vault) throw PlatformError(QStringLiteral("the engine needs a vault"));
    if (!environment.clock || !environment.sleeper) throw PlatformError(QStringLiteral("the engine needs a clock and a sleeper"));

    Foundation f;
    const QString folder = root.value_or(defaultRoot());
    // Creates the folder (0700), takes the owner lock and opens "state.sqlite" (0600).
    f.store = std::make_unique<Store>(folder, true, environment.clock.get());
    // The browser records extension folders with links resolved, and run folders are compared with those
    // paths as exact texts: the data folder is made canonical once, now that it exists.
    f.root = platform::canonical(folder);
    f.vault = std::move(vault);
    f.packages = std::make_unique<PackageManager>(f.root + u'/' + kPackageFolder);
    f.connection = f.store->load<Connection>(kConnectionKey).value_or(Connection());
    f.profiles = f.store->load<QList<ManagedProfile>>(kProfilesKey).value_or(QList<ManagedProfile>());
    f.jobs = f.store->load<QList<CreationJob>>(kJobsKey).value_or(QList<CreationJob>());
    f.events = f.store->events(false, kShownEvents);
    f.enrollments = f.store->load<QMap<QString, QString>>(kEnrollmentsKey).value_or(QMap<QString, QString>());
    f.tokenReceipts = f.store->load<QMap<QString, QString>>(kTokenReceiptsKey).value_or(QMap<QString, QString>());
    f.environment = std::move(environment);
    return f;
}

std::unique_ptr<Engine> Engine::create(std::optional<QString> root, std::shared_ptr<const Vault> vault,
                                       EngineEnvironment environment) {
    return std::unique_ptr<Engine>(new Engine(open(std::move(root), std::move(vault), std::move(environment))));
}

Engine::Engine(Foundation f)
    : m_environment(std::move(f.environment)),
      m_connection(std::move(f.connection)),
      m_profiles(std::move(f.profiles)),
      m_jobs(std::move(f.jobs)),
      m_events(std::move(f.events)),
      m_bitStatus(QStringLiteral("待检测")),
      m_orvStatus(QStringLiteral("尚未连接")),
      m_activity(QStringLiteral("准备就绪")),
      m_isolatedQA(m_environment.isolatedQA),
      m_root(std::move(f.root)),
      m_store(std::move(f.store)),
      m_vault(std::move(f.vault)),
      m_packages(std::move(f.packages)),
      m_http(std::make_shared<HTTP>(m_environment.httpTimeouts)),
      m_packageCache(*m_http),
      m_enrollments(std::move(f.enrollments)),
      m_tokenReceipts(std::move(f.tokenReceipts)),
      m_pluginOperations(makePluginOperations()) {}

Engine::~Engine() = default;

QString Engine::defaultRoot() { return platform::homePath(kDataFolder); }

QString Engine::versionFrom(const std::optional<QString>& shortVersion) {
    return shortVersion.value_or(kFallbackVersion);
}

QString Engine::version() {
    static const QString text =
        versionFrom(platform::BundleInfo::main().string(QLatin1String(platform::BundleInfo::kShortVersionKey)));
    return text;
}

// ---- Published state ----

void Engine::setConnection(const Connection& connection) {
    publish(this, m_connection, connection, &Engine::connectionChanged);
}

void Engine::updateConnection(const std::function<void(Connection&)>& change) {
    Connection next = m_connection;
    change(next);
    setConnection(next);
}

void Engine::setProfiles(const QList<ManagedProfile>& profiles) {
    publish(this, m_profiles, profiles, &Engine::profilesChanged);
}

std::optional<ManagedProfile> Engine::profile(const QString& id) const {
    for (const ManagedProfile& p : m_profiles)
        if (p.id == id) return p;
    return std::nullopt;
}

bool Engine::updateProfile(const QString& id, const std::function<void(ManagedProfile&)>& change) {
    QList<ManagedProfile> next = m_profiles;
    for (ManagedProfile& p : next) {
        if (p.id != id) continue;
        change(p);
        setProfiles(next);
        return true;
    }
    return false;
}

void Engine::setJobs(const QList<CreationJob>& jobs) { publish(this, m_jobs, jobs, &Engine::jobsChanged); }

std::optional<CreationJob> Engine::job(const QString& id) const {
    for (const CreationJob& j : m_jobs)
        if (j.id == id) return j;
    return std::nullopt;
}

bool Engine::updateJob(const QString& id, const std::function<void(CreationJob&)>& change) {
    QList<CreationJob> next = m_jobs;
    for (CreationJob& j : next) {
        if (j.id != id) continue;
        change(j);
        setJobs(next);
        return true;
    }
    return false;
}

void Engine::setEvents(const QList<Event>& events) { publish(this, m_events, events, &Engine::eventsChanged); }
void Engine::setCatalog(const QList<Plugin>& catalog) { publish(this, m_catalog, catalog, &Engine::catalogChanged); }
void Engine::setAvailable(const QList<ManagedProfile>& available) {
    publish(this, m_available, available, &Engine::availableChanged);
}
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

// ---- Services and bookkeeping ----

void Engine::setBit(std::shared_ptr<BitClient> bit) { m_bit = std::move(bit); }

void Engine::addSecret(const QString& secret) {
    if (secret.isEmpty() || m_secrets.contains(secret)) return;
    m_secrets.append(secret);
}

QString Engine::redact(const QString& text) const { return Redactor::text(text, m_secrets); }

// ---- Persistence and the event log ----

void Engine::persist() {
    m_store->save(kConnectionKey, m_connection);
    m_store->save(kProfilesKey, m_profiles);
    m_store->save(kJobsKey, m_jobs);
    m_store->save(kEnrollmentsKey, m_enrollments);
    m_store->save(kTokenReceiptsKey, m_tokenReceipts);
}

void Engine::log(const QString& message, const QString& level, const QString& profile, const QString& task) {
    const Event event(level, profile, task, redact(message), m_environment.clock->now());
    m_store->log(event);
    setEvents(m_store->events(false, kShownEvents));
}

}  // namespace wendar
