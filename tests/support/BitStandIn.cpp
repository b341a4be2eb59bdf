/*
 * Serves a JSON-over-POST API on the loopback over an in-memory table of windows. The constructor
 * registers one handler per path through route(), which checks the key, parses the body and sends
 * back the handler's answer. Handlers run on the server's threads and share the table with the
 * test-side methods under m_mutex. Starting and stopping browsers is serialised under m_lifecycle,
 * which is always taken before m_mutex, never after. The destructor sets m_closing, closes every
 * window, stops the server, and removes the profile root when the instance owns it.
 */
#include "support/BitStandIn.h"

#include "support/TempHome.h"
#include "util/FileOps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <algorithm>
#include <stdexcept>

namespace wendar::test {

namespace {

// Every handler answers in this envelope; handlers never choose the HTTP status, so a failure
// still goes out as 200.
QJsonObject success(const QJsonValue& data) {
    return QJsonObject{{QStringLiteral("success"), true}, {QStringLiteral("data"), data}};
}

QJsonObject failure(const QString& msg) {
    return QJsonObject{{QStringLiteral("success"), false}, {QStringLiteral("msg"), msg}};
}

void sendJson(httplib::Response& res, const QJsonObject& body, int status = 200) {
    res.status = status;
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

// Accepts only JSON numbers with an integral value: 3 or 3.0 give 3, while 2.5, "3" or a missing
// key give the fallback.
int integerOr(const QJsonValue& v, int fallback) {
    if (!v.isDouble()) return fallback;
    const double d = v.toDouble();
    return d == static_cast<int>(d) ? static_cast<int>(d) : fallback;
}

}  // namespace

BitStandIn::BitStandIn(BitStandInOptions options) : m_options(std::move(options)), m_server(true) {
    // An empty profileRoot means a fresh, uniquely named folder under the temporary root, removed
    // by the destructor; a given root is kept.
    m_ownsProfiles = m_options.profileRoot.isEmpty();
    m_profileRoot = m_ownsProfiles
                        ? tempRoot() + QStringLiteral("/bit-profiles-") + QUuid::createUuid().toString(QUuid::WithoutBraces)
                        : m_options.profileRoot;

    route("/browser/list", [this](const QJsonObject& body) { return listPage(body); });
    route("/browser/detail", [this](const QJsonObject& body) {
        const auto w = window(body.value(QStringLiteral("id")).toString());
        return w ? success(rowOf(*w)) : failure(QStringLiteral("window not found"));
    });
    // The whole body, name and remark included, becomes the window's settings; a missing name or
    // remark gives an empty string.
    route("/browser/add", [this](const QJsonObject& body) {
        const QString id = addWindow(body.value(QStringLiteral("name")).toString(),
                                     body.value(QStringLiteral("remark")).toString(), body);
        return success(rowOf(*window(id)));
    });
    // Edits the slot in place under m_mutex. Every key except "id" overwrites the matching
    // setting; name and remark change only when given as strings.
    route("/browser/modify", [this](const QJsonObject& body) {
        std::lock_guard lock(m_mutex);
        const auto it = m_windows.find(body.value(QStringLiteral("id")).toString());
        if (it == m_windows.end()) return failure(QStringLiteral("window not found"));
        BitWindow& w = it->second.window;
        for (auto k = body.constBegin(); k != body.constEnd(); ++k)
            if (k.key() != QLatin1String("id")) w.settings.insert(k.key(), k.value());
        if (body.value(QStringLiteral("name")).isString()) w.name = body.value(QStringLiteral("name")).toString();
        if (body.value(QStringLiteral("remark")).isString())
            w.remark = body.value(QStringLiteral("remark")).toString();
        return success(QJsonValue(QJsonValue::Null));
    });
    // The existence check comes first, so an unknown id answers "window not found" rather than
    // openWindow's message. Any exception from openWindow (browser failed, instance closing)
    // becomes a failure with its text. "ws" is empty when no real browser runs.
    route("/browser/open", [this](const QJsonObject& body) {
        const QString id = body.value(QStringLiteral("id")).toString();
        if (!window(id)) return failure(QStringLiteral("window not found"));
        try {
            const BitWindow w = openWindow(id);
            return success(QJsonObject{
                {QStringLiteral("id"), w.id},
                {QStringLiteral("http"), QStringLiteral("127.0.0.1:%1").arg(w.port)},
                {QStringLiteral("ws"), browser(id) ? browser(id)->browserWebSocketUrl() : QString()},
                {QStringLiteral("pid"), static_cast<double>(w.pid)},
            });
        } catch (const std::exception& e) {
            return failure(QString::fromUtf8(e.what()));
        }
    });
    route("/browser/close", [this](const QJsonObject& body) {
        const QString id = body.value(QStringLiteral("id")).toString();
        if (!window(id)) return failure(QStringLiteral("window not found"));
        closeWindow(id);
        return success(QStringLiteral("closed"));
    });
    // closeWindow runs before m_mutex is taken, because it takes m_mutex itself and std::mutex is
    // not recursive. The id is then dropped from both the map and the listing order.
    route("/browser/delete", [this](const QJsonObject& body) {
        const QString id = body.value(QStringLiteral("id")).toString();
        if (!window(id)) return failure(QStringLiteral("window not found"));
        closeWindow(id);
        std::lock_guard lock(m_mutex);
        m_windows.erase(id);
        m_order.erase(std::remove(m_order.begin(), m_order.end(), id), m_order.end());
        return success(QStringLiteral("deleted"));
    });
    // Only open windows are reported. With portsAsText a port of 40001 is sent as "40001",
    // otherwise as the number 40001.
    route("/browser/ports", [this](const QJsonObject&) {
        QJsonObject data;
        for (const BitWindow& w : windows()) {
            if (!w.open) continue;
            if (m_options.portsAsText) data.insert(w.id, QString::number(w.port));
            else data.insert(w.id, w.port);
        }
        return success(data);
    });
    route("/browser/pids/all", [this](const QJsonObject&) {
        QJsonObject data;
        for (const BitWindow& w : windows())
            if (w.open) data.insert(w.id, static_cast<double>(w.pid));
        return success(data);
    });
    route("/extralog/add", [this](const QJsonObject& body) {
        std::lock_guard lock(m_mutex);
        m_extraLogs.push_back(body);
        return success(QJsonValue(QJsonValue::Null));
    });
}

BitStandIn::~BitStandIn() {
    // The windows first, each closed as the browser closes itself: a browser started from one of the
    // server's threads gets SIGTERM when that thread ends, and a second SIGTERM while it shuts down kills it
    // on the spot, leaving its profile marked as crashed. No request opens a window meanwhile.
    {
        // Setting the flag under m_lifecycle waits for an openWindow already under way; any later
        // one throws instead of starting a browser.
        std::lock_guard lifecycle(m_lifecycle);
        m_closing = true;
    }
    stopAll();
    m_server.stop();
    // The owned root is removed only after every browser has stopped, so no browser is still
    // writing into it.
    if (m_ownsProfiles) QDir(m_profileRoot).removeRecursively();
}

// Each path answers POST only. The key check comes before parsing, so a wrong key gets 401
// whatever the body is. An unparseable body, or valid JSON that is not an object such as "[]",
// gets 200 with success false.
void BitStandIn::route(const std::string& path, std::function<QJsonObject(const QJsonObject&)> answer) {
    m_server.on("POST", path, [this, answer](const httplib::Request& req, httplib::Response& res) {
        if (!m_options.key.isEmpty() && QString::fromStdString(req.get_header_value("x-api-key")) != m_options.key) {
            sendJson(res, failure(QStringLiteral("x-api-key invalid")), 401);
            return;
        }
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject()) {
            sendJson(res, failure(QStringLiteral("body is not a JSON object")));
            return;
        }
        sendJson(res, answer(doc.object()));
    });
}

// Id128 gives 32 hex digits without braces or hyphens.
QString BitStandIn::newId() { return QUuid::createUuid().toString(QUuid::Id128); }

// Seq numbers count up from 1 in call order. The profile path is only recorded here; the folder is
// made when a real browser first opens.
QString BitStandIn::addWindow(const QString& name, const QString& remark, const QJsonObject& settings) {
    std::lock_guard lock(m_mutex);
    Slot slot;
    slot.window.id = newId();
    slot.window.name = name;
    slot.window.remark = remark;
    slot.window.seq = m_nextSeq++;
    slot.window.settings = settings;
    slot.window.profileDir = m_profileRoot + QLatin1Char('/') + slot.window.id;
    const QString id = slot.window.id;
    m_windows.emplace(id, std::move(slot));
    m_order.push_back(id);
    return id;
}

// Rejects an empty or already-present id. Open state, port and pid are not copied, so the window
// comes back closed. m_nextSeq is raised past the restored seq: with m_nextSeq 3, restoring seq 7
// makes the next addWindow get 8. The id is appended to the listing order whatever its seq.
void BitStandIn::restoreWindow(const BitWindow& window) {
    std::lock_guard lock(m_mutex);
    if (window.id.isEmpty() || m_windows.count(window.id)) throw std::runtime_error("window id empty or taken");
    Slot slot;
    slot.window.id = window.id;
    slot.window.name = window.name;
    slot.window.remark = window.remark;
    slot.window.seq = window.seq;
    slot.window.settings = window.settings;
    slot.window.profileDir = m_profileRoot + QLatin1Char('/') + window.id;
    m_nextSeq = std::max(m_nextSeq, window.seq + 1);
    m_windows.emplace(window.id, std::move(slot));
    m_order.push_back(window.id);
}

// Names count from 1: prefix "w" with count 3 gives w1, w2, w3.
void BitStandIn::addWindows(int count, const QString& namePrefix) {
    for (int i = 0; i < count; ++i) addWindow(namePrefix + QString::number(i + 1));
}

// Returns copies in listing order, so the caller keeps a snapshot that later table changes do not
// touch.
std::vector<BitWindow> BitStandIn::windows() const {
    std::lock_guard lock(m_mutex);
    std::vector<BitWindow> out;
    out.reserve(m_order.size());
    for (const QString& id : m_order) out.push_back(m_windows.at(id).window);
    return out;
}

std::optional<BitWindow> BitStandIn::window(const QString& id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_windows.find(id);
    if (it == m_windows.end()) return std::nullopt;
    return it->second.window;
}

std::shared_ptr<ChromiumProcess> BitStandIn::browser(const QString& id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_windows.find(id);
    return it == m_windows.end() ? nullptr : it->second.browser;
}

// Ignored for an unknown id. The options are read only by openWindow, so they apply from the next
// opening on.
void BitStandIn::setWindowBrowser(const QString& id, const ChromiumOptions& options) {
    std::lock_guard lock(m_mutex);
    const auto it = m_windows.find(id);
    if (it != m_windows.end()) it->second.browserOptions = options;
}

void BitStandIn::setBrowserTemplate(const ChromiumOptions& options) {
    std::lock_guard lifecycle(m_lifecycle);
    m_options.browser = options;
}

// m_lifecycle is held for the whole start, so only one browser starts or stops at a time. m_mutex
// is released while the browser starts, which can take seconds, so the table stays readable
// meanwhile. An already open window is returned as is. Per-window options replace the template
// whole; they are not merged with it.
BitWindow BitStandIn::openWindow(const QString& id) {
    std::lock_guard lifecycle(m_lifecycle);
    if (m_closing) throw std::runtime_error("the browser is closing");
    ChromiumOptions options = m_options.browser;
    QString profile;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_windows.find(id);
        if (it == m_windows.end()) throw std::runtime_error("no such window");
        if (it->second.window.open) return it->second.window;
        if (it->second.browserOptions) options = *it->second.browserOptions;
        profile = it->second.window.profileDir;
    }
    std::shared_ptr<ChromiumProcess> process;
    int port = 0;
    qint64 pid = 0;
    if (m_options.realBrowsers) {
        options.profileDir = profile;  // the window's own folder, kept across close and reopen
        // The profile folder is made readable by this user only.
        fileops::makeFolders(profile, 0700);
        process = std::make_shared<ChromiumProcess>(options);
        process->start();
        port = process->port();
        pid = process->pid();
    } else {
        std::lock_guard lock(m_mutex);
        ++m_nextFake;
        port = 40000 + m_nextFake;
        pid = 1000000 + m_nextFake;
    }
    std::lock_guard lock(m_mutex);
    // The slot is looked up again because m_mutex was released during the start. If it is gone,
    // the new browser is stopped rather than left running without a slot.
    const auto it = m_windows.find(id);
    if (it == m_windows.end()) {
        if (process) process->stop();
        throw std::runtime_error("window deleted while opening");
    }
    it->second.browser = process;
    it->second.window.open = true;
    it->second.window.port = port;
    it->second.window.pid = pid;
    return it->second.window;
}

