#pragma once

#include <QString>
#include <QList>
#include <QStringList>

#include <memory>

class QAbstractButton;
class QMessageBox;

namespace wendar::setup {

// One modal alert of the installer's dialog mode.
struct Alert {
    QString message;        // the bold message text
    QString informative;    // the informative text below it
    QStringList buttons;    // in order; the first is the default button. Empty: the platform's default button
};

// Shows alerts and says which button the user pressed. Needs a QApplication.
class SetupAlerts {
public:
    virtual ~SetupAlerts() = default;

    // The index of the pressed button in alert.buttons (0 for the platform's default button when the alert has
    // none), or -1 when the alert was closed without a button.
    virtual int show(const Alert& alert) = 0;

    // The alerts for this process: scripted ones when the test switch WENDAR_TEST_ALERTS is set (see
    // ScriptedAlerts), otherwise real message boxes.
    static std::unique_ptr<SetupAlerts> forProcess();

protected:
    // Fills a message box with the alert's texts and buttons (the first button is the default one, the last
    // answers Escape); returns the buttons in the alert's order.
    static QList<QAbstractButton*> build(QMessageBox& box, const Alert& alert);
};

// Real modal message boxes, each in its own modal loop.
class MessageBoxAlerts : public SetupAlerts {
public:
    int show(const Alert& alert) override;
};

// For tests only, so that dialog mode runs without a person and without any modal loop: each alert is built
// as a real message box but never shown. What it holds is appended as one JSON line
// {"message", "informative", "buttons", "default", "answer"} to the file that WENDAR_TEST_ALERTS names, and
// it is answered from WENDAR_TEST_ALERT_ANSWERS, a JSON array of button texts taken one per alert: a text
// presses that button, "" closes the alert without one; when the answers run out, the default button is
// pressed.
class ScriptedAlerts : public SetupAlerts {
public:
    ScriptedAlerts(QString logPath, QStringList answers);
    int show(const Alert& alert) override;

private:
    QString m_logPath;
    QStringList m_answers;
};

}  // namespace wendar::setup
