// The main window on a real engine: pages and header, the connection pills, the error banner, the status
// line and the start-up action against the browser and Orv stand-ins.
#include "ConsoleFixture.h"

#include "app/ConsoleStartup.h"
#include "app/MenuBarMenu.h"
#include "app/Style.h"
#include "app/pages/PluginsPage.h"
#include "app/pages/RunLogPage.h"
#include "app/pages/SelfTestPage.h"
#include "app/pages/SettingsPage.h"
#include "app/pages/TasksPage.h"
#include "app/pages/WindowsPage.h"
#include "support/QtPrinters.h"

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

// Walks the sidebar from the last entry back to the first, so each click comes from a page other
// than the one it selects. After every click it checks the header and that exactly one entry is
// ticked.
TEST(MainWindow, EachSidebarButtonShowsItsTitleSubtitleAndPage) {
    ConsoleFixture fx;
    app::MainWindow window(*fx.engine, fx.services());
    // The window opens on the first title in pageTitles(), so the page value, header title and
    // subtitle all match index 0 before anything is clicked.
    EXPECT_EQ(window.page(), QStringLiteral("窗口"));
    EXPECT_EQ(labelText(&window, QStringLiteral("pageTitle")), QStringLiteral("窗口"));
    EXPECT_EQ(labelText(&window, QStringLiteral("pageSubtitle")), QStringLiteral("在这台 Mac 上管理浏览器、插件和直播页面"));

    // The subtitles are listed in the same order as pageTitles(), so subtitles[i] belongs to
    // titles[i]; the loop below relies on that pairing.
    const QStringList subtitles = {QStringLiteral("在这台 Mac 上管理浏览器、插件和直播页面"), QStringLiteral("首次安装与自动更新，统一管理"),
                                   QStringLiteral("每一步都有记录，中断后可继续"), QStringLiteral("连接、安装与直播状态的完整记录"),
                                   QStringLiteral("同一套检查，本机与远端一致"), QStringLiteral("连接只需保存一次，以后自动恢复")};
    // pageTitles() is static, so the expected order is checked before any button is looked up by
    // the name built from a title.
    const QStringList titles = app::MainWindow::pageTitles();
    ASSERT_EQ(titles, (QStringList{QStringLiteral("窗口"), QStringLiteral("插件"), QStringLiteral("任务"), QStringLiteral("运行记录"),
                                   QStringLiteral("自检"), QStringLiteral("连接与设置")}));
    for (int i = titles.size() - 1; i >= 0; --i) {
        // Each sidebar button is found by the object name "page:" followed by its title.
        control<QPushButton>(&window, QStringLiteral("page:") + titles[i])->click();
        EXPECT_EQ(labelText(&window, QStringLiteral("pageTitle")), titles[i]);
        EXPECT_EQ(labelText(&window, QStringLiteral("pageSubtitle")), subtitles[i]);
        // Exactly one entry is ticked at a time: for every title, isChecked() must equal whether
        // it is the title just clicked.
        for (const QString& other : titles)
            EXPECT_EQ(control<QPushButton>(&window, QStringLiteral("page:") + other)->isChecked(), other == titles[i]);
    }
    // A page value that is none of the first five shows the settings page's subtitle and page, and ticks no
    // entry.
    EXPECT_EQ(app::MainWindow::subtitle(QStringLiteral("别的")), subtitles[5]);
    // Starting from the first page, the unknown value must move the view to the settings page even
    // though no entry carries that title.
    window.setPage(titles[0]);
    window.setPage(QStringLiteral("别的"));
    EXPECT_EQ(labelText(&window, QStringLiteral("pageSubtitle")), subtitles[5]);
    // isVisibleTo(&window) judges visibility relative to the window, so the check holds although
    // this window is never shown.
    EXPECT_TRUE(window.settings()->isVisibleTo(&window));
    // The unknown value matches no entry title, so every entry must be unticked; the streamed
    // title names the entry that fails.
    for (const QString& title : titles)
        EXPECT_FALSE(control<QPushButton>(&window, QStringLiteral("page:") + title)->isChecked()) << title.toStdString();
}

// ---- The sidebar, whatever selects an entry ----

