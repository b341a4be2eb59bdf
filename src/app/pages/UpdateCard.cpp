#include "app/pages/UpdateCard.h"

#include "app/UpdateController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace wendar {

UpdateCard::UpdateCard(ApplicationUpdates* updates, QWidget* parent)
    : QWidget(parent),
      m_updates(updates),
      m_status(new QLabel(this)),
      m_check(new QPushButton(QStringLiteral("检查新版本"), this)),
      m_message(new QLabel(this)) {
    auto* title = new QLabel(QStringLiteral("应用更新"), this);
    QFont headline = title->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() * 1.2);
    title->setFont(headline);

    QPalette secondary = m_status->palette();
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    m_status->setPalette(secondary);
    m_status->setWordWrap(true);
    m_message->setPalette(secondary);
    m_message->setWordWrap(true);
    m_message->hide();

    m_status->setObjectName(QStringLiteral("updateStatus"));
    m_check->setObjectName(QStringLiteral("检查新版本"));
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
    m_check->setEnabled(!status.startsWith(QStringLiteral("此构建")));
}

}  // namespace wendar