// An unknown id is a no-op. The process is moved out under m_mutex and stopped after that lock is
// released, so a slow shutdown does not block table reads. The fields are reset even when the
// window was already closed.
void BitStandIn::closeWindow(const QString& id) {
    std::lock_guard lifecycle(m_lifecycle);
    std::shared_ptr<ChromiumProcess> process;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_windows.find(id);
        if (it == m_windows.end()) return;
        process = std::move(it->second.browser);
        it->second.browser.reset();
        it->second.window.open = false;
        it->second.window.port = 0;
        it->second.window.pid = 0;
    }
    if (process) process->stop();
}

// Ids are copied first because closeWindow takes m_mutex itself. Closed windows are included; for
// them closeWindow only resets the fields.
void BitStandIn::stopAll() {
    std::vector<QString> ids;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, slot] : m_windows) ids.push_back(id);
    }
    for (const QString& id : ids) closeWindow(id);
}

std::vector<QJsonObject> BitStandIn::extraLogs() const {
    std::lock_guard lock(m_mutex);
    return m_extraLogs;
}

// Settings go in first, so the real id, name, remark and seq overwrite any same-named keys the
// window was added with.
QJsonObject BitStandIn::rowOf(const BitWindow& w) const {
    QJsonObject row = w.settings;
    row.insert(QStringLiteral("id"), w.id);
    row.insert(QStringLiteral("name"), w.name);
    row.insert(QStringLiteral("remark"), w.remark);
    row.insert(QStringLiteral("seq"), w.seq);
    return row;
}