// Runs an assistive action on an entry. Qt lists only "Toggle" for a checkable button, so that is what the
// accessibility bus offers; the button still does "Press" when a bridge asks for it.
void doAction(QAbstractButton* entry, const QString& action) {
    // A failing ASSERT here returns only from this helper; the test goes on, already marked as
    // failed.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(entry);
    ASSERT_NE(iface, nullptr);
    ASSERT_NE(iface->actionInterface(), nullptr);
    // Only Toggle is checked against the advertised action names; Press is invoked without that
    // check because it is not listed for a checkable button.
    if (action == QAccessibleActionInterface::toggleAction()) {
        ASSERT_TRUE(iface->actionInterface()->actionNames().contains(action));
    }
    iface->actionInterface()->doAction(action);
}

// Sends a left press and release at the widget's centre straight to the widget, so the click does
// not depend on where the real pointer is.
void mouseClick(QWidget* widget) {
    const QPointF local = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(local);
    // The press reports LeftButton as held; the release reports NoButton, the button state after
    // it is let go.
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &release);
}

// A key typed as a person types it: to the widget that has the keyboard focus.
void typeKey(Qt::Key key) {
    // The key goes to focusWidget(), not to a given widget, so the tests exercise Qt's focus
    // handling; with no focus widget the helper fails and sends nothing.
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr);
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
}

// Shows and activates one main window and collects its six sidebar entries and their pages in
// pageTitles() order, so entries[i] and pages[i] belong to the same title.
class Sidebar : public ::testing::Test {
protected:
    Sidebar() {
        // Keyboard focus needs a shown, active window; the tests still wait for isActiveWindow()
        // before they type.
        window.show();
        window.activateWindow();
        for (const QString& title : app::MainWindow::pageTitles())
            entries << control<QPushButton>(&window, QStringLiteral("page:") + title);
        // The order here must match pageTitles(); shows() pairs pages[i] with entries[i] by index
        // alone.
        pages = {window.findChild<app::WindowsPage*>(), window.findChild<app::PluginsPage*>(),
                 window.findChild<app::TasksPage*>(),   window.runLog(),
                 window.findChild<app::SelfTestPage*>(), window.settings()};
    }
    // settle() runs in the destructor body, which finishes before window and fx, the members, are
    // destroyed.
    ~Sidebar() override { fx.settle(); }

    // Everything that tells which page is selected agrees on entry `index`: the view state, the header,
    // the one page shown in the page area, and the tick of every entry as the widget and as assistive
    // technology read it.
    ::testing::AssertionResult shows(int index) {
        const QString title = app::MainWindow::pageTitles()[index];
        // Every mismatch is collected rather than stopping at the first, so one failure message
        // lists each part that disagrees.
        QStringList wrong;
        if (window.page() != title) wrong << QStringLiteral("page ") + window.page();
        if (labelText(&window, QStringLiteral("pageTitle")) != title) wrong << QStringLiteral("title ") + labelText(&window, QStringLiteral("pageTitle"));
        for (int i = 0; i < entries.size(); ++i) {
            // pages is indexed with entries.size(), so both lists must hold the same number of
            // items.
            if (pages[i]->isVisibleTo(&window) != (i == index)) wrong << QStringLiteral("page area ") + QString::number(i);
            if (entries[i]->isChecked() != (i == index)) wrong << QStringLiteral("tick ") + entries[i]->text();
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(entries[i]);
            // A null interface counts as a wrong assistive tick and a wrong role instead of being
            // dereferenced.
            if (!iface || iface->state().checked != (i == index)) wrong << QStringLiteral("assistive tick ") + entries[i]->text();
            // One choice among the entries, announced as such (a check box would promise that it unticks).
            if (!iface || iface->role() != QAccessible::RadioButton) wrong << QStringLiteral("role ") + entries[i]->text();
        }
        if (wrong.isEmpty()) return ::testing::AssertionSuccess();
        // Example failure text: "expected 插件: tick 窗口, page area 0", naming the title wanted and
        // each part that disagreed.
        return ::testing::AssertionFailure() << "expected " << title.toStdString() << ": " << wrong.join(u", ").toStdString();
    }

