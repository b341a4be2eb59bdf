#pragma once

#include "core/engine/Engine.h"

#include <QLabel>
#include <QPointer>
#include <QString>

namespace wendar::app {

// The line at the foot of a sheet, small and in orange, that says why the sheet is still open:
// - a failure of the engine that came after the sheet opened (an error that was already there came from
//   an earlier action, not from this sheet: the main window's banner shows it);
// - how the sheet's own last action ended when it did not happen: its failure, or why the engine did not
//   run it. That stays when another action (the monitoring loop's) starts and empties the engine's error,
//   so a sheet left open after its action never stands there without a word.
class SheetError : public QLabel {
    Q_OBJECT

public:
    SheetError(Engine& engine, QWidget* parent);

    // Says why the sheet's action did not happen, until the sheet's next action or a later failure.
    void say(const QString& why);

    // Runs one of the sheet's actions through the engine's action runner and has `line` say how it ended
    // when it did not happen. With `closeOnSuccess` the sheet closes once the action ran and left no
    // error. Owned by no widget: the action goes on when the sheet is closed meanwhile.
    static QCoro::Task<> run(QPointer<SheetError> line, QString title, Engine::Action operation, bool closeOnSuccess);

    // True while an action started by run() is under way.
    bool running() const { return m_running > 0; }

    // Why the engine's runner starts no action now: another one runs, or the console is being updated.
    static QString declined(const Engine& engine);

private:
    void display(const QString& text);

    Engine& m_engine;
    // The outcome of the sheet's own last action when it did not happen; empty otherwise.
    QString m_own;
    int m_running = 0;
};

}  // namespace wendar::app
