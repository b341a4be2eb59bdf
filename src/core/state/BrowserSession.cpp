/*
 * Holds the current local-API client and builds the browser's window calls. Open, open for install
 * and close post the window id to fixed paths, and newWindow assembles the creation body. The
 * client is held as a shared_ptr, so an operation that copied it keeps its own reference across a
 * reconnection.
 */
#include "core/state/BrowserSession.h"

#include "core/network/BitClient.h"
#include "util/Errors.h"

namespace wendar {

namespace {

const QString kOpenPath = QStringLiteral("/browser/open");

QJsonObject idBody(const QString& window) { return QJsonObject{{QStringLiteral("id"), window}}; }

}  // namespace

QString BrowserSession::notConnected() { return QStringLiteral("请先连接比特"); }

// Returns a copy of the shared pointer, so the caller keeps this client even if setClient later
// replaces it.
std::shared_ptr<BitClient> BrowserSession::client() const {
    if (!m_client) throw WendarError(notConnected());
    return m_client;
}

QCoro::Task<> BrowserSession::open(std::shared_ptr<BitClient> bit, QString window) {
    QJsonObject body = idBody(window);
    body.insert(QStringLiteral("queue"), true);
    co_await bit->call(kOpenPath, body);
}

QCoro::Task<> BrowserSession::openForInstall(std::shared_ptr<BitClient> bit, QString window) {
    QJsonObject body = idBody(window);
    body.insert(QStringLiteral("queue"), true);
    body.insert(QStringLiteral("ignoreDefaultUrls"), true);
    co_await bit->call(kOpenPath, body);
}

QCoro::Task<> BrowserSession::close(std::shared_ptr<BitClient> bit, QString window) {
    co_await bit->call(QStringLiteral("/browser/close"), idBody(window));
}

QJsonObject BrowserSession::newWindow(const QString& name, const QString& remark) {
    // The fingerprint pins the kernel to BitClient::installedCore() and the OS text to "MacIntel".
    const QJsonObject fingerprint{{QStringLiteral("coreVersion"), BitClient::installedCore()},
                                  {QStringLiteral("os"), QStringLiteral("MacIntel")}};
    QJsonObject body{{QStringLiteral("name"), name},
                     {QStringLiteral("remark"), remark},
                     {QStringLiteral("browserFingerPrint"), fingerprint},
                     {QStringLiteral("proxyMethod"), 2},
                     {QStringLiteral("proxyType"), QStringLiteral("noproxy")},
                     {QStringLiteral("workbench"), QStringLiteral("disable")}};
    // All five sync switches are sent as false, which gives the nothing-synchronised body.
    for (const char* key : {"syncTabs", "syncCookies", "syncExtensions", "syncLocalStorage", "syncIndexedDb"})
        body.insert(QLatin1String(key), false);
    return body;
}

}  // namespace wendar
