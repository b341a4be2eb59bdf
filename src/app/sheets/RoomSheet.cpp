/*
 * A modal sheet for one managed window's live room: a room field and a manual-takeover switch,
 * both prefilled from the copy of the profile. Its buttons open or close the managed live page,
 * cancel, or save. Every action goes through SheetError::run. Opening and saving first store the
 * room and switch as they read at the click, through storeRoom, while closing stores nothing. Only
 * saving closes the sheet when it succeeds.
 */
#include "app/sheets/RoomSheet.h"

#include "app/Style.h"
#include "app/sheets/SheetError.h"
#include "core/engine/Engine.h"
#include "util/BuildSettings.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace wendar::app {

using namespace style;

RoomSheet::RoomSheet(Engine& engine, ManagedProfile profile, QWidget* parent)
    : QDialog(parent), m_engine(engine), m_profile(std::move(profile)) {
    setObjectName(QStringLiteral("roomSheet"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    const QString title = m_profile.name + QStringLiteral(" · 直播设置");
    setWindowTitle(title);
    setStyleSheet(style::styleSheet());

    QVBoxLayout* layout = sheetLayout(this, 540, 18);
    layout->addWidget(text(title, {.px = 20, .weight = Weight::Bold}));
    m_room = new QLineEdit(this);
    m_room->setObjectName(QStringLiteral("room"));
    // The placeholder text ends with the room page prefix from BuildSettings.
    m_room->setPlaceholderText(QStringLiteral("房间号或 ") + BuildSettings::current().roomPagePrefix + QStringLiteral("…"));
    m_room->setText(m_profile.room);
    layout->addWidget(m_room);
    m_manual = new Switch(QStringLiteral("手动接管（暂停此窗口的自动开关）"), this);
    m_manual->setObjectName(QStringLiteral("manual"));
    m_manual->setChecked(m_profile.manual);
    layout->addWidget(m_manual);
    auto* caption = text(QStringLiteral("自动模式以抖音实际状态为准。确认下播至少持续 45 秒，并连续检测三次后才关闭Wendar创建的页面。"),
                         {.px = 11, .secondary = true});
    caption->setWordWrap(true);
    layout->addWidget(caption);

    auto* buttons = new QHBoxLayout;
    auto* open = button(QStringLiteral("打开直播页"));
    connect(open, &QPushButton::clicked, this, &RoomSheet::openLivePage);
    auto* close = button(QStringLiteral("关闭当前托管直播页"));
    connect(close, &QPushButton::clicked, this, &RoomSheet::closeLivePage);
    auto* cancel = button(QStringLiteral("取消"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* saveButton = button(QStringLiteral("保存"), ButtonKind::Prominent);
    saveButton->setDefault(true);
    connect(saveButton, &QPushButton::clicked, this, &RoomSheet::save);
    buttons->addWidget(open);
    buttons->addWidget(close);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(saveButton);
    layout->addLayout(buttons);

    m_error = new SheetError(m_engine, this);
    layout->addWidget(m_error);
}

// The action captures the id, room and flag as values read at call time rather than the widgets,
// so it still works if the sheet is deleted while the engine runs it.
Engine::Action RoomSheet::storeRoom(bool thenOpen) const {
    Engine* engine = &m_engine;
    const QString id = m_profile.id;
    const QString room = m_room->text();
    const bool manual = m_manual->isChecked();
    // The room is stored first: a refused room opens nothing.
    return [engine, id, room, manual, thenOpen]() -> QCoro::Task<> {
        engine->setRoom(id, room, manual);
        // true asks livePage to open the managed page; closeLivePage passes false.
        if (thenOpen) co_await engine->livePage(id, true);
    };
}

void RoomSheet::openLivePage() {
    // false: the sheet stays open after the page opens, so the room can still be edited.
    SheetError::run(m_error, QStringLiteral("打开直播页"), storeRoom(true), false);
}

void RoomSheet::closeLivePage() {
    Engine* engine = &m_engine;
    const QString id = m_profile.id;
    // Closing leaves the typed room and switch unsaved.
    Engine::Action operation = [engine, id]() { return engine->livePage(id, false); };
    SheetError::run(m_error, QStringLiteral("关闭托管页"), std::move(operation), false);
}

void RoomSheet::save() {
    SheetError::run(m_error, QStringLiteral("保存直播设置"), storeRoom(false), true);
}

}  // namespace wendar::app
