// The native installer in this process against real Chromium windows on the virtual display, on the desktop
// that the test command chose (bare, or under a window manager): the browser's folder dialog (its own, or
// the desktop portal's file chooser drawn on its behalf, as the test session chose) driven through the
// accessibility bus, after the browser was brought forward from another program's window.

// GLib's headers come before Qt's: Qt's keyword macros would break them.
#include "platform/linux/AtspiNode.h"

#include "core/devtools/CDP.h"
#include "core/plugins/NativeInstaller.h"
#include "platform/linux/AtspiFolderDialog.h"
#include "support/BitStandIn.h"
#include "support/ChromiumProcess.h"
#include "support/ProbeExtension.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"
#include "X11Desktop.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>

#include <deque>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

// Counts the dialogs the installer asked for, and times the last one: from the moment the installer is
// ready to see it (it then has the page ask for it: a dialog of the browser's own may show before the page's
// call returns) to the moment the installer gave up looking for it, when it failed.
class CountingDialog : public platform::FolderDialog {
public:
    using Clock = std::chrono::steady_clock;
    explicit CountingDialog(std::shared_ptr<platform::FolderDialog> inner) : m_inner(std::move(inner)) {}
    bool trusted() override { return m_inner->trusted(); }
    void requestTrust() override { m_inner->requestTrust(); }
    void checkNoDialog(qint64 pid) override { m_inner->checkNoDialog(pid); }
    QCoro::Task<std::unique_ptr<platform::FolderDialogRun>> prepare(qint64 pid, CheckCancelled checkCancelled) override {
        ++prepared;
        std::unique_ptr<platform::FolderDialogRun> run = co_await m_inner->prepare(pid, std::move(checkCancelled));
        asked = Clock::now();
        gaveUp = {};
        co_return std::make_unique<Run>(std::move(run), this);
    }
    int prepared = 0;
    Clock::time_point asked;   // when the installer was ready to see the last dialog
    Clock::time_point gaveUp;  // when it failed to choose in it; unset when it did not

private:
    class Run : public platform::FolderDialogRun {
    public:
        Run(std::unique_ptr<platform::FolderDialogRun> inner, CountingDialog* owner) : m_inner(std::move(inner)), m_owner(owner) {}
        QCoro::Task<> choose(QString directory) override {
            std::exception_ptr failure;
            try {
                co_await m_inner->choose(directory);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                m_owner->gaveUp = Clock::now();
                std::rethrow_exception(failure);
            }
        }

    private:
        std::unique_ptr<platform::FolderDialogRun> m_inner;
        CountingDialog* m_owner;
    };
    std::shared_ptr<platform::FolderDialog> m_inner;
};

// Does what a person does once the folder dialog shows, before the installer fills it in, or between the
// installer's check that the browser shows no dialog and its ask for one.
class InterposedDialog : public platform::FolderDialog {
public:
    using Action = std::function<void()>;
    explicit InterposedDialog(std::shared_ptr<platform::FolderDialog> inner) : m_inner(std::move(inner)) {}
    bool trusted() override { return m_inner->trusted(); }
    void requestTrust() override { m_inner->requestTrust(); }
    void checkNoDialog(qint64 pid) override {
        m_inner->checkNoDialog(pid);
        if (afterCheck) afterCheck();
    }
    QCoro::Task<std::unique_ptr<platform::FolderDialogRun>> prepare(qint64 pid, CheckCancelled checkCancelled) override {
        std::unique_ptr<platform::FolderDialogRun> run = co_await m_inner->prepare(pid, std::move(checkCancelled));
        co_return std::make_unique<Run>(std::move(run), onShown);
    }
    Action onShown;     // called before the installer looks for the dialog
    Action afterCheck;  // called once the installer has found no dialog of the browser

private:
    class Run : public platform::FolderDialogRun {
    public:
        Run(std::unique_ptr<platform::FolderDialogRun> inner, Action action) : m_inner(std::move(inner)), m_action(std::move(action)) {}
        QCoro::Task<> choose(QString directory) override {
            if (m_action) m_action();
            co_await m_inner->choose(directory);
        }

    private:
        std::unique_ptr<platform::FolderDialogRun> m_inner;
        Action m_action;
    };
    std::shared_ptr<platform::FolderDialog> m_inner;
};

