#pragma once

// The system's only way to the browser's local HTTP API on the loopback. It finds the API's address and
// key in the browser's own configuration file, sends the allowed JSON calls with the key in "x-api-key",
// checks each reply's "success" flag, lists every window page by page, and reads the DevTools ports and
// process ids of running windows. Two static operations read the browser's files on disk.
//
// A client is immutable once made. Its operations copy what they need before they first suspend, so a
// request in flight does not depend on the client object staying alive; the HTTP client is shared and
// kept alive by every request that uses it. Nothing is cached: every call asks the browser again.

#include "core/devtools/CDP.h"
#include "core/network/HTTP.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

namespace wendar {

// What the browser's configuration file says about its local API.
struct BitDiscovery {
    QString address;  // as written in the file (the client normalises it)
    QString key;      // empty when authentication is switched off or no key is set
};

class BitClient {
public:
    static constexpr int kPageSize = 100;
    static constexpr int kMaxPages = 100;  // pages 0...99; a hundredth full page is an error

    // The only paths call() sends; anything else fails with "未允许的比特操作" before a byte is sent.
    static const QStringList& allowedPaths();

    // Checks `base` as a local address (plain http on a loopback host; the HTTP client's texts) and keeps
    // it with every "/" trimmed from both ends.
    BitClient(QString base, QString key, std::shared_ptr<HTTP> http);

    // "Library/Application Support/BitBrowser/config.json" under the current home folder.
    static QString configPath();
    // Reads the configuration file: "localServerAddress" (required text, checked as a local address) and
    // the key ("authToken" unless "enableAuth" is the Boolean false). File and JSON failures pass through.
    static BitDiscovery discover(const QString& configPath);
    // The highest whole-decimal entry name of the browser-kernel folder, written in decimal ("0140" gives
    // "140"); "比特尚未安装浏览器内核，请在比特中下载一次内核" when there is none.
    static QString installedCore();
    // The folder of the newest copy (digit-aware version order) of the browser's built-in helper extension
    // that holds a "manifest.json": a list of zero or one path.
    static QStringList nativeExtensionPaths();

    const QString& base() const { return m_base; }
    const QString& key() const { return m_key; }
    const std::shared_ptr<HTTP>& http() const { return m_http; }

    // One allowed call: a POST of `body` as sorted-key JSON; the reply must hold "success" true, else
    // "比特操作未完成：<path>（请在比特中确认 API 已启用、账号与窗口可用）". Returns the whole reply.
    QCoro::Task<QJsonObject> call(QString path, QJsonObject body) const;
    // Every window's row as the browser returns it, read in pages of 100.
    QCoro::Task<QList<QJsonObject>> profiles() const;
    // Window id to DevTools port for the running windows (integers, or texts that are whole decimal
    // integers; anything else is left out). Not range-checked here.
    QCoro::Task<QMap<QString, qint64>> ports() const;
    // The settings object of one window ("窗口详情缺失" when the reply has none).
    QCoro::Task<QJsonObject> detail(QString id) const;
    // The process id of a running window: a JSON integer in 1...2147483647, else "比特没有返回窗口进程".
    QCoro::Task<qint32> pid(QString id) const;
    // An open DevTools connection to a running window: its port from ports() (absent or outside 1...65535:
    // kWindowNotRunning), then the browser's version document and the connection on its
    // "webSocketDebuggerUrl" ("窗口没有调试连接"; a non-loopback address "拒绝非本机浏览器调试地址").
    // The caller closes it. Without a sleeper the connection's watchdog uses the system's own.
    QCoro::Task<std::unique_ptr<CDP>> cdp(QString id, Sleeper* sleeper = nullptr) const;

private:
    QString m_base;
    QString m_key;
    std::shared_ptr<HTTP> m_http;
};

}  // namespace wendar
