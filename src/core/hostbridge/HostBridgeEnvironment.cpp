#include "core/hostbridge/HostBridge.h"

#include "platform/TrustedRoots.h"
#include "platform/linux/FileUserDefaults.h"
#include "platform/linux/LinuxCodeIdentity.h"

namespace wendar {

HostBridge::Environment HostBridge::standardEnvironment(QStringList arguments) {
    Environment environment;
    environment.arguments = std::move(arguments);
    environment.bundle = platform::BundleInfo::main();
    environment.defaults = std::make_shared<platform::FileUserDefaults>(platform::FileUserDefaults::standardPath());
    environment.identity = std::make_shared<platform::LinuxCodeIdentity>(platform::TrustedRoots::ofRunningProgram());
    return environment;
}

}  // namespace wendar
