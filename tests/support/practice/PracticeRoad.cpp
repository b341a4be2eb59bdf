// practice-road [output folder]: the practice world's main road, rendered. A console (the console's window
// on a real engine, offscreen) in a fresh home meets the practice world, whose windows are real Chromium
// windows on the test session's display (run it under scripts/test-session); it is driven through its
// widgets: it finds the browser by itself, logs in to the Orv stand-in, creates a window with both catalog
// plugins (installed through the browser's own folder dialog), gives it the room and patrols while the
// room is live and after it went offline. Along the way it writes:
//
//   11-practice-first-start.png     the first start: the practice browser found, Orv not connected yet
//   12-practice-managed-window.png  the managed window: its plugins running, the room live
//   13-practice-room-sheet.png      the room sheet of that window, filled in
//   14-practice-live-page.png       the managed live page in the window's browser
//   15-practice-run-log.png         the run log once the room is confirmed offline and the page closed
//
// The monitoring loop waits in virtual time, which moves only between patrols here; every other wait is
// real. Exits 1 when a step fails (the step is named on standard error).

#include "ConsoleFixture.h"
#include "PracticeWorld.h"

#include "app/ConsoleStartup.h"
#include "app/EngineOperations.h"
#include "app/Style.h"
#include "app/sheets/CreateSheet.h"
#include "app/sheets/RoomSheet.h"
#include "core/devtools/CDP.h"
#include "core/engine/MonitorLoop.h"
#include "core/plugins/NativeInstaller.h"
#include "util/BuildSettings.h"
#include "util/Errors.h"
#include "platform/BundleInfo.h"
#include "platform/linux/AtspiFolderDialog.h"
#include "support/TaskRunner.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>

#include <cstdio>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::minutes kActionLimit{10};  // a hang guard: installs through the folder dialog take seconds

class NoLoginItem : public platform::LoginItem {
public:
    bool enabled() const override { return false; }
    void setEnabled(bool) override {}
};

void say(const QString& text) {
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

template <typename T> T* child(QWidget* root, const QString& name) {
    T* found = root->findChild<T*>(name);
    if (!found) throw WendarError(QStringLiteral("no control ") + name);
    return found;
}

QPushButton* buttonNamed(QWidget* root, const QString& text) {
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->text() == text || b->objectName() == text) return b;
    throw WendarError(QStringLiteral("no button ") + text);
}

// The console, the clock its monitoring loop sleeps on, and the count of actions that ended.
class Road {
public:
    Road(app::Console& console, VirtualClock& clock, QString out) : m_console(console), m_clock(clock), m_out(std::move(out)) {
        QObject::connect(&console.engine(), &Engine::busyChanged, &console.engine(), [this] {
            if (!m_console.engine().busy()) ++m_finished;
        });
    }

    app::MainWindow& window() { return *m_console.window(); }
    Engine& engine() { return m_console.engine(); }

    // Presses a button that starts an action and waits until the engine is idle after it.
    void press(QPushButton* button) {
        if (!button->isEnabled()) throw WendarError(QStringLiteral("button disabled: ") + button->text());
        const int before = m_finished;
        button->click();
        if (!pumpUntil([&] { return m_finished > before && !engine().busy(); }, kActionLimit))
            throw WendarError(QStringLiteral("no action ended after ") + button->text());
        if (!engine().error().isEmpty()) throw WendarError(button->text() + QStringLiteral(": ") + engine().error());
    }

    // The monitoring loop's next pass: its virtual pause ends.
    void patrol() {
        const int before = m_finished;
        m_clock.advance(MonitorLoop::kInterval.count() + 1);
        if (!pumpUntil([&] { return m_finished > before && !engine().busy(); }, kActionLimit))
            throw WendarError(QStringLiteral("the patrol did not finish"));
    }

    void shoot(QWidget* widget, const QString& file) {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        const QString path = m_out + u'/' + file;
        if (!widget->grab().save(path)) throw WendarError(QStringLiteral("cannot write ") + path);
        say(QStringLiteral("wrote ") + path);
    }

private:
    app::Console& m_console;
    VirtualClock& m_clock;
    QString m_out;
    int m_finished = 0;
};

