#pragma once

#include "core/network/HTTP.h"
#include "util/Clock.h"

#include <QString>
#include <QSysInfo>

#include <functional>
#include <memory>

namespace wendar::platform {
class FolderDialog;
}

namespace wendar {

class ExtensionInstaller;
class HostBridge;
class LaunchAgentTool;

// What the engine takes from its surroundings besides its data folder and vault. The console builds it
// with standard(); tests build their own (virtual time, a recording launch-agent tool, short time-outs).
struct EngineEnvironment {
    // Wall-clock time (event times, patrol gates) and every pause the engine takes.
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    std::shared_ptr<Sleeper> sleeper = std::make_shared<SystemSleeper>();
    // The test environment: automatic mode then only manages windows the engine created and never touches
    // the legacy agent, and the legacy migration keeps the machine id.
    bool isolatedQA = false;
    // Stops and starts per-user launch agents (the legacy agent's hand-over). Without one, a hand-over
    // that needs it fails before anything changes.
    std::shared_ptr<LaunchAgentTool> launchAgents;
    // Loads plugin folders into running windows. Without one, a plugin install fails before it opens the
    // window.
    std::shared_ptr<ExtensionInstaller> installer;
    // Time limits of the engine's HTTP client.
    HttpTimeouts httpTimeouts;
    // The machine's name as the system gives it, sent as the device's label when it enrols; empty when the
    // system gives none.
    std::function<QString()> hostName = [] { return QSysInfo::machineHostName(); };

    // The running program's environment: system time, the test-environment decision of the device-service
    // client's rules, the system's launch-agent tool (platform::systemToolPath) and the native installer
    // over the desktop's folder dialog (none: the process is not trusted), which hands its work to the
    // device service when the bridge says so.
    static EngineEnvironment standard(const HostBridge& bridge, std::shared_ptr<platform::FolderDialog> dialog = nullptr);
};

}  // namespace wendar
