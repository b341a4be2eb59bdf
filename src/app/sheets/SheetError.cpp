/*
 * An orange label that shows the engine's current error or, while that error is empty, the sheet's
 * own last outcome held in m_own; it hides itself whenever its text is empty. run wraps one engine
 * action, counts it in m_running and records how the action ended.
 */
#include "app/sheets/SheetError.h"

#include "app/Style.h"

#include <QDialog>

namespace wendar::app {

SheetError::SheetError(Engine& engine, QWidget* parent) : QLabel(parent), m_engine(engine) {
    setObjectName(QStringLiteral("sheetError"));
    setTextFormat(Qt::PlainText);
    style::apply(this, {.px = 11, .color = style::orange()});
    setWordWrap(true);
    connect(&m_engine, &Engine::errorChanged, this, [this] {
        const QString error = m_engine.error();
        // When the engine's error is emptied, the label falls back to the sheet's own word.
        display(error.isEmpty() ? m_own : error);
    });
    display(QString());
}

void SheetError::say(const QString& why) {
    m_own = why;
    display(why);
}

void SheetError::display(const QString& text) {
    setText(text);
    setVisible(!text.isEmpty());
}

QString SheetError::declined(const Engine& engine) {
    if (engine.busy()) return QStringLiteral("「") + engine.activity() + QStringLiteral("」正在进行，请在它完成后再试");
    return QStringLiteral("Wendar正在安装更新，重新打开后再试");
}

QCoro::Task<> SheetError::run(QPointer<SheetError> line, QString title, Engine::Action operation, bool closeOnSuccess) {
    // The sheet can be deleted during the co_await; after that the QPointer is null and nothing
    // here touches it.
    if (!line) co_return;
    Engine* engine = &line->m_engine;
    // Clears the previous outcome before the new action starts.
    line->say(QString());
    ++line->m_running;
    const bool ran = co_await engine->perform(title, std::move(operation));
    if (!line) co_return;
    --line->m_running;
    if (!ran) {
        line->say(declined(*engine));
        co_return;
    }
    // A failure is shown already; it stays the sheet's word when the engine's error is emptied later.
    line->say(engine->error());
    if (closeOnSuccess && engine->error().isEmpty())
        if (auto* sheet = qobject_cast<QDialog*>(line->window())) sheet->accept();
}

}  // namespace wendar::app
