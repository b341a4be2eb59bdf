#pragma once

#include "app/pages/Page.h"

class QLabel;

namespace wendar::app {

// "自检": starts the full local self-test and shows its report as it grows.
class SelfTestPage : public Page {
    Q_OBJECT

public:
    explicit SelfTestPage(MainWindow& window);

private:
    void refreshReport();
    QLabel* m_report;
};

}  // namespace wendar::app
