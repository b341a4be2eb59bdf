#pragma once

#include "app/EngineOperations.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace wendar::platform {
class LoginItem;
class Workspace;
}  // namespace wendar::platform

namespace wendar {
class Engine;
}

namespace wendar::app {

// What the console's windows use besides the engine. The program's entry fills it with the system's
// implementations; tests fill it with fakes.
struct ConsoleServices {
    EngineOperations operations = EngineOperations::available();

    // The console's own login item (null: the switch shows off and changing it fails).
    std::shared_ptr<platform::LoginItem> loginItem;
    // Opens other applications ("打开比特").
    std::shared_ptr<platform::Workspace> workspace;

    // Asks where to write the diagnostics file: calls `done` once with the chosen path, or nothing when
    // the user cancelled. Must not block (the real one shows a window-modal save panel).
    std::function<void(QWidget* parent, QString suggestedName, std::function<void(std::optional<QString>)> done)>
        chooseSaveFile;

    // The machine's name as the user knows it; empty when the system gives none.
    std::function<QString()> hostName;

    // The application-update controller: started each time a main window is shown, and the widget the
    // settings page shows in its update card (null: an UpdateCard without a controller, which says that
    // this build has no update source).
    std::function<void(Engine&)> startUpdates;
    std::function<QWidget*(QWidget* parent)> updateCard;
};

}  // namespace wendar::app