// Pages count from 0. A negative page becomes 0, and pageSize defaults to 10 and is clamped to
// 1..100. Page 2 of size 10 lists indices 20..29; a page past the end gives an empty list, while
// totalNum still counts every window.
QJsonObject BitStandIn::listPage(const QJsonObject& body) const {
    const int page = std::max(0, integerOr(body.value(QStringLiteral("page")), 0));
    const int pageSize = std::clamp(integerOr(body.value(QStringLiteral("pageSize")), 10), 1, 100);
    std::lock_guard lock(m_mutex);
    QJsonArray list;
    // Multiplying as size_t keeps a large page times pageSize from overflowing int.
    const std::size_t first = static_cast<std::size_t>(page) * static_cast<std::size_t>(pageSize);
    for (std::size_t i = first; i < m_order.size() && i < first + static_cast<std::size_t>(pageSize); ++i)
        list.append(rowOf(m_windows.at(m_order[i]).window));
    return success(QJsonObject{{QStringLiteral("page"), page},
                               {QStringLiteral("pageSize"), pageSize},
                               {QStringLiteral("totalNum"), static_cast<int>(m_order.size())},
                               {QStringLiteral("list"), list}});
}

QJsonObject BitStandIn::config() const {
    return QJsonObject{{QStringLiteral("localServerAddress"), base()},
                       {QStringLiteral("enableAuth"), !m_options.key.isEmpty()},
                       {QStringLiteral("authToken"), m_options.key}};
}

QString BitStandIn::configRelativePath() {
    return QStringLiteral("Library/Application Support/BitBrowser/config.json");
}

void BitStandIn::writeConfig(const QString& home, const QJsonObject& config) {
    const QString path = QDir(home).filePath(configRelativePath());
    QDir().mkpath(QFileInfo(path).path());
    // It holds the API key: readable by this user only.
    fileops::writeAtomically(path, QJsonDocument(config).toJson(), {.mode = 0600, .flush = false});
}

}  // namespace wendar::test
