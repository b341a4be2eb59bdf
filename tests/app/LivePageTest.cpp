// The room sheet and the managed live page in a real browser window, driven through the console's widgets:
// the browser stand-in opens the window as a headless Chromium, the room stand-in serves the room page
// that both the room detection and the browser load, and the engine's monitoring loop runs on virtual
// time (one pass every 20 s).
#include "ConsoleFixture.h"

#include "app/pages/RunLogPage.h"
#include "core/engine/MonitorLoop.h"
#include "core/network/DouyinDetector.h"
#include "support/ChromiumProcess.h"
#include "support/QtPrinters.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

const QString kRoom = QStringLiteral("600700800");
const QString kName = QStringLiteral("直播一号");
constexpr std::chrono::seconds kLimit{60};  // a hang guard: browsers start slowly on a loaded machine

class RoomSheetLivePage : public ::testing::Test {
protected:
    RoomSheetLivePage() : fx(true) {}

    void SetUp() override {
        ASSERT_TRUE(ChromiumProcess::available()) << "Chromium is not installed (scripts/setup installs it)";
        id = fx.bit.addWindow(kName);
        fx.engine->parts().book.setWindows({ManagedProfile(id, kName, {})});  // no room, manual takeover
        fx.engine->parts().book.updateConnection([](Connection& c) { c.autoRun = true; });
        fx.h.vault->set(Vault::kDeviceTokenAccount, QString::fromLatin1(ConsoleFixture::kDeviceToken));
        fx.rooms.setPage(kRoom, roompages::live(kRoom));
        fx.bit.openWindow(id);

        // As the console starts: the monitoring loop first, then the window and its "恢复连接".
        fx.operations.startMonitoring(*fx.engine);
        window = std::make_unique<app::MainWindow>(*fx.engine, fx.services());
        window->show();
        ASSERT_TRUE(pumpUntil(
            [this] { return fx.engine->activity().startsWith(QStringLiteral("恢复连接")) && !fx.engine->busy(); }, kLimit));
        ASSERT_EQ(fx.engine->activity(), QStringLiteral("恢复连接完成")) << qPrintable(fx.engine->error());
    }

