#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;

namespace wendar {

class ApplicationUpdates;

// The content of the settings page's application-update card, top to bottom: the title "应用更新"; a row
// with the controller's status text and the button "检查新版本". The button asks the controller for a
// user-initiated check; it is disabled while the status begins with "此构建" (updates not configured or not
// started) and never because the engine is busy. A word the updater has for the user about that check
// shows below the row. The page puts this widget into its card style.
class UpdateCard : public QWidget {
    Q_OBJECT
public:
    explicit UpdateCard(ApplicationUpdates* updates, QWidget* parent = nullptr);

    QLabel* statusLabel() const { return m_status; }
    QLabel* messageLabel() const { return m_message; }

private:
    void refresh();

    QPointer<ApplicationUpdates> m_updates;
    QLabel* m_status;
    QPushButton* m_check;
    QLabel* m_message;
};

}  // namespace wendar
