// The create sheet and the room sheet on a real engine: what they pass to the engine, when confirm is
// possible, and that they close only after an action that ran and left no error.
#include "ConsoleFixture.h"

#include "app/sheets/CreateSheet.h"
#include "app/sheets/RoomSheet.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

struct CreateCall {
    QString name;
    QStringList plugins;
    std::optional<QString> templateID;
};

QCoro::Task<> refuseOrRecord(Engine* engine, QList<CreateCall>* calls, QString name, QList<Plugin> plugins,
                             std::optional<QString> templateID) {
    CreateCall call{name, {}, templateID};
    for (const Plugin& p : plugins) call.plugins << p.id;
    calls->append(call);
    // The engine's own refusal of a blank name or an empty list.
    if (name.trimmed().isEmpty() || plugins.isEmpty()) throw WendarError(QStringLiteral("请填写窗口名称并选择插件"));
    CreationJob job;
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
        fx.operations.create = [this](Engine& e, QString name, QList<Plugin> plugins, std::optional<QString> templateID) {
            return refuseOrRecord(&e, &creates, name, plugins, templateID);
        };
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
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    app::CreateSheet* openCreate(bool adopt) {
        adopt ? window->showAdopt() : window->showCreate();
        return window->createSheet();
    }
    static QPushButton* confirmButton(app::CreateSheet* sheet) {
        return control<QPushButton>(sheet, sheet->adoptMode() ? QStringLiteral("接管并安装") : QStringLiteral("创建并安装"));
    }
    static void choose(QComboBox* box, int index) {
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
    }
    template <typename T> bool closed(const QPointer<T>& sheet) {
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
    control<QCheckBox>(sheet.data(), QStringLiteral("plugin:stats"))->setChecked(true);
    control<QCheckBox>(sheet.data(), QStringLiteral("plugin:live-helper"))->setChecked(true);
    EXPECT_TRUE(confirmButton(sheet)->isEnabled());

    auto* network = control<QComboBox>(sheet.data(), QStringLiteral("网络配置"));
    QStringList entries;
    for (int i = 0; i < network->count(); ++i) entries << network->itemText(i);
    // Every available window is offered, managed ones included.
    EXPECT_EQ(entries, (QStringList{QStringLiteral("本机网络 · 不使用代理"), QStringLiteral("沿用「直播一号」的网络配置"),
                                    QStringLiteral("沿用「直播二号」的网络配置"), QStringLiteral("沿用「备用窗口」的网络配置")}));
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

TEST(CreateSheet, CreatesExactlyOneWindowThroughTheEngineAndClosesOnSuccess) {
    ConsoleFixture fx;
    fx.fill();
    // The browser's installed core, which a new window is created with.
    fx.h.home.write(QStringLiteral("Library/Application Support/BitBrowser/Chrome-bin/130/version"), "130");
    runSync(fx.engine->connectBit());
    runSync(fx.engine->heartbeat());
    app::MainWindow window(*fx.engine, fx.services());
    window.showCreate();
    QPointer<app::CreateSheet> sheet = window.createSheet();
    control<QLineEdit>(sheet.data(), QStringLiteral("name"))->setText(QStringLiteral("直播三号"));
    control<QCheckBox>(sheet.data(), QStringLiteral("plugin:comment-bot"))->setChecked(true);
    control<QPushButton>(sheet.data(), QStringLiteral("创建并安装"))->click();
    ASSERT_TRUE(fx.settle(std::chrono::seconds(20)));
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("新建窗口完成")) << qPrintable(fx.engine->error());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(!sheet || !sheet->isVisible());
    EXPECT_EQ(fx.bit.server().count("/browser/add"), 1u);
    const CreationJob job = fx.engine->jobs().last();
    EXPECT_EQ(job.name, QStringLiteral("直播三号"));
    ASSERT_TRUE(job.profileID.has_value());
    ASSERT_TRUE(fx.engine->parts().book.find(*job.profileID).has_value());

    // Checking the finished job again finds its window and creates none.
    window.setPage(QStringLiteral("任务"));
    QCoreApplication::processEvents();
    control(&window, QStringLiteral("继续／重新核对:") + job.id)->click();
    ASSERT_TRUE(fx.settle(std::chrono::seconds(20)));
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("继续任务完成")) << qPrintable(fx.engine->error());
    EXPECT_EQ(fx.bit.server().count("/browser/add"), 1u);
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
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(hint->isHidden());
    EXPECT_EQ(hint->text(), QStringLiteral("请先连接 Orv 并刷新发布目录"));
    EXPECT_TRUE(sheet->findChildren<QCheckBox*>().isEmpty());
    // A fresh sheet over an empty catalog cannot confirm.
    control<QPushButton>(sheet.data(), QStringLiteral("取消"))->click();
    ASSERT_TRUE(closed(sheet));
    QPointer<app::CreateSheet> fresh = openCreate(false);
    control<QLineEdit>(fresh.data(), QStringLiteral("name"))->setText(QStringLiteral("新窗口"));
    EXPECT_FALSE(confirmButton(fresh)->isEnabled());
}