    void TearDown() override {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QPointer<app::RoomSheet> openSheet() {
        window->setPage(QStringLiteral("窗口"));
        control(window.get(), QStringLiteral("直播设置:") + id)->click();
        return window->roomSheet();
    }
    // Presses a sheet button and waits for the action it started.
    void press(app::RoomSheet* sheet, const QString& button, const QString& activity) {
        control(sheet, button)->click();
        ASSERT_TRUE(fx.settle(kLimit));
        ASSERT_EQ(fx.engine->activity(), activity) << qPrintable(fx.engine->error());
        drain();
    }
    // One pass of the monitoring loop, 20 s of virtual time after the previous one.
    void pass() {
        const double before = fx.engine->lastCycle();
        fx.h.clock->advance(20);
        ASSERT_TRUE(pumpUntil([&] { return fx.engine->lastCycle() != before && !fx.engine->busy(); }, kLimit));
        ASSERT_EQ(fx.engine->activity(), MonitorLoop::kPatrolTitle + QStringLiteral("完成")) << qPrintable(fx.engine->error());
        drain();
    }
    // Lets rebuilt cards replace the old ones.
    static void drain() {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The window's tabs that show the room page, read from its own browser.
    int roomTabs() const {
        const auto browser = fx.bit.browser(id);
        if (!browser) return -1;
        const QString address = DouyinDetector::pageAddress(kRoom);
        int count = 0;
        const QJsonArray list = QJsonDocument::fromJson(ChromiumProcess::httpGet(browser->port(), QStringLiteral("/json/list"))).array();
        for (const QJsonValue& v : list) {
            const QJsonObject t = v.toObject();
            if (t.value(QStringLiteral("type")).toString() == QStringLiteral("page") && t.value(QStringLiteral("url")).toString() == address)
                ++count;
        }
        return count;
    }
    // The browser lists a tab it was told to open or close a moment later: waits until it shows `count`.
    bool tabsBecome(int count) const {
        return pumpUntil([&] { return roomTabs() == count; }, kLimit);
    }
    std::optional<QString> recorded() const { return fx.engine->parts().book.find(id)->targetID; }
    QString broadcastShown() const { return labelText(window.get(), QStringLiteral("broadcast:") + id); }
    int logged(const QString& message) const {
        int count = 0;
        for (const Event& e : fx.engine->events())
            if (e.message == message && e.profile == id) ++count;
        return count;
    }

    ConsoleFixture fx;
    QString id;
    std::unique_ptr<app::MainWindow> window;
};

TEST_F(RoomSheetLivePage, SheetButtonsOpenAndCloseThePageAndSaveHandsItToTheRoomWatch) {
    QPointer<app::RoomSheet> sheet = openSheet();
    ASSERT_TRUE(sheet);
    auto* room = control<QLineEdit>(sheet.data(), QStringLiteral("room"));
    auto* manual = control<QCheckBox>(sheet.data(), QStringLiteral("manual"));
    EXPECT_EQ(room->text(), QString());
    EXPECT_TRUE(manual->isChecked());
    ASSERT_EQ(roomTabs(), 0);

    // "打开直播页" stores the room as typed and opens the page now, under manual takeover.
    room->setText(QStringLiteral(" ") + kRoom + QStringLiteral(" "));
    press(sheet, QStringLiteral("打开直播页"), QStringLiteral("打开直播页完成"));
    EXPECT_EQ(fx.engine->parts().book.find(id)->room, kRoom);
    EXPECT_TRUE(fx.engine->parts().book.find(id)->manual);
    EXPECT_TRUE(tabsBecome(1));
    EXPECT_TRUE(recorded().has_value());
    EXPECT_EQ(logged(QStringLiteral("已打开托管直播页")), 1);
    EXPECT_TRUE(sheet && sheet->isVisible());
    // Pressed again, the page it recorded is still there: no second tab.
    press(sheet, QStringLiteral("打开直播页"), QStringLiteral("打开直播页完成"));
    EXPECT_EQ(logged(QStringLiteral("已打开托管直播页")), 1);
    EXPECT_EQ(roomTabs(), 1);

    // Under manual takeover the room watch leaves the page alone, also once the room has gone offline.
    fx.rooms.setPage(kRoom, roompages::offline(kRoom));
    for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(roomTabs(), 1);
    EXPECT_EQ(broadcastShown(), QStringLiteral("等待确定状态"));

    // Another room while the page is recorded is refused; closing the page first lets it through.
    room->setText(QStringLiteral("900800700"));
    control(sheet.data(), QStringLiteral("保存"))->click();
    ASSERT_TRUE(fx.settle(kLimit));
    EXPECT_EQ(fx.engine->error(), QStringLiteral("请先关闭当前托管直播页，再更换房间"));
    EXPECT_TRUE(sheet && sheet->isVisible());
    room->setText(kRoom);
    press(sheet, QStringLiteral("关闭当前托管直播页"), QStringLiteral("关闭托管页完成"));
    EXPECT_TRUE(tabsBecome(0));
    EXPECT_FALSE(recorded().has_value());
    EXPECT_EQ(logged(QStringLiteral("已关闭托管直播页")), 1);
    EXPECT_TRUE(sheet && sheet->isVisible());

    // "保存" with manual takeover off closes the sheet and hands the page to the room watch.
    fx.rooms.setPage(kRoom, roompages::live(kRoom));
    manual->setChecked(false);
    press(sheet, QStringLiteral("保存"), QStringLiteral("保存直播设置完成"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(!sheet || !sheet->isVisible());
    EXPECT_FALSE(fx.engine->parts().book.find(id)->manual);
    EXPECT_EQ(roomTabs(), 0);

    // The room is live: the next pass opens the managed live page and the card says so.
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_TRUE(tabsBecome(1));
    EXPECT_TRUE(recorded().has_value());
    EXPECT_EQ(broadcastShown(), QStringLiteral("抖音直播中"));
    EXPECT_EQ(logged(QStringLiteral("已打开托管直播页")), 2);
    // Live on the next pass too: the page stays one.
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(roomTabs(), 1);

    // Offline: the page stays until offline has lasted 45 s over three checks, then it closes.
    fx.rooms.setPage(kRoom, roompages::offline(kRoom));
    for (int i = 0; i < 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(pass());
        EXPECT_EQ(roomTabs(), 1) << "check " << i + 1;
        EXPECT_EQ(broadcastShown(), QStringLiteral("等待确定状态"));
    }
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_TRUE(tabsBecome(0));
    EXPECT_FALSE(recorded().has_value());
    EXPECT_EQ(broadcastShown(), QStringLiteral("已确认下播"));
    EXPECT_EQ(logged(QStringLiteral("已关闭托管直播页")), 2);
    // The window's browser itself stays open, with its other tab.
    EXPECT_TRUE(fx.bit.window(id)->open);

    // The window's log shows the page's whole story.
    control(window.get(), QStringLiteral("查看日志:") + id)->click();
    QStringList shown;
    for (const Event& e : window->runLog()->shown())
        if (e.message.endsWith(QStringLiteral("托管直播页"))) shown << e.message;
    EXPECT_EQ(shown, (QStringList{QStringLiteral("已关闭托管直播页"), QStringLiteral("已打开托管直播页"),
                                  QStringLiteral("已关闭托管直播页"), QStringLiteral("已打开托管直播页")}));
}

}  // namespace
