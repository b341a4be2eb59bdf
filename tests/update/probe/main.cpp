// A console for the update tests: the real update controller with its standard surroundings (the bundle
// it runs from, the bundle updater, the device-service client, the relaunch helper), on an engine over
// the home's data folder, with a short first check and idle tick. Every line it has to say is
// appended to the file named by WENDAR_UPDATE_PROBE_LOG:
//   started <version> <pid>       once the engine holds the data folder
//   engine-failed <text>          when it does not (another console still holds it)
//   status <text>                 each status change of the controller
//   event <level> <message>       each event the engine logs
//   service <reply or error>      the device service's answer to one "status" request at start
//   checked <version>             (a bundle whose Info.plist holds "ProbeCrashesAfterFirstCheck" true) its
//                                 first check ended; the probe then kills itself at once
#include "app/UpdateController.h"

#include "core/engine/Engine.h"
#include "core/hostbridge/HostBridge.h"
#include "core/update/BundleUpdater.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"
#include "platform/BundleInfo.h"
#include "platform/TrustedRoots.h"
#include "platform/linux/FileUserDefaults.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/ProcProcessTable.h"
#include "support/MemoryKeychain.h"

#include <QCoreApplication>
#include <QFile>
#include <QTime>
#include <cstdio>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>

#include <unistd.h>

using namespace wendar;

namespace {

void say(const QString& line) {
    QFile log(qEnvironmentVariable("WENDAR_UPDATE_PROBE_LOG"));
    if (log.open(QIODevice::Append)) log.write(line.toUtf8() + '\n');
    std::fprintf(stderr, "%s probe: %s\n", qPrintable(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"))), qPrintable(line));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto vault = std::make_shared<Vault>(Vault::serviceName(false), std::make_shared<test::MemoryKeychain>(), nullptr);
    std::unique_ptr<Engine> engine;
    try {
        engine = Engine::create(std::nullopt, vault);
    } catch (const std::exception& e) {
        say(QStringLiteral("engine-failed ") + describe(e));
        return 3;
    }
    say(QStringLiteral("started %1 %2").arg(platform::BundleInfo::main().shortVersion()).arg(::getpid()));

    const auto bridge = std::make_shared<const HostBridge>(HostBridge::standardEnvironment(
        app.arguments(), std::make_shared<platform::FileUserDefaults>(platform::FileUserDefaults::standardPath()),
        std::make_shared<platform::LinuxCodeIdentity>(platform::TrustedRoots::ofRunningProgram()),
        std::make_shared<platform::ProcProcessTable>()));
    try {
        QJsonObject status;
        status.insert(QStringLiteral("operation"), QStringLiteral("status"));
        say(QStringLiteral("service ") + QString::fromUtf8(QJsonDocument(bridge->request(status, HostBridge::kStatusTimeout))
                                                               .toJson(QJsonDocument::Compact)));
    } catch (const std::exception& e) {
        say(QStringLiteral("service ") + describe(e));
    }

    ApplicationUpdates::Environment environment = ApplicationUpdates::Environment::standard(bridge);
    environment.firstCheck = std::chrono::milliseconds(300);
    // Longer than the status request's 2-second bound, as the console's 10 s are: one request at a time.
    environment.idleTick = std::chrono::milliseconds(2500);
    ApplicationUpdates updates(environment);
    QObject::connect(&updates, &ApplicationUpdates::statusChanged, [&] { say(QStringLiteral("status ") + updates.status()); });
    QObject::connect(engine.get(), &Engine::eventsChanged, [&] {
        const QList<Event> events = engine->events();
        if (!events.isEmpty()) say(QStringLiteral("event ") + events.front().level + QLatin1Char(' ') + events.front().message);
    });
    updates.start(engine.get());
    if (platform::BundleInfo::main().boolean(QStringLiteral("ProbeCrashesAfterFirstCheck")) == true) {
        // A version that dies right after its first check, which runs at once and so while the relaunch
        // helper that started it still waits to see it come up.
        auto* updater = qobject_cast<BundleUpdater*>(updates.controller());
        if (!updater) {
            say(QStringLiteral("checked no updater"));
            return 4;
        }
        QCoro::connect(updater->check(false), &app, [] {
            say(QStringLiteral("checked ") + platform::BundleInfo::main().shortVersion());
            ::kill(::getpid(), SIGKILL);
        });
    }
    return app.exec();
}
