#pragma once

#include <QString>

namespace wendar::platform {

// The system's workspace: opening other applications on the user's behalf.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Asks the system to open the application bundle at `path`. Fire and forget: whether it opened is not
    // reported.
    virtual void openApplication(const QString& path) = 0;
};

}  // namespace wendar::platform
