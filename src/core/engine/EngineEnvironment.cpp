#include "core/engine/EngineEnvironment.h"

#include "core/engine/LaunchAgentTool.h"
#include "core/hostbridge/HostBridge.h"

namespace wendar {

EngineEnvironment EngineEnvironment::standard(const HostBridge& bridge, const QString& launchAgentProgram) {
    EngineEnvironment environment;
    environment.isolatedQA = bridge.qa();
    environment.launchAgents = std::make_shared<ProcessLaunchAgentTool>(launchAgentProgram);
    return environment;
}

}  // namespace wendar
