/*
 * Turns the command line into either a one-line probe answer or a running console. runConsole
 * picks the start mode first and builds the host bridge, and for the status and vault probes it
 * prints to standard output and returns before any QApplication exists. Otherwise it creates the
 * application (name, font, Qt's translations), builds the vault and the engine, takes the window
 * services from the platform, and starts monitoring when that operation is bound. It then hands
 * engine and services to a Console that owns the menu and the reopenable main window. Any
 * exception on the way becomes exit status 1, reported by the fail lambda.
 */
#include "app/ConsoleStartup.h"

#include "app/MainWindow.h"
#include "app/MenuBarMenu.h"
#include "app/Probes.h"
#include "app/Style.h"
#include "core/engine/Engine.h"
#include "core/engine/EngineEnvironment.h"
#include "core/hostbridge/HostBridge.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>

#include <cstdio>

namespace wendar::app {

namespace {

void writeLine(std::FILE* stream, const QString& text) {
    // The newline is appended first so that text and line end go out in one fwrite. The flush
    // makes each line visible at once, since a probe returns right after writing it.
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Qt's own texts (the buttons of its dialogs, the fields' context menus) in the console's language,
// Simplified Chinese like every text of the console and its bundle's development region. Without Qt's
// translations installed they stay in English.
void installQtTranslations(QApplication& app) {
    // The translator is parented to the application so it lives as long as the translation is
    // installed; when loading fails it is deleted at once instead of staying unused.
    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

void defaultAlert(const QString& message) {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
        // No display: nobody could dismiss an alert.
        writeLine(stderr, message);
        return;
    }
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Orv Wendar"));
    box.setText(message);
    box.exec();
}

}  // namespace

Console::Console(std::unique_ptr<Engine> engine, ConsoleServices services)
    : m_engine(std::move(engine)), m_services(std::move(services)) {
    // The menu's first action reopens the one main window and its second ends the event loop.
    // m_engine is already built here, because the menu keeps a reference to it.
    m_menu = std::make_unique<MenuBarMenu>(*m_engine, [this] { openWindow(); }, [] { QCoreApplication::quit(); });
    // With a tray the console lives on after its window closes and the menu brings it back; without one,
    // closing the last window ends it (an invisible console would hold the data folder for good).
    const bool tray = m_menu->show();
    qApp->setQuitOnLastWindowClosed(!tray);
}

Console::~Console() {
    // m_window is a QPointer: once the window closed and deleted itself (WA_DeleteOnClose) it
    // reads null and this does nothing. An open window is destroyed here, before the engine it
    // refers to.
    delete m_window;
}

void Console::openWindow() {
    // After a close the QPointer is null, so a new window is built on the same engine and
    // services; an existing window is only shown, raised and activated.
    if (!m_window) {
        m_window = new MainWindow(*m_engine, m_services);
        m_window->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

int runConsole(int argc, char** argv, ConsolePlatform platform) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const StartChoice choice = chooseStartMode(arguments);

    std::unique_ptr<QApplication> app;
    // Writes to standard error when the arguments ask for it, or when no QApplication exists yet
    // and no alert could be shown. Otherwise it uses the platform's alert or defaultAlert. Both
    // paths return exit status 1.
    const auto fail = [&](const QString& message) {
        if (reportsOnStandardError(arguments) || !app) {
            writeLine(stderr, message);
            return 1;
        }
        (platform.alert ? platform.alert : defaultAlert)(message);
        return 1;
    };

    try {
        auto bridge = std::make_shared<const HostBridge>(HostBridge::standardEnvironment(
            arguments, platform.defaults(), platform.identity(), platform.processes ? platform.processes() : nullptr));
        if (choice.mode == StartMode::StatusProbe) {
            writeLine(stdout, statusProbe(*bridge));
            return 0;
        }
        if (choice.mode == StartMode::VaultProbe) {
            writeLine(stdout, vaultProbe(*bridge, choice.cleanup));
            return 0;
        }

        app = std::make_unique<QApplication>(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Orv Wendar"));
        QApplication::setFont(style::baseFont());
        installQtTranslations(*app);

        // Only in QA mode does the engine get an explicit root, HostBridge::root(true); otherwise
        // it gets none. The vault's service name also follows the same flag.
        const bool qa = bridge->qa();
        const std::optional<QString> root = qa ? std::optional<QString>(HostBridge::root(true)) : std::nullopt;
        auto vault = std::make_shared<const Vault>(Vault::serviceName(qa), platform.keychain(), bridge);
        std::shared_ptr<platform::FolderDialog> dialog = platform.folderDialog ? platform.folderDialog() : nullptr;
        std::unique_ptr<Engine> engine = Engine::create(root, vault, EngineEnvironment::standard(*bridge, std::move(dialog)));

        ConsoleServices services = platform.services(bridge);
        // Monitoring is started here, once per process and before any window exists, and only when
        // the operations bind it.
        if (services.operations.startMonitoring) services.operations.startMonitoring(*engine);

        // The console lives in this frame through app->exec(), so engine, menu and window stay
        // alive until the event loop ends. An exception escaping exec reaches the same catch.
        Console console(std::move(engine), std::move(services));
        console.openWindow();
        return app->exec();
    } catch (...) {
        return fail(describe(std::current_exception()));
    }
}

}  // namespace wendar::app
