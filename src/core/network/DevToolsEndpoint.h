#pragma once

#include "core/devtools/CDP.h"
#include "core/network/HTTP.h"
#include "util/Clock.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace wendar {

// A window without a DevTools port: "窗口没有运行，请先打开".
extern const QString kWindowNotRunning;

// Opens the browser-level DevTools connection of a running window from its DevTools port: the port must
// lie in 1...65535 (kWindowNotRunning, checked before anything is sent); the browser's version
// document is read from "http://127.0.0.1:<port>/json/version"; its "webSocketDebuggerUrl" must be a
// text ("窗口没有调试连接") and is opened as a CDP connection, which refuses any address that is not ws
// on 127.0.0.1 or localhost. HTTP failures pass through. The caller closes the connection.
//
// The browser client's cdp(window) reads the window's port and calls this. Without a sleeper the
// connection uses the system's own.
QCoro::Task<std::unique_ptr<CDP>> openDevTools(std::shared_ptr<HTTP> http, qint64 port, Sleeper* sleeper = nullptr);

}  // namespace wendar
