// The folder-dialog layer bringing a real Chromium window forward before it drives the browser's dialog, on
// the desktop that the test command chose (bare, or under a window manager), while a window of another
// program (this one) holds the keyboard. The install tests cannot see this step fail: the extension page
// raises the browser's window itself before the activation is needed.

#include "core/devtools/CDP.h"
#include "platform/linux/AtspiFolderDialog.h"
#include "support/BitStandIn.h"
#include "support/TaskRunner.h"
#include "util/Clock.h"
#include "X11Desktop.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

struct Situation {
    const char* name;
    bool minimised;          // the person minimised the browser's window, else it is only behind theirs
    bool besideASmallerOne;  // the browser also shows a second, smaller window: the one to come forward
};

void PrintTo(const Situation& situation, std::ostream* out) { *out << situation.name; }

// Opens a second window in the browser, smaller than its first, and returns it once it shows; 0 when it
// does not.
unsigned long openSmallerWindow(test::ProgramWindows& browser, const QString& devtools, unsigned long first) {
    CDP cdp(devtools);
    const QJsonObject newWindow{{QStringLiteral("url"), QStringLiteral("about:blank")}, {QStringLiteral("newWindow"), true}};
    const QJsonObject target = test::runSync(cdp.call(QStringLiteral("Target.createTarget"), newWindow), 30s);
    const QJsonObject ofTarget{{QStringLiteral("targetId"), target.value(QStringLiteral("targetId"))}};
    const QJsonObject window = test::runSync(cdp.call(QStringLiteral("Browser.getWindowForTarget"), ofTarget), 30s);
    const QJsonObject bounds{{QStringLiteral("left"), 500}, {QStringLiteral("top"), 300}, {QStringLiteral("width"), 500},
                             {QStringLiteral("height"), 400}};
    const QJsonObject resize{{QStringLiteral("windowId"), window.value(QStringLiteral("windowId"))}, {QStringLiteral("bounds"), bounds}};
    test::runSync(cdp.call(QStringLiteral("Browser.setWindowBounds"), resize), 30s);
    cdp.close();
    unsigned long second = 0;
    test::pumpUntil(
        [&] {
            const auto shown = browser.shownWindows();
            const bool smaller = shown.size() == 2 && shown.front() == first && browser.area(shown.back()) < browser.area(first);
            second = smaller ? shown.back() : 0;
            return smaller;
        },
        60s, 50ms);
    return second;
}

class DesktopActivation : public ::testing::TestWithParam<Situation> {};

