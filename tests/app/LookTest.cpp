// The console as drawn (offscreen, the console's style sheet): cards keep their white panel whatever
// they are named, and a switch shows by its knob whether it is on.
#include "ConsoleFixture.h"

#include "app/Style.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QCheckBox>
#include <QImage>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

// The colour a widget draws at a point of its own, as "#rrggbb".
QString drawnAt(QWidget* widget, QPoint at) {
    const QImage image = widget->grab().toImage();
    return image.pixelColor(at * image.devicePixelRatio()).name();
}

TEST(Look, EveryCardIsAWhitePanelWhateverItsName) {
    ConsoleFixture fx;
    app::MainWindow window(*fx.engine, fx.services());
    window.setPage(QStringLiteral("连接与设置"));
    window.show();
    ASSERT_TRUE(fx.settle());
    QWidget* plain = window.findChild<QWidget*>(QStringLiteral("card"));
    // The update card carries a name of its own.
    QWidget* update = window.findChild<QWidget*>(QStringLiteral("updateCard"));
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(update, nullptr);
    for (QWidget* card : {plain, update}) {
        // In the card's top padding, clear of its rounded corners.
        EXPECT_EQ(drawnAt(card, QPoint(card->width() / 2, 8)), QStringLiteral("#ffffff")) << qPrintable(card->objectName());
    }
}

TEST(Look, ASwitchShowsItsStateByWhereItsKnobSits) {
    // Without a label the switch is just its track: the white knob fills the middle of the left half
    // when off and of the right half when on, over a track whose colour tells on from off.
    app::style::Switch toggle{QString()};
    toggle.setStyleSheet(app::style::styleSheet());
    toggle.resize(toggle.sizeHint());
    const int y = toggle.height() / 2;
    const QPoint left(toggle.width() / 4, y), right(toggle.width() * 3 / 4, y);
    const QString white = QStringLiteral("#ffffff");

    const QString offLeft = drawnAt(&toggle, left), offRight = drawnAt(&toggle, right);
    toggle.setChecked(true);
    const QString onLeft = drawnAt(&toggle, left), onRight = drawnAt(&toggle, right);
    EXPECT_EQ(offLeft, white);
    EXPECT_NE(offRight, white);
    EXPECT_EQ(onRight, white);
    EXPECT_NE(onLeft, white);
    EXPECT_NE(onLeft, offRight);
    // On is the console's accent.
    EXPECT_GT(QColor(onLeft).green(), QColor(onLeft).red() + 40) << qPrintable(onLeft);
}

TEST(Look, EveryToggleOfTheConsoleIsASwitch) {
    ConsoleFixture fx;
    fx.fill();
    runSync(fx.engine->heartbeat());  // the catalog
    app::MainWindow window(*fx.engine, fx.services());
    window.showCreate();
    window.showRoom(fx.engine->profiles().first());
    // The sheets are the window's children.
    QStringList toggles;
    for (QCheckBox* box : window.findChildren<QCheckBox*>()) {
        toggles << box->objectName();
        EXPECT_NE(qobject_cast<app::style::Switch*>(box), nullptr) << qPrintable(box->objectName());
    }
    // The login item, the run-log filter, the room sheet's manual takeover and the catalog's plugins.
    EXPECT_TRUE(toggles.contains(QStringLiteral("登录这台 Mac 时启动")));
    EXPECT_TRUE(toggles.contains(QStringLiteral("只看异常")));
    EXPECT_TRUE(toggles.contains(QStringLiteral("manual")));
    EXPECT_TRUE(toggles.contains(QStringLiteral("plugin:live-helper")));
}

}  // namespace
