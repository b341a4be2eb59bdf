#pragma once

#include "app/pages/Page.h"

class QCheckBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;

namespace wendar::app {

struct ConsoleServices;

// "连接与设置": the browser connection (found or typed), the Accessibility grant, the Orv enrolment or the
// legacy migration, the login item, automatic mode and its hand-over, and the application-update card.
// Secrets live only in their fields and are emptied at the click that uses them.
class SettingsPage : public Page {
    Q_OBJECT

public:
    // The Orv card's title and action, and the other pages' way here.
    static constexpr char kConnectOrv[] = "连接 Orv";

    explicit SettingsPage(MainWindow& window);

    // Replaces the two address fields with the saved addresses.
    void setAddresses(const QString& orvBase, const QString& bitBase);
    // Reads the Accessibility state again (it may block briefly).
    void refreshAccessibility();

    // The label of the patrol button for these states.
    static QString patrolLabel(bool autoRun, bool isolatedQA);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The page's cards, top to bottom, and the parts they are made of.
    QWidget* browserCard(const ConsoleServices& services);
    QLayout* accessibilityRow();
    QWidget* manualConnection(QWidget* parent);
    QWidget* orvCard();
    QWidget* automaticCard(const ConsoleServices& services);
    QLayout* patrolRow();
    QLayout* restoreRow();
    QWidget* updateCard(const ConsoleServices& services);

    void refreshAutomatic();

    QLineEdit* m_base;
    QLineEdit* m_username;
    QLineEdit* m_password;
    QLineEdit* m_bitBase;
    QLineEdit* m_bitKey;
    QWidget* m_manual;
    QLabel* m_accessibility;
    QCheckBox* m_startup;
    QLabel* m_autoState;
    QPushButton* m_patrol;
};

}  // namespace wendar::app