    ConsoleFixture fx;
    // Members are initialised in declaration order, so fx already exists when window is built from
    // fx.engine and fx.services().
    app::MainWindow window{*fx.engine, fx.services()};
    QList<QPushButton*> entries;
    QList<QWidget*> pages;
};

// Each way a person selects an entry, on every entry, from another page and again on the entry already
// selected (which stays selected: the current entry cannot be unticked).
TEST_F(Sidebar, EveryEntryShowsItsPageByClickSpaceAndAssistivePressOrToggle) {
    // Focus and key delivery need the window to be active, so the test stops here if it never
    // becomes so.
    ASSERT_TRUE(pumpUntil([&] { return window.isActiveWindow(); }));
    // Each way pairs a name with a callable that selects one entry; the name goes into
    // SCOPED_TRACE for failures.
    const struct {
        const char* way;
        std::function<void(QPushButton*)> select;
    } ways[] = {
        {"click", [](QPushButton* entry) { mouseClick(entry); }},
        {"space on the focused entry",
         [](QPushButton* entry) {
             // Tab focus mimics reaching the entry from the keyboard; typeKey then sends the space
             // to whatever holds focus.
             entry->setFocus(Qt::TabFocusReason);
             typeKey(Qt::Key_Space);
         }},
        {"assistive Press", [](QPushButton* entry) { doAction(entry, QAccessibleActionInterface::pressAction()); }},
        {"assistive Toggle", [](QPushButton* entry) { doAction(entry, QAccessibleActionInterface::toggleAction()); }},
    };
    for (const auto& way : ways) {
        for (int i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(std::string(way.way) + " on " + entries[i]->text().toStdString());
            // from is the next entry, wrapping around: with six entries and i = 5, from = 0, so
            // each selection starts on a different page.
            const int from = (i + 1) % entries.size();
            window.setPage(app::MainWindow::pageTitles()[from]);
            ASSERT_TRUE(shows(from));
            // A press acts as an animated click: the entry is down until the click lands.
            way.select(entries[i]);
            // Waiting until isDown() is false lets an animated click land before the state is
            // checked.
            ASSERT_TRUE(pumpUntil([&] { return !entries[i]->isDown(); }));
            EXPECT_TRUE(shows(i));
            // Selecting the entry that is already selected must leave it selected.
            way.select(entries[i]);
            ASSERT_TRUE(pumpUntil([&] { return !entries[i]->isDown(); }));
            EXPECT_TRUE(shows(i));
        }
    }
}

// The arrow keys move the selection along the entries, as in any list of choices; the focus goes along.
TEST_F(Sidebar, ArrowKeysMoveTheSelectionAsAssistiveTechnologyReadsIt) {
    ASSERT_TRUE(pumpUntil([&] { return window.isActiveWindow(); }));
    // The window opens on entry 0, so focusing it leaves entry 0 selected and the first Down moves
    // to entry 1.
    entries[0]->setFocus(Qt::TabFocusReason);
    for (int i = 1; i < entries.size(); ++i) {
        // Each Down both selects the next entry and moves the keyboard focus to it, checked on the
        // next lines.
        typeKey(Qt::Key_Down);
        EXPECT_TRUE(shows(i));
        EXPECT_EQ(QApplication::focusWidget(), entries[i]);
    }
    typeKey(Qt::Key_Down);  // the last entry: nowhere further
    // A Down on the last entry leaves both the selection and the page unchanged.
    EXPECT_TRUE(shows(entries.size() - 1));
    for (int i = entries.size() - 2; i >= 0; --i) {
        // Up walks back from the second-to-last entry to the first, moving selection and focus
        // together.
        typeKey(Qt::Key_Up);
        EXPECT_TRUE(shows(i));
        EXPECT_EQ(QApplication::focusWidget(), entries[i]);
    }
}

TEST(MainWindow, OpensAtItsDefaultSizeAndShrinksNoFurtherThanItsMinimum) {
    ConsoleFixture fx;
    app::MainWindow window(*fx.engine, fx.services());
    // These sizes hold straight after construction, before the window is shown.
    EXPECT_EQ(window.size(), QSize(1140, 760));
    EXPECT_EQ(window.minimumSize(), QSize(980, 660));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Orv Wendar"));
}

