// Whose folder dialogs the desktop layer drives as the browser's: its own, and the one the desktop portal's
// backend shows for one of the browser's windows, never another program's. Dialogs of another program
// (tests/desktop/foreign-dialog, GTK 3's file chooser as the portal's GTK backend draws it) shown beside a
// real Chromium window, on the desktop the test command chose.

// GLib's headers come before Qt's: Qt's keyword macros would break them.
#include <atspi/atspi.h>

#include "platform/FolderDialog.h"
#include "platform/linux/AtspiFolderDialog.h"
#include "support/BitStandIn.h"
#include "support/ChromiumProcess.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"
#include "util/Clock.h"
#include "X11Desktop.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

// One run of foreign-dialog, ended with the object.
class Foreign {
public:
    explicit Foreign(const QStringList& arguments) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), test::testDisplay());
        // On the X display also in a Wayland session, as the portal's backend draws there for an X program.
        env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("x11"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("C"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setChildProcessModifier(test::endingWithTest(SIGKILL));
        m_process.start(QStringLiteral(WENDAR_FOREIGN_DIALOG), arguments);
        m_process.waitForStarted(5000);
        // Its windows once the accessibility bus knows it: before, the events of what it shows are lost.
        test::pumpUntil([&] { return ready() && onAccessibilityBus(pid()); }, 20s, 20ms);
        m_process.write("show\n");
        m_process.waitForBytesWritten(5000);
    }
    ~Foreign() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    qint64 pid() const { return m_process.processId(); }
    // The windows it has mapped of `kind` ("dialog", "window"), once there are `count` of them; empty when
    // they do not show within 20 s.
    std::vector<unsigned long> shown(const QString& kind, std::size_t count) {
        std::vector<unsigned long> windows;
        test::pumpUntil(
            [&] {
                read();
                windows.clear();
                for (const QString& line : m_lines)
                    if (line.startsWith(kind + QLatin1Char(' '))) windows.push_back(line.section(QLatin1Char(' '), 1).toULong());
                return windows.size() >= count;
            },
            20s, 20ms);
        return windows.size() >= count ? windows : std::vector<unsigned long>{};
    }
    // Its dialogs' answers ("response CODE FOLDER") so far.
    QStringList responses() {
        read();
        return m_lines.filter(QRegularExpression(QStringLiteral("^response ")));
    }
    // The same once there is one (a click is answered a moment later), or after 10 s.
    QStringList answered() {
        test::pumpUntil([&] { return !responses().isEmpty(); }, 10s, 20ms);
        return responses();
    }
    // The clicks on its dialogs' buttons ("clicked LABEL") and its dialogs' answers, once it has done
    // everything asked of it so far (an answer can come a moment after the choice returned), or after 10 s.
    std::string settledAnswers() {
        const auto synced = [&] {
            read();
            return m_lines.count(QStringLiteral("synced"));
        };
        const qsizetype before = synced();
        m_process.write("sync\n");
        m_process.waitForBytesWritten(5000);
        EXPECT_TRUE(test::pumpUntil([&] { return synced() > before; }, 10s, 20ms)) << "foreign-dialog did not answer";
        return m_lines.filter(QRegularExpression(QStringLiteral("^(clicked|response) "))).join(QStringLiteral("; ")).toStdString();
    }

private:
    bool ready() {
        read();
        return m_lines.contains(QStringLiteral("ready"));
    }
    static bool onAccessibilityBus(qint64 pid) {
        atspi_init();
        AtspiAccessible* desktop = atspi_get_desktop(0);
        bool found = false;
        const int count = desktop ? atspi_accessible_get_child_count(desktop, nullptr) : 0;
        for (int i = 0; i < count && !found; ++i) {
            AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (!application) continue;
            found = qint64(atspi_accessible_get_process_id(application, nullptr)) == pid;
            g_object_unref(application);
        }
        if (desktop) g_object_unref(desktop);
        return found;
    }
    void read() {
        while (m_process.canReadLine()) m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
    }
    QProcess m_process;
    QStringList m_lines;
};

