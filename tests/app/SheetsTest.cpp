// The create sheet and the room sheet on a real engine: what they pass to the engine, when confirm is
// possible, and that they close only after an action that ran and left no error.
#include "ConsoleFixture.h"

#include "app/sheets/CreateSheet.h"
#include "app/sheets/RoomSheet.h"
#include "core/network/BitClient.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

// Finishes at once without error; passed to engine->perform as an action that succeeds and so
// empties the engine's error.
QCoro::Task<> nothing() { co_return; }

// Return pressed in `widget` (a field passes it on to its sheet).
void pressEnter(QWidget* widget) {
    // Only the press is sent, no release, and sendEvent delivers it synchronously, so the sheet
    // has handled it when this returns.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
}

// What the recording create operation received, with the plugins reduced to their ids so their
// order can be compared directly.
struct CreateCall {
    QString name;
    QStringList plugins;
    std::optional<QString> templateID;
};

// Stands in for the engine's create operation. It records every call before checking, so refused
// attempts are counted too. It then refuses a blank name or an empty plugin list with the engine's
// message. Otherwise it appends one job to the book, so jobs() grows by exactly one per accepted
// call.
QCoro::Task<> refuseOrRecord(Engine* engine, QList<CreateCall>* calls, QString name, QList<Plugin> plugins,
                             std::optional<QString> templateID) {
    CreateCall call{name, {}, templateID};
    for (const Plugin& p : plugins) call.plugins << p.id;
    calls->append(call);
    // The engine's own refusal of a blank name or an empty list.
    if (name.trimmed().isEmpty() || plugins.isEmpty()) throw WendarError(QStringLiteral("请填写窗口名称并选择插件"));
    CreationJob job;
    // The stored job name is cut to its first 80 characters.
    job.name = name.left(80);
    job.plugins = plugins;
    job.templateID = templateID;
    QList<CreationJob> jobs = engine->jobs();
    jobs << job;
    engine->parts().book.setJobs(jobs);
    co_return;
}

class Sheets : public ::testing::Test {
protected:
    Sheets() {
        fx.fill();
        runSync(fx.engine->connectBit());
        runSync(fx.engine->heartbeat());
        // The lambdas capture this, so both recording lists live in the fixture and can be checked
        // after settle().
        fx.operations.create = [this](Engine& e, QString name, QList<Plugin> plugins, std::optional<QString> templateID) {
            return refuseOrRecord(&e, &creates, name, plugins, templateID);
        };
        // The id is recorded before the check, so a refused adopt still shows in adopted. A window
        // already among the profiles is refused; otherwise it is stored with the plugins that were
        // passed.
        fx.operations.adopt = [this](Engine& e, ManagedProfile window, QList<Plugin> plugins) -> QCoro::Task<> {
            adopted << window.id;
            QList<ManagedProfile> profiles = e.profiles();
            for (const ManagedProfile& p : profiles)
                if (p.id == window.id) throw WendarError(QStringLiteral("这个窗口已在Wendar中"));
            window.plugins = plugins;
            profiles << window;
            e.parts().book.setWindows(profiles);
            co_return;
        };
        window = std::make_unique<app::MainWindow>(*fx.engine, fx.services());
    }
    ~Sheets() override {
        // The window goes first and the deferred deletes are flushed, so sheets removed with
        // deleteLater are gone before the fixture's members are destroyed.
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    app::CreateSheet* openCreate(bool adopt) {
        // Both calls open a CreateSheet; its adoptMode tells the two apart, as confirmButton
        // relies on.
        adopt ? window->showAdopt() : window->showCreate();
        return window->createSheet();
    }
    static QPushButton* confirmButton(app::CreateSheet* sheet) {
        // The confirm button is found by its label, which differs between create and adopt mode.
        return control<QPushButton>(sheet, sheet->adoptMode() ? QStringLiteral("接管并安装") : QStringLiteral("创建并安装"));
    }
    static void choose(QComboBox* box, int index) {
        // setCurrentIndex alone does not emit activated, the signal for a user's pick. Emitting it
        // by hand makes the sheet record the choice as if a user had made it.
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
    }
    template <typename T> bool closed(const QPointer<T>& sheet) {
        // Deferred deletes are flushed first, so a sheet closed with deleteLater reads as a null
        // QPointer; a sheet that is only hidden also counts as closed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !sheet || !sheet->isVisible();
    }

    ConsoleFixture fx;
    std::unique_ptr<app::MainWindow> window;
    QList<CreateCall> creates;
    QStringList adopted;
};

TEST_F(Sheets, CreateConfirmsOnceWithCatalogOrderAndClosesOnSuccess) {
    QPointer<app::CreateSheet> sheet = openCreate(false);
    ASSERT_TRUE(sheet);
    auto* name = control<QLineEdit>(sheet.data(), QStringLiteral("name"));
    EXPECT_FALSE(confirmButton(sheet)->isEnabled());
    name->setText(QStringLiteral("直播三号"));
    EXPECT_FALSE(confirmButton(sheet)->isEnabled());  // no plugin yet
    // The toggles are checked in the order stats, then live-helper; the call below must carry the
    // catalog's order instead.
    control<QCheckBox>(sheet.data(), QStringLiteral("plugin:stats"))->setChecked(true);
    control<QCheckBox>(sheet.data(), QStringLiteral("plugin:live-helper"))->setChecked(true);
    EXPECT_TRUE(confirmButton(sheet)->isEnabled());

    auto* network = control<QComboBox>(sheet.data(), QStringLiteral("网络配置"));
    QStringList entries;
    for (int i = 0; i < network->count(); ++i) entries << network->itemText(i);
    // Every available window is offered, managed ones included.
    EXPECT_EQ(entries, (QStringList{QStringLiteral("本机网络 · 不使用代理"), QStringLiteral("沿用「直播一号」的网络配置"),
                                    QStringLiteral("沿用「直播二号」的网络配置"), QStringLiteral("沿用「备用窗口」的网络配置")}));
    // Entry 0 is the local network without a proxy, so entry 2 maps to the second available
    // window, available()[1], as checked below.
    choose(network, 2);

    confirmButton(sheet)->click();
    ASSERT_TRUE(fx.settle());
    ASSERT_EQ(creates.size(), 1);
    EXPECT_EQ(creates[0].name, QStringLiteral("直播三号"));
    EXPECT_EQ(creates[0].plugins, (QStringList{QStringLiteral("live-helper"), QStringLiteral("stats")}));
    EXPECT_EQ(creates[0].templateID, std::optional<QString>(fx.engine->available()[1].id));
    EXPECT_EQ(fx.engine->jobs().size(), 3);
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("新建窗口完成"));
    EXPECT_TRUE(closed(sheet));
}

