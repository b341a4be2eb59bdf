#include "support/HttpStandIn.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace wendar::test {

namespace {

// Counts the connections the server accepts, each handed to a pool thread. The threads live as long as
// the server: a browser that a handler starts may be bound to the life of the thread that started it.
// A connection kept alive holds its thread while it waits for the next request, hence the larger pool.
class CountingPool final : public httplib::TaskQueue {
public:
    CountingPool(std::atomic<std::size_t>& accepted, std::size_t threads) : m_accepted(accepted), m_pool(threads) {}

    void enqueue(std::function<void()> fn) override {
        ++m_accepted;
        m_pool.enqueue(std::move(fn));
    }
    void shutdown() override { m_pool.shutdown(); }

private:
    std::atomic<std::size_t>& m_accepted;
    httplib::ThreadPool m_pool;
};

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

HttpStandIn::HttpStandIn(bool keepAlive, int port) {
    m_server.new_task_queue = [this, keepAlive] { return new CountingPool(m_connections, keepAlive ? 48 : 16); };
    if (keepAlive) {
        // As servers do that keep connections: an answer's last piece leaves at once rather than after
        // the client's delayed acknowledgement of the piece before it.
        m_server.set_tcp_nodelay(true);
        m_server.set_keep_alive_timeout(5);
        m_server.set_keep_alive_max_count(1000000);
    } else {
        m_server.set_keep_alive_max_count(1);
    }
    const std::string any = "(.*)";
    auto route = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    m_server.Get(any, route);
    m_server.Post(any, route);
    m_server.Put(any, route);
    m_server.Delete(any, route);
    m_server.Patch(any, route);
    m_server.Options(any, route);

    if (port > 0) {
        // A given port is this server's alone: the library's default would also set SO_REUSEPORT, which
        // lets a second server bind the same port and take half of its connections.
        m_server.set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        });
        if (!m_server.bind_to_port("127.0.0.1", port))
            throw std::runtime_error("HttpStandIn: cannot bind 127.0.0.1:" + std::to_string(port) + " (in use?)");
        m_port = port;
    } else {
        m_port = m_server.bind_to_any_port("127.0.0.1");
    }
    if (m_port <= 0) throw std::runtime_error("HttpStandIn: cannot bind a loopback port");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    for (int i = 0; i < 2000 && !m_server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!m_server.is_running()) {
        stop();
        throw std::runtime_error("HttpStandIn: server did not start");
    }
}

HttpStandIn::~HttpStandIn() { stop(); }

void HttpStandIn::stop() {
    if (m_stopped.exchange(true)) return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_server.stop();
    endIdleConnections();
    if (m_thread.joinable()) m_thread.join();
}

// A connection waiting for its next request sees the server's end only when its keep-alive time runs
// out; shutting its socket down ends the wait at once. Our connections are the connected sockets whose
// local port is ours (a client socket of this process has the port on the other side).
void HttpStandIn::endIdleConnections() const {
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string(target).rfind("socket:", 0) != 0)
            continue;
        // A copy keeps the socket from being closed and its number reused while it is looked at.
        const int copy = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) continue;
        struct stat st {};
        // The number was reused for a file meanwhile: closing the copy would drop this process's locks
        // on that file (a database's), so the copy is left open.
        if (::fstat(copy, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        if (::getsockname(copy, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == m_port && ::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0)
            ::shutdown(copy, SHUT_RDWR);
        ::close(copy);
    }
    ::closedir(folder);
}

QString HttpStandIn::base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
QString HttpStandIn::url(const QString& path) const { return base() + path; }

void HttpStandIn::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(m_mutex);
    m_handlers[{method, path}] = std::move(handler);
}

void HttpStandIn::onAny(Handler handler) {
    std::lock_guard lock(m_mutex);
    m_fallback = std::move(handler);
}

void HttpStandIn::clearHandlers() {
    std::lock_guard lock(m_mutex);
    m_handlers.clear();
    m_fallback = nullptr;
}

std::vector<RecordedRequest> HttpStandIn::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<RecordedRequest> HttpStandIn::requests(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : m_requests)
        if (r.path == path) out.push_back(r);
    return out;
}

std::size_t HttpStandIn::count(const std::string& path) const { return requests(path).size(); }

std::size_t HttpStandIn::total() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

void HttpStandIn::clearRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

bool HttpStandIn::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_for(lock, duration, [this] { return m_stopping.load(); });
}

void HttpStandIn::hang() {
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [this] { return m_stopping.load(); });
}

void HttpStandIn::dispatch(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    rec.params.insert(req.params.begin(), req.params.end());
    rec.headers = req.headers;
    rec.body = req.body;
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(rec));
        const auto it = m_handlers.find({req.method, req.path});
        if (it != m_handlers.end()) handler = it->second;
        else handler = m_fallback;
    }
    if (!handler) {
        res.status = 404;
        return;
    }
    handler(req, res);
}

HttpStandIn::Handler HttpStandIn::json(std::string body, int status) {
    return [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    };
}

HttpStandIn::Handler HttpStandIn::text(std::string body, std::string contentType, int status) {
    return [body = std::move(body), contentType = std::move(contentType), status](const httplib::Request&,
                                                                                   httplib::Response& res) {
        res.status = status;
        res.set_content(body, contentType);
    };
}

HttpStandIn::Handler HttpStandIn::status(int status) {
    return [status](const httplib::Request&, httplib::Response& res) { res.status = status; };
}

HttpStandIn::Handler HttpStandIn::redirect(std::string location, int status) {
    return [location = std::move(location), status](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(location, status);
    };
}

}  // namespace wendar::test