// A picture of the page showing `url` in the browser whose DevTools endpoint is `browserUrl`.
QCoro::Task<QByteArray> pagePicture(QString browserUrl, QString url) {
    CDP cdp(browserUrl);
    QString target;
    const QList<QJsonObject> targets = co_await cdp.targets();
    for (const QJsonObject& t : targets)
        if (t.value(QStringLiteral("type")).toString() == QLatin1String("page") && t.value(QStringLiteral("url")).toString() == url)
            target = t.value(QStringLiteral("targetId")).toString();
    if (target.isEmpty()) throw WendarError(QStringLiteral("no page shows ") + url);
    const QJsonObject attachParams{{QStringLiteral("targetId"), target}, {QStringLiteral("flatten"), true}};
    const QJsonObject attached = co_await cdp.call(QStringLiteral("Target.attachToTarget"), attachParams);
    const QString session = attached.value(QStringLiteral("sessionId")).toString();
    const QJsonObject shotParams{{QStringLiteral("format"), QStringLiteral("png")}};
    const QJsonObject shot = co_await cdp.call(QStringLiteral("Page.captureScreenshot"), shotParams, session);
    cdp.close();
    co_return QByteArray::fromBase64(shot.value(QStringLiteral("data")).toString().toLatin1());
}

int pagesShowing(const std::shared_ptr<ChromiumProcess>& browser, const QString& url) {
    if (!browser) return 0;
    CDP cdp(browser->browserWebSocketUrl());
    const QList<QJsonObject> targets = runSync(cdp.targets(), 30s);
    cdp.close();
    int count = 0;
    for (const QJsonObject& t : targets)
        if (t.value(QStringLiteral("type")).toString() == QLatin1String("page") && t.value(QStringLiteral("url")).toString() == url) ++count;
    return count;
}

