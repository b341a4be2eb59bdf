#pragma once

#include "platform/CodeIdentityError.h"
#include "platform/SignedIdentity.h"

#include <QString>

#include <sys/types.h>

namespace wendar::platform {

// The running process behind a dynamic check, as it was when checked.
struct ProcessCode {
    pid_t pid = 0;
    QString executable;    // /proc/<pid>/exe with links resolved
    QString bundlePath;    // the bundle whose main executable that is
    dev_t device = 0;      // device and inode of the file the process runs, to compare with a later look
    ino_t inode = 0;
    SignedIdentity identity;
};

// Static and dynamic code-signature checks against requirement texts (CodeRequirement.h). Every failure —
// an unknown clause, a missing or unreadable file, a bad signature, a changed or extra file, an unsatisfied
// clause — throws CodeIdentityError: the checks fail closed.
class CodeIdentity {
public:
    virtual ~CodeIdentity() = default;

    // Static check of a bundle on disk: its signature verifies, its contents are exactly what was signed
    // (CodeSignature::checkContents), and the signer satisfies `requirement`.
    virtual SignedIdentity checkBundle(const QString& bundlePath, const QString& requirement) const = 0;

    // Dynamic check of a running process: the file it executes (refused when replaced or deleted since it
    // started) is the main executable of a bundle, and that bundle passes checkBundle.
    virtual ProcessCode checkProcess(pid_t pid, const QString& requirement) const = 0;
};

}  // namespace wendar::platform
