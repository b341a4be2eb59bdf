// The native installer's local flow against a scripted extension page (DevTools peer) and a scripted
// accessibility desktop: the scripts it runs, the dialog steps with their key presses, and every refusal.

#include "core/devtools/CDP.h"
#include "core/devtools/ExtensionScripts.h"
#include "core/plugins/NativeInstaller.h"
#include "platform/AccessibilityFolderDialog.h"
#include "support/DevToolsPeer.h"
#include "support/FakeDesktop.h"
#include "support/ProbeExtension.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendar;
using namespace std::chrono_literals;
using test::DevToolsPeer;
using test::Evaluation;
using test::FakeDesktop;
using test::PeerCommand;

namespace {

// Both kInventory and kPaths filter on this exact name written into their own text, so the two
// must match.
const QString kName = QStringLiteral("Probe A");

// The page's own scripts, written out here as the browser must receive them.
const QString kDeveloperMode =
    QStringLiteral("(()=>{chrome.developerPrivate.updateProfileConfiguration({inDeveloperMode:true});return true})()");
// Sets the page global to pending and starts an unpacked load. A non-empty value from the load, or
// a rejection, makes the global failed; an empty value makes it done.
const QString kLoad = QStringLiteral(
    "(()=>{globalThis.orvDeviceInstallResult={state:'pending'};chrome.developerPrivate.loadUnpacked({failQuietly:true,"
    "populateError:true}).then(e=>{globalThis.orvDeviceInstallResult=e?{state:'failed'}:{state:'done'}},()=>{"
    "globalThis.orvDeviceInstallResult={state:'failed'}});return true})()");
// The installer evaluates this global to learn the load's outcome after the dialog.
const QString kResult = QStringLiteral("globalThis.orvDeviceInstallResult");
// Lists every record with the installer's name, including disabled and terminated ones. Each entry
// gives the id, the path (empty when absent) and the state.
const QString kInventory = QStringLiteral(
    "chrome.developerPrivate.getExtensionsInfo({includeDisabled:true,includeTerminated:true}).then(a=>a.filter(e=>e.name===\"Probe "
    "A\").map(e=>({id:e.id,path:e.path||'',state:e.state})))");
// This is the same query as kInventory, reduced to the paths alone.
const QString kPaths = QStringLiteral(
    "chrome.developerPrivate.getExtensionsInfo({includeDisabled:true,includeTerminated:true}).then(a=>a.filter(e=>e.name===\"Probe "
    "A\").map(e=>e.path||''))");

// Pauses return at once and are recorded; DevTools watchdogs wait on virtual time nobody moves.
class PauseRecorder : public Sleeper {
public:
    // Durations at or above CDP::kAnswerTimeout wait on a virtual clock that is never advanced, so
    // those watchdogs never fire. Shorter pauses are recorded, call onPause, and return at once.
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override {
        if (duration >= CDP::kAnswerTimeout) {
            co_await watchdogs.sleep(duration);
            co_return;
        }
        pauses.append(duration.count());
        if (onPause) onPause();
    }
    // Counts how many recorded pauses had exactly this length in milliseconds.
    int count(qint64 ms) const { return int(pauses.count(ms)); }
    test::VirtualClock watchdogs;
    QList<qint64> pauses;
    std::function<void()> onPause;
};

QJsonObject record(const QString& id, const QString& path, const QString& state) {
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("path"), path);
    o.insert(QStringLiteral("state"), state);
    return o;
}

