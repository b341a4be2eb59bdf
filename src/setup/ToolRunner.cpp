#include "setup/ToolRunner.h"

#include "setup/SetupError.h"

#include <QFileInfo>
#include <QProcess>

namespace wendar::setup {

int ToolRunner::run(const QString& program, const QStringList& arguments, bool allowFailure) const {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start();
    if (!process.waitForStarted(-1)) throw PlatformError(process.errorString());
    process.waitForFinished(-1);

    // Qt reports the signal number as the exit code of a process that a signal ended; it is never 0.
    int status = process.exitCode();
    if (process.exitStatus() == QProcess::CrashExit && status == 0) status = -1;
    if (status == 0 || allowFailure) return status;
    throw SetupError(QStringLiteral("安装步骤失败：") + QFileInfo(program).fileName() + QStringLiteral("，状态 ") +
                     QString::number(status));
}

}  // namespace wendar::setup
