#pragma once

// A stand-in of the multi-profile browser's local HTTP API on the loopback, for tests of every layer that
// talks to it (the browser client, the browser connection, window jobs, plugin installs, the live page).
//
// It keeps a table of windows (id, name, remark, seq and the settings they were added with) and answers
// the API's paths, each a POST of a JSON object that answers {"success": true, "data": ...}:
//
//   "/browser/list"      {"page", "pageSize"}  data {"page", "pageSize", "totalNum", "list": [rows]}, by seq;
//                                              pageSize defaults to 10 and is capped at 100
//   "/browser/detail"    {"id"}                data: the window's row (settings, id, name, remark, seq)
//   "/browser/add"       settings              data: the new row, with its new "id"
//   "/browser/modify"    {"id", ...}           merges the given settings into the window
//   "/browser/open"      {"id", ...}           opens the window; data {"ws", "http", "pid", "id"}
//   "/browser/close"     {"id"}                closes the window (its browser ends)
//   "/browser/delete"    {"id"}                closes and removes the window
//   "/browser/ports"     {}                    data: window id -> DevTools port, running windows only
//                                              (texts such as "9222" by default, or numbers)
//   "/browser/pids/all"  {}                    data: window id -> process id (numbers), running windows
//   "/extralog/add"      entry                 records the entry (extraLogs())
//
// An unknown window id, a body that is not a JSON object or a missing "id" answers {"success": false}.
// With a key set, a request whose "x-api-key" differs answers HTTP 401 {"success": false}; with an empty
// key every request passes (the HTTP library cannot tell an empty header from a missing one).
//
// Opened windows are real headless Chromium processes (ChromiumProcess), each with its own profile folder
// (kept per window across close and reopen, removed when the stand-in ends unless the options name the
// folder that holds them) and its own DevTools port;
// the port and pid reported are the browser's own. Closing or deleting a window ends its browser, and so
// does the end of the stand-in. With `realBrowsers` false, opening only marks the window open with a made-
// up port and pid, for tests that need no browser.
//
// Connections are kept alive between requests, as the browser's own server keeps them. Handlers run on
// the server's threads; the table may be read and changed from the test at any time.
// server() gives the underlying HttpStandIn: its requests() record what was sent, and on() replaces the
// answer of one path (for shapes the real browser might send).

#include "support/ChromiumProcess.h"
#include "support/HttpStandIn.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace wendar::test {

struct BitWindow {
    QString id;
    QString name;
    QString remark;
    int seq = 0;
    QJsonObject settings;  // what it was added (and modified) with
    bool open = false;
    int port = 0;          // DevTools port while open
    qint64 pid = 0;        // browser process id while open
    QString profileDir;    // the window's profile folder (real browsers)
};

struct BitStandInOptions {
    QString key;                 // the API key; empty: no check
    bool realBrowsers = true;    // open windows in real headless Chromium
    bool portsAsText = true;     // "/browser/ports" answers "9222" rather than 9222
    ChromiumOptions browser;     // template for every window's browser (profileDir is set per window)
    QString profileRoot;         // where the windows' profiles live (<root>/<id>), kept; empty: a temporary
                                 // folder removed with the stand-in
};

class BitStandIn {
public:
    explicit BitStandIn(BitStandInOptions options = {});
    ~BitStandIn();  // ends every window's browser, then the server
    BitStandIn(const BitStandIn&) = delete;
    BitStandIn& operator=(const BitStandIn&) = delete;

    QString base() const { return m_server.base(); }  // "http://127.0.0.1:<port>"
    int port() const { return m_server.port(); }
    HttpStandIn& server() { return m_server; }

    // The table, from the test's side.
    QString addWindow(const QString& name, const QString& remark = {}, const QJsonObject& settings = {});
    // Puts back a window of an earlier stand-in (its id, name, remark, seq and settings), closed, behind the
    // windows already listed; later windows get later seq numbers.
    void restoreWindow(const BitWindow& window);
    void addWindows(int count, const QString& namePrefix = QStringLiteral("窗口"));
    std::vector<BitWindow> windows() const;
    std::optional<BitWindow> window(const QString& id) const;
    // Open and close as the API would; open throws std::runtime_error when the browser does not start.
    BitWindow openWindow(const QString& id);
    void closeWindow(const QString& id);
    // Per-window browser options (extensions, developer mode, switches) for its next opening.
    void setWindowBrowser(const QString& id, const ChromiumOptions& options);
    // The template for windows without options of their own, from their next opening on.
    void setBrowserTemplate(const ChromiumOptions& options);
    // The running browser of an open window (real browsers only), or null.
    std::shared_ptr<ChromiumProcess> browser(const QString& id) const;

    std::vector<QJsonObject> extraLogs() const;

    // The configuration object the browser writes for this API: {"localServerAddress": base(),
    // "enableAuth": key non-empty, "authToken": key}.
    QJsonObject config() const;
    // Writes `config` as "Library/Application Support/BitBrowser/config.json" under `home` (0600).
    static void writeConfig(const QString& home, const QJsonObject& config);
    static QString configRelativePath();

private:
    struct Slot {
        BitWindow window;
        std::optional<ChromiumOptions> browserOptions;
        std::shared_ptr<ChromiumProcess> browser;
    };

    void route(const std::string& path, std::function<QJsonObject(const QJsonObject&)> answer);
    QJsonObject listPage(const QJsonObject& body) const;
    QJsonObject rowOf(const BitWindow& w) const;
    QString newId();
    void stopAll();

    BitStandInOptions m_options;
    QString m_profileRoot;
    bool m_ownsProfiles = true;
    mutable std::mutex m_mutex;          // the table
    std::mutex m_lifecycle;              // opening and closing browsers, one at a time
    bool m_closing = false;              // the stand-in is going: no window opens any more (m_lifecycle)
    std::map<QString, Slot> m_windows;
    std::vector<QString> m_order;        // ids by seq
    std::vector<QJsonObject> m_extraLogs;
    int m_nextSeq = 1;
    int m_nextFake = 0;
    HttpStandIn m_server;  // last member: its threads stop before the table goes
};

}  // namespace wendar::test