void drive(Road& road, PracticeWorld& world, const QString& out) {
    app::MainWindow& window = road.window();
    say(QStringLiteral("step 1: the first start finds the practice browser by itself"));
    if (!pumpUntil([&] { return road.engine().bitStatus().startsWith(QStringLiteral("已连接")) && !road.engine().busy(); },
                   std::chrono::minutes(2)))
        throw WendarError(QStringLiteral("the browser was not found: ") + road.engine().bitStatus());
    road.shoot(&window, QStringLiteral("11-practice-first-start.png"));

    say(QStringLiteral("step 2: \"连接与设置\": log in with the practice account"));
    window.setPage(QStringLiteral("连接与设置"));
    if (child<QLineEdit>(&window, QStringLiteral("base"))->text() != world.orvBase())
        throw WendarError(QStringLiteral("the Orv address is not filled in with the build's default"));
    child<QLineEdit>(&window, QStringLiteral("username"))->setText(PracticeWorld::kAccount);
    child<QLineEdit>(&window, QStringLiteral("password"))->setText(world.orvPassword());
    road.press(buttonNamed(&window, QStringLiteral("连接并保存设备身份")));

    say(QStringLiteral("step 3: a new window with both catalog plugins, installed through the folder dialog"));
    window.showCreate();
    app::CreateSheet* create = window.createSheet();
    if (!create) throw WendarError(QStringLiteral("no create sheet"));
    child<QLineEdit>(create, QStringLiteral("name"))->setText(QStringLiteral("直播一号"));
    for (const PracticeWorld::Plugin& plugin : PracticeWorld::catalog())
        child<QCheckBox>(create, QStringLiteral("plugin:") + plugin.slug)->setChecked(true);
    road.press(buttonNamed(create, QStringLiteral("创建并安装")));
    if (road.engine().profiles().size() != 1) throw WendarError(QStringLiteral("no managed window"));
    const ManagedProfile created = road.engine().profiles().first();
    if (!created.status.startsWith(QStringLiteral("插件已运行"))) throw WendarError(QStringLiteral("plugins not running: ") + created.status);

    say(QStringLiteral("step 4: the window's room, and the patrol on"));
    window.setPage(QStringLiteral("窗口"));
    window.showRoom(created);
    app::RoomSheet* room = window.roomSheet();
    if (!room) throw WendarError(QStringLiteral("no room sheet"));
    child<QLineEdit>(room, QStringLiteral("room"))->setText(PracticeWorld::kRoom);
    child<QCheckBox>(room, QStringLiteral("manual"))->setChecked(false);
    road.shoot(room, QStringLiteral("13-practice-room-sheet.png"));
    road.press(buttonNamed(room, QStringLiteral("保存")));
    // The patrol asks for a passed self-test (the "自检" page's); here it counts as passed.
    road.engine().parts().store.saveBytes(QStringLiteral("self-test-passed"), QByteArrayLiteral("true"));
    window.setPage(QStringLiteral("连接与设置"));
    road.press(child<QPushButton>(&window, QStringLiteral("patrol")));

    say(QStringLiteral("step 5: the room goes live: the patrol opens the managed live page"));
    world.setRoomMode(PracticeWorld::RoomMode::Live);
    for (int pass = 0; pass < 4 && pagesShowing(world.browser().browser(created.id), world.roomPage()) == 0; ++pass) road.patrol();
    if (pagesShowing(world.browser().browser(created.id), world.roomPage()) != 1)
        throw WendarError(QStringLiteral("the live page did not open"));
    window.setPage(QStringLiteral("窗口"));
    road.shoot(&window, QStringLiteral("12-practice-managed-window.png"));
    const QByteArray picture = runSync(pagePicture(world.browser().browser(created.id)->browserWebSocketUrl(), world.roomPage()), 60s);
    QFile file(out + QStringLiteral("/14-practice-live-page.png"));
    if (!file.open(QIODevice::WriteOnly) || file.write(picture) != picture.size()) throw WendarError(QStringLiteral("cannot write the live page"));
    say(QStringLiteral("wrote ") + file.fileName());

    say(QStringLiteral("step 6: the room goes offline: once that is confirmed, the patrol closes the page"));
    world.setRoomMode(PracticeWorld::RoomMode::Offline);
    for (int pass = 0; pass < 8 && pagesShowing(world.browser().browser(created.id), world.roomPage()) > 0; ++pass) road.patrol();
    if (pagesShowing(world.browser().browser(created.id), world.roomPage()) != 0)
        throw WendarError(QStringLiteral("the live page stayed open"));
    window.setPage(QStringLiteral("运行记录"));
    road.shoot(&window, QStringLiteral("15-practice-run-log.png"));
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setFont(app::style::baseFont());
    const QString out = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots")).absolutePath();
    QDir().mkpath(out);
    if (testDisplay().isEmpty()) {
        std::fputs("practice-road: no virtual display: run it under scripts/test-session\n", stderr);
        return 1;
    }
    // The status line shows the version of the console's bundle, as the installed console does.
    const platform::MainBundleOverride bundle(
        platform::BundleInfo({{QString::fromLatin1(platform::BundleInfo::kShortVersionKey), QStringLiteral(WENDAR_VERSION)}}));
    try {
        EngineHarness harness;
        PracticeOptions options;
        options.home = harness.home.path();
        options.state = harness.home.path() + QStringLiteral("/.practice");
        options.display = testDisplay();
        options.signingKey = QStringLiteral(WENDAR_PRACTICE_SIGNING_KEY);
        PracticeWorld world(options);
        // The console of a practice build: its default Orv address and room pages are the world's.
        BuildSettings settings = BuildSettings::current();
        settings.defaultOrvBase = world.orvBase();
        settings.roomPagePrefix = world.roomPrefix();
        BuildSettings::override(settings);

        EngineEnvironment environment = harness.environment();
        auto sleeper = std::make_shared<SystemSleeper>();  // real waits: the browser is real
        environment.sleeper = sleeper;
        environment.installer = std::make_shared<NativeInstaller>(std::make_shared<platform::AtspiFolderDialog>(sleeper, testDisplay()), sleeper);
        std::unique_ptr<Engine> engine = Engine::create(std::nullopt, harness.vault, environment);
        MonitorLoop::start(engine.get(), harness.clock);

        app::ConsoleServices services;
        services.operations = app::EngineOperations::available();
        services.operations.startMonitoring = nullptr;
        services.loginItem = std::make_shared<NoLoginItem>();
        services.hostName = [] { return QStringLiteral("studio-mac-01"); };
        app::Console console(std::move(engine), services);
        console.openWindow();
        Road road(console, *harness.clock, out);
        drive(road, world, out);
        return 0;
    } catch (const std::exception& e) {
        std::fputs(("practice-road: " + describe(e) + u'\n').toUtf8().constData(), stderr);
        return 1;
    }
}
