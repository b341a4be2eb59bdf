#include "app/sheets/SheetError.h"

#include "app/Style.h"
#include "core/engine/Engine.h"

namespace wendar::app {

SheetError::SheetError(Engine& engine, QWidget* parent) : QLabel(parent), m_engine(engine) {
    setObjectName(QStringLiteral("sheetError"));
    setTextFormat(Qt::PlainText);
    style::apply(this, {.px = 11, .color = style::orange()});
    setWordWrap(true);
    connect(&m_engine, &Engine::errorChanged, this, [this] {
        m_changedSinceOpen = true;
        refresh();
    });
    refresh();
}

void SheetError::refresh() {
    const QString error = m_changedSinceOpen ? m_engine.error() : QString();
    setText(error);
    setVisible(!error.isEmpty());
}

}  // namespace wendar::app
