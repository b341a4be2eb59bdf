/*
 * Parses the installer's switches and runs one install, either from the command line or behind a
 * confirming alert, turning any thrown failure into text with describe.
 */
#include "setup/SetupEntry.h"

#include "util/Errors.h"

#include <exception>

namespace wendar::setup {

namespace {

void writeLine(std::FILE* stream, const QString& text) {
    // Flushed at once, so the line reaches the stream before the caller returns an exit status.
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

}  // namespace

SetupEntry::Arguments SetupEntry::parse(const QStringList& arguments) {
    Arguments parsed;
    parsed.install = arguments.contains(QStringLiteral("--install"));
    parsed.maintainHost = arguments.contains(QStringLiteral("--maintain-host"));
    return parsed;
}

int SetupEntry::runCommandLine(const Install& install, bool maintenance, std::FILE* out, std::FILE* err) {
    try {
        install(maintenance);
    } catch (...) {
        writeLine(err, describe(std::current_exception()));
        return 1;
    }
    writeLine(out, QStringLiteral("Orv 安装完成；固定设备服务已注册，控制台已打开。"));
    return 0;
}

int SetupEntry::runDialog(SetupAlerts& alerts, const Install& install) {
    const Alert ask{
        QStringLiteral("安装 Orv Wendar"),
        QStringLiteral("程序将安装到你的应用程序目录，并保留已有连接和插件。固定设备服务保存系统权限，之后日常更新只替换控制台。"),
        {QStringLiteral("安装并打开"), QStringLiteral("取消")}};
    // Any result but 0, including -1 for a box closed without a button, counts as cancelling.
    if (alerts.show(ask) != 0) return 0;
    try {
        install(false);
    } catch (...) {
        alerts.show(Alert{QStringLiteral("安装未完成"), describe(std::current_exception()), {}});
    }
    return 0;
}

}  // namespace wendar::setup