// A name of the desktop portal's backends on the session bus, of this test's own.
QString backendName() {
    static int count = 0;
    return QStringLiteral("org.freedesktop.impl.portal.desktop.wendartest.p%1n%2").arg(::getpid()).arg(++count);
}

// The chosen desktop with one browser window on it, brought forward for each choice by the desktop layer.
class DialogDrawer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(test::testDisplay().isEmpty()) << "no virtual display: run under scripts/test-session";
        try {
            manager = test::startChosenDesktop(test::testDisplay());
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        test::BitStandInOptions options;
        options.browser = test::desktopBrowserOptions();
        bit = std::make_unique<test::BitStandIn>(options);
        const QString name = bit->addWindow(QStringLiteral("主"));
        browser = bit->openWindow(name).pid;
        browserWindow = test::ProgramWindows(test::testDisplay(), browser).waitForShownWindow(20s);
        ASSERT_NE(browserWindow, 0UL) << "the browser shows no window";
    }

    // Prepares a choice in the browser's folder dialog (the browser brought forward), lets `show` open
    // what the test shows meanwhile, then chooses the home folder. A preparation that fails is returned at
    // once, without `show`: what it would have opened is not there (each test asserts that first).
    test::Outcome<void> choose(const std::function<void()>& show) {
        platform::AtspiFolderDialog dialog(std::make_shared<SystemSleeper>(), test::testDisplay());
        auto run = test::tryRun(dialog.prepare(browser, [] {}), 30s);
        if (!run.ok()) return {std::nullopt, run.error};
        show();
        return test::tryRun((*run.value)->choose(home.path()), 60s);
    }
    QString accepted() const { return QStringLiteral("response -3 ") + home.path(); }

    std::unique_ptr<test::WindowManager> manager;
    test::TempHome home;
    std::unique_ptr<test::BitStandIn> bit;
    qint64 browser = 0;
    unsigned long browserWindow = 0;
};

TEST_F(DialogDrawer, ThePortalBackendsDialogForTheBrowserIsDrivenWhileItsOwnWindowHasTheKeyboard) {
    const QString forBrowser = QString::number(browserWindow);
    std::unique_ptr<Foreign> backend;
    const auto chosen = choose([&] {
        backend = std::make_unique<Foreign>(QStringList{QStringLiteral("--bus-name"), backendName(), QStringLiteral("--transient-for"), forBrowser});
        ASSERT_EQ(backend->shown(QStringLiteral("dialog"), 1).size(), 1u);
    });
    ASSERT_TRUE(backend) << chosen.error.toStdString();
    EXPECT_EQ(chosen.error.toStdString(), "");
    EXPECT_EQ(backend->answered(), QStringList{accepted()});

    // Another window of the same process with the keyboard is not the dialog in front.
    std::unique_ptr<Foreign> away;
    const auto stopped = choose([&] {
        away = std::make_unique<Foreign>(QStringList{QStringLiteral("--bus-name"), backendName(), QStringLiteral("--transient-for"), forBrowser,
                                                     QStringLiteral("--window")});
        const auto dialogs = away->shown(QStringLiteral("dialog"), 1);
        const auto windows = away->shown(QStringLiteral("window"), 1);
        ASSERT_EQ(dialogs.size() + windows.size(), 2u);
        test::waitForFocusIn(test::testDisplay(), dialogs.front(), 5s);
        ASSERT_TRUE(test::focusWindow(test::testDisplay(), windows.front(), 10s)) << "its plain window did not get the keyboard";
    });
    ASSERT_TRUE(away) << stopped.error.toStdString();
    EXPECT_EQ(stopped.error.toStdString(), platform::folderdialog::kLostFront.toStdString());
    EXPECT_EQ(away->settledAnswers(), "");
}