// The install desktop the test command chose, a window of the test's own that a person types into, a watch
// on the dialogs shown, and one open window of the browser stand-in on it.
class DesktopInstall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(test::testDisplay().isEmpty()) << "no virtual display: run under scripts/test-session";
        // The tests of GTK 4's chooser (named "GtkFours…") are skipped before anything starts where another
        // chooser draws the dialog.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (name.rfind("GtkFours", 0) == 0 &&
            (test::chosenDialog() != QLatin1String("portal") || test::chosenPortalBackend() != QLatin1String("xdg-desktop-portal-gnome")))
            GTEST_SKIP() << "only where GNOME's portal backend draws GTK 4's chooser (WENDAR_TEST_WM=mutter or mutter-wayland, "
                            "WENDAR_TEST_DIALOG=portal)";
        try {
            manager = test::startChosenDesktop(test::testDisplay());
            holder = std::make_unique<test::FocusHolder>(test::testDisplay());
            dialogs = std::make_unique<test::DialogWatch>(test::testDisplay());
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        test::BitStandInOptions options;
        options.browser = test::desktopBrowserOptions();
        bit = std::make_unique<test::BitStandIn>(options);
        window = bit->addWindow(QStringLiteral("桌面"));
        opened = bit->openWindow(window);
        cdp = std::make_unique<CDP>(bit->browser(window)->browserWebSocketUrl());
    }
    void TearDown() override {
        if (cdp) cdp->close();
    }
    // The first folder dialog the display showed after the first `before` dialogs, if any.
    std::optional<test::DialogWatch::Shown> folderDialogAfter(std::size_t before) const {
        const auto seen = dialogs->seen();
        for (std::size_t i = before; i < seen.size(); ++i)
            if (seen[i].title == QLatin1String(test::DialogWatch::kFolderDialogTitle)) return seen[i];
        return std::nullopt;
    }
    // The dialogs the display showed in the last 2 s, with how long ago each was last seen, in words.
    QString recentDialogs() const {
        const auto now = std::chrono::steady_clock::now();
        QStringList lines;
        for (const auto& d : dialogs->seen()) {
            const double ago = std::chrono::duration<double>(now - d.lastShownAt).count();
            if (ago > 2) continue;
            lines.append(QStringLiteral("\"%1\" drawn by %2 (%3) for process %4, last seen %5 s ago")
                             .arg(d.title).arg(d.drawer).arg(d.drawerProgram).arg(d.owner).arg(ago, 0, 'f', 2));
        }
        return lines.isEmpty() ? QStringLiteral("none") : lines.join(QStringLiteral("; "));
    }
    // The dialog's delay from the page's ask, in words, and when it came after the installer had given up.
    static QString dialogTiming(const std::optional<test::DialogWatch::Shown>& shown, CountingDialog::Clock::time_point asked,
                                CountingDialog::Clock::time_point gaveUp) {
        if (asked == CountingDialog::Clock::time_point{}) return QStringLiteral("the install stopped before the page asked for the folder dialog");
        const auto seconds = [](CountingDialog::Clock::duration d) {
            return QString::number(std::chrono::duration<double>(d).count(), 'f', 2) + QStringLiteral(" s");
        };
        const bool late = gaveUp != CountingDialog::Clock::time_point{};
        const QString stopped = late ? QStringLiteral("the install had stopped waiting at ") + seconds(gaveUp - asked) : QString();
        if (!shown) {
            return late ? QStringLiteral("no folder dialog showed on the display within ") + seconds(CountingDialog::Clock::now() - asked) +
                              QStringLiteral(" of the page's ask; ") + stopped
                        : QStringLiteral("the folder dialog was not seen on the X display");
        }
        QString text = QStringLiteral("the folder dialog came ") + seconds(shown->shownAt - asked) + QStringLiteral(" after the page's ask");
        if (late && shown->shownAt > gaveUp) text += QStringLiteral(", after ") + stopped;
        else if (late) text += QStringLiteral("; ") + stopped;
        return text;
    }

    // The dialog the session was made to show: the desktop portal's file chooser drawn for the browser, or
    // the browser's own.
    void expectDialogKind() {
        EXPECT_EQ(dialogs->wrongKind().join(QStringLiteral("; ")).toStdString(), "") << "dialogs of the kind: " << test::chosenDialog().toStdString();
    }

    std::unique_ptr<test::WindowManager> manager;
    std::unique_ptr<test::FocusHolder> holder;
    std::unique_ptr<test::DialogWatch> dialogs;
    test::TempHome home;
    std::unique_ptr<test::BitStandIn> bit;
    QString window;
    test::BitWindow opened;
    std::unique_ptr<CDP> cdp;
};

// A person's "Load unpacked" in a window, asked through its browser's DevTools client `cdp`: in an extension
// page of its own, whose global "personLoad" tells what came of it: 'pending' until the dialog answers,
// then 'done', or 'failed' (also when the dialog was cancelled). Returns the page's target id.
QString askForFolderDialog(CDP& cdp) {
    QJsonObject open;
    open.insert(QStringLiteral("url"), QStringLiteral("chrome://extensions/"));
    const QString tab = test::runSync(cdp.call(QStringLiteral("Target.createTarget"), open), 30s).value(QStringLiteral("targetId")).toString();
    test::pumpUntil(
        [&] {
            const auto ready = test::tryRun(cdp.evaluate(tab, QStringLiteral("typeof chrome.developerPrivate==='object'"), false), 10s);
            return ready.ok() && ready.value->isBool() && ready.value->toBool();
        },
        20s, 200ms);
    test::runSync(cdp.evaluate(tab, QStringLiteral("(()=>{chrome.developerPrivate.updateProfileConfiguration({inDeveloperMode:true});return true})()"), false), 30s);
    test::runSync(cdp.evaluate(tab,
                               QStringLiteral("(()=>{globalThis.personLoad='pending';chrome.developerPrivate.loadUnpacked({failQuietly:true,populateError:true})"
                                              ".then(e=>{globalThis.personLoad=e?'failed':'done'},()=>{globalThis.personLoad='failed'});return true})()"),
                               true),
                  30s);
    return tab;
}

