// The console of the main-road scenario: the console's own window on its engine, offscreen, started from
// a signed console bundle so that the device service takes it for the console, and driven through its
// widgets by commands on standard input, one per line:
//
//   login <base> <user> <password>   "连接与设置": Orv address, administrator, "连接并保存设备身份"
//   bit <base> <key>                 "手动连接": address and key, "验证并保存"
//   create <name> <plugin>...        the create sheet: name, the catalog plugins, "创建并安装"
//   room <window> <room>             the room sheet: room, automatic, "保存"
//   automatic                        "启用测试窗口巡检" (the local self-test counts as passed)
//   patrol                           the monitoring loop's next pass: its virtual pause ends
//   export <file>                    "导出诊断" into <file>
//   state                            nothing
//
// After each command it prints "reply " and the console's state as one line of JSON, once the engine is
// idle. The monitoring loop waits in virtual time, which moves only with "patrol"; every other wait of
// the engine is real. With $WENDAR_E2E_STOP_AT set, a live update that reaches that point prints
// "at <point>" and waits there to be killed.

#include "BrowserOperations.h"
#include "ConsoleFixture.h"

#include "app/ConsoleStartup.h"
#include "app/EngineOperations.h"
#include "app/pages/RunLogPage.h"
#include "app/sheets/CreateSheet.h"
#include "app/sheets/RoomSheet.h"
#include "core/engine/Engine.h"
#include "core/engine/EngineEnvironment.h"
#include "core/engine/MonitorLoop.h"
#include "core/hostbridge/HostBridge.h"
#include "core/storage/Store.h"
#include "core/storage/Vault.h"
#include "util/BuildSettings.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "platform/LoginItem.h"
#include "platform/TrustedRoots.h"
#include "platform/linux/FileUserDefaults.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/ProcProcessTable.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "support/VirtualClock.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>

#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

using namespace wendar;

namespace {

// Writes the text and flushes at once, so a process reading the pipe sees each "ready", "reply",
// "at" or "error" line as soon as it is printed, not when a buffer fills.
void line(const QString& text) {
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// A login item that always reports off and ignores changes, so the console under test never
// registers itself to start at login.
class NoLoginItem : public platform::LoginItem {
public:
    bool enabled() const override { return false; }
    void setEnabled(bool) override {}
};

// Matches either the visible text or the object name and returns the first match in findChildren
// order. When nothing matches it throws, and the command loop reports that as the command's
// failure.
QPushButton* buttonNamed(QWidget* root, const QString& text) {
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->text() == text || b->objectName() == text) return b;
    throw WendarError(QStringLiteral("no button ") + text);
}

// Finds a widget of type T by object name anywhere under root. A missing control, or one of
// another type, throws instead of returning null.
template <typename T> T* child(QWidget* root, const QString& name) {
    T* found = root->findChild<T*>(name);
    if (!found) throw WendarError(QStringLiteral("no control ") + name);
    return found;
}

// Flattens the engine's profiles, creation jobs, events, statuses, busy flag and autoRun setting
// into one object. Main merges these keys into every reply.
QJsonObject stateOf(const Engine& engine) {
    QJsonArray windows;
    for (const ManagedProfile& p : engine.profiles()) {
        QJsonArray plugins;
        for (const Plugin& plugin : p.plugins)
            plugins.append(QJsonObject{{QStringLiteral("id"), plugin.id}, {QStringLiteral("name"), plugin.name},
                                       {QStringLiteral("version"), plugin.version}});
        QJsonObject runtime;
        // Copies the runtime map key by key, so the JSON carries whatever keys the profile's
        // runtime holds.
        for (auto it = p.runtime.cbegin(); it != p.runtime.cend(); ++it) runtime.insert(it.key(), it.value());
        windows.append(QJsonObject{{QStringLiteral("id"), p.id},
                                   {QStringLiteral("name"), p.name},
                                   {QStringLiteral("status"), p.status},
                                   {QStringLiteral("room"), p.room},
                                   {QStringLiteral("manual"), p.manual},
                                   {QStringLiteral("plugins"), plugins},
                                   {QStringLiteral("runtime"), runtime}});
    }
    QJsonArray jobs;
    for (const CreationJob& j : engine.jobs())
        jobs.append(QJsonObject{{QStringLiteral("name"), j.name},
                                {QStringLiteral("phase"), j.phase},
                                {QStringLiteral("error"), j.error},
                                {QStringLiteral("window"), j.profileID.value_or(QString())}});
    QJsonArray events;
    for (const Event& e : engine.events())
        events.append(QJsonObject{{QStringLiteral("id"), e.id}, {QStringLiteral("level"), e.level},
                                  {QStringLiteral("message"), e.message}});
    return QJsonObject{{QStringLiteral("orv"), engine.orvStatus()},   {QStringLiteral("bit"), engine.bitStatus()},
                       {QStringLiteral("error"), engine.error()},     {QStringLiteral("activity"), engine.activity()},
                       {QStringLiteral("windows"), windows},          {QStringLiteral("jobs"), jobs},
                       {QStringLiteral("events"), events},            {QStringLiteral("busy"), engine.busy()},
                       {QStringLiteral("auto"), engine.connection().autoRun}};
}

// Turns one command's words into widget actions on the console's window, then blocks until the
// engine is idle. m_finished counts the engine's busy-to-idle transitions. click and patrol wait
// for it to grow, so they see the end of the action they started, not an idle state from before it
// began.
class Driver {
public:
    Driver(app::Console& console, test::VirtualClock& clock, std::optional<QString>& chosenFile)
        : m_console(console), m_clock(clock), m_chosen(chosenFile) {
        // Counts only the busyChanged signals after which the engine is no longer busy, that is,
        // ends of actions.
        QObject::connect(&console.engine(), &Engine::busyChanged, &console.engine(), [this] {
            if (!m_console.engine().busy()) ++m_finished;
        });
    }

