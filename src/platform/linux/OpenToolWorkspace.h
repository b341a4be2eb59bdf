#pragma once

#include "platform/linux/Implementation.h"

#include "platform/Workspace.h"

namespace wendar::platform {

// Opens applications with the system's "open" tool (its stand-in here, see SystemTools.h), detached.
class OpenToolWorkspace final : public Workspace {
public:
    explicit OpenToolWorkspace(QString tool);
    void openApplication(const QString& path) override;

private:
    QString m_tool;
};

}  // namespace wendar::platform
