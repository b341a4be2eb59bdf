#pragma once

#include "app/pages/Page.h"
#include "core/records/ManagedProfile.h"

class QLabel;

namespace wendar::app {

// "窗口": the managed browser windows, one card each, with their status, live room, plugins and actions.
class WindowsPage : public Page {
    Q_OBJECT

public:
    explicit WindowsPage(MainWindow& window);

private:
    void rebuild();
    QWidget* emptyCard();
    QWidget* windowCard(const ManagedProfile& profile);

    QLabel* m_count;
    QVBoxLayout* m_cards;
};

}  // namespace wendar::app