// A create sheet on the real engine and the browser stand-in, a name typed and one plugin chosen.
class CreateSheet : public ::testing::Test {
protected:
    CreateSheet() {
        fx.fill();
        // The browser's installed core, which a new window is created with.
        fx.h.home.write(QStringLiteral("Library/Application Support/BitBrowser/Chrome-bin/130/version"), "130");
        runSync(fx.engine->connectBit());
        runSync(fx.engine->heartbeat());
        window = std::make_unique<app::MainWindow>(*fx.engine, fx.services());
        window->showCreate();
        sheet = window->createSheet();
        // Every test starts with a valid name and one plugin, so confirm is possible from the
        // outset.
        control<QLineEdit>(sheet.data(), QStringLiteral("name"))->setText(QStringLiteral("直播三号"));
        control<QCheckBox>(sheet.data(), QStringLiteral("plugin:comment-bot"))->setChecked(true);
    }
    ~CreateSheet() override {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ConsoleFixture fx;
    std::unique_ptr<app::MainWindow> window;
    QPointer<app::CreateSheet> sheet;
};

TEST_F(CreateSheet, CreatesExactlyOneWindowThroughTheEngineAndClosesOnSuccess) {
    control<QPushButton>(sheet.data(), QStringLiteral("创建并安装"))->click();
    ASSERT_TRUE(fx.settle(std::chrono::seconds(20)));
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("新建窗口完成")) << qPrintable(fx.engine->error());
    // Flushes the deferred delete so that a sheet removed with deleteLater reads as null in the
    // check below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(!sheet || !sheet->isVisible());
    EXPECT_EQ(fx.bit.server().count("/browser/add"), 1u);
    const CreationJob job = fx.engine->jobs().last();
    EXPECT_EQ(job.name, QStringLiteral("直播三号"));
    ASSERT_TRUE(job.profileID.has_value());
    // The job holds the new window's profile id, and the book finds that profile, so the created
    // window was recorded.
    ASSERT_TRUE(fx.engine->parts().book.find(*job.profileID).has_value());

    // Checking the finished job again finds its window and creates none.
    window->setPage(QStringLiteral("任务"));
    QCoreApplication::processEvents();
    // Each job's resume button is named by its label followed by the job id.
    control(window.get(), QStringLiteral("继续／重新核对:") + job.id)->click();
    ASSERT_TRUE(fx.settle(std::chrono::seconds(20)));
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("继续任务完成")) << qPrintable(fx.engine->error());
    // The count of add requests is still one, so the resumed job found its window instead of
    // making another.
    EXPECT_EQ(fx.bit.server().count("/browser/add"), 1u);
}