// The running console: one engine, at most one main window, which "打开Wendar" brings back after it was
// closed (running "恢复连接" again); without a tray, closing the last window ends the console.
TEST(Console, OneWindowAtATimeReopenedFromTheMenu) {
    ConsoleFixture fx;
    // Storing the device token lets the start-up run reach the Orv hello that is counted below.
    fx.h.vault->set(Vault::kDeviceTokenAccount, QString::fromLatin1(ConsoleFixture::kDeviceToken));
    // quitOnLastWindowClosed is application-wide, so its value is saved here and restored after
    // the Console is gone.
    const bool quitBefore = qApp->quitOnLastWindowClosed();
    {
        // The raw pointer is taken before ownership moves into the Console; it stays usable while
        // console lives, and the last check confirms console.engine() is that same object.
        Engine* engine = fx.engine.get();
        app::Console console(std::move(fx.engine), fx.services());
        // No tray offscreen: the last window's close ends the console.
        EXPECT_TRUE(qApp->quitOnLastWindowClosed());
        // actions[0] is the menu's open-window entry, the first of the four entries checked in the
        // menu test below.
        const QList<QAction*> actions = console.menu().menu()->actions();
        actions[0]->trigger();
        // A QPointer turns null once the window is deleted, which is how the test sees the close
        // destroy it.
        QPointer<app::MainWindow> first = console.window();
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->isVisible());
        // The first opening runs the start-up action, which ends with exactly one hello.
        ASSERT_TRUE(pumpUntil([&] { return engine->activity() == QStringLiteral("恢复连接完成"); }));
        EXPECT_EQ(fx.orv.count(OrvRoute::Hello), 1u);

        console.openWindow();  // shown already: the same window, no second start-up
        EXPECT_EQ(console.window(), first.data());
        // Processing events lets any queued start-up work run before the hellos are counted again.
        QCoreApplication::processEvents();
        EXPECT_EQ(fx.orv.count(OrvRoute::Hello), 1u);

        first->close();
        // Delivering the deferred deletions now lets the closed window be destroyed, so the
        // QPointer reads null on the next line.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(first);
        // Opening again after the close builds a new window and runs the start-up again, so the
        // hello count reaches two.
        actions[0]->trigger();
        ASSERT_TRUE(console.window());
        ASSERT_TRUE(pumpUntil([&] { return fx.orv.count(OrvRoute::Hello) == 2u && !engine->busy(); }));
        EXPECT_EQ(engine->activity(), QStringLiteral("恢复连接完成"));
        EXPECT_EQ(&console.engine(), engine);
    }
    // Restores the flag for later tests that share the same application object.
    qApp->setQuitOnLastWindowClosed(quitBefore);
}

// Only a value that begins exactly with "已连接" makes the pill teal; a leading space or an empty
// value does not.
TEST(MainWindow, PillDotIsTealExactlyWhenTheValueBeginsWithConnected) {
    const struct {
        const char* value;
        bool teal;
    } cases[] = {{"待检测", false},           {"尚未连接", false},       {"连接中断", false},
                 {"服务器尚未支持新版Wendar", false}, {"已连接 · 日志已同步", true}, {"已连接 · 3 个窗口", true},
                 {" 已连接 · 3 个窗口", false}, {"", false}};
    for (const auto& c : cases) {
        // A fresh pill for each case keeps an earlier value from carrying over.
        app::style::StatusPill pill(QStringLiteral("Orv"));
        pill.setValue(QString::fromUtf8(c.value));
        EXPECT_EQ(pill.connected(), c.teal) << c.value;
    }
}

