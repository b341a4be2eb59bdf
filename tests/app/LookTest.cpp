// The console as drawn (offscreen, the console's style sheet): cards keep their white panel whatever
// they are named, a switch shows by its knob whether it is on, fields keep their size whatever messages
// come and go, and the console's fonts draw every character it writes.
#include "ConsoleFixture.h"

#include "app/Style.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDirIterator>
#include <QFile>
#include <QGlyphRun>
#include <QImage>
#include <QLineEdit>
#include <QRawFont>
#include <QTextLayout>

#include <set>
#include <string_view>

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

TEST(Look, TheBrandTileHoldsItsWholeName) {
    // In the console's font, as the console sets it for the whole application.
    struct AppFont {
        QFont previous = QApplication::font();
        AppFont() { QApplication::setFont(app::style::baseFont()); }
        ~AppFont() { QApplication::setFont(previous); }
    } appFont;
    ConsoleFixture fx;
    app::MainWindow window(*fx.engine, fx.services());
    auto* tile = window.findChild<QLabel*>(QStringLiteral("brandTile"));
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->text(), QStringLiteral("Orv"));
    EXPECT_EQ(tile->size(), QSize(48, 48));
    EXPECT_LE(QFontMetrics(tile->font()).tightBoundingRect(tile->text()).width(), tile->width() - 2);
}

// The height of every field (text fields and pickers) shown under `root`, by name.
QMap<QString, int> fieldHeights(QWidget* root) {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    QMap<QString, int> out;
    for (QWidget* field : root->findChildren<QWidget*>()) {
        if (!qobject_cast<QLineEdit*>(field) && !qobject_cast<QComboBox*>(field)) continue;
        // A picker's own line edit and fields of pages not shown do not count.
        if (!field->isVisible() || qobject_cast<QComboBox*>(field->parentWidget())) continue;
        out.insert(field->objectName(), field->height());
    }
    return out;
}

TEST(Look, FieldsKeepTheirHeightWhateverMessagesComeAndGo) {
    ConsoleFixture fx;
    fx.fill();
    app::MainWindow window(*fx.engine, fx.services());
    window.resize(window.minimumSize());
    window.show();
    ASSERT_TRUE(fx.settle());
    fx.engine->setError(QString());
    const QString errors[] = {
        QStringLiteral("请先连接比特"),
        // Long enough to take two lines in a sheet.
        QStringLiteral("无法连接比特本地 API；已尝试自动发现和保存的连接，请确认比特正在运行且本地接口已启用。"
                       "无法连接比特本地 API；已尝试自动发现和保存的连接，请确认比特正在运行且本地接口已启用"),
    };

    // Every page, as the banner comes and goes.
    for (const QString& page : app::MainWindow::pageTitles()) {
        window.setPage(page);
        if (page == QStringLiteral("连接与设置")) control(&window, QStringLiteral("手动连接"))->click();
        const QMap<QString, int> before = fieldHeights(&window);
        for (const QString& error : errors) {
            fx.engine->setError(error);
            EXPECT_EQ(fieldHeights(&window), before) << qPrintable(page) << ' ' << qPrintable(error);
            fx.engine->setError(QString());
            EXPECT_EQ(fieldHeights(&window), before) << qPrintable(page);
        }
    }

    // Every sheet, as its error line comes and goes.
    const std::function<QDialog*()> openers[] = {
        [&] {
            window.showCreate();
            return window.createSheet();
        },
        [&] {
            window.showAdopt();
            return window.createSheet();
        },
        [&] {
            window.showRoom(fx.engine->profiles().first());
            return window.roomSheet();
        },
    };
    for (const auto& open : openers) {
        QPointer<QDialog> sheet = open();
        ASSERT_TRUE(sheet);
        const QMap<QString, int> before = fieldHeights(sheet);
        ASSERT_FALSE(before.isEmpty()) << qPrintable(sheet->objectName());
        for (const QString& error : errors) {
            fx.engine->setError(error);
            ASSERT_TRUE(control<QLabel>(sheet, QStringLiteral("sheetError"))->isVisible());
            EXPECT_EQ(fieldHeights(sheet), before) << qPrintable(sheet->objectName()) << ' ' << qPrintable(error);
            // The whole message is there to read.
            QLabel* line = control<QLabel>(sheet, QStringLiteral("sheetError"));
            EXPECT_GE(line->height(), line->heightForWidth(line->width())) << qPrintable(sheet->objectName());
        }
        fx.engine->setError(QString());
        sheet->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Every character inside the string literals of the C++ files under `folder` (comments and character
// literals left out): what the programs write, the console's texts and the core's it shows.
std::set<char32_t> literalCharacters(const QString& folder) {
    std::set<char32_t> out;
    QDirIterator files(folder, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly)) continue;
        const std::u32string code = QString::fromUtf8(file.readAll()).toStdU32String();
        const auto at = [&code](std::size_t i) { return i < code.size() ? code[i] : U'\0'; };
        for (std::size_t i = 0; i < code.size(); ++i) {
            const char32_t c = code[i];
            if (c == U'/' && at(i + 1) == U'/') {
                while (i < code.size() && code[i] != U'\n') ++i;
            } else if (c == U'/' && at(i + 1) == U'*') {
                i = code.find(U"*/", i + 2);
                if (i == std::u32string::npos) break;
                ++i;
            } else if (c == U'\'' && !(i > 0 && QChar::isDigit(code[i - 1]))) {  // not a digit separator
                for (++i; i < code.size() && code[i] != U'\''; ++i)
                    if (code[i] == U'\\') ++i;
            } else if (c == U'"' && i > 0 && code[i - 1] == U'R' &&
                       (i < 2 || !QChar::isLetterOrNumber(code[i - 2]) || std::u32string_view(U"8uUL").find(code[i - 2]) != std::u32string_view::npos)) {
                const std::size_t open = code.find(U'(', i);
                const std::u32string close = U")" + code.substr(i + 1, open - i - 1) + U"\"";
                const std::size_t end = code.find(close, open);
                for (std::size_t k = open + 1; k < end && k < code.size(); ++k) out.insert(code[k]);
                i = end == std::u32string::npos ? code.size() : end + close.size() - 1;
            } else if (c == U'"') {
                for (++i; i < code.size() && code[i] != U'"'; ++i) {
                    if (code[i] == U'\\') ++i;
                    else out.insert(code[i]);
                }
            }
        }
    }
    return out;
}

// Chinese script: Han characters, CJK punctuation and the full-width forms.
bool chinese(char32_t c) {
    return QChar::script(c) == QChar::Script_Han || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF);
}

