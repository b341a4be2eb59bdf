/*
 * Fills message boxes from Alert values and answers them, either by running the box or from a
 * script. build returns the buttons in the alert's order, and both show methods turn the pressed
 * button back into that index. forProcess picks the scripted variant when WENDAR_TEST_ALERTS names
 * a log file; that variant keeps its answers as a queue, consumed one per show call in call order.
 */
#include "setup/SetupAlerts.h"

#include <QAbstractButton>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>

namespace wendar::setup {

QList<QAbstractButton*> SetupAlerts::build(QMessageBox& box, const Alert& alert) {
    box.setIcon(QMessageBox::NoIcon);
    box.setText(alert.message);
    box.setInformativeText(alert.informative);
    QList<QAbstractButton*> buttons;
    // With no buttons given, a single Ok button is both default and Escape, so it is index 0.
    if (alert.buttons.isEmpty()) {
        QPushButton* ok = box.addButton(QMessageBox::Ok);
        box.setDefaultButton(ok);
        box.setEscapeButton(ok);
        buttons.append(ok);
        return buttons;
    }
    for (qsizetype i = 0; i < alert.buttons.size(); ++i) {
        // Only the first button accepts and is the default; the last answers Escape. E.g. {A, B,
        // C}: A is the default and C answers Escape.
        const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        buttons.append(box.addButton(alert.buttons.at(i), role));
    }
    box.setDefaultButton(static_cast<QPushButton*>(buttons.first()));
    box.setEscapeButton(buttons.last());
    return buttons;
}

std::unique_ptr<SetupAlerts> SetupAlerts::forProcess() {
    const QString log = qEnvironmentVariable("WENDAR_TEST_ALERTS");
    if (log.isEmpty()) return std::make_unique<MessageBoxAlerts>();
    QStringList answers;
    const QByteArray raw = qgetenv("WENDAR_TEST_ALERT_ANSWERS");
    if (!raw.isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(raw);
        // A malformed value still yields an empty array, so every alert falls back to its default
        // button.
        if (!doc.isArray()) std::fputs("WENDAR_TEST_ALERT_ANSWERS is not a JSON array; answering with defaults\n", stderr);
        for (const QJsonValue& v : doc.array()) answers.append(v.toString());
    }
    return std::make_unique<ScriptedAlerts>(log, answers);
}

int MessageBoxAlerts::show(const Alert& alert) {
    QMessageBox box;
    const QList<QAbstractButton*> buttons = build(box, alert);
    box.exec();
    // A null clickedButton gives -1 through indexOf.
    return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

ScriptedAlerts::ScriptedAlerts(QString logPath, QStringList answers)
    : m_logPath(std::move(logPath)), m_answers(std::move(answers)) {}

int ScriptedAlerts::show(const Alert& alert) {
    QMessageBox box;
    const QList<QAbstractButton*> buttons = build(box, alert);
    QJsonArray texts;
    for (const QAbstractButton* b : buttons) texts.append(b->text());

    int pressed = static_cast<int>(buttons.indexOf(box.defaultButton()));
    if (!m_answers.isEmpty()) {
        const QString answer = m_answers.takeFirst();
        // An empty answer, or one that matches no button text, leaves -1, as if the box were
        // closed.
        pressed = -1;
        for (qsizetype i = 0; i < buttons.size(); ++i)
            if (!answer.isEmpty() && buttons.at(i)->text() == answer) pressed = static_cast<int>(i);
    }

    QJsonObject record;
    record.insert(QStringLiteral("message"), box.text());
    record.insert(QStringLiteral("informative"), box.informativeText());
    record.insert(QStringLiteral("buttons"), texts);
    record.insert(QStringLiteral("default"), box.defaultButton() ? box.defaultButton()->text() : QString());
    record.insert(QStringLiteral("answer"), pressed >= 0 ? buttons.at(pressed)->text() : QString());
    QFile file(m_logPath);
    // A failed log write is reported on stderr but does not change the answer returned.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) ||
        file.write(QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n') < 0)
        std::fputs("cannot write the alert log\n", stderr);
    return pressed;
}

}  // namespace wendar::setup
