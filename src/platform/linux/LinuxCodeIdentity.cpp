#include "platform/linux/LinuxCodeIdentity.h"

#include "platform/Bundle.h"
#include "platform/CodeRequirement.h"
#include "platform/CodeSignature.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace wendar::platform {

namespace {

[[noreturn]] void failProcess(pid_t pid, const QString& what) {
    throw CodeIdentityError(QStringLiteral("code identity of process %1: %2").arg(pid).arg(what));
}

}  // namespace

LinuxCodeIdentity::LinuxCodeIdentity(TrustedRoots roots) : m_roots(std::move(roots)) {}

SignedIdentity LinuxCodeIdentity::checkBundle(const QString& bundlePath, const QString& requirement) const {
    const CodeRequirement parsed = CodeRequirement::parse(requirement);
    const CodeSignature signature = CodeSignature::read(bundlePath);
    // Who signed decides at the cost of one signature check; the files are hashed only for a signer that
    // satisfies the requirement.
    parsed.check(signature.identity(), m_roots);
    signature.checkContents(bundlePath);
    return signature.identity();
}

ProcessCode LinuxCodeIdentity::checkProcess(pid_t pid, const QString& requirement) const {
    const CodeRequirement parsed = CodeRequirement::parse(requirement);
    if (pid <= 0) failProcess(pid, QStringLiteral("not a process id"));
    const QByteArray exeLink = QByteArray("/proc/") + QByteArray::number(pid) + "/exe";

    char target[PATH_MAX];
    const ssize_t n = ::readlink(exeLink.constData(), target, sizeof target - 1);
    if (n <= 0) failProcess(pid, QStringLiteral("cannot read its executable: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    const QByteArray reported(target, n);
    if (reported.endsWith(" (deleted)"))
        failProcess(pid, QStringLiteral("its executable was replaced or deleted since it started"));

    char resolved[PATH_MAX];
    if (!::realpath(reported.constData(), resolved))
        failProcess(pid, QStringLiteral("its executable cannot be resolved"));

    // The file the kernel runs for the process and the file now at that path must be one and the same.
    struct stat running {}, onDisk {};
    if (::stat(exeLink.constData(), &running) != 0) failProcess(pid, QStringLiteral("the process is gone"));
    if (::stat(resolved, &onDisk) != 0 || running.st_dev != onDisk.st_dev || running.st_ino != onDisk.st_ino)
        failProcess(pid, QStringLiteral("its executable was replaced since it started"));

    ProcessCode code;
    code.pid = pid;
    code.executable = QString::fromLocal8Bit(resolved);
    code.device = running.st_dev;
    code.inode = running.st_ino;
    const auto bundle = Bundle::ofExecutable(code.executable);
    if (!bundle) failProcess(pid, QStringLiteral("%1 is not the main executable of a bundle").arg(code.executable));
    code.bundlePath = bundle->path();

    const CodeSignature signature = CodeSignature::read(code.bundlePath);
    parsed.check(signature.identity(), m_roots);
    signature.checkContents(code.bundlePath);
    code.identity = signature.identity();
    return code;
}

}  // namespace wendar::platform
