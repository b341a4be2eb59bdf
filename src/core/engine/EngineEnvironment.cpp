/*
 * Builds the running program's engine environment: the default system clock and sleeper, the QA
 * flag from the host bridge, a launchctl launch-agent tool and a native installer that can hand
 * its work to the device service.
 */
#include "core/engine/EngineEnvironment.h"

#include "core/engine/LaunchAgentTool.h"
#include "core/hostbridge/HostBridge.h"
#include "core/plugins/DelegatedInstall.h"
#include "core/plugins/NativeInstaller.h"
#include "platform/SystemTools.h"

namespace wendar {

EngineEnvironment EngineEnvironment::standard(const HostBridge& bridge, std::shared_ptr<platform::FolderDialog> dialog) {
    EngineEnvironment environment;
    environment.isolatedQA = bridge.qa();
    environment.launchAgents =
        std::make_shared<ProcessLaunchAgentTool>(platform::systemToolPath(platform::SystemTool::Launchctl));
    // The bridge is copied into a shared object, so the link outlives the caller's reference; it
    // shares the environment's own clock and sleeper.
    auto delegated = std::make_shared<DelegatedInstall>(DelegatedInstall::linkOf(std::make_shared<const HostBridge>(bridge)),
                                                        environment.clock, environment.sleeper);
    environment.installer = std::make_shared<NativeInstaller>(std::move(dialog), environment.sleeper, std::move(delegated));
    return environment;
}

}  // namespace wendar
