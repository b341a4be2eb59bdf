#include "core/engine/EngineEnvironment.h"

#include "core/engine/LaunchAgentTool.h"
#include "core/hostbridge/HostBridge.h"
#include "platform/SystemTools.h"

namespace wendar {

EngineEnvironment EngineEnvironment::standard(const HostBridge& bridge) {
    EngineEnvironment environment;
    environment.isolatedQA = bridge.qa();
    environment.launchAgents =
        std::make_shared<ProcessLaunchAgentTool>(platform::systemToolPath(platform::SystemTool::Launchctl));
    return environment;
}

}  // namespace wendar