TEST_F(Sheets, DeclinedActionNeverLooksLikeSuccess) {
    QPointer<app::CreateSheet> sheet = openCreate(false);
    control<QLineEdit>(sheet.data(), QStringLiteral("name"))->setText(QStringLiteral("直播三号"));
    control<QCheckBox>(sheet.data(), QStringLiteral("plugin:stats"))->setChecked(true);
    Hold hold;
    holdBusy(*fx.engine, hold);
    EXPECT_FALSE(confirmButton(sheet)->isEnabled());
    // Even a press that slips through while busy is declined and the sheet stays.
    sheet->confirm();
    EXPECT_FALSE(closed(sheet));
    fx.engine->setApplicationUpdatePending(true);
    hold.release();
    ASSERT_TRUE(fx.settle());
    EXPECT_TRUE(confirmButton(sheet)->isEnabled());
    confirmButton(sheet)->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_TRUE(creates.isEmpty());
    EXPECT_FALSE(closed(sheet));
    fx.engine->setApplicationUpdatePending(false);
    // "取消" closes at once.
    control<QPushButton>(sheet.data(), QStringLiteral("取消"))->click();
    EXPECT_TRUE(closed(sheet));
}

// An error left by an earlier action belongs to the banner, not to a sheet opened after it; the sheet's
// own failures show.
TEST_F(Sheets, ASheetOpenedAfterAFailureShowsOnlyErrorsThatCameLater) {
    Engine::Action failing = []() -> QCoro::Task<> {
        throw WendarError(QStringLiteral("请先连接比特"));
        co_return;
    };
    ASSERT_TRUE(runSync(fx.engine->perform(QStringLiteral("打开窗口"), failing)));
    ASSERT_EQ(fx.engine->error(), QStringLiteral("请先连接比特"));

    const auto errorLine = [](QWidget* sheet) { return control<QLabel>(sheet, QStringLiteral("sheetError")); };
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
        EXPECT_TRUE(errorLine(sheet)->isHidden()) << qPrintable(sheet->objectName());
        EXPECT_EQ(errorLine(sheet)->text(), QString()) << qPrintable(sheet->objectName());
        sheet->close();
        ASSERT_TRUE(closed(sheet));
    }
    EXPECT_EQ(fx.engine->error(), QStringLiteral("请先连接比特"));  // still in the banner

    // The sheet's own refusal shows, also when it repeats the earlier text.
    window->showRoom(fx.engine->profiles()[1]);
    QPointer<app::RoomSheet> room = window->roomSheet();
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
    EXPECT_EQ(entries, (QStringList{QStringLiteral("请选择"), QStringLiteral("备用窗口")}));
    control<QCheckBox>(sheet.data(), QStringLiteral("plugin:comment-bot"))->setChecked(true);
    EXPECT_FALSE(confirmButton(sheet)->isEnabled());  // no window chosen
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

