// Runs one live update of one plugin in one window on a data folder, as the console would, and stops dead
// at a named point of it so that the test can kill the process there.
//
//   update_crash_child <data folder> <browser API base> <window id> <plugin id> <name> <version> <stop at>
//
// The device credential comes from $WENDAR_TEST_CREDENTIAL. At the point named <stop at> the program
// prints "at <point>" and waits to be killed. Output otherwise: "done" (exit 0) or "error <text>" (exit 1).

#include "BrowserOperations.h"

#include "core/engine/Engine.h"
#include "core/network/BitClient.h"
#include "core/state/BrowserSession.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"
#include "support/MemoryKeychain.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using namespace wendar;

namespace {

void line(const QString& text) {
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

QCoro::Task<> run(Engine* engine, Plugin plugin, QString window) {
    try {
        co_await engine->parts().operations.updatePlugin(plugin, window);
        line(QStringLiteral("done"));
        QCoreApplication::exit(0);
    } catch (const std::exception& e) {
        line(QStringLiteral("error ") + describe(e));
        QCoreApplication::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 8) {
        line(QStringLiteral("error usage"));
        return 2;
    }
    const QString stopAt = args.at(7);
    try {
        auto keychain = std::make_shared<test::MemoryKeychain>();
        auto vault = std::make_shared<Vault>(Vault::serviceName(false), keychain, nullptr);
        vault->set(Vault::kDeviceTokenAccount, qEnvironmentVariable("WENDAR_TEST_CREDENTIAL"));
        EngineEnvironment environment;
        std::unique_ptr<Engine> engine = Engine::create(args.at(1), vault, environment);
        engine->parts().browser.setClient(std::make_shared<BitClient>(args.at(2), QString(), engine->parts().http));
        const LiveUpdate::Progress progress = [stopAt](const QString& step) {
            if (step != stopAt) return;
            line(QStringLiteral("at ") + step);
            for (;;) ::pause();
        };
        engine->setPluginOperations(std::make_unique<test::BrowserOperations>(engine.get(), progress));
        const Plugin plugin(args.at(4), args.at(5), args.at(6));
        QTimer::singleShot(0, &app, [&] { run(engine.get(), plugin, args.at(3)); });
        return app.exec();
    } catch (const std::exception& e) {
        line(QStringLiteral("error ") + describe(e));
        return 1;
    }
}