// A network template whose window was deleted in the browser after it was chosen: the create fails at the
// template's settings, no window is created, and the sheet stays with the browser's word.
TEST_F(CreateSheet, ATemplateWhoseWindowHasGoneFailsTheCreate) {
    auto* picker = control<QComboBox>(sheet.data(), QStringLiteral("网络配置"));
    // Picks the spare window's network as the template, the way a user would.
    const int index = picker->findText(QStringLiteral("沿用「备用窗口」的网络配置"));
    picker->setCurrentIndex(index);
    Q_EMIT picker->activated(index);

    // The spare window is offered third. After it is deleted in the browser and the engine
    // reconnects, the list shrinks to two.
    const QString spare = fx.engine->available()[2].id;
    runSync(fx.engine->parts().browser.client()->call(QStringLiteral("/browser/delete"), {{QStringLiteral("id"), spare}}));
    runSync(fx.engine->connectBit());
    ASSERT_EQ(fx.engine->available().size(), 2);
    // The picker still holds the chosen id after the list was rebuilt without it.
    EXPECT_EQ(picker->currentData().toString(), spare);

    control<QPushButton>(sheet.data(), QStringLiteral("创建并安装"))->click();
    ASSERT_TRUE(fx.settle(std::chrono::seconds(20)));
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("新建窗口未完成"));
    // The create stops at the browser's detail request for the template window, before any add
    // request, so the window count stays at two.
    EXPECT_EQ(fx.engine->error(), QStringLiteral("比特操作未完成：/browser/detail（请在比特中确认 API 已启用、账号与窗口可用）"));
    EXPECT_EQ(fx.bit.server().count("/browser/add"), 0u);
    EXPECT_EQ(fx.bit.windows().size(), 2u);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The sheet stays open, shows the engine's error on its own line, and keeps the template
    // choice.
    ASSERT_TRUE(sheet && sheet->isVisible());
    EXPECT_EQ(control<QLabel>(sheet.data(), QStringLiteral("sheetError"))->text(), fx.engine->error());
    EXPECT_EQ(picker->currentData().toString(), spare);
}

TEST_F(Sheets, CreateRefusalKeepsTheSheetOpenWithEverythingTyped) {
    QPointer<app::CreateSheet> sheet = openCreate(false);
    auto* hint = control<QLabel>(sheet.data(), QStringLiteral("emptyCatalog"));
    EXPECT_TRUE(hint->isHidden());  // the catalog has plugins
    auto* name = control<QLineEdit>(sheet.data(), QStringLiteral("name"));
    name->setText(QStringLiteral("   "));  // enables confirm; the engine refuses it
    control<QCheckBox>(sheet.data(), QStringLiteral("plugin:stats"))->setChecked(true);
    ASSERT_TRUE(confirmButton(sheet)->isEnabled());
    confirmButton(sheet)->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_FALSE(closed(sheet));
    EXPECT_EQ(creates.size(), 1);
    // No network entry was picked, so no template id is passed.
    EXPECT_EQ(creates[0].templateID, std::nullopt);
    EXPECT_EQ(control<QLabel>(sheet.data(), QStringLiteral("sheetError"))->text(), QStringLiteral("请填写窗口名称并选择插件"));
    EXPECT_EQ(name->text(), QStringLiteral("   "));
    EXPECT_TRUE(control<QCheckBox>(sheet.data(), QStringLiteral("plugin:stats"))->isChecked());

    // A selected plugin that left the catalog is not passed; the toggles follow the catalog.
    fx.engine->setCatalog({Plugin(QStringLiteral("live-helper"), QStringLiteral("LiveHelper"), QStringLiteral("2.4.1"))});
    name->setText(QStringLiteral("新窗口"));
    EXPECT_TRUE(confirmButton(sheet)->isEnabled());
    confirmButton(sheet)->click();
    ASSERT_TRUE(fx.settle());
    ASSERT_EQ(creates.size(), 2);
    EXPECT_TRUE(creates[1].plugins.isEmpty());
    EXPECT_FALSE(closed(sheet));

    // An empty catalog: the orange hint and no toggles, confirm disabled.
    fx.engine->setCatalog({});
    // Flushes deferred deletes so the removed toggles are gone before findChildren counts them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(hint->isHidden());
    EXPECT_EQ(hint->text(), QStringLiteral("请先连接 Orv 并刷新发布目录"));
    EXPECT_TRUE(sheet->findChildren<QCheckBox*>().isEmpty());
    // A fresh sheet over an empty catalog cannot confirm.
    control<QPushButton>(sheet.data(), QStringLiteral("取消"))->click();
    ASSERT_TRUE(closed(sheet));
    // The new sheet starts from the empty catalog with nothing selected, so a name alone cannot
    // enable confirm.
    QPointer<app::CreateSheet> fresh = openCreate(false);
    control<QLineEdit>(fresh.data(), QStringLiteral("name"))->setText(QStringLiteral("新窗口"));
    EXPECT_FALSE(confirmButton(fresh)->isEnabled());
}

TEST_F(Sheets, DeclinedActionNeverLooksLikeSuccess) {
    QPointer<app::CreateSheet> sheet = openCreate(false);
    control<QLineEdit>(sheet.data(), QStringLiteral("name"))->setText(QStringLiteral("直播三号"));
    control<QCheckBox>(sheet.data(), QStringLiteral("plugin:stats"))->setChecked(true);
    Hold hold;
    // holdBusy keeps another engine action running until release; while it runs, confirm is
    // disabled.
    holdBusy(*fx.engine, hold);
    EXPECT_FALSE(confirmButton(sheet)->isEnabled());
    // Even a press that slips through while busy is declined and the sheet stays.
    sheet->confirm();
    EXPECT_FALSE(closed(sheet));
    // With an update pending, confirm is enabled again once the hold ends. The press is declined
    // anyway: nothing is recorded and the sheet stays open.
    fx.engine->setApplicationUpdatePending(true);
    hold.release();
    ASSERT_TRUE(fx.settle());
    EXPECT_TRUE(confirmButton(sheet)->isEnabled());
    confirmButton(sheet)->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_TRUE(creates.isEmpty());
    EXPECT_FALSE(closed(sheet));
    // The flag is cleared before cancelling, so the cancel below is not tested under a pending
    // update.
    fx.engine->setApplicationUpdatePending(false);
    // "取消" closes at once.
    control<QPushButton>(sheet.data(), QStringLiteral("取消"))->click();
    EXPECT_TRUE(closed(sheet));
}