// The browser behind the page: its extension records and the page global, kept in the peer's answers;
// the page's load call opens the desktop's folder dialog, whose confirmation loads the entered folder.
class Browser {
public:
    // The readiness probe, developer mode and the load script all answer true. Everything else the
    // installer reads comes from publish().
    Browser(DevToolsPeer& peer, FakeDesktop& desktop) : m_peer(peer) {
        peer.setEvaluation(extension_scripts::readinessProbe(), Evaluation::of(true));
        peer.setEvaluation(kDeveloperMode, Evaluation::of(true));
        peer.setEvaluation(kLoad, Evaluation::of(true));
        // The hook answers activateTarget itself. On the load evaluation it sets the global to
        // pending and shows the desktop's folder panel. It then returns false, so the peer still
        // answers the load from its scripted evaluation.
        peer.setHook([this, &desktop, &peer](const PeerCommand& c) {
            if (c.method == QLatin1String("Target.activateTarget")) {
                peer.answer(c.id, QJsonObject());
                return true;
            }
            if (c.method == QLatin1String("Runtime.evaluate") && c.params.value(QStringLiteral("expression")).toString() == kLoad) {
                state = QStringLiteral("pending");
                publish();
                desktop.showPanel();
            }
            return false;
        });
        // Confirming the dialog adds an enabled record only when the outcome is "done" and the
        // folder is not one the browser keeps switched off. The global always takes the outcome,
        // so "pending" never settles.
        desktop.onConfirm = [this](const QString& folder) {
            bool known = false;
            for (const QJsonValue& r : records) known = known || r.toObject().value(QStringLiteral("path")).toString() == folder;
            if (loadOutcome == QLatin1String("done") && !(keepsSwitchedOff && known)) {
                records.append(record(test::unpackedExtensionId(folder), reportedPath.value_or(folder), QStringLiteral("ENABLED")));
                // The duplicate is an identical record, so the same path and id are listed twice.
                if (duplicateRecord) records.append(records.last());
            }
            state = loadOutcome;
            publish();
        };
        publish();
    }

    // The peer answers only from stored evaluations, so any change to records or state needs
    // another publish() before the installer can see it.
    void publish() {
        m_peer.setEvaluation(kInventory, Evaluation::of(records));
        QJsonArray paths;
        for (const QJsonValue& r : records) paths.append(r.toObject().value(QStringLiteral("path")));
        m_peer.setEvaluation(kPaths, Evaluation::of(paths));
        // An empty state publishes undefined, as the page shows before any load.
        if (state.isEmpty()) {
            m_peer.setEvaluation(kResult, Evaluation::undefined());
        } else {
            QJsonObject global;
            global.insert(QStringLiteral("state"), state);
            m_peer.setEvaluation(kResult, Evaluation::of(global));
        }
        // Every listed id gets a reload script that answers true, which lets the already-enabled
        // path reload without a dialog.
        for (const QJsonValue& r : records)
            m_peer.setEvaluation(extension_scripts::reload(r.toObject().value(QStringLiteral("id")).toString()), Evaluation::of(true));
    }

    QJsonArray records;
    QString state;
    QString loadOutcome = QStringLiteral("done");  // "failed", or "pending" for a load that never settles
    std::optional<QString> reportedPath;           // the path as the browser records it
    bool duplicateRecord = false;
    bool keepsSwitchedOff = false;  // a folder loaded again keeps its record as it was (switched off)

private:
    DevToolsPeer& m_peer;
};

class NativeInstall : public ::testing::Test {
public:
    // Members are initialised in declaration order: peer, desktop and sleeper exist before the
    // installer and the browser that use them. The folder is set in the body because it needs the
    // temporary home.
    NativeInstall()
        : desktop(std::make_shared<FakeDesktop>()),
          sleeper(std::make_shared<PauseRecorder>()),
          installer(std::make_shared<platform::AccessibilityFolderDialog>(desktop, sleeper), sleeper),
          browser(peer, *desktop) {
        folder = QDir(home.path()).filePath(QStringLiteral("Plugins/w1/probe"));
        test::ProbeExtension{}.write(folder);
    }

public:
    // Each call makes a fresh CDP on the peer with the recording sleeper and bounds the run at 20
    // s; cancelled is passed straight through.
    test::Outcome<QString> install(std::function<bool()> cancelled = {}) {
        CDP cdp(peer.url(), *sleeper);
        return test::tryRun(installer.installLocally(folder, kName, &cdp, pid, std::move(cancelled)), 20s);
    }

public:

    QStringList evaluated() const {
        QStringList out;
        for (const PeerCommand& c : peer.commands())
            if (c.method == QLatin1String("Runtime.evaluate")) out.append(c.params.value(QStringLiteral("expression")).toString());
        return out;
    }
    // Drops calls starting with "application", so only the dialog steps remain for comparison.
    QStringList desktopSteps() const {
        QStringList out;
        for (const QString& call : desktop->calls)
            if (!call.startsWith(QLatin1String("application"))) out.append(call);
        return out;
    }

    test::TempHome home;
    QString folder;
    // Defaults to the desktop's browser pid; the NoProcess fault sets it to 0.
    qint64 pid = FakeDesktop::kBrowserPid;
    DevToolsPeer peer;
    std::shared_ptr<FakeDesktop> desktop;
    std::shared_ptr<PauseRecorder> sleeper;
    NativeInstaller installer;
    Browser browser;
};