    void run(const QStringList& words) {
        const QString command = words.value(0);
        app::MainWindow* window = m_console.window();
        Engine& engine = m_console.engine();
        // Each command's word count is checked together with its name. A known command with the
        // wrong count falls through to the unknown-command error, except "state".
        if (command == QLatin1String("login") && words.size() == 4) {
            window->setPage(QStringLiteral("连接与设置"));
            child<QLineEdit>(window, QStringLiteral("base"))->setText(words[1]);
            child<QLineEdit>(window, QStringLiteral("username"))->setText(words[2]);
            child<QLineEdit>(window, QStringLiteral("password"))->setText(words[3]);
            click(buttonNamed(window, QStringLiteral("连接并保存设备身份")));
        } else if (command == QLatin1String("bit") && words.size() == 3) {
            window->setPage(QStringLiteral("连接与设置"));
            // Pressed with a plain click, not click(), because the caller waits for no action to
            // end after this press.
            buttonNamed(window, QStringLiteral("手动连接"))->click();
            child<QLineEdit>(window, QStringLiteral("bitBase"))->setText(words[1]);
            child<QLineEdit>(window, QStringLiteral("bitKey"))->setText(words[2]);
            click(buttonNamed(window, QStringLiteral("验证并保存")));
        } else if (command == QLatin1String("create") && words.size() >= 3) {
            window->showCreate();
            app::CreateSheet* sheet = window->createSheet();
            if (!sheet) throw WendarError(QStringLiteral("no create sheet"));
            child<QLineEdit>(sheet, QStringLiteral("name"))->setText(words[1]);
            // Each plugin word ticks the box named "plugin:" plus that word. For example, "create
            // Demo a b" ticks "plugin:a" and "plugin:b".
            for (const QString& plugin : words.mid(2)) child<QCheckBox>(sheet, QStringLiteral("plugin:") + plugin)->setChecked(true);
            click(buttonNamed(sheet, QStringLiteral("创建并安装")));
        } else if (command == QLatin1String("room") && words.size() == 3) {
            // The window is looked up by id in the engine's book first, so an unknown id throws
            // before any sheet opens.
            const std::optional<ManagedProfile> profile = engine.parts().book.find(words[1]);
            if (!profile) throw WendarError(QStringLiteral("no window ") + words[1]);
            window->showRoom(*profile);
            app::RoomSheet* sheet = window->roomSheet();
            if (!sheet) throw WendarError(QStringLiteral("no room sheet"));
            child<QLineEdit>(sheet, QStringLiteral("room"))->setText(words[2]);
            // Unticks manual before saving, so the room is saved with the window set to automatic.
            child<QCheckBox>(sheet, QStringLiteral("manual"))->setChecked(false);
            click(buttonNamed(sheet, QStringLiteral("保存")));
        } else if (command == QLatin1String("automatic")) {
            // The self-test is proven on its own; here it counts as passed.
            engine.parts().store.saveBytes(QStringLiteral("self-test-passed"), QByteArrayLiteral("true"));
            window->setPage(QStringLiteral("连接与设置"));
            // Found by the object name "patrol" through child rather than by its text.
            click(child<QPushButton>(window, QStringLiteral("patrol")));
        } else if (command == QLatin1String("patrol")) {
            // The loop's pause ends; its pass runs through the action runner.
            const int before = m_finished;
            // Moves virtual time one unit past the loop's interval, so the loop's pause on this
            // clock has surely elapsed. For an interval count of N, the clock advances N+1.
            m_clock.advance(MonitorLoop::kInterval.count() + 1);
            // Waits both for a new busy-to-idle transition and for the engine to be idle, so the
            // pass has started and ended.
            if (!test::pumpUntil([&] { return m_finished > before && !engine.busy(); }, std::chrono::minutes(10)))
                throw WendarError(QStringLiteral("the patrol did not finish"));
        } else if (command == QLatin1String("export") && words.size() == 2) {
            // Stores the path that the save-file service in main hands back when the export button
            // asks for a file.
            m_chosen = words[1];
            window->setPage(QStringLiteral("运行日志"));
            click(buttonNamed(window->runLog(), QStringLiteral("导出诊断")));
        } else if (command != QLatin1String("state")) {
            throw WendarError(QStringLiteral("unknown command ") + command);
        }
        // Every command, "state" included, ends by waiting up to ten minutes for the engine to be
        // idle, so the state printed next has settled.
        if (!test::pumpUntil([&] { return !engine.busy(); }, std::chrono::minutes(10))) throw WendarError(QStringLiteral("the engine stays busy"));
    }

private:
    // Presses a button that starts an action and waits for that action to end.
    void click(QPushButton* button) {
        // A disabled button throws with its text rather than being clicked and waited on.
        if (!button->isEnabled()) throw WendarError(QStringLiteral("button disabled: ") + button->text());
        const int before = m_finished;
        button->click();
        if (!test::pumpUntil([&] { return m_finished > before; }, std::chrono::minutes(10)))
            throw WendarError(QStringLiteral("no action ended after ") + button->text());
    }

