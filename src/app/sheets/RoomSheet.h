#pragma once

#include "core/engine/Engine.h"
#include "core/records/ManagedProfile.h"

#include <QDialog>

class QCheckBox;
class QLineEdit;

namespace wendar::app {

class SheetError;

// The live-room settings of one managed window: the room, manual takeover, and opening or closing the
// managed live page now. "保存" closes the sheet only when the action ran and left no error; whenever an
// action did not happen, the sheet says why.
class RoomSheet : public QDialog {
    Q_OBJECT

public:
    RoomSheet(Engine& engine, ManagedProfile profile, QWidget* parent);

    const ManagedProfile& profile() const { return m_profile; }

    void openLivePage();
    void closeLivePage();
    void save();

private:
    // Stores the room and manual flag as typed now; with `thenOpen` opens the managed live page after.
    Engine::Action storeRoom(bool thenOpen) const;

    Engine& m_engine;
    const ManagedProfile m_profile;
    QLineEdit* m_room;
    QCheckBox* m_manual;
    SheetError* m_error;
};

}  // namespace wendar::app