// Every way a sheet can stay open because its action did not happen: it says why, also over an earlier
// failure it does not show, and keeps saying it when another action empties the engine's error.
TEST_F(Sheets, ASheetLeftOpenBecauseItsActionDidNotHappenSaysWhy) {
    // The lines a sheet must show when it is declined for a running action or a pending update,
    // and when create input is missing.
    const QString busy = QStringLiteral("「占用」正在进行，请在它完成后再试");
    const QString updating = QStringLiteral("Wendar正在安装更新，重新打开后再试");
    const QString createHint = QStringLiteral("请填写窗口名称并选择插件");
    enum Kind { Create, Adopt, Room };
    const auto name = [](QDialog* d) { return control<QLineEdit>(d, QStringLiteral("name")); };
    const auto plugin = [](QDialog* d) { control<QCheckBox>(d, QStringLiteral("plugin:stats"))->setChecked(true); };
    const auto filled = [&](QDialog* d) {
        name(d)->setText(QStringLiteral("直播三号"));
        plugin(d);
    };
    const auto pickSpare = [](QDialog* d) {
        auto* picker = control<QComboBox>(d, QStringLiteral("选择窗口"));
        choose(picker, picker->findText(QStringLiteral("备用窗口")));
    };
    const auto press = [](QDialog* d, const char* label) { control<QPushButton>(d, QString::fromUtf8(label))->click(); };
    // Each corner gives the sheet kind, whether another action is held or an update is pending
    // while act runs, and the line the sheet must then show.
    struct Corner {
        const char* what;
        Kind kind;
        bool hold;     // another action runs
        bool pending;  // a console update is about to be installed
        std::function<void(QDialog*)> act;
        QString says;
    };
    const Corner corners[] = {
        {"create: Enter with nothing typed", Create, false, false, [&](QDialog* d) { pressEnter(name(d)); }, createHint},
        {"create: Enter without a plugin", Create, false, false,
         [&](QDialog* d) {
             name(d)->setText(QStringLiteral("直播三号"));
             pressEnter(name(d));
         },
         createHint},
        {"create: Enter without a name", Create, false, false,
         [&](QDialog* d) {
             plugin(d);
             pressEnter(name(d));
         },
         createHint},
        {"create: Enter while another action runs", Create, true, false,
         [&](QDialog* d) {
             filled(d);
             pressEnter(name(d));
         },
         busy},
        {"create: confirmed while an update is pending", Create, false, true,
         [&](QDialog* d) {
             filled(d);
             press(d, "创建并安装");
         },
         updating},
        {"adopt: Enter without a window", Adopt, false, false,
         [&](QDialog* d) {
             plugin(d);
             // For adopt, Enter is sent to the dialog itself rather than to a field.
             pressEnter(d);
         },
         QStringLiteral("请选择要接管的窗口")},
        {"adopt: Enter without a plugin", Adopt, false, false,
         [&](QDialog* d) {
             pickSpare(d);
             pressEnter(d);
         },
         QStringLiteral("请选择至少一个插件")},
        {"adopt: confirmed while an update is pending", Adopt, false, true,
         [&](QDialog* d) {
             pickSpare(d);
             plugin(d);
             press(d, "接管并安装");
         },
         updating},
        {"room: saved while another action runs", Room, true, false, [&](QDialog* d) { press(d, "保存"); }, busy},
        {"room: page opened while another action runs", Room, true, false, [&](QDialog* d) { press(d, "打开直播页"); }, busy},
        {"room: page closed while an update is pending", Room, false, true,
         [&](QDialog* d) { press(d, "关闭当前托管直播页"); }, updating},
    };

    // A failure before any sheet opens, which the sheets leave to the banner.
    Engine::Action failing = []() -> QCoro::Task<> {
        throw WendarError(QStringLiteral("请先连接比特"));
        co_return;
    };
    ASSERT_TRUE(runSync(fx.engine->perform(QStringLiteral("打开窗口"), failing)));
    // The second managed window, which has no room; it is reused by every room corner.
    const ManagedProfile roomWindow = fx.engine->profiles()[1];
    for (const Corner& c : corners) {
        SCOPED_TRACE(c.what);
        QPointer<QDialog> sheet;
        if (c.kind == Room) {
            window->showRoom(roomWindow);
            sheet = window->roomSheet();
        } else {
            sheet = openCreate(c.kind == Adopt);
        }
        ASSERT_TRUE(sheet);
        auto* line = control<QLabel>(sheet, QStringLiteral("sheetError"));
        ASSERT_TRUE(line->isHidden());
        Hold hold;
        if (c.hold) holdBusy(*fx.engine, hold);
        // Set just before act and cleared after settling, so the next corner starts without a
        // pending update.
        fx.engine->setApplicationUpdatePending(c.pending);
        c.act(sheet);
        hold.release();
        ASSERT_TRUE(fx.settle());
        fx.engine->setApplicationUpdatePending(false);
        EXPECT_FALSE(closed(sheet));
        EXPECT_FALSE(line->isHidden());
        EXPECT_EQ(line->text(), c.says);
        sheet->close();
        ASSERT_TRUE(closed(sheet));
    }
    // No corner reached create or adopt, and no room corner changed the stored room.
    EXPECT_TRUE(creates.isEmpty());
    EXPECT_TRUE(adopted.isEmpty());
    EXPECT_EQ(fx.engine->parts().book.find(roomWindow.id)->room, roomWindow.room);

    // The sheet's own failure stays its word when another action (a pass of the monitoring loop) empties the
    // engine's error; a later failure shows, and once that is emptied the sheet's own word is back.
    window->showRoom(roomWindow);
    QPointer<app::RoomSheet> room = window->roomSheet();
    auto* line = control<QLabel>(room.data(), QStringLiteral("sheetError"));
    control<QLineEdit>(room.data(), QStringLiteral("room"))->setText(QStringLiteral("1234"));
    // "1234" is too short for the room rule, so the save is refused with the sheet's own message.
    press(room, "保存");
    ASSERT_TRUE(fx.settle());
    const QString refused = QStringLiteral("请填写抖音直播间数字房间号或完整直播链接");
    ASSERT_EQ(line->text(), refused);
    // A passing action empties the engine's error, but the sheet keeps its refusal. A failing
    // action replaces the refusal, and once that error is emptied the refusal is shown again.
    ASSERT_TRUE(runSync(fx.engine->perform(QStringLiteral("自动巡检"), [] { return nothing(); })));
    EXPECT_EQ(fx.engine->error(), QString());
    EXPECT_EQ(line->text(), refused);
    EXPECT_FALSE(line->isHidden());
    ASSERT_TRUE(runSync(fx.engine->perform(QStringLiteral("自动巡检"), failing)));
    EXPECT_EQ(line->text(), QStringLiteral("请先连接比特"));
    ASSERT_TRUE(runSync(fx.engine->perform(QStringLiteral("自动巡检"), [] { return nothing(); })));
    EXPECT_EQ(line->text(), refused);
    // The sheet's next action starts afresh.
    control<QLineEdit>(room.data(), QStringLiteral("room"))->setText(QString());
    // An empty room gives nothing to open and completes, so the line hides and the sheet stays
    // open.
    press(room, "打开直播页");
    ASSERT_TRUE(fx.settle());
    EXPECT_TRUE(line->isHidden());
    EXPECT_FALSE(closed(room));
}