// What came of that ask so far.
QString personLoad(CDP& cdp, const QString& tab) {
    const auto state = test::tryRun(cdp.evaluate(tab, QStringLiteral("globalThis.personLoad"), false), 30s);
    return state.ok() && state.value->isString() ? state.value->toString() : QStringLiteral("(unreadable: ") + state.error + QStringLiteral(")");
}

// The accessible windows of the programs, as a test finds them: among the windows of each application on
// the accessibility bus (the portal's backends list their dialogs there), and from the events of the windows
// that programs open from now on (the browser's own dialog hangs under an application object that no walk
// reaches).
class AccessibleWindows {
public:
    AccessibleWindows() {
        atspi_init();
        m_listener = atspi_event_listener_new(&AccessibleWindows::onEvent, this, nullptr);
        for (const char* type : kEvents) atspi_event_listener_register(m_listener, type, nullptr);
    }
    ~AccessibleWindows() {
        for (const char* type : kEvents) atspi_event_listener_deregister(m_listener, type, nullptr);
        g_object_unref(m_listener);
    }
    // The windows of process `pid` titled `title`.
    QList<platform::AtspiNode> titled(qint64 pid, const QString& title) {
        QList<platform::AtspiNode> found;
        const auto keep = [&](const platform::AtspiNode& window) {
            if (window && window.pid() == std::optional<qint64>(pid) && window.name() == title && !found.contains(window)) found.append(window);
        };
        // Over a copy: libatspi hands out the events that came meanwhile at every call on the accessibility
        // bus, and onEvent adds to m_sources.
        const std::vector<platform::AtspiNode> sources = m_sources;
        for (const platform::AtspiNode& source : sources) keep(windowOf(source));
        const platform::AtspiNode desktop = platform::AtspiNode::adopt(atspi_get_desktop(0));
        for (int i = 0; i < desktop.childCount(); ++i) {
            const platform::AtspiNode app = desktop.child(i);
            if (!app || app.pid() != std::optional<qint64>(pid)) continue;
            for (int j = 0; j < app.childCount(); ++j) keep(app.child(j));
        }
        return found;
    }
    // The texts of the editable text fields in `window` (its own and its children's, as they are now).
    static QStringList fieldTexts(const platform::AtspiNode& window) {
        QStringList texts;
        for (const platform::AtspiNode& node : nodesOf(window))
            if (node.role() == ATSPI_ROLE_TEXT && node.has(ATSPI_STATE_EDITABLE))
                texts.append(node.text().value_or(QStringLiteral("(unreadable)")));
        return texts;
    }
    // Clicks the cancel button of `window`; false when it has none.
    static bool cancel(const platform::AtspiNode& window) {
        for (const platform::AtspiNode& node : nodesOf(window)) {
            const QString name = node.name();
            if (node.role() != ATSPI_ROLE_PUSH_BUTTON || !(name == QLatin1String("Cancel") || name.endsWith(QLatin1String(" Cancel")))) continue;
            const int click = node.action("click");
            return click >= 0 && node.perform(click);
        }
        return false;
    }

private:
    static constexpr const char* kEvents[] = {"window:create", "window:activate", "object:state-changed:active", "focus:"};
    static void onEvent(AtspiEvent* event, void* self) {
        if (event->source) static_cast<AccessibleWindows*>(self)->m_sources.push_back(platform::AtspiNode::share(event->source));
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }
    static platform::AtspiNode windowOf(platform::AtspiNode node) {
        for (int depth = 0; depth < 64 && node; ++depth) {
            platform::AtspiNode parent = node.parent();
            if (!parent || parent.role() == ATSPI_ROLE_APPLICATION) return node;
            node = std::move(parent);
        }
        return {};
    }
    static QList<platform::AtspiNode> nodesOf(const platform::AtspiNode& root) {
        QList<platform::AtspiNode> nodes;
        std::deque<platform::AtspiNode> queue{root};
        while (!queue.empty() && nodes.size() < 2000) {
            platform::AtspiNode node = std::move(queue.front());
            queue.pop_front();
            const int n = node.has(ATSPI_STATE_MANAGES_DESCENDANTS) ? 0 : node.childCount();
            for (int i = 0; i < n; ++i)
                if (platform::AtspiNode child = node.child(i)) queue.push_back(std::move(child));
            nodes.append(std::move(node));
        }
        return nodes;
    }
    AtspiEventListener* m_listener = nullptr;
    std::vector<platform::AtspiNode> m_sources;
};

ExtensionRow listed(CDP& cdp, const QString& name, const QString& folder) {
    const QList<ExtensionRow> rows = test::runSync(cdp.extensionInventory(name), 30s);
    for (const ExtensionRow& row : rows)
        if (row.value(QStringLiteral("path")) == folder) return row;
    return {};
}