QString codePoint(char32_t c) {
    return QStringLiteral("U+%1 %2").arg(uint(c), 4, 16, QLatin1Char('0')).arg(QString::fromUcs4(&c, 1)).toUpper();
}

// Each character is drawn from one of the font's own families with a glyph of its own; every character
// outside the Chinese script from a Western font, one without Han characters: a Chinese font's forms of
// Western signs differ (WenQuanYi Micro Hei draws ✓ like √). A character no font of the console has
// would be drawn by whatever the system falls back to, or as an empty box.
TEST(Look, TheConsolesFontsDrawEveryCharacterItWrites) {
    const QString source = qEnvironmentVariable("WENDAR_SOURCE_DIR");
    ASSERT_FALSE(source.isEmpty()) << "the tests run without WENDAR_SOURCE_DIR";
    const std::set<char32_t> written = literalCharacters(source + QStringLiteral("/src"));
    // The signs are there to be checked (and the scan found the texts).
    for (char32_t sign : {U'✓', U'✗', U'△', U'·', U'…', U'，', U'窗'}) ASSERT_TRUE(written.count(sign)) << qPrintable(codePoint(sign));

    QFont mono = app::style::baseFont();
    mono.setFamilies(app::style::monoFamilies());
    for (const QFont& font : {app::style::baseFont(), mono}) {
        SCOPED_TRACE(qPrintable(font.families().join(u',')));
        QStringList wrong;
        for (char32_t c : written) {
            if (c < 0x20) continue;
            QTextLayout layout(QString::fromUcs4(&c, 1), font);
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            for (const QGlyphRun& run : layout.glyphRuns()) {
                const QString family = run.rawFont().familyName();
                const bool own = font.families().contains(family) && !run.glyphIndexes().contains(0);
                const bool western = !run.rawFont().supportsCharacter(U'中');
                // The signs first in the report, before plain ASCII.
                if (!own || (!chinese(c) && !western))
                    wrong.insert(c < 0x80 ? wrong.size() : 0, codePoint(c) + QStringLiteral(" from ") + family);
            }
        }
        EXPECT_TRUE(wrong.isEmpty()) << wrong.size() << " of " << written.size() << ": "
                                     << qPrintable(wrong.mid(0, 40).join(QStringLiteral("; ")));
    }
}

}  // namespace