// An error left by an earlier action belongs to the banner, not to a sheet opened after it; the sheet's
// own failures show.
TEST_F(Sheets, ASheetOpenedAfterAFailureShowsOnlyErrorsThatCameLater) {
    Engine::Action failing = []() -> QCoro::Task<> {
        throw WendarError(QStringLiteral("请先连接比特"));
        co_return;
    };
    // Leaves an error in the engine before any sheet is opened.
    ASSERT_TRUE(runSync(fx.engine->perform(QStringLiteral("打开窗口"), failing)));
    ASSERT_EQ(fx.engine->error(), QStringLiteral("请先连接比特"));

    const auto errorLine = [](QWidget* sheet) { return control<QLabel>(sheet, QStringLiteral("sheetError")); };
    // One opener each for a create sheet, an adopt sheet and a room sheet on the second managed
    // window.
    const std::function<QDialog*()> openers[] = {
        [this] { return openCreate(false); },
        [this] { return openCreate(true); },
        [this] {
            window->showRoom(fx.engine->profiles()[1]);
            return window->roomSheet();
        },
    };
    for (const auto& open : openers) {
        QPointer<QDialog> sheet = open();
        ASSERT_TRUE(sheet);
        // The engine still holds the earlier error, yet each new sheet starts with a hidden, empty
        // line.
        EXPECT_TRUE(errorLine(sheet)->isHidden()) << qPrintable(sheet->objectName());
        EXPECT_EQ(errorLine(sheet)->text(), QString()) << qPrintable(sheet->objectName());
        sheet->close();
        ASSERT_TRUE(closed(sheet));
    }
    EXPECT_EQ(fx.engine->error(), QStringLiteral("请先连接比特"));  // still in the banner

    // The sheet's own refusal shows, also when it repeats the earlier text.
    window->showRoom(fx.engine->profiles()[1]);
    QPointer<app::RoomSheet> room = window->roomSheet();
    // Without a browser client, opening the page fails with the same text as the earlier error.
    // The sheet shows it because its own action produced it.
    fx.engine->parts().browser.setClient(nullptr);
    control<QLineEdit>(room.data(), QStringLiteral("room"))->setText(QStringLiteral("123456"));
    control<QPushButton>(room.data(), QStringLiteral("打开直播页"))->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_FALSE(errorLine(room)->isHidden());
    EXPECT_EQ(errorLine(room)->text(), QStringLiteral("请先连接比特"));
}

