/*
 * Gives each page a padded column layout and ties its gated controls to the engine's busy flag:
 * gate() records a control, and every busyChanged re-applies the flag to each recorded control
 * still alive.
 */
#include "app/pages/Page.h"

#include "app/MainWindow.h"

#include <QVBoxLayout>

namespace wendar::app {

Page::Page(MainWindow& window, int spacing) : QWidget(nullptr), m_window(window), m_layout(new QVBoxLayout(this)) {
    m_layout->setContentsMargins(28, 28, 28, 28);
    m_layout->setSpacing(spacing);
    connect(&window.engine(), &Engine::busyChanged, this, &Page::applyBusy);
}

Engine& Page::engine() const { return m_window.engine(); }

void Page::gate(QWidget* control) {
    // Deleted controls leave null pointers behind; pruning them keeps the list small and applyBusy
    // off null widgets.
    m_gated.removeAll(QPointer<QWidget>());
    m_gated << control;
    control->setEnabled(!engine().busy());
}

void Page::applyBusy() {
    const bool busy = engine().busy();
    m_gated.removeAll(QPointer<QWidget>());
    for (const QPointer<QWidget>& w : m_gated) w->setEnabled(!busy);
}

}  // namespace wendar::app
