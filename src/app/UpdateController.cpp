#include "app/UpdateController.h"

#include "core/engine/Engine.h"
#include "core/hostbridge/HostBridge.h"
#include "core/update/BundleUpdater.h"
#include "core/update/Relaunch.h"
#include "util/Errors.h"
#include "util/Redactor.h"
#include "platform/Bundle.h"
#include "platform/CodeSignature.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QJsonObject>
#include <QThread>

namespace wendar {

const QString ApplicationUpdates::kUnconfigured = QStringLiteral("此构建尚未配置签名更新源");

namespace {

const QString kRunning = QStringLiteral("已开启自动更新，空闲时安装并保留系统权限");
const QString kHeldBack = QStringLiteral("更新已准备好，等待当前任务完成");
const QString kVerified = QStringLiteral("新版已验证，等待当前任务完成后自动安装");
const QString kAborted = QStringLiteral("更新未完成，当前版本继续运行");

QCoro::Task<> firstCheck(QPointer<ApplicationUpdates> self, std::shared_ptr<Sleeper> sleeper,
                         std::chrono::milliseconds delay) {
    co_await sleeper->sleep(delay);
    if (self && self->controller()) self->controller()->checkForUpdatesInBackground();
}

// The idle-install timer: runs for the life of the process (or of the controller).
QCoro::Task<> idleTicks(QPointer<ApplicationUpdates> self, std::shared_ptr<Sleeper> sleeper,
                        std::chrono::milliseconds interval) {
    for (;;) {
        co_await sleeper->sleep(interval);
        if (!self) co_return;
        // Each tick starts its own check; a slow device service does not delay the next tick.
        ApplicationUpdates::idleInstallCheck(self);
    }
}

// The requirement a staged console must satisfy: this console's identifier, signed under a trusted root
// by this console's own team. Empty when this console's signature cannot be read.
QString consoleRequirement(const platform::Bundle& bundle) {
    try {
        const platform::SignedIdentity signer = platform::CodeSignature::read(bundle.path()).identity();
        return QStringLiteral("identifier \"%1\" and anchor apple generic and certificate leaf[subject.OU] = \"%2\"")
            .arg(bundle.info().identifier(), signer.team);
    } catch (const std::exception&) {
        return {};
    }
}

// The bundle updater of the running console, checking staged bundles with `identity` and starting the
// relaunch helper with this process's start time from `processes`.
std::unique_ptr<Updater> standardUpdater(const UpdateSource& source, UpdaterDelegate& delegate,
                                         std::shared_ptr<const platform::CodeIdentity> identity,
                                         std::shared_ptr<const platform::ProcessTable> processes) {
    BundleUpdater::Settings settings;
    settings.source = source;
    if (const auto bundle = platform::Bundle::main()) {
        settings.bundlePath = bundle->path();
        settings.currentVersion = bundle->info().shortVersion();
        settings.identifier = bundle->info().identifier();
        settings.requirement = consoleRequirement(*bundle);
    }
    settings.identity = std::move(identity);
    settings.sleeper = std::make_shared<SystemSleeper>();
    settings.relaunch = [processes](const RelaunchPlan& plan) {
        if (!processes) throw PlatformError(QStringLiteral("no process table to relaunch with"));
        relaunch::startHelper(plan, *processes);
    };
    return std::make_unique<BundleUpdater>(std::move(settings), delegate);
}

// Tells the main thread that a worker thread has ended; connected before the thread starts, so the
// signal cannot be missed.
class ThreadDone : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void done();
};

// The device service's "status", asked on a thread of its own: the client blocks for up to 2 s.
QCoro::Task<bool> serviceIdleThroughBridge(std::shared_ptr<const HostBridge> bridge) {
    auto idle = std::make_shared<bool>(false);
    std::unique_ptr<QThread> thread(QThread::create([bridge, idle] {
        try {
            QJsonObject request;
            request.insert(QLatin1String(HostBridge::kOperationKey), QLatin1String(HostBridge::kStatusOperation));
            *idle = ApplicationUpdates::serviceReportsIdle(bridge->request(request, HostBridge::kStatusTimeout));
        } catch (...) {
            *idle = false;  // a service that does not answer is not known to be idle: nothing is installed
        }
    }));
    ThreadDone waiter;
    QObject::connect(thread.get(), &QThread::finished, &waiter, &ThreadDone::done, Qt::QueuedConnection);
    thread->start();
    co_await qCoro(&waiter, &ThreadDone::done);
    thread->wait();
    co_return *idle;
}

}  // namespace