TEST_F(Sheets, AdoptOffersOnlyUnmanagedWindowsAndTakesTheChosenOne) {
    QPointer<app::CreateSheet> sheet = openCreate(true);
    auto* picker = control<QComboBox>(sheet.data(), QStringLiteral("选择窗口"));
    QStringList entries;
    for (int i = 0; i < picker->count(); ++i) entries << picker->itemText(i);
    // After the placeholder, only the spare is listed: managed windows are left out.
    EXPECT_EQ(entries, (QStringList{QStringLiteral("请选择"), QStringLiteral("备用窗口")}));
    control<QCheckBox>(sheet.data(), QStringLiteral("plugin:comment-bot"))->setChecked(true);
    EXPECT_FALSE(confirmButton(sheet)->isEnabled());  // no window chosen
    // Index 1 is the spare, the only unmanaged window, which is available()[2].
    choose(picker, 1);
    EXPECT_TRUE(confirmButton(sheet)->isEnabled());
    confirmButton(sheet)->click();
    ASSERT_TRUE(fx.settle());
    const QString spare = fx.engine->available()[2].id;
    EXPECT_EQ(adopted, QStringList{spare});
    ASSERT_TRUE(fx.engine->parts().book.find(spare).has_value());
    EXPECT_EQ(fx.engine->parts().book.find(spare)->plugins.first().id, QStringLiteral("comment-bot"));
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("接管窗口完成"));
    EXPECT_TRUE(closed(sheet));
    EXPECT_TRUE(creates.isEmpty());  // adopting never creates
}

TEST_F(Sheets, ARebuiltPickerDropsAWindowToTakeOverAndSaysWhy) {
    // The three available windows, with the spare window third.
    const QList<ManagedProfile> listed = fx.engine->available();
    const QString spare = listed[2].id;
    struct Case {
        const char* what;
        std::function<void()> goes;  // how the chosen window stops being offered
        QString says;
    };
    const Case cases[] = {
        {"left the browser's list", [&] { fx.engine->parts().book.setAvailable(listed.mid(0, 2)); },
         QStringLiteral("这个窗口已不在比特窗口清单中，请重新选择")},
        {"managed by now",
         [&] {
             QList<ManagedProfile> windows = fx.engine->profiles();
             windows << listed[2];
             fx.engine->parts().book.setWindows(windows);
         },
         QStringLiteral("这个窗口已在Wendar中")},
    };
    const QList<ManagedProfile> managed = fx.engine->profiles();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both lists are restored before each case, so every case opens a fresh sheet over the
        // same windows.
        fx.engine->parts().book.setAvailable(listed);
        fx.engine->parts().book.setWindows(managed);
        QPointer<app::CreateSheet> sheet = openCreate(true);
        auto* picker = control<QComboBox>(sheet.data(), QStringLiteral("选择窗口"));
        auto* line = control<QLabel>(sheet.data(), QStringLiteral("sheetError"));
        control<QCheckBox>(sheet.data(), QStringLiteral("plugin:stats"))->setChecked(true);
        choose(picker, picker->findText(QStringLiteral("备用窗口")));
        ASSERT_TRUE(confirmButton(sheet)->isEnabled());

        // A rebuild that still offers the window keeps it.
        fx.engine->parts().book.setAvailable({listed[1], listed[2]});
        EXPECT_EQ(picker->currentData().toString(), spare);
        EXPECT_TRUE(confirmButton(sheet)->isEnabled());
        EXPECT_TRUE(line->isHidden());
        fx.engine->parts().book.setAvailable(listed);

        // No longer offered: the picker falls back, so does the choice, and the sheet says why.
        c.goes();
        EXPECT_EQ(picker->currentText(), QStringLiteral("请选择"));
        EXPECT_FALSE(confirmButton(sheet)->isEnabled());
        EXPECT_EQ(line->text(), c.says);
        EXPECT_FALSE(line->isHidden());
        // Offered again, it is not chosen again by itself; a press that slips through takes nothing over.
        fx.engine->parts().book.setAvailable(listed);
        fx.engine->parts().book.setWindows(managed);
        EXPECT_EQ(picker->currentText(), QStringLiteral("请选择"));
        // confirm() goes around the disabled button; the sheet answers with the
        // adopt-without-window message and adopts nothing.
        sheet->confirm();
        ASSERT_TRUE(fx.settle());
        EXPECT_TRUE(adopted.isEmpty());
        EXPECT_FALSE(closed(sheet));
        EXPECT_EQ(line->text(), QStringLiteral("请选择要接管的窗口"));
        control<QPushButton>(sheet.data(), QStringLiteral("取消"))->click();
        ASSERT_TRUE(closed(sheet));
    }
}