TEST_F(NativeInstall, LoadsTheFolderThroughTheDialogAndReturnsTheListedId) {
    const auto out = install();
    ASSERT_TRUE(out.ok()) << out.error.toStdString();
    EXPECT_EQ(*out.value, test::unpackedExtensionId(folder));

    // The full evaluation order is readiness, inventory, developer mode, load, one result read
    // (the load settles at confirmation), paths, and a final inventory.
    EXPECT_EQ(evaluated(), (QStringList{extension_scripts::readinessProbe(), kInventory, kDeveloperMode, kLoad, kResult, kPaths, kInventory}));
    // Only the load script is evaluated as a user gesture; every other evaluation runs without it.
    for (const PeerCommand& c : peer.commands()) {
        if (c.method != QLatin1String("Runtime.evaluate")) continue;
        EXPECT_EQ(c.params.value(QStringLiteral("userGesture")).toBool(), c.params.value(QStringLiteral("expression")).toString() == kLoad);
    }
    // The desktop: activated with its options, the Go-to shortcut and Return each right after a front check,
    // the path set through the field, the one confirm button pressed.
    EXPECT_EQ(desktopSteps(), (QStringList{QStringLiteral("activate 4242 3"), QStringLiteral("frontmost"), QStringLiteral("key 5 0x120000"),
                                           QStringLiteral("set ") + folder, QStringLiteral("frontmost"), QStringLiteral("key 36 0x0"),
                                           QStringLiteral("press")}));
    EXPECT_EQ(sleeper->count(500), 1);
    // The page was brought to the front before the load, and closed after the receipt.
    const QStringList methods = peer.methods();
    // The page is activated before the last evaluation, and closing it is the very last DevTools
    // method.
    EXPECT_LT(methods.indexOf(QStringLiteral("Target.activateTarget")), methods.lastIndexOf(QStringLiteral("Runtime.evaluate")));
    EXPECT_EQ(methods.last(), QStringLiteral("Target.closeTarget"));
    EXPECT_TRUE(peer.openTabs().isEmpty());
}

// An enabled record at the exact path skips the dialog and developer mode entirely; the installer
// only sends that id's reload script.
TEST_F(NativeInstall, AnExtensionAlreadyEnabledAtThePathIsReloadedWithoutADialog) {
    const QString id = test::unpackedExtensionId(folder);
    browser.records.append(record(id, folder, QStringLiteral("ENABLED")));
    browser.publish();

    const auto out = install();
    ASSERT_TRUE(out.ok()) << out.error.toStdString();
    EXPECT_EQ(*out.value, id);
    EXPECT_TRUE(desktopSteps().isEmpty());
    EXPECT_FALSE(evaluated().contains(kDeveloperMode));
    EXPECT_FALSE(evaluated().contains(kLoad));
    EXPECT_TRUE(evaluated().contains(extension_scripts::reload(id)));
}

// Neither existing record counts as an enabled record at the exact path: one is disabled and the
// other ends in a slash. So the full load and dialog run.
TEST_F(NativeInstall, ARecordAtThePathThatIsNotEnabledGetsTheWholeDialogFlow) {
    browser.records.append(record(test::unpackedExtensionId(folder), folder, QStringLiteral("DISABLED")));
    browser.records.append(record(QStringLiteral("abcdefghijklmnopabcdefghijklmnop"), folder + QStringLiteral("/"), QStringLiteral("ENABLED")));
    browser.publish();
    const auto out = install();
    // The browser now lists the folder twice (disabled and enabled): the flow ran, and the receipt still
    // finds exactly one enabled record at the exact path.
    ASSERT_TRUE(out.ok()) << out.error.toStdString();
    EXPECT_TRUE(evaluated().contains(kLoad));
    EXPECT_TRUE(desktopSteps().contains(QStringLiteral("press")));
}