TEST_P(DesktopActivation, TheBrowserComesForwardWithTheKeyboard) {
    const Situation situation = GetParam();
    ASSERT_FALSE(test::testDisplay().isEmpty()) << "no virtual display: run under scripts/test-session";
    std::unique_ptr<test::WindowManager> manager;
    std::unique_ptr<test::FocusHolder> holder;
    try {
        manager = test::startChosenDesktop(test::testDisplay());
        holder = std::make_unique<test::FocusHolder>(test::testDisplay());
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    if (situation.minimised && !manager)
        GTEST_SKIP() << "a window is minimised only by a window manager: on the bare display nothing minimises it "
                        "(XIconifyWindow asks a manager), so there is no minimised browser window to bring back";

    test::BitStandInOptions options;
    options.browser = test::desktopBrowserOptions();
    test::BitStandIn bit(options);
    const QString id = bit.addWindow(QStringLiteral("前台"));
    const test::BitWindow opened = bit.openWindow(id);
    test::ProgramWindows browser(test::testDisplay(), opened.pid);
    const unsigned long first = browser.waitForShownWindow(60s);
    ASSERT_NE(first, 0u) << "the browser showed no window\n" << bit.browser(id)->logText().toStdString();
    unsigned long window = first;  // the one that must come forward
    if (situation.besideASmallerOne) {
        window = openSmallerWindow(browser, bit.browser(id)->browserWebSocketUrl(), first);
        ASSERT_NE(window, 0u) << "the browser did not show a second, smaller window";
    }
    // A browser window takes the front once, when it shows: that is over before the person's turn.
    ASSERT_TRUE(test::pumpUntil([&] { return browser.notInFront(window).isEmpty(); }, 60s))
        << "the browser's new window did not come to the front: "
        << browser.notInFront(window).join(QStringLiteral("; ")).toStdString();
    if (situation.minimised) {
        ASSERT_TRUE(browser.minimise(first, 60s)) << "the window manager did not minimise the browser's window";
    }

    // A person types into a window of another program, in front of the browser.
    ASSERT_TRUE(holder->takeFocus(60s)) << "the test's window did not get the focus: "
                                        << holder->disturbances().join(QStringLiteral("; ")).toStdString();
    const QStringList before = holder->disturbances();
    ASSERT_TRUE(before.isEmpty()) << "the person's window lost the front before the activation: "
                                  << before.join(QStringLiteral("; ")).toStdString();

    platform::AtspiFolderDialog dialog(std::make_shared<SystemSleeper>(), test::testDisplay());
    const auto prepared = test::tryRun(dialog.prepare(opened.pid, [] {}), 120s);
    ASSERT_TRUE(prepared.ok()) << "on " << test::chosenDesktop().toStdString() << ": " << prepared.error.toStdString()
                               << "\nthe browser's window: " << browser.notInFront(window).join(QStringLiteral("; ")).toStdString();

    // In front with the keyboard, as X tells it, and the person's window saw it go; a window the person
    // minimised beside a shown one stays minimised.
    const bool inFront = test::pumpUntil([&] { return browser.notInFront(window).isEmpty(); }, 60s);
    EXPECT_TRUE(inFront) << browser.notInFront(window).join(QStringLiteral("; ")).toStdString();
    const QStringList disturbed = holder->disturbances();
    EXPECT_TRUE(disturbed.contains(QStringLiteral("the keyboard focus left the test's window")))
        << disturbed.join(QStringLiteral("; ")).toStdString();
    if (situation.minimised && window != first) {
        EXPECT_TRUE(browser.minimised(first)) << "the larger, minimised window was restored instead";
    }
}

// GNOME's Wayland session: a browser left to choose opens its windows there as a Wayland program, none on
// the X display. The install stops before any input (the person's window keeps the keyboard), with a
// message that names the cause and what the person can do, not only that the window could not be brought
// forward.
TEST_F(DesktopActivation, ABrowserOnWaylandStopsBeforeAnyInputNamingTheCause) {
    if (qEnvironmentVariable("WENDAR_TEST_WM") != QLatin1String("mutter-wayland"))
        GTEST_SKIP() << "only in GNOME's Wayland session (WENDAR_TEST_WM=mutter-wayland): elsewhere every browser shows its "
                        "windows on X11";
    ASSERT_FALSE(test::testDisplay().isEmpty()) << "no virtual display: run under scripts/test-session";
    std::unique_ptr<test::WindowManager> manager;
    std::unique_ptr<test::FocusHolder> holder;
    try {
        manager = test::startChosenDesktop(test::testDisplay());
        holder = std::make_unique<test::FocusHolder>(test::testDisplay());
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }

    test::BitStandInOptions options;
    options.browser = test::desktopBrowserOptions();
    options.browser.extraArgs.removeIf([](const QString& arg) { return arg.startsWith(QLatin1String("--ozone-platform")); });
    ASSERT_TRUE(holder->takeFocus(60s)) << "the test's window did not get the focus: "
                                        << holder->disturbances().join(QStringLiteral("; ")).toStdString();
    test::BitStandIn bit(options);
    const QString id = bit.addWindow(QStringLiteral("Wayland"));
    const test::BitWindow opened = bit.openWindow(id);
    // Its first window takes the keyboard when it shows, as a Wayland window: X sees the focus leave for no
    // window of its own, and no window of the browser.
    ASSERT_TRUE(test::pumpUntil([&] { return !holder->disturbances().isEmpty(); }, 60s)) << "the browser's window never took the keyboard";
    test::ProgramWindows browser(test::testDisplay(), opened.pid);
    ASSERT_TRUE(browser.shownWindows().empty()) << "the browser showed a window on the X display: it runs on X11 here";
    // Then the person clicks into their window again.
    ASSERT_TRUE(holder->takeFocus(60s)) << "the test's window did not get the focus back: "
                                        << holder->disturbances().join(QStringLiteral("; ")).toStdString();

    platform::AtspiFolderDialog dialog(std::make_shared<SystemSleeper>(), test::testDisplay());
    const auto prepared = test::tryRun(dialog.prepare(opened.pid, [] {}), 120s);
    EXPECT_EQ(prepared.error.toStdString(), platform::folderdialog::kBrowserOnWayland.toStdString());
    const QStringList disturbed = holder->disturbances();
    EXPECT_TRUE(disturbed.isEmpty()) << disturbed.join(QStringLiteral("; ")).toStdString();
}

INSTANTIATE_TEST_SUITE_P(, DesktopActivation,
                         ::testing::Values(Situation{"BehindAnotherWindow", false, false},
                                           Situation{"Minimised", true, false},
                                           Situation{"MinimisedBesideASmallerShownOne", true, true}),
                         [](const ::testing::TestParamInfo<Situation>& info) { return std::string(info.param.name); });

}  // namespace