// Each dialog here stands for nothing of the browser's: the installer waits its time for the browser's
// dialog and gives up without a word to any of them.
TEST_F(DialogDrawer, OtherProgramsDialogsAndThoseNotShownForThisBrowserAreNeverDriven) {
    auto other = std::make_unique<test::BitStandIn>([] {
        test::BitStandInOptions options;
        options.browser = test::desktopBrowserOptions();
        return options;
    }());
    const qint64 otherBrowser = other->openWindow(other->addWindow(QStringLiteral("另"))).pid;
    const unsigned long otherWindow = test::ProgramWindows(test::testDisplay(), otherBrowser).waitForShownWindow(20s);
    ASSERT_NE(otherWindow, 0UL);
    const QString forBrowser = QString::number(browserWindow);
    const QString forOther = QString::number(otherWindow);
    const QString transient = QStringLiteral("--transient-for");

    const struct {
        const char* what;
        bool backend;
        QStringList arguments;
    } cases[] = {
        {"a program that is not the portal's backend", false, {transient, forBrowser}},
        {"not shown for any window", true, {}},
        {"another title on the display", true, {transient, forBrowser, QStringLiteral("--display-title"), QStringLiteral("Open Folder")}},
        {"untitled", true, {transient, forBrowser, QStringLiteral("--untitled")}},
        {"shown for another browser's window", true, {transient, forOther}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Foreign> foreign;
        const auto outcome = choose([&] {
            QStringList arguments = c.arguments;
            if (c.backend) arguments << QStringLiteral("--bus-name") << backendName();
            foreign = std::make_unique<Foreign>(arguments);
            ASSERT_EQ(foreign->shown(QStringLiteral("dialog"), 1).size(), 1u);
        });
        ASSERT_TRUE(foreign) << outcome.error.toStdString();
        EXPECT_EQ(outcome.error.toStdString(), platform::folderdialog::kNoDialog.toStdString());
        EXPECT_EQ(foreign->settledAnswers(), "");
    }

    // The backend's dialog for another browser, and a window of another program that names the backend's
    // process, shown for this browser with the same title.
    SCOPED_TRACE("a window that names the backend's process");
    std::unique_ptr<Foreign> backend, impostor;
    const auto outcome = choose([&] {
        backend = std::make_unique<Foreign>(QStringList{transient, forOther, QStringLiteral("--bus-name"), backendName()});
        ASSERT_EQ(backend->shown(QStringLiteral("dialog"), 1).size(), 1u);
        impostor = std::make_unique<Foreign>(QStringList{transient, forBrowser, QStringLiteral("--claim-pid"), QString::number(backend->pid())});
        ASSERT_EQ(impostor->shown(QStringLiteral("dialog"), 1).size(), 1u);
    });
    ASSERT_TRUE(backend && impostor) << outcome.error.toStdString();
    EXPECT_EQ(outcome.error.toStdString(), platform::folderdialog::kNoDialog.toStdString());
    EXPECT_EQ(backend->settledAnswers(), "");
    EXPECT_EQ(impostor->settledAnswers(), "");
}

TEST_F(DialogDrawer, SixteenDialogsOfAnotherProgramDoNotHideThePortalBackendsOne) {
    const QString forBrowser = QString::number(browserWindow);
    std::unique_ptr<Foreign> crowd, backend;
    const auto chosen = choose([&] {
        crowd = std::make_unique<Foreign>(QStringList{QStringLiteral("--transient-for"), forBrowser, QStringLiteral("--count"), QStringLiteral("16")});
        ASSERT_EQ(crowd->shown(QStringLiteral("dialog"), 16).size(), 16u);
        backend = std::make_unique<Foreign>(QStringList{QStringLiteral("--bus-name"), backendName(), QStringLiteral("--transient-for"), forBrowser});
        ASSERT_EQ(backend->shown(QStringLiteral("dialog"), 1).size(), 1u);
    });
    ASSERT_TRUE(crowd && backend) << chosen.error.toStdString();
    EXPECT_EQ(chosen.error.toStdString(), "");
    EXPECT_EQ(backend->answered(), QStringList{accepted()});
    EXPECT_EQ(crowd->settledAnswers(), "");
}

// The portal's backend draws the dialogs of every window and program with one title: the dialogs shown for
// the browser tell which one the page asked for, or the choice stops without a word to any of them.
TEST_F(DialogDrawer, TwoDialogsForTheBrowserOrOneLeftOpenBeforeTheAskStopTheChoice) {
    const QString forBrowser = QString::number(browserWindow);
    const QStringList backend{QStringLiteral("--bus-name"), backendName(), QStringLiteral("--transient-for"), forBrowser};

    // Two shown for it after the ask.
    std::unique_ptr<Foreign> two;
    const auto several = choose([&] {
        two = std::make_unique<Foreign>(backend + QStringList{QStringLiteral("--count"), QStringLiteral("2")});
        ASSERT_EQ(two->shown(QStringLiteral("dialog"), 2).size(), 2u);
    });
    ASSERT_TRUE(two) << several.error.toStdString();
    EXPECT_EQ(several.error.toStdString(), platform::folderdialog::kSeveralDialogs.toStdString());
    EXPECT_EQ(two->settledAnswers(), "");
    two.reset();

    // One shown for it before the ask: nothing is asked.
    Foreign drawer(backend);
    const auto before = drawer.shown(QStringLiteral("dialog"), 1);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_TRUE(test::pumpUntil([&] { return test::shownOnDisplay(test::testDisplay(), before.front()); }, 10s, 20ms));
    bool asked = false;
    const auto leftOpen = choose([&] { asked = true; });
    EXPECT_EQ(leftOpen.error.toStdString(), platform::folderdialog::kDialogAlreadyOpen.toStdString());
    EXPECT_FALSE(asked);
    EXPECT_EQ(drawer.settledAnswers(), "");
}

// The choice ends once the dialog's window has gone, not when the dialog has answered: a drawer held up in
// between (a busy machine) leaves it shown a while, and the next install would take it for one left open.
TEST_F(DialogDrawer, TheChoiceEndsOnceTheAnsweredDialogIsNoLongerShown) {
    std::unique_ptr<Foreign> backend;
    const auto chosen = choose([&] {
        backend = std::make_unique<Foreign>(QStringList{QStringLiteral("--bus-name"), backendName(), QStringLiteral("--transient-for"),
                                                        QString::number(browserWindow), QStringLiteral("--linger"), QStringLiteral("1500")});
        ASSERT_EQ(backend->shown(QStringLiteral("dialog"), 1).size(), 1u);
    });
    platform::AtspiFolderDialog dialog(std::make_shared<SystemSleeper>(), test::testDisplay());
    ASSERT_TRUE(backend) << chosen.error.toStdString();
    EXPECT_NO_THROW(dialog.checkNoDialog(browser)) << "the answered dialog is still shown";
    EXPECT_EQ(chosen.error.toStdString(), "");
    EXPECT_EQ(backend->answered(), QStringList{accepted()});
}

// The folder is confirmed only when the location field reads back what was set into it.
TEST_F(DialogDrawer, ALocationFieldThatReadsBackOtherTextStopsBeforeTheConfirmingClick) {
    std::unique_ptr<Foreign> backend;
    const auto outcome = choose([&] {
        backend = std::make_unique<Foreign>(QStringList{QStringLiteral("--bus-name"), backendName(), QStringLiteral("--transient-for"),
                                                        QString::number(browserWindow), QStringLiteral("--rewrite-location")});
        ASSERT_EQ(backend->shown(QStringLiteral("dialog"), 1).size(), 1u);
    });
    ASSERT_TRUE(backend) << outcome.error.toStdString();
    EXPECT_EQ(outcome.error.toStdString(), platform::folderdialog::kReadBackDiffers.toStdString());
    EXPECT_EQ(backend->settledAnswers(), "");
}

}  // namespace