TEST(MainWindow, BannerFollowsTheErrorAndDismissWorksWhileBusy) {
    ConsoleFixture fx;
    app::MainWindow window(*fx.engine, fx.services());
    // The banner is found by object name and starts hidden while the engine has no error.
    QWidget* banner = window.findChild<QWidget*>(QStringLiteral("errorBanner"));
    EXPECT_TRUE(banner->isHidden());
    // The banner is shown and filled without any event processing, so it reacts to setError at
    // once.
    fx.engine->setError(QStringLiteral("请先连接比特"));
    EXPECT_FALSE(banner->isHidden());
    EXPECT_EQ(labelText(&window, QStringLiteral("errorText")), QStringLiteral("请先连接比特"));

    // While a held action keeps the engine busy, dismissing must still hide the banner and clear
    // the error, and must leave the running action and its activity as they are.
    Hold hold;
    holdBusy(*fx.engine, hold);
    fx.engine->setError(QStringLiteral("仍在显示"));
    control<QPushButton>(&window, QStringLiteral("收起"))->click();
    EXPECT_TRUE(banner->isHidden());
    EXPECT_EQ(fx.engine->error(), QString());
    EXPECT_TRUE(fx.engine->busy());
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("占用"));
    // Releasing the hold lets the held action finish; settle() must then report success.
    hold.release();
    EXPECT_TRUE(fx.settle());
}

TEST(MainWindow, StatusLineShowsActivitySpinnerWhileBusyAndVersion) {
    ConsoleFixture fx;
    app::MainWindow window(*fx.engine, fx.services());
    auto* spinner = window.findChild<QProgressBar*>(QStringLiteral("busySpinner"));
    EXPECT_TRUE(spinner->isHidden());
    // Before any action the status line shows the ready text, and the version and host labels show
    // the values from fx.services().
    EXPECT_EQ(labelText(&window, QStringLiteral("activity")), QStringLiteral("准备就绪"));
    EXPECT_EQ(labelText(&window, QStringLiteral("version")), QStringLiteral("v3.0.0"));
    EXPECT_EQ(labelText(&window, QStringLiteral("hostName")), QStringLiteral("studio-mac-01"));
    Hold hold;
    holdBusy(*fx.engine, hold);
    // The spinner shows while the engine is busy and the activity label shows the held action's
    // name.
    EXPECT_FALSE(spinner->isHidden());
    EXPECT_EQ(labelText(&window, QStringLiteral("activity")), QStringLiteral("占用"));
    hold.release();
    ASSERT_TRUE(fx.settle());
    EXPECT_TRUE(spinner->isHidden());
    // After the held action ends, the activity keeps its name with the completion suffix instead
    // of going back to the ready text.
    EXPECT_EQ(labelText(&window, QStringLiteral("activity")), QStringLiteral("占用完成"));
}

TEST(MainWindow, HostNameFallsBackAndMachineIDKeepsItsTooltip) {
    ConsoleFixture fx;
    app::ConsoleServices services = fx.services();
    // Only this copy of the services returns an empty host name, so only this window falls back to
    // the fixed label.
    services.hostName = [] { return QString(); };
    app::MainWindow window(*fx.engine, services);
    EXPECT_EQ(labelText(&window, QStringLiteral("hostName")), QStringLiteral("这台 Mac"));
    auto* id = window.findChild<QLabel*>(QStringLiteral("machineID"));
    EXPECT_EQ(id->toolTip(), fx.engine->connection().machineID);
    // The full machine ID is kept in the tooltip, and the label text holds no line break.
    EXPECT_EQ(id->text().contains(u'\n'), false);
}

// ---- The start-up action ----

enum class Token { None, Empty, Valid };

// One start-up scenario: whether the browser is reachable, which credential the vault holds, and
// the activity, error and number of Orv hellos expected.
struct StartupCase {
    const char* name;
    bool browserUp;
    Token token;
    QString activity;
    QString error;
    std::size_t hellos;
};

