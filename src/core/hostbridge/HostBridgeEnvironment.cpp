/*
 * Assembles the Environment a program's main() hands to HostBridge. The given command line,
 * defaults, code identity and process table are moved in, and the bundle is read from the main
 * bundle. runtimeFolder is left empty, so the standard socket folder applies.
 */
#include "core/hostbridge/HostBridge.h"

namespace wendar {

HostBridge::Environment HostBridge::standardEnvironment(QStringList arguments,
                                                       std::shared_ptr<platform::UserDefaults> defaults,
                                                       std::shared_ptr<const platform::CodeIdentity> identity,
                                                       std::shared_ptr<const platform::ProcessTable> processes) {
    Environment environment;
    environment.arguments = std::move(arguments);
    environment.bundle = platform::BundleInfo::main();
    environment.defaults = std::move(defaults);
    environment.identity = std::move(identity);
    environment.processes = std::move(processes);
    return environment;
}

}  // namespace wendar
