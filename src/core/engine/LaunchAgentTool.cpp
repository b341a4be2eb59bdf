/*
 * Runs one program to its end with the given arguments and reports its exit code. A single
 * deadline, taken from the bound given at construction, covers both the start and the finish;
 * running past it kills the process.
 */
#include "core/engine/LaunchAgentTool.h"

#include "util/Errors.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>

namespace wendar {

ProcessLaunchAgentTool::ProcessLaunchAgentTool(const QString& program, std::chrono::milliseconds bound)
    : m_program(QFileInfo(program).absoluteFilePath()), m_bound(bound) {}

// The deadline starts before the process does, so the start's wait uses up part of the bound. For
// example, with 30000 ms and a start that takes 200 ms, the finish gets about 29800 ms. qMax gives
// an expired deadline a 1 ms wait rather than 0.
std::optional<int> ProcessLaunchAgentTool::run(const QStringList& arguments) {
    const QDeadlineTimer deadline(m_bound);
    QProcess process;
    process.setProgram(m_program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // NotOpen: every channel goes to the null device, so nothing is read or written through the
    // QProcess object.
    process.start(QIODevice::NotOpen);
    // waitFor* block on the process's own descriptors; the thread's event loop does not run meanwhile.
    if (!process.waitForStarted(static_cast<int>(qMax<qint64>(1, deadline.remainingTime()))) &&
        process.error() == QProcess::FailedToStart)
        throw PlatformError(process.errorString());
    if (process.state() != QProcess::NotRunning &&
        !process.waitForFinished(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())))) {
        // Killed and then waited for without limit, so no exited child is left unreaped when
        // nullopt returns.
        process.kill();
        process.waitForFinished(-1);
        return std::nullopt;
    }
    // A crash exit has no meaningful exit code, so it counts as a failed run.
    if (process.exitStatus() != QProcess::NormalExit) return std::nullopt;
    return process.exitCode();
}

}  // namespace wendar