    app::Console& m_console;
    test::VirtualClock& m_clock;
    std::optional<QString>& m_chosen;
    // The number of busy-to-idle transitions seen since the driver was built. It only grows.
    int m_finished = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Set before the QApplication is built, so Qt uses the offscreen platform and needs no
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStringList arguments = app.arguments();
    try {
        BuildSettings settings = BuildSettings::current();
        // Both values come from the environment. An unset variable gives an empty string.
        settings.defaultOrvBase = qEnvironmentVariable("WENDAR_E2E_ORV");
        settings.roomPagePrefix = qEnvironmentVariable("WENDAR_E2E_ROOM_PREFIX");
        // Applied before the bridge, vault and engine are made below.
        BuildSettings::override(settings);

        auto bridge = std::make_shared<const HostBridge>(HostBridge::standardEnvironment(
            arguments, std::make_shared<platform::FileUserDefaults>(platform::FileUserDefaults::standardPath()),
            std::make_shared<platform::LinuxCodeIdentity>(platform::TrustedRoots::ofRunningProgram()),
            std::make_shared<platform::ProcProcessTable>()));
        const bool qa = bridge->qa();
        // The engine gets a root directory only when the bridge is in qa mode; otherwise it is
        // created with none.
        const std::optional<QString> root = qa ? std::optional<QString>(HostBridge::root(true)) : std::nullopt;
        auto vault = std::make_shared<const Vault>(Vault::serviceName(qa), std::make_shared<platform::SecretServiceKeychain>(), bridge);

        // Wall time for the patrol's spacing is virtual, from now on; the loop sleeps on it.
        auto clock = std::make_shared<test::VirtualClock>(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
        EngineEnvironment environment = EngineEnvironment::standard(*bridge);
        // Only the clock of the standard environment is replaced. Every other wait of the engine
        // stays real.
        environment.clock = clock;
        std::unique_ptr<Engine> engine = Engine::create(root, vault, environment);
        const QString stopAt = qEnvironmentVariable("WENDAR_E2E_STOP_AT");
        // The browser operations call this hook at named steps. When a step equals
        // $WENDAR_E2E_STOP_AT, the process prints "at <step>" and sleeps in pause() forever,
        // waiting to be killed. An empty variable never matches.
        engine->setPluginOperations(std::make_unique<test::BrowserOperations>(engine.get(), [stopAt](const QString& step) {
            if (stopAt.isEmpty() || step != stopAt) return;
            line(QStringLiteral("at ") + step);
            for (;;) ::pause();
        }));
        MonitorLoop::start(engine.get(), clock);

        std::optional<QString> chosenFile;
        app::ConsoleServices services;
        services.operations = app::EngineOperations::available();
        // Cleared because the monitoring loop was already started above on the virtual clock.
        services.operations.startMonitoring = nullptr;
        services.loginItem = std::make_shared<NoLoginItem>();
        // Answers every save dialog at once with the path the export command set. If no path has
        // been set, done receives nullopt.
        services.chooseSaveFile = [&chosenFile](QWidget*, QString, std::function<void(std::optional<QString>)> done) {
            done(chosenFile);
        };
        // Gives the console a fixed host name instead of the machine's.
        services.hostName = [] { return QStringLiteral("main-road"); };

        app::Console console(std::move(engine), services);
        console.openWindow();
        // Built after the window opens. Its busyChanged counter therefore starts from the
        // transitions that follow this point.
        Driver driver(console, *clock, chosenFile);
        // The window's start-up (restoring the connection) runs first.
        test::pumpUntil([&] { return !console.engine().busy(); }, std::chrono::minutes(5));
        // Tells the reader that commands may now be sent. The start-up wait's result is not
        // checked, so "ready" is printed even if that wait times out.
        line(QStringLiteral("ready"));

        std::string input;
        while (std::getline(std::cin, input)) {
            // Splits on spaces and drops empty parts. Runs of spaces are harmless, but no word can
            // contain a space, a password included.
            const QStringList words = QString::fromStdString(input).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (words.isEmpty()) continue;
            // "quit" ends the loop with no reply. End of input does the same, and both return 0.
            if (words[0] == QLatin1String("quit")) break;
            QJsonObject reply;
            try {
                driver.run(words);
            } catch (const std::exception& e) {
                // A failing command still gets a reply: the failure text plus the full state.
                reply.insert(QStringLiteral("failure"), describe(e));
            }
            const QJsonObject state = stateOf(console.engine());
            // The state's keys are merged after "failure". None of them is named "failure", so the
            // failure text is kept.
            for (auto it = state.begin(); it != state.end(); ++it) reply.insert(it.key(), it.value());
            line(QStringLiteral("reply ") + QString::fromUtf8(jsonData(reply)));
        }
        return 0;
    } catch (const std::exception& e) {
        // A failure during setup, outside the per-command handler, prints "error" and exits with
        // status 1.
        line(QStringLiteral("error ") + describe(e));
        return 1;
    }
}