// The network template is kept as chosen when its window leaves the browser's list (and back): the
// window is created with it, or the create fails; never quietly without its proxy.
TEST_F(Sheets, ARebuiltPickerKeepsTheChosenNetworkTemplate) {
    const QList<ManagedProfile> listed = fx.engine->available();
    QPointer<app::CreateSheet> sheet = openCreate(false);
    auto* picker = control<QComboBox>(sheet.data(), QStringLiteral("网络配置"));
    control<QLineEdit>(sheet.data(), QStringLiteral("name"))->setText(QStringLiteral("直播三号"));
    control<QCheckBox>(sheet.data(), QStringLiteral("plugin:stats"))->setChecked(true);
    const QString chosen = QStringLiteral("沿用「备用窗口」的网络配置");
    choose(picker, picker->findText(chosen));
    // For each list, the chosen entry stays selected. With the spare listed, the count is the
    // local entry plus each window: 3 + 1 = 4. Without the spare, the entry is kept as an extra:
    // two windows give 2 + 2 = 4, and an empty list gives 0 + 2 = 2.
    for (const QList<ManagedProfile>& now : {listed.mid(0, 2), QList<ManagedProfile>{}, listed}) {
        fx.engine->parts().book.setAvailable(now);
        EXPECT_EQ(picker->currentText(), chosen);
        EXPECT_EQ(picker->currentData().toString(), listed[2].id);
        EXPECT_EQ(picker->count(), now.size() + (now.size() == listed.size() ? 1 : 2));
        EXPECT_TRUE(confirmButton(sheet)->isEnabled());
    }
    fx.engine->parts().book.setAvailable(listed.mid(0, 2));
    // Confirm with the spare gone still passes its id as the template, leaving it to create to use
    // the template or fail.
    confirmButton(sheet)->click();
    ASSERT_TRUE(fx.settle());
    ASSERT_EQ(creates.size(), 1);
    EXPECT_EQ(creates[0].templateID, std::optional<QString>(listed[2].id));

    // Another choice drops the entry of the window that has gone.
    ASSERT_TRUE(closed(sheet));
    QPointer<app::CreateSheet> next = openCreate(false);
    fx.engine->parts().book.setAvailable(listed);
    picker = control<QComboBox>(next.data(), QStringLiteral("网络配置"));
    choose(picker, picker->findText(chosen));
    fx.engine->parts().book.setAvailable(listed.mid(0, 2));
    // Choosing the local network releases the kept entry, so the next rebuild leaves the gone
    // window out.
    choose(picker, 0);
    fx.engine->parts().book.setAvailable(listed.mid(0, 1));
    EXPECT_EQ(picker->findText(chosen), -1);
    EXPECT_EQ(picker->currentText(), QStringLiteral("本机网络 · 不使用代理"));
}

TEST_F(Sheets, AdoptingAWindowThatLeftTheBrowsersListFailsAndKeepsTheSheet) {
    QPointer<app::CreateSheet> sheet = openCreate(true);
    auto* picker = control<QComboBox>(sheet.data(), QStringLiteral("选择窗口"));
    control<QCheckBox>(sheet.data(), QStringLiteral("plugin:comment-bot"))->setChecked(true);
    choose(picker, 1);
    ASSERT_TRUE(confirmButton(sheet)->isEnabled());
    // The browser's list changes and the sheet has not caught up when the take-over runs.
    const QList<ManagedProfile> listed = fx.engine->available();
    {
        const QSignalBlocker quiet(fx.engine.get());
        fx.engine->parts().book.setAvailable(listed.mid(0, 2));
    }
    confirmButton(sheet)->click();
    ASSERT_TRUE(fx.settle());
    const QString message = QStringLiteral("这个窗口已不在比特窗口清单中，请重新选择");
    EXPECT_EQ(fx.engine->error(), message);
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("接管窗口未完成"));
    EXPECT_TRUE(adopted.isEmpty());
    EXPECT_FALSE(fx.engine->parts().book.find(listed[2].id).has_value());
    ASSERT_FALSE(closed(sheet));
    EXPECT_EQ(control<QLabel>(sheet.data(), QStringLiteral("sheetError"))->text(), message);
}

TEST_F(Sheets, EachSheetHasItsFixedWidthWhateverItHolds) {
    const auto widthOf = [](QDialog* sheet) {
        // Lets the layout settle before the width is read. The sheet is then closed and deleted so
        // the next opener starts fresh.
        QCoreApplication::processEvents();
        const int width = sheet->width();
        sheet->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return width;
    };
    EXPECT_EQ(widthOf(openCreate(false)), 520);
    EXPECT_EQ(widthOf(openCreate(true)), 520);
    // The first managed window, whatever room it holds, gives the room sheet its width.
    window->showRoom(fx.engine->profiles()[0]);
    EXPECT_EQ(widthOf(window->roomSheet()), 540);
}