TEST_F(Sheets, ARebuiltPickerDropsAChoiceItNoLongerOffers) {
    const QList<ManagedProfile> listed = fx.engine->available();
    const QList<ManagedProfile> withoutSpare = listed.mid(0, 2);
    struct Case {
        const char* what;
        bool adopt;
        QString stays;  // what the picker shows once the chosen window left the browser's list
    };
    for (const Case& c : {Case{"adopt", true, QStringLiteral("请选择")},
                          Case{"create", false, QStringLiteral("本机网络 · 不使用代理")}}) {
        SCOPED_TRACE(c.what);
        fx.engine->parts().book.setAvailable(listed);
        QPointer<app::CreateSheet> sheet = openCreate(c.adopt);
        auto* picker = control<QComboBox>(sheet.data(), c.adopt ? QStringLiteral("选择窗口") : QStringLiteral("网络配置"));
        if (!c.adopt) control<QLineEdit>(sheet.data(), QStringLiteral("name"))->setText(QStringLiteral("直播三号"));
        control<QCheckBox>(sheet.data(), QStringLiteral("plugin:stats"))->setChecked(true);
        choose(picker, picker->findText(c.adopt ? QStringLiteral("备用窗口") : QStringLiteral("沿用「备用窗口」的网络配置")));
        ASSERT_TRUE(confirmButton(sheet)->isEnabled());

        // A rebuild that still offers the window keeps it.
        fx.engine->parts().book.setAvailable({listed[1], listed[2]});
        EXPECT_EQ(picker->currentData().toString(), listed[2].id);
        EXPECT_TRUE(confirmButton(sheet)->isEnabled());

        // The browser's list no longer holds it: the picker falls back, and so does the choice.
        fx.engine->parts().book.setAvailable(withoutSpare);
        EXPECT_EQ(picker->currentText(), c.stays);
        // Back in the list, it is not chosen again by itself.
        fx.engine->parts().book.setAvailable(listed);
        EXPECT_EQ(picker->currentText(), c.stays);
        if (c.adopt) {
            ASSERT_FALSE(confirmButton(sheet)->isEnabled());
            sheet->confirm();  // a press that slips through does nothing
        } else {
            // Creating goes on, on the network the picker shows.
            ASSERT_TRUE(confirmButton(sheet)->isEnabled());
            confirmButton(sheet)->click();
        }
        ASSERT_TRUE(fx.settle());
        if (c.adopt) {
            EXPECT_TRUE(adopted.isEmpty());
            ASSERT_FALSE(closed(sheet));
            control<QPushButton>(sheet.data(), QStringLiteral("取消"))->click();
        } else {
            ASSERT_EQ(creates.size(), 1);
            EXPECT_EQ(creates[0].templateID, std::nullopt);
        }
        ASSERT_TRUE(closed(sheet));
    }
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
        QCoreApplication::processEvents();
        const int width = sheet->width();
        sheet->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return width;
    };
    EXPECT_EQ(widthOf(openCreate(false)), 520);
    EXPECT_EQ(widthOf(openCreate(true)), 520);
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
    fx.engine->setError(QString());
    holdBusy(*fx.engine, hold);
    control<QPushButton>(sheet.data(), QStringLiteral("保存"))->click();
    EXPECT_FALSE(closed(sheet));
    hold.release();
    ASSERT_TRUE(fx.settle());
    EXPECT_FALSE(closed(sheet));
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
        const QString link = hint.mid(head.size(), hint.size() - head.size() - tail.size()) + QStringLiteral("7788990011");
        room->setText(link);
        fx.engine->setError(QString());
        control<QPushButton>(sheet.data(), QStringLiteral("保存"))->click();
        ASSERT_TRUE(fx.settle());
        EXPECT_EQ(fx.engine->error(), QString()) << link.toStdString();
        EXPECT_EQ(fx.engine->parts().book.find(profile.id)->room, QStringLiteral("7788990011")) << link.toStdString();
        EXPECT_TRUE(closed(sheet)) << link.toStdString();
        fx.engine->setRoom(profile.id, QString(), true);
    }
    BuildSettings::override(previous);
}

}  // namespace

