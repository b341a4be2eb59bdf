#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace wendar {

class BitClient;
class BrowserSession;
class CDP;
class EventLog;
class PackageManager;
class Sleeper;
class Store;
class Vault;
class WindowBook;

// The proof, over the window's DevTools connection, that every plugin of a running window runs the
// installed version, bound to the Orv server's address and to the window's plugin token. On the way it
// records the running versions and extension ids, releases an update lease a restore left pending,
// switches off the live seat's own live-page opening, records the token's receipt digest and checks the
// live page's account; the outcome is the window's status.
class RuntimeVerifier {
public:
    struct Parts {
        WindowBook& book;
        BrowserSession& browser;
        EventLog& log;
        Store& store;
        PackageManager& packages;
        const Vault& vault;
        Sleeper& sleeper;
    };

    explicit RuntimeVerifier(Parts parts) : m_parts(parts) {}

    // A window that is not managed: nothing. No browser connection, or a window that is not running:
    // the error, and the window is left as it was. Any later failure is recorded on the window
    // ("需要处理" and the redacted message in lastError), saved and thrown.
    QCoro::Task<> verify(QString profile);

private:
    // Finds each plugin's running copy on `*connection`, replacing a connection that has ended.
    QCoro::Task<> verifyPlugins(std::unique_ptr<CDP>* connection, std::shared_ptr<BitClient> bit, QString profile);
    QCoro::Task<> checkAccount(CDP* cdp, QString profile);

    Parts m_parts;
};

}  // namespace wendar
