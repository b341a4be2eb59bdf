// Renders the console's main window on each page, with the error banner, and both sheets, filled from
// the stand-ins, to PNG files: console-screenshots [output folder]. For reviewing the look.

#include "ConsoleFixture.h"

#include "app/Style.h"
#include "app/pages/SettingsPage.h"
#include "app/sheets/CreateSheet.h"
#include "app/sheets/RoomSheet.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <cstdio>

using namespace wendar;
using namespace wendar::test;

namespace {

// A coroutine that finishes at once; each bound operation below returns it, so a control that
// starts one gets a task that completes without any effect on the engine.
QCoro::Task<> nothing() { co_return; }

// Five rounds of pending events let layout and repaints settle before the grab. The printed
// "wrote" or "FAILED" line names every file, and a failed write returns false, which main folds
// into its exit status.
bool save(QWidget* widget, const QString& path) {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    const bool ok = widget->grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // A platform the caller already set is kept; otherwise the offscreen one lets the program run
    // with no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setFont(app::style::baseFont());
    // The first argument names the folder, else "screenshots" under the working directory; it is
    // made absolute so each printed path is complete, and mkpath also creates missing parent
    // folders.
    const QString out = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots")).absolutePath();
    QDir().mkpath(out);

    ConsoleFixture fx;
    fx.fill();
    // Every control shown, as it is once all engine operations are bound (these do nothing here).
    fx.operations.adopt = [](Engine&, ManagedProfile, QList<Plugin>) { return nothing(); };
    fx.operations.assign = [](Engine&, Plugin, QString) { return nothing(); };
    fx.operations.create = [](Engine&, QString, QList<Plugin>, std::optional<QString>) { return nothing(); };
    fx.operations.resume = [](Engine&, QString) { return nothing(); };
    fx.operations.rollbackPlugin = [](Engine&, Plugin, QString) { return nothing(); };
    fx.operations.selfTest = [](Engine&) { return nothing(); };

    // Every save is written as `save(...) && ok`, so save runs first and is never skipped. For
    // example, after 02 fails, `ok && save(...)` would stop writing 03 onwards.
    bool ok = true;
    {
        app::MainWindow window(*fx.engine, fx.services());
        window.show();
        // The start-up action connects the browser stand-in and says hello to the Orv stand-in.
        pumpUntil([&] { return fx.engine->activity().startsWith(QStringLiteral("恢复连接")) && !fx.engine->busy(); });
        window.findChild<QLineEdit*>(QStringLiteral("username"))->setText(QStringLiteral("admin"));
        window.findChild<QLineEdit*>(QStringLiteral("password"))->setText(QStringLiteral("secret"));
        const QStringList files = {QStringLiteral("01-windows"), QStringLiteral("02-plugins"), QStringLiteral("03-tasks"),
                                   QStringLiteral("04-run-log"), QStringLiteral("05-self-test"), QStringLiteral("06-settings")};
        // The file names follow the order of pageTitles(), indexed by the same i, so that list
        // must hold at least as many titles as there are names here.
        for (int i = 0; i < files.size(); ++i) {
            window.setPage(app::MainWindow::pageTitles()[i]);
            ok = save(&window, out + u'/' + files[i] + QStringLiteral(".png")) && ok;
        }
        // The rest of the settings page, with the manual browser connection open.
        window.setPage(QStringLiteral("连接与设置"));
        // The button is found by its object name; a null result would crash here, so the names
        // used must match the widgets.
        window.findChild<QPushButton*>(QStringLiteral("手动连接"))->click();
        // Only the visible page area is scrolled to its end, so the shot shows the lower part of
        // the page now open.
        for (QScrollArea* area : window.findChildren<QScrollArea*>(QStringLiteral("pageArea")))
            if (area->isVisible()) area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        ok = save(&window, out + QStringLiteral("/06b-settings-lower.png")) && ok;
        window.setPage(QStringLiteral("窗口"));
        fx.engine->setError(QStringLiteral("无法连接比特本地 API；已尝试自动发现和保存的连接，请确认比特正在运行且本地接口已启用"));
        ok = save(&window, out + QStringLiteral("/07-error-banner.png")) && ok;
        // The error is cleared again so that no later shot shows the banner.
        fx.engine->setError(QString());

        window.showCreate();
        app::CreateSheet* create = window.createSheet();
        create->findChild<QLineEdit*>(QStringLiteral("name"))->setText(QStringLiteral("直播三号"));
        create->findChild<QCheckBox*>(QStringLiteral("plugin:live-helper"))->setChecked(true);
        ok = save(create, out + QStringLiteral("/08-create-sheet.png")) && ok;
        create->close();
        // Delivers pending deferred deletions now, so a sheet scheduled for deletion on close is
        // gone before the next sheet opens.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        window.showAdopt();
        app::CreateSheet* adopt = window.createSheet();
        ok = save(adopt, out + QStringLiteral("/09-adopt-sheet.png")) && ok;
        adopt->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        window.showRoom(fx.engine->profiles().first());
        ok = save(window.roomSheet(), out + QStringLiteral("/10-room-sheet.png")) && ok;
        // The sheets with their message line: a refused room, and a create confirmed without a plugin.
        window.roomSheet()->findChild<QLineEdit*>(QStringLiteral("room"))->setText(QStringLiteral("live_room?gjpq"));
        window.roomSheet()->findChild<QPushButton*>(QStringLiteral("保存"))->click();
        // The save runs as an engine action; waiting until the engine is idle lets the refusal
        // reach the sheet's message line before the grab.
        pumpUntil([&] { return !fx.engine->busy(); });
        ok = save(window.roomSheet(), out + QStringLiteral("/10b-room-sheet-error.png")) && ok;
        window.roomSheet()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        window.showCreate();
        window.createSheet()->findChild<QLineEdit*>(QStringLiteral("name"))->setText(QStringLiteral("直播三号"));
        // Confirmed with only a name and no plugin checked, so the sheet shows its message line in
        // place of creating.
        window.createSheet()->confirm();
        ok = save(window.createSheet(), out + QStringLiteral("/08b-create-sheet-error.png")) && ok;
        window.createSheet()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    {
        // A first start on a fresh home: no browser configuration, nothing saved, nothing managed.
        EngineHarness fresh;
        // A separate harness with nothing filled, and services with only a host name set.
        std::unique_ptr<Engine> engine = fresh.create();
        app::ConsoleServices services;
        services.hostName = [] { return QStringLiteral("studio-mac-01"); };
        app::MainWindow window(*engine, services);
        window.show();
        pumpUntil([&] { return engine->activity().startsWith(QStringLiteral("恢复连接")) && !engine->busy(); });
        ok = save(&window, out + QStringLiteral("/00-first-start.png")) && ok;
        // The activity and error are printed so the first-start shot can be read against the
        // engine's state.
        std::printf("first start: activity \"%s\", error \"%s\"\n", qPrintable(engine->activity()), qPrintable(engine->error()));
    }
    return ok ? 0 : 1;
}