TEST_F(NativeInstall, AFolderLoadedAgainThatTheBrowserKeepsSwitchedOffIsSwitchedOnOnThePage) {
    // What the browser does with an extension switched off (by a person, or a recovered migration): loading
    // its folder again keeps the one record, switched off.
    const QString id = test::unpackedExtensionId(folder);
    browser.records.append(record(id, folder, QStringLiteral("DISABLED")));
    browser.keepsSwitchedOff = true;
    browser.publish();
    // Wraps the browser's hook. When the enable script is evaluated, it replaces the records with
    // one enabled record, republishes, and scripts the enable to answer true. It then hands the
    // command on to the original hook.
    const QString enable = extension_scripts::setEnabled(id, true);
    const DevToolsPeer::Hook base = peer.hook();
    peer.setHook([this, base, id, enable](const PeerCommand& c) {
        if (c.method == QLatin1String("Runtime.evaluate") && c.params.value(QStringLiteral("expression")).toString() == enable) {
            browser.records = QJsonArray{record(id, folder, QStringLiteral("ENABLED"))};
            browser.publish();
            peer.setEvaluation(enable, Evaluation::of(true));
        }
        return base(c);
    });

    const auto out = install();
    ASSERT_TRUE(out.ok()) << out.error.toStdString();
    EXPECT_EQ(*out.value, id);
    // Skipping the first four evaluations leaves the part after the load. The receipt still finds
    // the switched-off record, so the installer sends enable and then lists the inventory again.
    EXPECT_EQ(evaluated().mid(4), (QStringList{kResult, kPaths, kInventory, enable, kInventory}));
    EXPECT_TRUE(peer.openTabs().isEmpty());
}

// What a refusal must have left alone: the browser (no command, or no page opened) and the desktop.
enum class Reach { Nothing, PageOnly, Dialog };

// Each fault's name becomes its test name, and arrange alters the fixture before install() runs.
struct Fault {
    const char* name;
    std::function<void(NativeInstall&)> arrange;
    QString message;
    Reach reach;
};

class NativeInstallFault : public NativeInstall, public ::testing::WithParamInterface<Fault> {};

// The reach checks what a refusal must have left alone: Nothing allows no DevTools command at all,
// PageOnly allows no load and no press, and Dialog allows the load but keeps the page open.
TEST_P(NativeInstallFault, EndsWithItsMessage) {
    const Fault& fault = GetParam();
    fault.arrange(*this);
    const auto out = install();
    EXPECT_EQ(out.error, fault.message);
    switch (fault.reach) {
    case Reach::Nothing:
        EXPECT_TRUE(peer.commands().isEmpty());
        break;
    case Reach::PageOnly:
        EXPECT_FALSE(evaluated().contains(kLoad));
        EXPECT_FALSE(desktopSteps().contains(QStringLiteral("press")));
        break;
    case Reach::Dialog:
        EXPECT_TRUE(evaluated().contains(kLoad));
        // The page is kept open for a person to look at.
        EXPECT_FALSE(peer.methods().contains(QStringLiteral("Target.closeTarget")));
        break;
    }
}

// Every confirm-button fault shares this message, whatever the button's problem was.
const QString kWrongButton = QStringLiteral("目录选择按钮不唯一或不可用，已停止安装");

