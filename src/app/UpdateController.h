#pragma once

#include "core/update/UpdateSource.h"
#include "core/update/Updater.h"
#include "util/Clock.h"
#include "platform/BundleInfo.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace wendar {

class Engine;
class HostBridge;

// The console's application-update controller: one per process, owned by the application object. The
// main window calls start(engine) each time it is shown; the settings page shows status() and offers
// checkForUpdates().
//
// Its rule: a downloaded update is never installed while work runs. The relaunch is held back while the
// engine is busy, and a held-back install is released by the 10-second idle tick only when the engine is
// idle and the device service reports that it is not installing ("installing" the Boolean false). From
// then on the engine is frozen (applicationUpdatePending) until the relaunch; an aborted update unfreezes
// it. Only the console bundle is replaced; the device service is never touched.
class ApplicationUpdates : public QObject, public UpdaterDelegate {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)

public:
    // Makes the updater once the configuration has passed its checks.
    using UpdaterFactory = std::function<std::unique_ptr<Updater>(const UpdateSource& source, UpdaterDelegate& delegate)>;

    // What the controller takes from its surroundings; standard() for the console, tests build their own.
    struct Environment {
        std::function<platform::BundleInfo()> bundle;  // the console's Info.plist
        UpdaterFactory makeUpdater;
        // Whether the device service is idle: true only for a "status" reply whose "installing" is the
        // Boolean false. Must not block the main thread.
        std::function<QCoro::Task<bool>()> serviceIdle;
        std::shared_ptr<Sleeper> sleeper;
        std::chrono::milliseconds firstCheck{5000};
        std::chrono::milliseconds idleTick{10000};

        // The running console: its main bundle, the bundle updater (checking with the code identity and
        // process table of `bridge`), the "status" request through `bridge` (the console's device-service
        // client) on a thread of its own (2-second time-out), real time.
        static Environment standard(std::shared_ptr<const HostBridge> bridge);
    };

    static const QString kUnconfigured;  // "此构建尚未配置签名更新源"

    explicit ApplicationUpdates(Environment environment, QObject* parent = nullptr);
    ~ApplicationUpdates() override;

    QString status() const { return m_status; }
    // The updater; null until start() has passed its checks.
    Updater* controller() const { return m_controller.get(); }
    // Whether an install waits for the idle tick.
    bool installHeldBack() const { return static_cast<bool>(m_pendingInstall); }

    // Starts the updater on the first call whose configuration passes its checks; later calls do nothing.
    // Main thread; never throws.
    void start(Engine* engine);

    // Whether a device-service "status" reply says it is idle: "installing" is present and the Boolean false.
    static bool serviceReportsIdle(const QJsonObject& reply);

    // The idle-install check that every tick runs; public for tests and never fails.
    static QCoro::Task<> idleInstallCheck(QPointer<ApplicationUpdates> self);

    // UpdaterDelegate
    void updaterFoundValidUpdate(const QString& displayVersion) override;
    bool updaterShouldPostponeRelaunch(std::function<void()> relaunch) override;
    bool updaterWillInstallOnQuit(const QString& displayVersion, std::function<void()> installNow) override;
    void updaterDidAbort(const QString& description) override;

public Q_SLOTS:
    // A check the user asked for; nothing happens before start() has succeeded.
    void checkForUpdates();

Q_SIGNALS:
    void statusChanged();
    // A word for the user about a check they started (the updater's userMessage).
    void userMessage(const QString& text);

private:
    void setStatus(const QString& status);
    void log(const QString& message, const QString& level);

    Environment m_environment;
    QString m_status;
    std::unique_ptr<Updater> m_controller;
    QPointer<Engine> m_engine;
    std::function<void()> m_pendingInstall;
};

}  // namespace wendar