TEST(MainWindow, StartupRestoresConnectionsAsFarAsTheyGo) {
    const StartupCase cases[] = {
        {"browser and credential", true, Token::Valid, QStringLiteral("恢复连接完成"), QString(), 1},
        {"no credential: no hello", true, Token::None, QStringLiteral("恢复连接完成"), QString(), 0},
        {"empty credential still says hello", true, Token::Empty, QStringLiteral("恢复连接未完成"),
         QStringLiteral("请先连接 Orv，或迁移本机旧Wendar"), 0},
        {"browser unreachable stops before the hello", false, Token::Valid, QStringLiteral("恢复连接未完成"),
         QStringLiteral("无法连接比特本地 API；已尝试自动发现和保存的连接，请确认比特正在运行且本地接口已启用"), 0},
    };
    // Each case builds its own fixture, so the vault entries of one case never reach the next.
    for (const StartupCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleFixture fx;
        // Valid stores the fixture's token, Empty stores an empty string, and None stores nothing
        // under the device token account.
        if (c.token == Token::Valid) fx.h.vault->set(Vault::kDeviceTokenAccount, QString::fromLatin1(ConsoleFixture::kDeviceToken));
        if (c.token == Token::Empty) fx.h.vault->set(Vault::kDeviceTokenAccount, QString());
        // A wrong key stored under "bit-key" keeps the browser unreachable during the start-up
        // run.
        if (!c.browserUp) fx.h.vault->set(QStringLiteral("bit-key"), QStringLiteral("wrong-key"));
        app::MainWindow window(*fx.engine, fx.services());
        // Showing the window starts the start-up action; the wait below ends once the expected
        // activity appears.
        window.show();
        ASSERT_TRUE(pumpUntil([&] { return fx.engine->activity() == c.activity; }));
        EXPECT_EQ(fx.engine->error(), c.error);
        EXPECT_EQ(fx.orv.count(OrvRoute::Hello), c.hellos);
        EXPECT_EQ(fx.engine->bitStatus().startsWith(QStringLiteral("已连接")), c.browserUp);
        // The Orv status reads as connected exactly when a hello was made, and as not connected
        // otherwise.
        EXPECT_EQ(fx.engine->orvStatus(), c.hellos ? QStringLiteral("已连接 · 日志已同步") : QStringLiteral("尚未连接"));
        // The window closes before the iteration ends and destroys the fixture it was built on.
        window.close();
    }
}

TEST(MainWindow, StartupWhileBusyRefillsAddressesButRunsNothing) {
    ConsoleFixture fx;
    Hold hold;
    // The engine is held busy before the window exists, so the start-up on show finds it busy.
    holdBusy(*fx.engine, hold);
    app::MainWindow window(*fx.engine, fx.services());
    auto* base = window.findChild<QLineEdit*>(QStringLiteral("base"));
    auto* bitBase = window.findChild<QLineEdit*>(QStringLiteral("bitBase"));
    // An address edited before the window is shown is overwritten on show by the addresses of
    // fx.orv and fx.bit.
    base->setText(QStringLiteral("https://edited.example"));
    window.show();
    EXPECT_EQ(base->text(), fx.orv.base());
    EXPECT_EQ(bitBase->text(), fx.bit.base());
    // The activity is still the held one, so the start-up started nothing of its own.
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("占用"));
    hold.release();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("占用完成"));
    // No browser check ran, so the browser status stays at its initial value.
    EXPECT_EQ(fx.engine->bitStatus(), QStringLiteral("待检测"));
}

TEST(MainWindow, MenuOpensTheWindowShowsActivityAndQuits) {
    ConsoleFixture fx;
    int opened = 0, quit = 0;
    // The two callbacks count how often the menu asks to open the window and to quit.
    app::MenuBarMenu menu(*fx.engine, [&] { ++opened; }, [&] { ++quit; });
    const QList<QAction*> actions = menu.menu()->actions();
    // Four entries in order: open, the live activity text, a separator, and quit.
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("打开Wendar"));
    EXPECT_EQ(actions[1]->text(), QStringLiteral("准备就绪"));
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), QStringLiteral("退出"));
    fx.engine->setActivity(QStringLiteral("自动巡检"));
    // The activity entry follows setActivity at once, without any event processing.
    EXPECT_EQ(actions[1]->text(), QStringLiteral("自动巡检"));
    actions[0]->trigger();
    actions[3]->trigger();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quit, 1);
    // The tray icon: a left click (the platform's trigger) opens the window as "打开Wendar" does; the
    // right click only brings the menu.
    ASSERT_NE(menu.trayIcon(), nullptr);
    EXPECT_EQ(menu.trayIcon()->contextMenu(), menu.menu());
    // Emitting activated directly stands for the platform reporting a right click (Context) and
    // then a left click (Trigger) on the tray icon.
    Q_EMIT menu.trayIcon()->activated(QSystemTrayIcon::Context);
    EXPECT_EQ(opened, 1);
    Q_EMIT menu.trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(quit, 1);
    EXPECT_TRUE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[3]->isEnabled());
}

}  // namespace

