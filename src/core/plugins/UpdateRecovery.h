#pragma once

#include "core/records/Plugin.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

namespace wendar {

class Engine;

// Putting a window's plugin back on a known version: the user's one-step rollback of a closed window,
// the restore of the version an interrupted update replaced, and the recovery that restores every update
// left "applying" after undoing interrupted migrations.
class UpdateRecovery {
public:
    // Needs a browser connection and a closed window. Swaps the run folder back to the copy the last
    // install kept, records the given-up version as rejected, then opens and verifies the window.
    static QCoro::Task<> rollback(Engine* engine, Plugin plugin, QString profile);

    // Undoes every managed window's unfinished migration, then restores every plugin whose update record
    // still says "applying". Stops at the first failure.
    static QCoro::Task<> recover(Engine* engine);

    // Puts the previous version of an update (`transaction`, the update record) back on disk, in the
    // running extension and in the records. Closed window: files and a "resume:" note for the lease.
    // Open window with the extension running: paused under the lease, restored, reloaded, checked and
    // released. Open window, extension not running: disabled, restored, enabled, reloaded, verified and
    // released. Throws on failure, leaving an open window's plugin paused (lease) or disabled.
    static QCoro::Task<> restore(Engine* engine, Plugin plugin, QString profile, QMap<QString, QString> transaction);
};

}  // namespace wendar