ApplicationUpdates::Environment ApplicationUpdates::Environment::standard(std::shared_ptr<const HostBridge> bridge) {
    Environment environment;
    environment.bundle = [] { return platform::BundleInfo::main(); };
    environment.makeUpdater = [identity = bridge->environment().identity, processes = bridge->environment().processes](
                                  const UpdateSource& source, UpdaterDelegate& delegate) {
        return standardUpdater(source, delegate, identity, processes);
    };
    environment.serviceIdle = [bridge] { return serviceIdleThroughBridge(bridge); };
    environment.sleeper = std::make_shared<SystemSleeper>();
    return environment;
}

bool ApplicationUpdates::serviceReportsIdle(const QJsonObject& reply) {
    const QJsonValue installing = reply.value(QLatin1String(HostBridge::kInstallingKey));
    return installing.isBool() && !installing.toBool();
}

ApplicationUpdates::ApplicationUpdates(Environment environment, QObject* parent)
    : QObject(parent), m_environment(std::move(environment)), m_status(kUnconfigured) {}

ApplicationUpdates::~ApplicationUpdates() = default;

void ApplicationUpdates::setStatus(const QString& status) {
    if (status == m_status) return;
    m_status = status;
    Q_EMIT statusChanged();
}

void ApplicationUpdates::log(const QString& message, const QString& level) {
    if (!m_engine) return;
    try {
        m_engine->log(message, level, QString(), QString());
    } catch (...) {
        // A failed log call changes nothing of the update.
    }
}

void ApplicationUpdates::start(Engine* engine) {
    if (m_controller) return;
    m_engine = engine;
    const auto source = UpdateSource::fromBundle(m_environment.bundle());
    if (!source) return;
    m_controller = m_environment.makeUpdater(*source, *this);
    if (!m_controller) return;
    connect(m_controller.get(), &Updater::userMessage, this, &ApplicationUpdates::userMessage);
    setStatus(kRunning);
    m_controller->setAutomaticallyDownloadsUpdates(true);
    firstCheck(QPointer<ApplicationUpdates>(this), m_environment.sleeper, m_environment.firstCheck);
    idleTicks(QPointer<ApplicationUpdates>(this), m_environment.sleeper, m_environment.idleTick);
}

void ApplicationUpdates::checkForUpdates() {
    if (m_controller) m_controller->checkForUpdates();
}

QCoro::Task<> ApplicationUpdates::idleInstallCheck(QPointer<ApplicationUpdates> self) {
    if (!self) co_return;
    if (!self->m_engine || self->m_engine->busy()) co_return;
    if (!self->m_pendingInstall) co_return;
    const std::function<void()> install = self->m_pendingInstall;
    const std::function<QCoro::Task<bool>()> serviceIdle = self->m_environment.serviceIdle;
    if (!serviceIdle) co_return;
    const bool idle = co_await serviceIdle();
    if (!idle || !self) co_return;
    // An action may have started, or the update gone, while the service was asked.
    Engine* engine = self->m_engine.data();
    if (!engine || engine->busy()) co_return;
    if (!self->m_pendingInstall) co_return;
    self->m_pendingInstall = nullptr;
    engine->setApplicationUpdatePending(true);
    install();
}

void ApplicationUpdates::updaterFoundValidUpdate(const QString& displayVersion) {
    setStatus(QStringLiteral("发现新版 ") + displayVersion + QStringLiteral("，正在验证更新"));
}

bool ApplicationUpdates::updaterShouldPostponeRelaunch(std::function<void()> relaunch) {
    if (!m_engine || !m_engine->busy()) return false;
    m_pendingInstall = std::move(relaunch);
    setStatus(kHeldBack);
    return true;
}

bool ApplicationUpdates::updaterWillInstallOnQuit(const QString& displayVersion, std::function<void()> installNow) {
    setStatus(kVerified);
    log(QStringLiteral("控制台更新已验证：") + displayVersion, QStringLiteral("info"));
    m_pendingInstall = std::move(installNow);
    return true;
}

void ApplicationUpdates::updaterDidAbort(const QString& description) {
    if (m_engine) m_engine->setApplicationUpdatePending(false);
    m_pendingInstall = nullptr;
    setStatus(kAborted);
    log(QStringLiteral("控制台更新未完成：") + Redactor::text(description, {}), QStringLiteral("warn"));
}

}  // namespace wendar

#include "UpdateController.moc"
