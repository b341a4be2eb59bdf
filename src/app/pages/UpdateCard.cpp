/*
 * Shows an update controller's status and lets the user ask it for a check. The status comes from
 * refresh, which runs at construction and on statusChanged. The controller's userMessage fills a
 * label below the row. With no controller, only the unconfigured status shows and no signal or
 * click is connected.
 */
#include "app/pages/UpdateCard.h"

#include "app/Style.h"
#include "app/UpdateController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace wendar {

// m_updates is a QPointer, so it becomes null if the controller is destroyed; refresh and the
// click lambda both check it.
UpdateCard::UpdateCard(ApplicationUpdates* updates, QWidget* parent)
    : QWidget(parent),
      m_updates(updates),
      m_status(app::style::text(QString(), {.px = 12, .secondary = true}, this)),
      m_check(app::style::button(QStringLiteral("检查新版本"), app::style::ButtonKind::Default, QString(), this)),
      m_message(app::style::text(QString(), {.px = 12, .secondary = true}, this)) {
    // The title in the console's headline style, as on the page's other cards.
    auto* title = app::style::text(QStringLiteral("应用更新"), {.px = 15, .weight = app::style::Weight::Semibold}, this);
    title->setObjectName(QStringLiteral("updateTitle"));

    m_status->setWordWrap(true);
    m_message->setWordWrap(true);
    // Stays hidden until a non-empty user message arrives; each new check hides it again.
    m_message->hide();

    m_status->setObjectName(QStringLiteral("updateStatus"));
    m_message->setObjectName(QStringLiteral("updateMessage"));

    auto* row = new QHBoxLayout;
    row->addWidget(m_status, 1);
    row->addWidget(m_check);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(title);
    column->addLayout(row);
    column->addWidget(m_message);

    if (m_updates) {
        connect(m_updates, &ApplicationUpdates::statusChanged, this, &UpdateCard::refresh);
        connect(m_updates, &ApplicationUpdates::userMessage, this, [this](const QString& text) {
            m_message->setText(text);
            // An empty message hides the label instead of showing a blank line.
            m_message->setVisible(!text.isEmpty());
        });
        connect(m_check, &QPushButton::clicked, this, [this] {
            m_message->hide();
            if (m_updates) m_updates->checkForUpdates();
        });
    }
    refresh();
}

void UpdateCard::refresh() {
    const QString status = m_updates ? m_updates->status() : ApplicationUpdates::kUnconfigured;
    m_status->setText(status);
    // The button state depends only on the status text: any status starting with "此构建" disables
    // it.
    m_check->setEnabled(!status.startsWith(QStringLiteral("此构建")));
}

}  // namespace wendar