TEST_F(Sheets, RoomSheetStoresRefusesAndClosesOnlyOnSave) {
    const ManagedProfile profile = fx.engine->profiles()[1];  // no room, manual
    // Without a browser connection the room is stored and opening the page is refused.
    fx.engine->parts().browser.setClient(nullptr);
    window->showRoom(profile);
    QPointer<app::RoomSheet> sheet = window->roomSheet();
    ASSERT_TRUE(sheet);
    auto* room = control<QLineEdit>(sheet.data(), QStringLiteral("room"));
    auto* manual = control<QCheckBox>(sheet.data(), QStringLiteral("manual"));
    EXPECT_EQ(room->text(), QString());
    EXPECT_TRUE(manual->isChecked());
    EXPECT_EQ(room->placeholderText(), QStringLiteral("房间号或 ") + BuildSettings::current().roomPagePrefix + QStringLiteral("…"));

    // Each row gives the typed text, the expected error, and the room stored afterwards. Text is
    // trimmed before storing, so " 123456 " stores 123456. An invalid entry keeps the previous
    // room, and empty text stores an empty room and completes.
    const struct {
        QString text;
        QString error;
        QString stored;
    } cases[] = {
        {QStringLiteral(" 123456 "), QStringLiteral("请先连接比特"), QStringLiteral("123456")},
        {QStringLiteral("1234"), QStringLiteral("请填写抖音直播间数字房间号或完整直播链接"), QStringLiteral("123456")},
        {QStringLiteral("\n7654321\n"), QStringLiteral("请先连接比特"), QStringLiteral("7654321")},
        {QStringLiteral("  "), QStringLiteral("请填写抖音直播间数字房间号或完整直播链接"), QStringLiteral("7654321")},
        {QString(), QString(), QString()},
    };
    for (const auto& c : cases) {
        room->setText(c.text);
        // manual is unchecked on every pass; its stored value is checked only after the final
        // save.
        manual->setChecked(false);
        control<QPushButton>(sheet.data(), QStringLiteral("打开直播页"))->click();
        ASSERT_TRUE(fx.settle());
        EXPECT_EQ(fx.engine->parts().book.find(profile.id)->room, c.stored) << qPrintable(c.text);
        EXPECT_FALSE(closed(sheet));
        if (!c.error.isEmpty()) {
            EXPECT_EQ(fx.engine->error(), c.error);
            EXPECT_EQ(control<QLabel>(sheet.data(), QStringLiteral("sheetError"))->text(), c.error);
            EXPECT_EQ(room->text(), c.text);  // kept
        } else if (c.stored.isEmpty()) {
            // No room: nothing to open, and the action completes.
            EXPECT_EQ(fx.engine->activity(), QStringLiteral("打开直播页完成"));
        }
    }
    // Closing the live page when none is recorded does nothing and keeps the sheet.
    control<QPushButton>(sheet.data(), QStringLiteral("关闭当前托管直播页"))->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("关闭托管页完成"));
    EXPECT_FALSE(closed(sheet));

    // "保存" refused stays open; accepted closes; declined while busy stays open and stores nothing.
    room->setText(QStringLiteral("abc"));
    control<QPushButton>(sheet.data(), QStringLiteral("保存"))->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_FALSE(closed(sheet));
    room->setText(QStringLiteral("99887766"));
    Hold hold;
    // The error is emptied first, so the declined save is not mixed up with the earlier refusal.
    fx.engine->setError(QString());
    holdBusy(*fx.engine, hold);
    control<QPushButton>(sheet.data(), QStringLiteral("保存"))->click();
    EXPECT_FALSE(closed(sheet));
    hold.release();
    ASSERT_TRUE(fx.settle());
    EXPECT_FALSE(closed(sheet));
    // Still empty, as the last row left it: the save declined while busy wrote nothing. The next
    // save stores the room and the unchecked manual flag, and closes the sheet.
    EXPECT_EQ(fx.engine->parts().book.find(profile.id)->room, QString());
    control<QPushButton>(sheet.data(), QStringLiteral("保存"))->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_TRUE(closed(sheet));
    EXPECT_EQ(fx.engine->parts().book.find(profile.id)->room, QStringLiteral("99887766"));
    EXPECT_FALSE(fx.engine->parts().book.find(profile.id)->manual);
}

// The field's hint shows a link that the room rule takes, on the site's own room pages and in a build
// whose room pages are a practice world's on the loopback.
TEST_F(Sheets, RoomSheetHintShowsALinkThatPasses) {
    const ManagedProfile profile = fx.engine->profiles()[1];
    fx.engine->parts().browser.setClient(nullptr);
    // The build settings are global, so the previous ones are restored after the loop.
    const BuildSettings previous = BuildSettings::current();
    const QString head = QStringLiteral("房间号或 ");
    const QString tail = QStringLiteral("…");
    for (const QString& prefix : {BuildSettings::productRoomPagePrefix(), QStringLiteral("http://127.0.0.1:24872/")}) {
        BuildSettings settings = previous;
        settings.roomPagePrefix = prefix;
        BuildSettings::override(settings);
        window->showRoom(profile);
        QPointer<app::RoomSheet> sheet = window->roomSheet();
        ASSERT_TRUE(sheet);
        auto* room = control<QLineEdit>(sheet.data(), QStringLiteral("room"));
        const QString hint = room->placeholderText();
        ASSERT_TRUE(hint.startsWith(head) && hint.endsWith(tail)) << hint.toStdString();
        // The link is the hint with its fixed head and tail cut off, followed by a room number.
        // Saving it must succeed and store only the number.
        const QString link = hint.mid(head.size(), hint.size() - head.size() - tail.size()) + QStringLiteral("7788990011");
        room->setText(link);
        fx.engine->setError(QString());
        control<QPushButton>(sheet.data(), QStringLiteral("保存"))->click();
        ASSERT_TRUE(fx.settle());
        EXPECT_EQ(fx.engine->error(), QString()) << link.toStdString();
        EXPECT_EQ(fx.engine->parts().book.find(profile.id)->room, QStringLiteral("7788990011")) << link.toStdString();
        EXPECT_TRUE(closed(sheet)) << link.toStdString();
        // Clears the room and sets manual back, so the next prefix starts from the same state.
        fx.engine->setRoom(profile.id, QString(), true);
    }
    BuildSettings::override(previous);
}

}  // namespace

