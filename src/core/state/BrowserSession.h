#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>

#include <memory>

namespace wendar {

class BitClient;

// The browser's local-API client of the last successful browser connection, and the browser's window
// calls that more than one operation makes.
//
// An operation reads the client once, when it starts talking to the browser, and keeps using that client:
// a reconnection meanwhile does not move it to another one. Main thread only.
class BrowserSession {
public:
    // The failure of every operation that needs the browser while none is connected.
    static QString notConnected();

    // The client, or null before the first successful connection.
    const std::shared_ptr<BitClient>& current() const { return m_client; }
    // The client; fails with notConnected() when there is none.
    std::shared_ptr<BitClient> client() const;
    void setClient(std::shared_ptr<BitClient> client) { m_client = std::move(client); }

    // Starts a window ({"id","queue":true}).
    static QCoro::Task<> open(std::shared_ptr<BitClient> bit, QString window);
    // Starts a window without its default pages, as an install needs it.
    static QCoro::Task<> openForInstall(std::shared_ptr<BitClient> bit, QString window);
    // Closes a window.
    static QCoro::Task<> close(std::shared_ptr<BitClient> bit, QString window);
    // The body that creates a window named `name`, tagged with `remark`, on the installed browser kernel,
    // with the local network and nothing synchronised.
    static QJsonObject newWindow(const QString& name, const QString& remark);

private:
    std::shared_ptr<BitClient> m_client;
};

}  // namespace wendar
