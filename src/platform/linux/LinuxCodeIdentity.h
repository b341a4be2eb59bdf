#pragma once

#include "platform/linux/Implementation.h"

#include "platform/CodeIdentity.h"
#include "platform/TrustedRoots.h"

namespace wendar::platform {

// CodeIdentity over the bundles' signature files, with the trusted root keys it is given (usually
// TrustedRoots::ofRunningProgram()). The dynamic check reads /proc/<pid>/exe.
class LinuxCodeIdentity : public CodeIdentity {
public:
    explicit LinuxCodeIdentity(TrustedRoots roots);

    SignedIdentity checkBundle(const QString& bundlePath, const QString& requirement) const override;
    ProcessCode checkProcess(pid_t pid, const QString& requirement) const override;

    const TrustedRoots& roots() const { return m_roots; }

private:
    TrustedRoots m_roots;
};

}  // namespace wendar::platform