// The process that owns `name` on the session bus; 0 when none does.
qint64 busOwner(const QString& name) {
    QProcess call;
    call.start(QStringLiteral("gdbus"), {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), QStringLiteral("org.freedesktop.DBus"),
                                         QStringLiteral("--object-path"), QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
                                         QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"), name});
    if (!call.waitForFinished(10000) || call.exitCode() != 0) return 0;
    const QByteArray out = call.readAllStandardOutput();  // "(uint32 1234,)"
    const qsizetype at = out.indexOf("uint32 ");
    return at < 0 ? 0 : out.mid(at + 7).split(',').value(0).toLongLong();
}

// Hands the session bus's activation environment `assignment` ("NAME=value"), then ends GNOME's portal
// backend, so that the next dialog asked of it comes from one started with that environment.
bool restartGnomeBackendWith(const QString& assignment) {
    if (QProcess::execute(QStringLiteral("dbus-update-activation-environment"), {assignment}) != 0) return false;
    const qint64 backend = busOwner(QStringLiteral("org.freedesktop.impl.portal.desktop.gnome"));
    if (backend <= 0) return true;
    ::kill(static_cast<pid_t>(backend), SIGTERM);
    return test::pumpUntil([&] { return ::kill(static_cast<pid_t>(backend), 0) != 0; }, 10s);
}

// GNOME's Wayland session whose portal backend cannot reach the X display (without the display's
// authority it draws the browser's dialog as a Wayland window): the install stops without any input, with
// a message that names the cause and what the person can do, not only that no dialog was found.
TEST_F(DesktopInstall, APortalDialogDrawnOnWaylandStopsTheInstallNamingTheCause) {
    if (qEnvironmentVariable("WENDAR_TEST_WM") != QLatin1String("mutter-wayland") || test::chosenDialog() != QLatin1String("portal"))
        GTEST_SKIP() << "only in GNOME's Wayland session with its portal (WENDAR_TEST_WM=mutter-wayland WENDAR_TEST_DIALOG=portal)";
    const QString authority = qEnvironmentVariable("XAUTHORITY");
    ASSERT_FALSE(authority.isEmpty()) << "the session names no X authority";
    const QString none = home.path() + QStringLiteral("/no-authority");
    QFile(none).open(QIODevice::WriteOnly);
    ASSERT_TRUE(restartGnomeBackendWith(QStringLiteral("XAUTHORITY=") + none));

    auto sleeper = std::make_shared<SystemSleeper>();
    NativeInstaller installer(std::make_shared<platform::AtspiFolderDialog>(sleeper, test::testDisplay()), sleeper);
    const QString folder = home.path() + QStringLiteral("/Plugins/%1/wayland").arg(window);
    test::ProbeExtension probe;
    probe.name = QStringLiteral("Wayland Probe");
    probe.write(folder);
    ASSERT_TRUE(holder->takeFocus(10s)) << holder->disturbances().join(QStringLiteral("; ")).toStdString();
    const auto result = test::tryRun(installer.install(folder, probe.name, cdp.get(), opened.pid), 60s);

    // The next dialog is drawn on the X display again, as the session had it.
    EXPECT_TRUE(restartGnomeBackendWith(QStringLiteral("XAUTHORITY=") + authority));
    EXPECT_EQ(result.error.toStdString(), platform::folderdialog::kDialogOnWayland.toStdString());
    EXPECT_TRUE(listed(*cdp, probe.name, folder).isEmpty()) << "the folder was loaded";
}

// On the bare display a test's connection is often the only one: when it closes, the next one (the focus
// holder's, the browser's) must still be taken, not refused while the display starts over.
TEST(DesktopBasics, TheDisplayTakesConnectionsOneAfterAnother) {
    ASSERT_FALSE(test::testDisplay().isEmpty()) << "no virtual display: run under scripts/test-session";
    EXPECT_EQ(test::refusedOpenings(test::testDisplay(), 200, 60s), 0) << "-1: an opening did not return";
}

// How long a dialog that comes after the installer gave up is waited for, to tell how late it was.
constexpr auto kLateDialogLimit = 30s;

TEST_F(DesktopInstall, TheFolderDialogLoadsTwentyFoldersInARow) {
    auto sleeper = std::make_shared<SystemSleeper>();
    auto dialog = std::make_shared<CountingDialog>(std::make_shared<platform::AtspiFolderDialog>(sleeper, test::testDisplay()));
    NativeInstaller installer(dialog, sleeper);
    ASSERT_TRUE(installer.authorized());

    // 20 by default; WENDAR_DESKTOP_ROUNDS names another count (the sanitizer run takes fewer).
    const int kRounds = qEnvironmentVariableIsSet("WENDAR_DESKTOP_ROUNDS") ? qEnvironmentVariableIntValue("WENDAR_DESKTOP_ROUNDS") : 20;
    // The keyboard layouts the test command chose, one a round in turn (the session's first), the session's
    // put back at the end.
    const QStringList layouts = test::chosenLayouts();
    std::unique_ptr<test::KeymapSwap> keymap;
    try {
        if (layouts.size() > 1) keymap = std::make_unique<test::KeymapSwap>(test::testDisplay());
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    int installed = 0;
    for (int round = 0; round < kRounds; ++round) {
        const QString layout = layouts.isEmpty() ? QString() : layouts[round % layouts.size()];
        if (keymap) {
            ASSERT_EQ(keymap->load(layout).toStdString(), "") << "round " << round;
        }
        const QString name = QStringLiteral("Desk Probe %1").arg(round);
        const QString folder = home.path() + QStringLiteral("/Plugins/%1/probe%2").arg(window).arg(round);
        test::ProbeExtension probe;
        probe.name = name;
        probe.write(folder);

        // A person types into a window of another program (this one), as the program in front.
        ASSERT_TRUE(holder->takeFocus(10s)) << "round " << round << ": the test's window did not get the focus: "
                                            << holder->disturbances().join(QStringLiteral("; ")).toStdString();
        EXPECT_EQ(platform::AtspiFolderDialog::focusedProcess(test::testDisplay()), std::optional<qint64>(::getpid()));

        // Through the dialog, the browser brought forward: the id the page lists for that path, enabled.
        const int dialogs = dialog->prepared;
        const std::size_t shownBefore = this->dialogs->seen().size();
        dialog->asked = dialog->gaveUp = {};
        const auto first = test::tryRun(installer.install(folder, name, cdp.get(), opened.pid), 60s);
        // How long the dialog took to show, where the display shows it (a dialog that came after the
        // installer had given up looking for it is waited for a while, to say how late it was; not on a display
        // that has gone).
        std::optional<test::DialogWatch::Shown> shown = folderDialogAfter(shownBefore);
        if (!shown && dialog->gaveUp != CountingDialog::Clock::time_point{}) {
            test::pumpUntil([&] { return (shown = folderDialogAfter(shownBefore)).has_value() || this->dialogs->lost(); },
                            kLateDialogLimit, 50ms);
        }
        const QString timing = dialogTiming(shown, dialog->asked, dialog->gaveUp);
        std::printf("round %d%s: %s\n", round, qPrintable(layout.isEmpty() ? QString() : QStringLiteral(" (layout %1)").arg(layout)),
                    qPrintable(timing));
        ASSERT_TRUE(first.ok()) << "round " << round << ": " << first.error.toStdString() << "; " << timing.toStdString()
                                << "; dialogs shown lately: " << recentDialogs().toStdString() << "\n"
                                << bit->browser(window)->logText().toStdString();
        // Its dialog gone once the install has returned: the next one must not find it still open.
        EXPECT_NO_THROW(dialog->checkNoDialog(opened.pid)) << "round " << round << ": " << recentDialogs().toStdString();
        const ExtensionRow row = listed(*cdp, name, folder);
        EXPECT_EQ(row.value(QStringLiteral("id")), *first.value);
        EXPECT_EQ(row.value(QStringLiteral("state")), QStringLiteral("ENABLED"));
        EXPECT_EQ(*first.value, test::unpackedExtensionId(folder));
        EXPECT_EQ(dialog->prepared, dialogs + 1);

        // Already enabled at that path: answered from the receipt, no dialog.
        const auto again = test::tryRun(installer.install(folder, name, cdp.get(), opened.pid), 60s);
        EXPECT_EQ(again.value, first.value) << again.error.toStdString();
        EXPECT_EQ(dialog->prepared, dialogs + 1);

        // A folder whose manifest the browser cannot read: the page reports the load as failed.
        const QString broken = folder + QStringLiteral("-broken");
        QDir().mkpath(broken);
        QFile manifest(broken + QStringLiteral("/manifest.json"));
        ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
        manifest.write("{ not a manifest");
        manifest.close();
        const auto refused = test::tryRun(installer.install(broken, name, cdp.get(), opened.pid), 60s);
        EXPECT_EQ(refused.error, QStringLiteral("浏览器拒绝了插件安装，请查看扩展管理页"));
        EXPECT_NO_THROW(dialog->checkNoDialog(opened.pid)) << "round " << round << ": " << recentDialogs().toStdString();
        // The round ran on its layout, which nothing on the desktop took back meanwhile.
        if (!layout.isEmpty()) {
            EXPECT_EQ(test::keymapLacks(test::testDisplay(), layout).toStdString(), "") << "round " << round;
        }
        if (first.ok() && again.ok() && refused.error == QStringLiteral("浏览器拒绝了插件安装，请查看扩展管理页")) ++installed;
    }
    std::printf("real installs through the folder dialog on %s: %d of %d rounds without a failure\n",
                qPrintable(test::chosenDesktop()), installed, kRounds);
    EXPECT_EQ(installed, kRounds);
    expectDialogKind();
}

// The folder dialog is the browser's own, or the desktop portal's file chooser drawn for it by another
// process (as the session chose): the keyboard in that dialog's window counts as the browser in front, the
// keyboard in any other program's window stops the install, and a dialog left open stops the next one.
TEST_F(DesktopInstall, TheKeyboardInTheDialogKeepsTheInstallGoingAndAnywhereElseStopsIt) {
    auto sleeper = std::make_shared<SystemSleeper>();
    auto dialog = std::make_shared<InterposedDialog>(std::make_shared<platform::AtspiFolderDialog>(sleeper, test::testDisplay()));
    NativeInstaller installer(dialog, sleeper);

    // The dialog that shows next (the one the installer asked for), once it is shown.
    const auto nextDialog = [this](std::size_t before) {
        unsigned long shown = 0;
        test::pumpUntil(
            [&] {
                const auto seen = dialogs->seen();
                if (seen.size() > before) shown = seen.back().window;
                return shown != 0;
            },
            20s, 20ms);
        return shown;
    };

    // The person clicks into the dialog: the install goes on.
    const QString folder = home.path() + QStringLiteral("/Plugins/%1/probe").arg(window);
    test::ProbeExtension probe;
    probe.name = QStringLiteral("Dialog Probe");
    probe.write(folder);
    bool focused = false;
    dialog->onShown = [&] {
        const unsigned long shown = nextDialog(0);
        focused = shown != 0 && test::focusWindow(test::testDisplay(), shown, 10s);
    };
    const auto kept = test::tryRun(installer.install(folder, probe.name, cdp.get(), opened.pid), 60s);
    EXPECT_TRUE(focused) << "the dialog's window did not get the keyboard";
    EXPECT_EQ(kept.error.toStdString(), "");
    EXPECT_EQ(kept.value, std::optional<QString>(test::unpackedExtensionId(folder)));

    // The person clicks into another program's window: the install stops and leaves the dialog open.
    const QString second = folder + QStringLiteral("-2");
    probe.write(second);
    bool away = false;
    const std::size_t shownBefore = dialogs->seen().size();
    dialog->onShown = [&] {
        // Once the dialog has taken the keyboard that a dialog takes when it shows (no manager: the toolkit
        // focuses it itself, a moment after it maps).
        const unsigned long shown = nextDialog(shownBefore);
        if (shown != 0) test::waitForFocusIn(test::testDisplay(), shown, 5s);
        away = shown != 0 && holder->takeFocus(10s);
    };
    const auto stopped = test::tryRun(installer.install(second, probe.name, cdp.get(), opened.pid), 60s);
    EXPECT_TRUE(away) << "the test's window did not get the keyboard: " << holder->disturbances().join(QStringLiteral("; ")).toStdString();
    EXPECT_EQ(stopped.error.toStdString(), platform::folderdialog::kLostFront.toStdString());

    // That dialog, still open, stops the next install before anything is asked of the browser.
    dialog->onShown = nullptr;
    const auto refused = test::tryRun(installer.install(second, probe.name, cdp.get(), opened.pid), 60s);
    EXPECT_EQ(refused.error.toStdString(), platform::folderdialog::kBrowserHasDialog.toStdString());

    expectDialogKind();
}

// The one portal backend draws the folder dialogs of every window with one title: a dialog left open in
// another window of the browser (another browser process) is not this window's, and the install neither
// stops at it nor touches it.
TEST_F(DesktopInstall, TheFolderDialogOfAnotherWindowIsLeftOpenAndUntouched) {
    if (test::chosenDialog() != QLatin1String("portal"))
        GTEST_SKIP() << "only where the desktop portal draws the dialogs (WENDAR_TEST_DIALOG=portal): a browser's own dialog is its process's";
    AccessibleWindows accessible;
    const QString other = bit->addWindow(QStringLiteral("另一席位"));
    const test::BitWindow otherOpened = bit->openWindow(other);
    CDP otherCdp(bit->browser(other)->browserWebSocketUrl());

    // The person's "Load unpacked" in the other window, left open.
    const std::size_t before = dialogs->seen().size();
    const QString personTab = askForFolderDialog(otherCdp);
    std::optional<test::DialogWatch::Shown> left;
    test::pumpUntil([&] { return (left = folderDialogAfter(before)).has_value(); }, 30s, 50ms);
    ASSERT_TRUE(left.has_value()) << "the other window's folder dialog did not show";
    ASSERT_EQ(left->owner, otherOpened.pid) << recentDialogs().toStdString();
    QList<platform::AtspiNode> found;
    test::pumpUntil([&] { return (found = accessible.titled(left->drawer, left->title)).size() == 1; }, 10s, 50ms);
    ASSERT_EQ(found.size(), 1) << "the other window's folder dialog on the accessibility bus";
    const platform::AtspiNode leftOpen = found.first();
    const QStringList fields = AccessibleWindows::fieldTexts(leftOpen);

    auto sleeper = std::make_shared<SystemSleeper>();
    NativeInstaller installer(std::make_shared<platform::AtspiFolderDialog>(sleeper, test::testDisplay()), sleeper);
    const QString folder = home.path() + QStringLiteral("/Plugins/%1/beside").arg(window);
    test::ProbeExtension probe;
    probe.name = QStringLiteral("Beside Probe");
    probe.write(folder);
    ASSERT_TRUE(holder->takeFocus(10s)) << holder->disturbances().join(QStringLiteral("; ")).toStdString();
    const auto installed = test::tryRun(installer.install(folder, probe.name, cdp.get(), opened.pid), 60s);
    EXPECT_EQ(installed.error.toStdString(), "") << recentDialogs().toStdString();
    EXPECT_EQ(installed.value, std::optional<QString>(test::unpackedExtensionId(folder)));

    // The other dialog: still shown for its window, no text in its fields that was not there before (a
    // toolkit that fills in its dialog's tree late on a busy machine may list an empty field more), never
    // answered (a late answer is waited for a while).
    EXPECT_TRUE(test::shownOnDisplay(test::testDisplay(), left->window)) << "the other window's dialog has gone";
    for (const QString& text : AccessibleWindows::fieldTexts(leftOpen))
        EXPECT_TRUE(text.isEmpty() || fields.contains(text)) << "the other window's dialog was typed into: " << text.toStdString();
    test::pumpUntil([&] { return personLoad(otherCdp, personTab) != QLatin1String("pending"); }, 1s, 100ms);
    EXPECT_EQ(personLoad(otherCdp, personTab), QStringLiteral("pending")) << "the other window's dialog was answered";

    // Closed by its person: its page learns of it, so the look above would have seen an answer.
    EXPECT_TRUE(AccessibleWindows::cancel(leftOpen));
    EXPECT_TRUE(test::pumpUntil([&] { return personLoad(otherCdp, personTab) == QLatin1String("failed"); }, 20s, 100ms));
    otherCdp.close();
    expectDialogKind();
}

// A folder dialog that shows for this window between the installer's check for dialogs and its ask (a
// person's "Load unpacked" in the extension page the installer opened, or one asked by an earlier install
// that came late) is not the one asked: the install stops naming it, before it asks for another, and
// leaves it alone.
TEST_F(DesktopInstall, AFolderDialogOpenInThisWindowBeforeTheAskStopsTheInstall) {
    auto sleeper = std::make_shared<SystemSleeper>();
    auto dialog = std::make_shared<InterposedDialog>(std::make_shared<platform::AtspiFolderDialog>(sleeper, test::testDisplay()));
    NativeInstaller installer(dialog, sleeper);
    CDP person(bit->browser(window)->browserWebSocketUrl());
    QString personTab;
    bool shown = false;
    dialog->afterCheck = [&] {
        const std::size_t before = dialogs->seen().size();
        personTab = askForFolderDialog(person);
        shown = test::pumpUntil([&] { return folderDialogAfter(before).has_value(); }, 30s, 50ms);
    };
    const QString folder = home.path() + QStringLiteral("/Plugins/%1/late").arg(window);
    test::ProbeExtension probe;
    probe.name = QStringLiteral("Late Probe");
    probe.write(folder);
    const auto result = test::tryRun(installer.install(folder, probe.name, cdp.get(), opened.pid), 60s);
    ASSERT_TRUE(shown) << "the person's folder dialog did not show";
    EXPECT_EQ(result.error.toStdString(), platform::folderdialog::kDialogAlreadyOpen.toStdString()) << recentDialogs().toStdString();
    EXPECT_TRUE(listed(*cdp, probe.name, folder).isEmpty()) << "the folder was loaded";
    // The installer's extension page has no ask (a page that takes no DevTools client is passed over).
    int pages = 0;
    const QList<QJsonObject> targets = test::runSync(cdp->targets(), 30s);
    for (const QJsonObject& target : targets) {
        const QString tab = target.value(QStringLiteral("targetId")).toString();
        if (tab == personTab || !target.value(QStringLiteral("url")).toString().startsWith(QLatin1String("chrome://extensions"))) continue;
        const auto asked = test::tryRun(cdp->evaluate(tab, QStringLiteral("typeof globalThis.orvDeviceInstallResult"), false), 30s);
        if (!asked.ok()) continue;
        EXPECT_EQ(asked.value, std::optional<QJsonValue>(QStringLiteral("undefined"))) << "the installer asked for a folder dialog";
        ++pages;
    }
    EXPECT_EQ(pages, 1);
    test::pumpUntil([&] { return personLoad(person, personTab) != QLatin1String("pending"); }, 1s, 100ms);
    EXPECT_EQ(personLoad(person, personTab), QStringLiteral("pending")) << "the person's dialog was answered";
    person.close();
}

// GTK 4's chooser opens its path field on the "/" key: on a US keyboard, with a person's Shift held, the key
// would be "?". The install types "/" all the same, and the person's Shift is down again afterwards, as they
// still hold it. (On the session's German or French keyboard "/" wants Shift: a US one, for this test.)
TEST_F(DesktopInstall, GtkFoursLocationKeyArrivesWhileAPersonHoldsShift) {
    std::unique_ptr<test::KeymapSwap> keymap;
    try {
        keymap = std::make_unique<test::KeymapSwap>(test::testDisplay());
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    ASSERT_EQ(keymap->load(QStringLiteral("us")).toStdString(), "");
    auto sleeper = std::make_shared<SystemSleeper>();
    auto dialog = std::make_shared<InterposedDialog>(std::make_shared<platform::AtspiFolderDialog>(sleeper, test::testDisplay()));
    NativeInstaller installer(dialog, sleeper);
    const QString folder = home.path() + QStringLiteral("/Plugins/%1/shifted").arg(window);
    test::ProbeExtension probe;
    probe.name = QStringLiteral("Shift Probe");
    probe.write(folder);

    // Held once the dialog shows, before the installer types into it.
    std::unique_ptr<test::HeldKey> shift;
    dialog->onShown = [&] {
        test::pumpUntil([&] { return folderDialogAfter(0).has_value(); }, 20s, 20ms);
        shift = std::make_unique<test::HeldKey>(test::testDisplay(), XK_Shift_L);
    };
    ASSERT_TRUE(holder->takeFocus(10s)) << holder->disturbances().join(QStringLiteral("; ")).toStdString();
    const auto result = test::tryRun(installer.install(folder, probe.name, cdp.get(), opened.pid), 60s);
    ASSERT_TRUE(shift) << "the dialog did not show";
    EXPECT_TRUE(shift->down()) << "the person's Shift was left up";
    shift.reset();
    EXPECT_EQ(result.error.toStdString(), "");
    EXPECT_EQ(result.value, std::optional<QString>(test::unpackedExtensionId(folder)));
    expectDialogKind();
}

// A keyboard layout with no "/" at all: GTK 4's chooser cannot be asked for its path field, and the install
// stops before any key with a message that says so, not that no field was found.
TEST_F(DesktopInstall, GtkFoursChooserOnALayoutWithoutSlashStopsTheInstallNamingTheCause) {
    std::unique_ptr<test::KeymapSwap> keymap;
    try {
        keymap = std::make_unique<test::KeymapSwap>(test::testDisplay());
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    ASSERT_EQ(keymap->load(QStringLiteral("us"), QStringLiteral("pc+us+wendar(noslash)+inet(evdev)")).toStdString(), "");

    auto sleeper = std::make_shared<SystemSleeper>();
    NativeInstaller installer(std::make_shared<platform::AtspiFolderDialog>(sleeper, test::testDisplay()), sleeper);
    const QString folder = home.path() + QStringLiteral("/Plugins/%1/noslash").arg(window);
    test::ProbeExtension probe;
    probe.name = QStringLiteral("Layout Probe");
    probe.write(folder);
    ASSERT_TRUE(holder->takeFocus(10s)) << holder->disturbances().join(QStringLiteral("; ")).toStdString();
    const auto result = test::tryRun(installer.install(folder, probe.name, cdp.get(), opened.pid), 60s);
    EXPECT_EQ(result.error.toStdString(), platform::folderdialog::kNoLocationKey.toStdString());
    EXPECT_TRUE(listed(*cdp, probe.name, folder).isEmpty()) << "the folder was loaded";
    expectDialogKind();
}

// libatspi learns the accessibility bus from this process's environment, where the installer writes it when
// it first drives a dialog, while other threads read the environment (GLib's D-Bus worker, for every message
// it translates): the write replaces a text and leaves the environment's table where it was; a table moved
// under such a reader left it reading freed memory (the test process then died of it now and then).
TEST_F(DesktopInstall, TheAccessibilityBusAddressIsWrittenWithoutMovingTheEnvironment) {
    ASSERT_NE(std::getenv("AT_SPI_BUS_ADDRESS"), nullptr) << "the address has no place in the environment before the first dialog";
    char** const table = environ;
    auto sleeper = std::make_shared<SystemSleeper>();
    platform::AtspiFolderDialog dialog(sleeper, test::testDisplay());
    const auto run = test::tryRun(dialog.prepare(opened.pid, [] {}), 30s);
    EXPECT_EQ(run.error.toStdString(), "");
    EXPECT_EQ(environ, table) << "the environment's table moved";
    EXPECT_STRNE(std::getenv("AT_SPI_BUS_ADDRESS"), "") << "the accessibility bus's address was not written";
}

TEST(DesktopBasics, WithoutAnAccessibilityBusTheProcessIsNotTrusted) {
    auto sleeper = std::make_shared<SystemSleeper>();
    platform::AtspiFolderDialog dialog(sleeper, test::testDisplay());
    EXPECT_TRUE(dialog.trusted());
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    const bool trusted = dialog.trusted();
    dialog.requestTrust();  // nothing to switch on: no sign of it
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    EXPECT_FALSE(trusted);
    NativeInstaller installer(std::make_shared<platform::AtspiFolderDialog>(sleeper, test::testDisplay()), sleeper);
    EXPECT_TRUE(installer.authorized());
}

TEST(DesktopBasics, AskingForAccessSwitchesAccessibilityOn) {
    // A session bus of its own, so that switching accessibility touches nobody else's browsers.
    QProcess bus;
    bus.setChildProcessModifier(test::endingWithTest(SIGKILL));
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    ASSERT_TRUE(bus.waitForStarted(5000));
    ASSERT_TRUE(bus.waitForReadyRead(5000));
    const QByteArray address = bus.readLine().trimmed();
    const QByteArray previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    auto sleeper = std::make_shared<SystemSleeper>();
    NativeInstaller installer(std::make_shared<platform::AtspiFolderDialog>(sleeper, test::testDisplay()), sleeper);
    const bool before = installer.authorized();
    installer.requestAccess();
    const bool after = installer.authorized();

    qputenv("DBUS_SESSION_BUS_ADDRESS", previous);
    bus.terminate();
    bus.waitForFinished(5000);
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
}

}  // namespace
