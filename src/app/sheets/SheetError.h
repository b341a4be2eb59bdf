#pragma once

#include <QLabel>

namespace wendar {
class Engine;
}

namespace wendar::app {

// The line at the foot of a sheet that shows the engine's error, small and in orange, while there is
// one. An error that was already there when the sheet opened came from an earlier action, not from this
// sheet: it stays hidden (the main window's banner still shows it) until the engine's error changes,
// which every action the sheet starts does when it begins.
class SheetError : public QLabel {
    Q_OBJECT

public:
    SheetError(Engine& engine, QWidget* parent);

private:
    void refresh();

    Engine& m_engine;
    bool m_changedSinceOpen = false;
};

}  // namespace wendar::app
