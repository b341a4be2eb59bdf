#pragma once

#include "app/EngineOperations.h"

#include <QDialog>
#include <QList>
#include <QSet>
#include <QString>

class QCheckBox;
class QComboBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace wendar {
class Engine;
}

namespace wendar::app {

class SheetError;

// The sheet that puts a browser window under management with the plugins to install: a new window
// (create mode) or an existing one the browser lists (adopt mode). It runs one engine action and closes
// only when that action ran and left no error; otherwise it stays open with everything as typed and
// says why.
class CreateSheet : public QDialog {
    Q_OBJECT

public:
    // The action that creates a window, and the button that opens this sheet for it.
    static constexpr char kCreateWindow[] = "新建窗口";
    // This sheet's title in adopt mode, and the button that opens it so.
    static constexpr char kAdoptWindow[] = "接管已有窗口";
    // Why a window chosen for taking over cannot be taken: the browser no longer lists it.
    static constexpr char kWindowGone[] = "这个窗口已不在比特窗口清单中，请重新选择";
    // The engine's word for taking over a window it manages already.
    static constexpr char kAlreadyManaged[] = "这个窗口已在Wendar中";

    CreateSheet(Engine& engine, EngineOperations operations, bool adopt, QWidget* parent);

    bool adoptMode() const { return m_adopt; }
    // The catalog plugins whose id is selected, in catalog order.
    QList<Plugin> chosenPlugins() const;
    bool confirmEnabled() const;

    // Runs the confirm step (what the confirm button does); while confirming is not possible, says why.
    void confirm();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void rebuildChoices();
    void refresh();
    // Why confirming is not possible now.
    QString notReady() const;

    Engine& m_engine;
    EngineOperations m_operations;
    bool m_adopt;
    QSet<QString> m_selected;
    QString m_existing;
    QString m_template;
    // The picker's text for the current choice, shown again while the browser no longer lists it.
    QString m_chosenLabel;

    QLineEdit* m_name = nullptr;
    QComboBox* m_picker = nullptr;
    QLabel* m_emptyCatalog = nullptr;
    QVBoxLayout* m_toggles = nullptr;
    QPushButton* m_confirm = nullptr;
    SheetError* m_error = nullptr;
};

}  // namespace wendar::app
