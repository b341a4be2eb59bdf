#pragma once

#include "app/pages/Page.h"

namespace wendar::app {

// "任务": the window-creation jobs with their phase and last error.
class TasksPage : public Page {
    Q_OBJECT

public:
    explicit TasksPage(MainWindow& window);

private:
    void rebuild();
    QVBoxLayout* m_cards;
};

}  // namespace wendar::app
