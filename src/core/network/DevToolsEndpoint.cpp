/*
 * Opens a running window's DevTools connection by reading the version document from its loopback
 * port and connecting to the socket address that document names.
 */
#include "core/network/DevToolsEndpoint.h"

#include "util/Errors.h"

namespace wendar {

const QString kWindowNotRunning = QStringLiteral("窗口没有运行，请先打开");

QCoro::Task<std::unique_ptr<CDP>> openDevTools(std::shared_ptr<HTTP> http, qint64 port, Sleeper* sleeper) {
    // The range check runs before any request, so a zero, negative or oversized port reports the
    // window as not running without touching the network.
    if (port < 1 || port > 65535) throw WendarError(kWindowNotRunning);
    const QString base = QStringLiteral("http://127.0.0.1:") + QString::number(port);
    const QJsonObject version = co_await http->json(base, QStringLiteral("/json/version"), std::nullopt, HttpHeaders());
    const QJsonValue address = version.value(QStringLiteral("webSocketDebuggerUrl"));
    if (!address.isString()) throw WendarError(QStringLiteral("窗口没有调试连接"));
    std::unique_ptr<CDP> cdp = sleeper ? std::make_unique<CDP>(address.toString(), *sleeper)
                                       : std::make_unique<CDP>(address.toString());
    co_return cdp;
}

}  // namespace wendar