INSTANTIATE_TEST_SUITE_P(
    Branches, NativeInstallFault,
    ::testing::Values(
        Fault{"Untrusted", [](NativeInstall& t) { t.desktop->isTrusted = false; }, NativeInstaller::accessMessage(), Reach::Nothing},
        Fault{"NoProcess", [](NativeInstall& t) { t.pid = 0; },
              QStringLiteral("插件目录或浏览器进程无效"), Reach::Nothing},
        Fault{"NoManifest", [](NativeInstall& t) { QFile::remove(t.folder + QStringLiteral("/manifest.json")); },
              QStringLiteral("插件目录或浏览器进程无效"), Reach::Nothing},
        Fault{"SheetAlreadyOpen", [](NativeInstall& t) { t.desktop->unrelatedSheet = true; },
              QStringLiteral("这个浏览器已有系统对话框，请先完成后再安装"), Reach::Nothing},
        Fault{"ActivationRefused", [](NativeInstall& t) { t.desktop->activationRefused = true; },
              QStringLiteral("无法激活指定测试窗口的安装对话框"), Reach::PageOnly},
        Fault{"NoDialog", [](NativeInstall& t) { t.desktop->panelNeverShows = true; },
              QStringLiteral("未找到扩展目录选择框，未继续输入"), Reach::Dialog},
        Fault{"DialogBeyondTheWalk", [](NativeInstall& t) { t.desktop->panelDepth = 1998; },
              QStringLiteral("未找到扩展目录选择框，未继续输入"), Reach::Dialog},
        Fault{"TwoGoToSheets", [](NativeInstall& t) { t.desktop->twoGoToSheets = true; },
              QStringLiteral("未找到前往文件夹的路径输入框，未继续安装"), Reach::Dialog},
        Fault{"SetValueFails", [](NativeInstall& t) { t.desktop->setValueCode = -25200; },
              QStringLiteral("无法填写插件目录（系统返回 -25200），未继续安装"), Reach::Dialog},
        Fault{"ReadBackDiffers", [](NativeInstall& t) { t.desktop->readBack = QStringLiteral("/tmp"); },
              QStringLiteral("目录输入回读不一致，停止安装"), Reach::Dialog},
        Fault{"GoToSurvivesReturn", [](NativeInstall& t) { t.desktop->goToSurvivesReturn = true; },
              QStringLiteral("目录选择框已消失，停止安装"), Reach::Dialog},
        Fault{"OtherFolderShown", [](NativeInstall& t) { t.desktop->popupFolder = QStringLiteral("Downloads"); },
              QStringLiteral("目录选择框没有进入请求的插件目录，停止安装"), Reach::Dialog},
        Fault{"ButtonDisabled", [](NativeInstall& t) { t.desktop->confirmEnabled = false; }, kWrongButton, Reach::Dialog},
        Fault{"ButtonEnabledAsText", [](NativeInstall& t) { t.desktop->confirmEnabledAsText = true; }, kWrongButton, Reach::Dialog},
        Fault{"ButtonTitledCancel", [](NativeInstall& t) { t.desktop->confirmTitle = QStringLiteral("Cancel"); }, kWrongButton, Reach::Dialog},
        Fault{"ButtonWithoutTitle", [](NativeInstall& t) { t.desktop->confirmTitle.reset(); }, kWrongButton, Reach::Dialog},
        Fault{"TwoButtons", [](NativeInstall& t) { t.desktop->twoConfirmButtons = true; }, kWrongButton, Reach::Dialog},
        Fault{"PressRefused", [](NativeInstall& t) { t.desktop->pressRefused = true; }, kWrongButton, Reach::Dialog},
        Fault{"KeyEventsFail", [](NativeInstall& t) { t.desktop->keyEventsFail = true; },
              QStringLiteral("系统未能创建目录选择操作"), Reach::Dialog},
        Fault{"NoFrontApplication", [](NativeInstall& t) { t.desktop->noFrontmost = true; },
              QStringLiteral("安装窗口已失去前台焦点，停止目录输入，请重试"), Reach::Dialog},
        Fault{"LoadRejected", [](NativeInstall& t) { t.browser.loadOutcome = QStringLiteral("failed"); },
              QStringLiteral("浏览器拒绝了插件安装，请查看扩展管理页"), Reach::Dialog},
        Fault{"LoadNeverSettles", [](NativeInstall& t) { t.browser.loadOutcome = QStringLiteral("pending"); },
              QStringLiteral("安装结果未确认；扩展页已保留供检查"), Reach::Dialog},
        Fault{"PathInAnotherForm", [](NativeInstall& t) { t.browser.reportedPath = t.folder + QStringLiteral("/"); },
              QStringLiteral("安装路径回执与请求不符"), Reach::Dialog},
        Fault{"TwoEnabledRecords", [](NativeInstall& t) { t.browser.duplicateRecord = true; },
              QStringLiteral("安装路径与扩展标识未唯一确认"), Reach::Dialog}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// Each wait is bounded by its own number of looks. A panel that never shows is looked for 40 times
// with 150 ms pauses. A Go-to sheet that never resolves is looked for 30 times.
TEST_F(NativeInstall, WaitsAreBoundedByTheirLooks) {
    desktop->panelNeverShows = true;
    EXPECT_EQ(install().error, QStringLiteral("未找到扩展目录选择框，未继续输入"));
    EXPECT_EQ(sleeper->count(150), 40);

    sleeper->pauses.clear();
    desktop->panelNeverShows = false;
    desktop->twoGoToSheets = true;
    EXPECT_EQ(install().error, QStringLiteral("未找到前往文件夹的路径输入框，未继续安装"));
    EXPECT_EQ(sleeper->count(150), 30);
    // The shortcut is pressed once however long the sheet takes.
    EXPECT_EQ(desktop->calls.count(QStringLiteral("key 5 0x120000")), 1);
}

// The readiness probe is answered false 30 times, each followed by a 200 ms pause. The 31st
// evaluation is the inventory query, and it fails because this peer has no scripted answer for it.
TEST_F(NativeInstall, APageThatNeverGetsReadyIsProbedThirtyTimesThenAskedAnyway) {
    DevToolsPeer slow;
    slow.setEvaluation(extension_scripts::readinessProbe(), Evaluation::of(false));
    CDP cdp(slow.url(), *sleeper);
    const auto out = test::tryRun(installer.installLocally(folder, kName, &cdp, FakeDesktop::kBrowserPid, {}), 20s);
    // The inventory query then fails as the page answers it.
    EXPECT_FALSE(out.ok());
    EXPECT_NE(out.error, NativeInstaller::accessMessage());
    EXPECT_EQ(sleeper->count(200), 30);
    QStringList asked;
    for (const PeerCommand& c : slow.commands())
        if (c.method == QLatin1String("Runtime.evaluate")) asked.append(c.params.value(QStringLiteral("expression")).toString());
    EXPECT_EQ(asked.size(), 31);
    EXPECT_EQ(asked.last(), kInventory);
}

// After the n-th key press another program is in front: typing stops before the next key.
void stopsAfterKeys(NativeInstall& t, int n) {
    // After the n-th key another program takes the front; with n equal to 0 that happens before
    // the first key.
    t.desktop->frontSwitchesAfterKeys = n;
    const auto out = t.install();
    EXPECT_EQ(out.error, QStringLiteral("安装窗口已失去前台焦点，停止目录输入，请重试"));
    // No key goes out after the failed front check, and that check is the last desktop call.
    EXPECT_EQ(t.desktop->keys, n);
    EXPECT_EQ(t.desktop->calls.last(), QStringLiteral("frontmost"));
    // The dialog stays open for the person in front, and every later install stops at the check.
    EXPECT_TRUE(t.desktop->panelShown());
    // Setting -1 turns the switching off. The next install is refused as if a system dialog were
    // already open, because the earlier panel is still shown.
    t.desktop->frontSwitchesAfterKeys = -1;
    EXPECT_EQ(t.install().error, QStringLiteral("这个浏览器已有系统对话框，请先完成后再安装"));
}

TEST_F(NativeInstall, TypingStopsBeforeTheFirstKeyWhenAnotherProgramIsInFront) { stopsAfterKeys(*this, 0); }

TEST_F(NativeInstall, TypingStopsAtOnceWhenTheFrontSwitchesAfterAKey) { stopsAfterKeys(*this, 1); }

TEST_F(NativeInstall, ACancelledCallStopsAtItsNextInput) {
    // The cancellation turns true once one key has been sent, so the run stops at its next input
    // with one key and no press.
    const auto out = install([&] { return desktop->keys >= 1; });
    EXPECT_EQ(out.error, QStringLiteral("Operation was cancelled"));
    EXPECT_EQ(desktop->keys, 1);
    EXPECT_FALSE(desktopSteps().contains(QStringLiteral("press")));
}

// Each requestAccess prompts and opens the accessibility settings, so two requests produce two
// pairs of calls. An untrusted desktop makes authorized false and makes requireAccess throw the
// access message.
TEST_F(NativeInstall, AccessIsAskedOnEveryRequestAndDeniedWithoutADesktop) {
    EXPECT_TRUE(installer.authorized());
    installer.requestAccess();
    installer.requestAccess();
    const QString open = QStringLiteral("open x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
    EXPECT_EQ(desktop->calls, (QStringList{QStringLiteral("prompt"), open, QStringLiteral("prompt"), open}));
    desktop->isTrusted = false;
    EXPECT_FALSE(installer.authorized());
    try {
        installer.requireAccess();
        ADD_FAILURE() << "no error";
    } catch (const WendarError& e) {
        EXPECT_EQ(e.message(), NativeInstaller::accessMessage());
    }

    // An installer with no desktop is never authorised. Its install returns the access message
    // within 5 s.
    NativeInstaller without(nullptr, sleeper);
    EXPECT_FALSE(without.authorized());
    without.requestAccess();
    CDP cdp(peer.url(), *sleeper);
    EXPECT_EQ(test::tryRun(without.install(folder, kName, &cdp, FakeDesktop::kBrowserPid), 5s).error, NativeInstaller::accessMessage());
}

}  // namespace
