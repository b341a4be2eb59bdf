#pragma once

// A small HTTP server on the loopback for tests, on cpp-httplib, running on its own threads.
//
// Handlers are scripted per method and exact path (the query is not part of the match) and run on the
// server's threads, so code under test may block the test's own thread while the server answers. Every
// request is recorded before its handler runs. stop() (and the destructor) end the server promptly even
// while a handler waits: handlers that wait must do so through pause()/hang(), which wake on stop.
//
//   test::HttpStandIn server;
//   server.on("GET", "/a", test::HttpStandIn::json(R"({"ok":true})"));
//   server.on("GET", "/slow", [&](const auto&, auto& res) { server.pause(2s); res.status = 204; });
//   ... request server.url("/a") ...
//   EXPECT_EQ(server.count("/a"), 1u);
//
// Unscripted paths answer 404 with an empty body. Replies carry "Connection: close" unless the server
// was made with keepAlive true; then a connection serves request after request, as the real peers' do,
// until it has been idle for 5 s. stop() ends idle connections at once either way. connections() counts
// the connections accepted.
//
// cpp-httplib gzips text/*, JSON and XML replies when the client accepts gzip (Qt always does, unless the
// request sets its own Accept-Encoding): use application/octet-stream for bodies whose bytes on the wire
// matter (sizes, trickles, lengths).

#include <QByteArray>
#include <QString>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendar::test {

// One request as the server saw it.
struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // path and query exactly as sent on the request line
    std::multimap<std::string, std::string> params;  // decoded query items
    httplib::Headers headers;  // names compare case-insensitively
    std::string body;

    bool hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
    std::string header(const std::string& name) const;  // first value, "" when absent
    std::size_t headerCount(const std::string& name) const { return headers.count(name); }
    QByteArray bodyBytes() const { return QByteArray::fromStdString(body); }
};

class HttpStandIn {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Binds a free port on 127.0.0.1 (or `port`, which no other socket may share) and starts serving at
    // once. Throws std::runtime_error on failure. With keepAlive, connections stay open between requests.
    explicit HttpStandIn(bool keepAlive = false, int port = 0);
    ~HttpStandIn();
    HttpStandIn(const HttpStandIn&) = delete;
    HttpStandIn& operator=(const HttpStandIn&) = delete;

    int port() const { return m_port; }
    QString base() const;                     // "http://127.0.0.1:<port>"
    QString url(const QString& path) const;   // base() + path

    // Scripts the answer for one method ("GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS") and exact
    // path; a later call for the same pair replaces the handler. onAny answers every unscripted request.
    void on(const std::string& method, const std::string& path, Handler handler);
    void onAny(Handler handler);
    void clearHandlers();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& path) const;
    std::size_t count(const std::string& path) const;  // requests for this path, any method
    std::size_t total() const;
    void clearRequests();
    // TCP connections accepted so far.
    std::size_t connections() const { return m_connections.load(); }

    // For handlers: waits up to `duration`; returns false at once when the server is stopping.
    bool pause(std::chrono::milliseconds duration);
    // For handlers: waits until the server stops.
    void hang();
    bool stopping() const { return m_stopping.load(); }

    // Stops serving and joins the server's threads. Idempotent.
    void stop();

    // Ready-made handlers.
    static Handler json(std::string body, int status = 200);
    static Handler text(std::string body, std::string contentType, int status = 200);
    static Handler status(int status);
    static Handler redirect(std::string location, int status = 302);

private:
    void dispatch(const httplib::Request& req, httplib::Response& res);
    void endIdleConnections() const;

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<std::size_t> m_connections{0};

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<std::pair<std::string, std::string>, Handler> m_handlers;
    Handler m_fallback;
    std::vector<RecordedRequest> m_requests;
};

}  // namespace wendar::test
