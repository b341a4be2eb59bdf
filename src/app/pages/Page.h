#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace wendar {
class Engine;
}

namespace wendar::app {

class MainWindow;

// What every page shares: its window, the engine, a column layout, and the controls that are disabled
// while the engine runs an action.
class Page : public QWidget {
    Q_OBJECT

public:
    Page(MainWindow& window, int spacing);

protected:
    // `control` is disabled while the engine is busy (from now on, and at once when it is busy now).
    void gate(QWidget* control);
    Engine& engine() const;

    MainWindow& m_window;
    QVBoxLayout* m_layout;

private:
    void applyBusy();
    QList<QPointer<QWidget>> m_gated;
};

}  // namespace wendar::app
