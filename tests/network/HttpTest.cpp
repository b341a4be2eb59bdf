// The HTTP client against a loopback stand-in: caps counted while the answer streams in, redirects
// refused without contacting the target, status texts, time-outs (shortened), header and scheme refusals,
// nothing stored between requests, and the base-address rules on the raw text. The client's own loopback
// connections besides: answers framed every way and cut anywhere, the reader's limits, when a connection
// is used again, and a request that is never sent twice.
#include "core/network/HTTP.h"
#include "core/network/HttpAnswerReader.h"
#include "util/Errors.h"
#include "support/HttpStandIn.h"
#include "support/TaskRunner.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

const QString kTooLarge = QStringLiteral("响应超过大小限制");

HttpTimeouts shortTimeouts() { return HttpTimeouts{2000ms, 5000ms}; }

template <typename T> QString errorOf(QCoro::Task<T> task, std::chrono::milliseconds limit = 20s) {
    const auto out = test::tryRun(std::move(task), limit);
    return out.ok() ? QString() : out.error;
}

// A body of exactly `size` bytes that is a JSON object: {"a":"xxx...x"}.
std::string jsonOfSize(std::size_t size) {
    std::string s = "{\"a\":\"";
    s.append(size - s.size() - 2, 'x');
    s += "\"}";
    return s;
}

// Serves `body` with its length announced, in 1 MiB pieces.
test::HttpStandIn::Handler announced(std::shared_ptr<std::string> body) {
    return [body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                     const size_t n = std::min<size_t>(length, 1 << 20);
                                     return sink.write(body->data() + offset, n);
                                 });
    };
}

// Serves `body` without a length: the end of the body is the end of the connection.
test::HttpStandIn::Handler unannounced(std::shared_ptr<std::string> body) {
    return [body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size()) {
                sink.done();
                return true;
            }
            const size_t n = std::min<size_t>(body->size() - offset, 1 << 20);
            return sink.write(body->data() + offset, n);
        });
    };
}

// Every case runs twice: over the client's own loopback connections and through Qt's network manager,
// which carries every request that is not plain http to a loopback host.
class Http : public ::testing::TestWithParam<LoopbackRoute> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Routes, Http, ::testing::Values(LoopbackRoute::Direct, LoopbackRoute::ThroughManager),
                         [](const ::testing::TestParamInfo<LoopbackRoute>& info) {
                             return info.param == LoopbackRoute::Direct ? "Direct" : "ThroughManager";
                         });

TEST_P(Http, CapsTheAnswerAtExactlyTheLimit) {
    test::HttpStandIn server;
    auto exact = std::make_shared<std::string>(jsonOfSize(HTTP::kJsonMaxBytes));
    auto over = std::make_shared<std::string>(jsonOfSize(HTTP::kJsonMaxBytes + 1));
    server.on("GET", "/exact", announced(exact));
    server.on("GET", "/exact-streamed", unannounced(exact));
    server.on("GET", "/over", announced(over));
    server.on("GET", "/over-streamed", unannounced(over));
    // 32 MiB take their time on a busy machine: the client's own time-outs, not the shortened ones.
    HTTP http(HttpTimeouts{}, GetParam());

    for (const char* path : {"/exact", "/exact-streamed"}) {
        const auto out = test::tryRun(http.json(server.base(), QString::fromLatin1(path), std::nullopt, {}), 60s);
        ASSERT_TRUE(out.ok()) << path << ": " << out.error.toStdString();
        EXPECT_EQ(out.value->value(QStringLiteral("a")).toString().size(), HTTP::kJsonMaxBytes - 8) << path;
    }
    for (const char* path : {"/over", "/over-streamed"})
        EXPECT_EQ(errorOf(http.json(server.base(), QString::fromLatin1(path), std::nullopt, {}), 60s), kTooLarge) << path;

    // The raw fetch takes the caller's cap the same way.
    auto small = std::make_shared<std::string>(std::string(1000, 'y'));
    server.on("GET", "/small", unannounced(small));
    EXPECT_EQ(test::runSync(http.data(server.url("/small"), "GET", std::nullopt, {}, 1000)).size(), 1000);
    EXPECT_EQ(errorOf(http.data(server.url("/small"), "GET", std::nullopt, {}, 999)), kTooLarge);
}

TEST_P(Http, RefusesAnAnnouncedOversizeBeforeReadingTheBody) {
    test::HttpStandIn server;
    // Announces 40 MiB, then sends nothing until the server stops: only a refusal on the announced
    // length can end this request before the time-out.
    server.on("GET", "/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(40u << 20, "application/octet-stream",
                                 [&](size_t, size_t, httplib::DataSink&) {
                                     server.hang();
                                     return false;
                                 });
    });
    HTTP http(HttpTimeouts{20s, 20s}, GetParam());
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(errorOf(http.json(server.base(), QStringLiteral("/big"), std::nullopt, {})), kTooLarge);
    EXPECT_LT(t.elapsed(), 10000);
}

TEST_P(Http, StatusOutsideTwoHundredsFailsAndRedirectsAreNeverFollowed) {
    test::HttpStandIn server;
    test::HttpStandIn target;
    target.on("GET", "/landing", test::HttpStandIn::json(R"({"followed":true})"));
    server.on("GET", "/moved", test::HttpStandIn::redirect(target.url("/landing").toStdString(), 302));
    server.on("POST", "/moved", test::HttpStandIn::redirect(target.url("/landing").toStdString(), 307));
    server.on("GET", "/permanent", test::HttpStandIn::redirect(target.url("/landing").toStdString(), 301));
    server.on("GET", "/401", test::HttpStandIn::json(R"({"error":"no"})", 401));
    server.on("GET", "/403", test::HttpStandIn::status(403));
    server.on("GET", "/404", test::HttpStandIn::status(404));
    server.on("GET", "/500", test::HttpStandIn::json(R"({"error":"boom"})", 500));
    server.on("GET", "/204", test::HttpStandIn::status(204));
    HTTP http(shortTimeouts(), GetParam());

    struct Case {
        QString method;
        QString path;
        QString error;
    };
    const Case cases[] = {
        {"GET", "/moved", "接口返回 HTTP 302"},
        {"POST", "/moved", "接口返回 HTTP 307"},
        {"GET", "/permanent", "接口返回 HTTP 301"},
        {"GET", "/401", "接口返回 HTTP 401，连接身份已失效或权限不足"},
        {"GET", "/403", "接口返回 HTTP 403，连接身份已失效或权限不足"},
        {"GET", "/404", "接口返回 HTTP 404"},
        {"GET", "/500", "接口返回 HTTP 500"},
    };
    for (const auto& c : cases) {
        const std::optional<QJsonObject> body =
            c.method == QLatin1String("POST") ? std::optional<QJsonObject>(QJsonObject{{"k", 1}}) : std::nullopt;
        EXPECT_EQ(errorOf(http.json(server.base(), c.path, body, {})), c.error) << c.method.toStdString() << " "
                                                                                  << c.path.toStdString();
        EXPECT_EQ(errorOf(http.data(server.url(c.path), c.method, body, {}, 1000)), c.error);
    }
    EXPECT_EQ(target.total(), 0u) << "a redirect target was contacted";
    // A 2xx answer without a body is an empty answer, not an error, for a raw fetch.
    EXPECT_TRUE(test::runSync(http.data(server.url("/204"), "GET", std::nullopt, {}, 10)).isEmpty());
}

TEST_P(Http, JsonCallsNeedAnObject) {
    test::HttpStandIn server;
    server.on("GET", "/array", test::HttpStandIn::json("[]"));
    server.on("GET", "/empty", test::HttpStandIn::text("", "application/json"));
    server.on("GET", "/html", test::HttpStandIn::text("<html><body>hello</body></html>", "text/html"));
    server.on("GET", "/fragment", test::HttpStandIn::json("\"text\""));
    server.on("GET", "/ok", test::HttpStandIn::json(R"({"a":[1,2],"b":"中文"})"));
    HTTP http(shortTimeouts(), GetParam());

    EXPECT_EQ(errorOf(http.json(server.base(), "/array", std::nullopt, {})), QStringLiteral("响应不是 JSON 对象"));
    for (const char* path : {"/empty", "/html", "/fragment"}) {
        const QString e = errorOf(http.json(server.base(), QString::fromLatin1(path), std::nullopt, {}));
        // The JSON parser's own description passes through.
        EXPECT_FALSE(e.isEmpty()) << path;
        EXPECT_NE(e, QStringLiteral("响应不是 JSON 对象")) << path;
    }
    const QJsonObject ok = test::runSync(http.json(server.base(), "/ok", std::nullopt, {}));
    EXPECT_EQ(ok.value("b").toString(), QStringLiteral("中文"));
}

TEST_P(Http, KeepsOneConnectionAcrossRequests) {
    test::HttpStandIn server(true);
    auto page = std::make_shared<std::string>(200 * 1024, 'p');
    server.on("GET", "/a", test::HttpStandIn::json(R"({"ok":true})"));
    server.on("POST", "/b", test::HttpStandIn::json(R"({"ok":true})"));
    server.on("GET", "/page", announced(page));
    HTTP http(shortTimeouts(), GetParam());
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(test::tryRun(http.json(server.base(), QStringLiteral("/a"), std::nullopt, {}), 20s).ok());
        const QJsonObject body{{QStringLiteral("i"), i}};
        ASSERT_TRUE(test::tryRun(http.json(server.base(), QStringLiteral("/b"), body, {}), 20s).ok());
        const auto got = test::tryRun(http.data(QUrl(server.url(QStringLiteral("/page"))), QStringLiteral("GET"),
                                                std::nullopt, {}, 1 << 20), 20s);
        ASSERT_TRUE(got.ok()) << got.error.toStdString();
        EXPECT_EQ(got.value->size(), 200 * 1024);
    }
    EXPECT_EQ(server.total(), 12u);
    EXPECT_EQ(server.connections(), 1u);
}

TEST_P(Http, SendsWhatTheCallerAskedAndNothingMore) {
    test::HttpStandIn server;
    server.on("GET", "/browser/list", test::HttpStandIn::json("{}"));
    server.on("POST", "/browser/list", test::HttpStandIn::json("{}"));
    HTTP http(shortTimeouts(), GetParam());

    // Every "/" comes off both ends of the base; the path is appended unchanged.
    for (const QString& base : {server.base(), server.base() + "/", server.base() + "///"}) {
        server.clearRequests();
        test::runSync(http.json(base, "/browser/list", std::nullopt, {{"Content-Type", "text/plain"}}));
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].target, "/browser/list");
        EXPECT_TRUE(reqs[0].body.empty());
    }

    // A body: sorted-key JSON, and the caller's Content-Type (in any letter case) is replaced.
    server.clearRequests();
    const QJsonObject body{{"zeta", 1}, {"alpha", QJsonObject{{"y", true}, {"b", "中"}}}, {"mid", QJsonArray({1, 2})}};
    test::runSync(http.json(server.base(), "/browser/list", body,
                            {{"content-type", "text/plain"}, {"x-api-key", "k1"}, {"X-Extra", ""}}));
    const auto post = server.requests("/browser/list").at(0);
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.bodyBytes(), QByteArray(R"({"alpha":{"b":"中","y":true},"mid":[1,2],"zeta":1})"));
    EXPECT_EQ(post.headerCount("Content-Type"), 1u);
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("x-api-key"), "k1");
    EXPECT_FALSE(post.hasHeader("Cookie"));
    EXPECT_FALSE(post.hasHeader("Authorization"));
}

// cpp-httplib drops header lines with an empty value when it parses a request; this reads the bytes
// on the wire instead (event-driven, in the test's own thread).
TEST_P(Http, SendsAnEmptyHeaderValue) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QByteArray wire;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket* s = server.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, s, [&, s] {
            wire += s->readAll();
            if (!wire.contains("\r\n\r\n")) return;
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
            s->disconnectFromHost();
        });
    });
    HTTP http(shortTimeouts(), GetParam());
    test::runSync(http.json(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()), "/browser/ports",
                            std::nullopt, {{"x-api-key", ""}}));
    EXPECT_TRUE(wire.contains("\r\nx-api-key: \r\n")) << wire.toStdString();
}

TEST_P(Http, RefusesBadHeadersSchemesAndNonFiniteBodiesBeforeSending) {
    test::HttpStandIn server;
    server.onAny(test::HttpStandIn::json("{}"));
    HTTP http(shortTimeouts(), GetParam());
    const QString badHeader = QStringLiteral("请求头含有非法字符，已拒绝发送");
    EXPECT_EQ(errorOf(http.json(server.base(), "/a", std::nullopt, {{"x-api-key", "abc\r\nX-Evil: 1"}})), badHeader);
    EXPECT_EQ(errorOf(http.json(server.base(), "/a", std::nullopt, {{"X-Push-Token", "a\nb"}})), badHeader);
    EXPECT_EQ(errorOf(http.json(server.base(), "/a", std::nullopt, {{"Bad Name", "v"}})), badHeader);
    EXPECT_FALSE(errorOf(http.json(server.base(), "/a", QJsonObject{{"n", qQNaN()}}, {})).isEmpty());
    for (const char* url : {"file:///etc/passwd", "data:text/plain,hello", "qrc:/x", "ftp://127.0.0.1/"})
        EXPECT_EQ(errorOf(http.data(QUrl(QString::fromLatin1(url)), "GET", std::nullopt, {}, 100)),
                  QStringLiteral("接口没有 HTTP 响应"))
            << url;
    EXPECT_EQ(errorOf(http.json("http://127.0.0.1:1 2", "/a", std::nullopt, {})), QStringLiteral("接口地址格式不正确"));
    EXPECT_EQ(server.total(), 0u);
}

TEST_P(Http, SlowAnswersEndAtTheTimeOuts) {
    test::HttpStandIn server;
    // Headers, then one byte every 50 ms for ever: only the whole-exchange bound ends it.
    server.on("GET", "/trickle", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            if (!server.pause(50ms)) return false;
            return sink.write("x", 1);
        });
    });
    // No answer at all: the idle time-out ends it.
    server.on("GET", "/silent", [&](const httplib::Request&, httplib::Response& res) {
        server.hang();
        res.status = 200;
    });
    const QString timedOut = QStringLiteral("The request timed out.");

    HTTP wholeBound(HttpTimeouts{1000ms, 600ms}, GetParam());
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(errorOf(wholeBound.data(server.url("/trickle"), "GET", std::nullopt, {}, 1 << 20)), timedOut);
    EXPECT_GE(t.elapsed(), 550);
    EXPECT_LT(t.elapsed(), 5000);

    HTTP idleBound(HttpTimeouts{300ms, 20000ms}, GetParam());
    t.restart();
    EXPECT_EQ(errorOf(idleBound.json(server.base(), "/silent", std::nullopt, {})), timedOut);
    EXPECT_LT(t.elapsed(), 5000);
    // A trickle keeps the idle time-out from firing; the whole bound still ends it.
    HTTP both(HttpTimeouts{300ms, 900ms}, GetParam());
    EXPECT_EQ(errorOf(both.data(server.url("/trickle"), "GET", std::nullopt, {}, 1 << 20)), timedOut);
}

TEST_P(Http, TransportFailuresPassThroughWithThePlatformsText) {
    int closedPort = 0;
    {
        test::HttpStandIn gone;
        closedPort = gone.port();
    }
    HTTP http(shortTimeouts(), GetParam());
    const QString e = errorOf(http.json(QStringLiteral("http://127.0.0.1:%1").arg(closedPort), "/x", std::nullopt, {}));
    EXPECT_TRUE(e.contains(QStringLiteral("refused"), Qt::CaseInsensitive)) << e.toStdString();

    // A body cut short of its announced length.
    test::HttpStandIn server;
    server.on("GET", "/cut", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
            sink.write("{\"a\":", 5);
            return false;
        });
    });
    EXPECT_FALSE(errorOf(http.json(server.base(), "/cut", std::nullopt, {})).isEmpty());
}

TEST_P(Http, KeepsNoCookiesAndBypassesProxiesForLoopback) {
    test::HttpStandIn server;
    server.on("GET", "/set", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "session=abc; Path=/");
        res.set_content("{}", "application/json");
    });
    server.on("GET", "/get", test::HttpStandIn::json("{}"));
    // An environment proxy must never see a loopback request (it would see the browser key).
    test::HttpStandIn proxy;
    proxy.onAny(test::HttpStandIn::json(R"({"proxied":true})"));
    const QByteArray oldProxy = qgetenv("http_proxy");
    qputenv("http_proxy", proxy.base().toUtf8());
    HTTP http(shortTimeouts(), GetParam());
    test::runSync(http.json(server.base(), "/set", std::nullopt, {}));
    const QJsonObject got = test::runSync(http.json(server.base(), "/get", std::nullopt, {{"x-api-key", "secret"}}));
    test::runSync(http.json("http://localhost:" + QString::number(server.port()), "/get", std::nullopt, {}));
    if (oldProxy.isNull()) qunsetenv("http_proxy");
    else qputenv("http_proxy", oldProxy);

    EXPECT_FALSE(got.contains("proxied"));
    EXPECT_EQ(proxy.total(), 0u);
    const auto gets = server.requests("/get");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_FALSE(gets[0].hasHeader("Cookie"));
}

namespace {

// A server that answers each request head with the bytes its handler gives, over the connection the
// request came on, in the test's own thread: answers that a library server never writes, and answers
// cut into pieces that arrive apart.
class RawServer {
public:
    struct Reply {
        QList<QByteArray> pieces;  // written one after another, `gap` apart
        bool close = false;        // the connection is closed once the last piece is written
        std::chrono::milliseconds gap{0};
    };
    // (connection number, request number on it) -> the reply.
    using Handler = std::function<Reply(int, int)>;

    explicit RawServer(Handler handler) : m_handler(std::move(handler)) {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                const int connection = static_cast<int>(m_sockets.size());
                m_sockets.append(s);
                auto pending = std::make_shared<QByteArray>();
                auto served = std::make_shared<int>(0);
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, connection, pending, served] {
                    pending->append(s->readAll());
                    qsizetype end = 0;
                    while ((end = pending->indexOf("\r\n\r\n")) >= 0) {
                        pending->remove(0, end + 4);
                        ++m_requests;
                        write(s, m_handler(connection, (*served)++), 0);
                    }
                });
            }
        });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    QString url(const char* path) const { return base() + QString::fromLatin1(path); }
    int connections() const { return static_cast<int>(m_sockets.size()); }
    int requests() const { return m_requests; }
    // The server's end of a connection, for the test to write to or close at a moment of its choice.
    QTcpSocket* connection(int i) const { return m_sockets.value(i); }

private:
    static void write(QTcpSocket* s, Reply reply, qsizetype from) {
        if (from < reply.pieces.size()) {
            s->write(reply.pieces.at(from));
            s->flush();
        }
        if (from + 1 < reply.pieces.size()) {
            const std::chrono::milliseconds gap = reply.gap;
            QTimer::singleShot(gap, s, [s, reply = std::move(reply), from] { write(s, reply, from + 1); });
        } else if (reply.close) {
            s->disconnectFromHost();
        }
    }

    QTcpServer m_server;
    Handler m_handler;
    QList<QPointer<QTcpSocket>> m_sockets;
    int m_requests = 0;
};

RawServer::Reply whole(QByteArray bytes, bool close = false) { return RawServer::Reply{{std::move(bytes)}, close}; }

const QString kNotHttp = QStringLiteral("接口没有 HTTP 响应");

// Answers that frame the body {"a":1} in every way, and answers that are refused.
struct Framing {
    const char* what;
    QByteArray answer;
    QString error;      // empty: the answer is {"a":1}
    bool kept = false;  // the connection can carry the next request
};

QList<Framing> framings() {
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n";
    // The body in one chunk of the given size line.
    const auto sized = [](const QByteArray& line) {
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + line + "\r\n{\"a\":1}\r\n0\r\n\r\n";
    };
    // The body by its length, after the given head lines.
    const auto after = [](const QByteArray& lines) {
        return "HTTP/1.1 200 OK\r\n" + lines + "\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
    };
    return {
        {"length", ok, {}, true},
        {"up to the end of the connection", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":1}", {}},
        {"chunks with an extension and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\n{\"a\r\n4\r\n\":1}\r\n0\r\nX-T: 1\r\n\r\n", {}, true},
        {"after an interim answer", interim + ok, {}, true},
        {"after interim answers within the head limit", interim.repeated(100) + ok, {}, true},
        {"interim answers past the head limit", interim.repeated(3000) + ok, kNotHttp},
        {"trailers within the head limit", chunked + QByteArray("X-T: 1\r\n").repeated(100) + "\r\n", {}, true},
        {"trailers past the head limit", chunked + QByteArray("X-T: 1\r\n").repeated(9000) + "\r\n", kNotHttp},
        {"one empty line before the status line", "\r\n" + ok, {}, true},
        {"two empty lines before the status line", "\r\n\r\n" + ok, kNotHttp},
        {"not HTTP", "hello there\r\n\r\n", kNotHttp},
        {"a version that is not a number", "HTTP/1.x 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}", kNotHttp},
        {"a bare line feed in the head", "HTTP/1.1 200 OK\nContent-Length: 7\r\n\r\n{\"a\":1}", kNotHttp},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 8\r\n\r\n{\"a\":1}", kNotHttp},
        {"the same length twice", after("Content-Length: 7"), {}, true},
        {"a length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +7\r\n\r\n{\"a\":1}", kNotHttp},
        // A field line is a token, a colon and the value: a name with blanks before its colon, a name with
        // other characters, a line folded onto the one before and a NUL are not HTTP; so is a line without a
        // colon among the trailers or in an interim head.
        {"blanks before a field's colon",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n", kNotHttp},
        {"a tab before a field's colon", after("Content-Length\t: 9"), kNotHttp},
        {"a field name that is not a token", after("X(1): 2"), kNotHttp},
        {"a field line folded onto the one before", after("X-A: 1\r\n Transfer-Encoding: chunked"), kNotHttp},
        {"a NUL in a field value", after(QByteArray("X-A: 1\0", 7)), kNotHttp},
        {"blanks around a field value", after("Content-Length: \t7 "), {}, true},
        {"a trailer that is not a field", chunked + "not a field\r\n\r\n", kNotHttp},
        {"an interim head line that is not a field", "HTTP/1.1 100 Continue\r\nnot a field\r\n\r\n" + ok, kNotHttp},
        // A chunk's size line: hex digits, then nothing or the extensions after a ";".
        {"a chunk size with leading zeros", sized("00000000000000000007"), {}, true},
        {"blanks before a chunk's extension", sized("7 \t;x=y"), {}, true},
        {"a bad chunk size", sized("zz"), kNotHttp},
        {"a chunk size with 0x", sized("0x7"), kNotHttp},
        {"a chunk size cut by a NUL", sized(QByteArray("7\0zz", 4)), kNotHttp},
        {"a chunk size with a sign", sized("+7"), kNotHttp},
        {"a chunk size after a blank", sized(" 7"), kNotHttp},
        {"a chunk size before a blank", sized("7 "), kNotHttp},
        {"a chunk size past 63 bits", sized("8000000000000007"), kNotHttp},
        {"a chunk longer than its size", sized("6"), kNotHttp},
        // Chunks are the one transfer coding read: one under them, or chunks twice, is not HTTP.
        {"a coding under the chunks", sized("7").replace("chunked", "gzip, chunked"), kNotHttp},
        {"chunks twice", sized("7").replace("chunked", "chunked\r\nTransfer-Encoding: chunked"), kNotHttp},
        // "close" among the options ends the connection whatever else is asked; an answer framed by chunks
        // beside a length, or by chunks in HTTP/1.0, is read by its chunks and ends its connection too.
        {"close beside keep-alive", after("Connection: close, keep-alive"), {}},
        {"close and keep-alive in two fields", after("Connection: close\r\nConnection: Keep-Alive"), {}},
        {"HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 7\r\n\r\n{\"a\":1}", {}, true},
        {"a length beside chunks", sized("7").replace("\r\n\r\n7", "\r\nContent-Length: 3\r\n\r\n7"), {}},
        {"chunks in HTTP/1.0 kept alive",
         sized("7").replace("HTTP/1.1 200 OK", "HTTP/1.0 200 OK\r\nConnection: keep-alive"), {}},
        {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"a\":1}", QStringLiteral("Connection closed")},
        {"a status cut short", "HTTP/1.1 200", QStringLiteral("Connection closed")},
        {"nothing at all", "", QStringLiteral("Connection closed")},
        {"an error status", "HTTP/1.1 503 Busy\r\nContent-Length: 7\r\n\r\n{\"a\":1}", QStringLiteral("接口返回 HTTP 503")},
    };
}

// What a reader made of an answer fed in the given pieces, the connection closing after the last.
struct Read {
    QByteArray body;
    QString outcome;  // the failure's text, empty when complete
    bool reusable = false;
    QList<qint64> announced;  // the lengths told, each with the body bytes handed over before it
    bool operator==(const Read&) const = default;
};

void PrintTo(const Read& r, std::ostream* os) {
    *os << "body " << r.body.toStdString() << ", outcome " << r.outcome.toStdString() << ", reusable " << r.reusable
        << ", announced";
    for (const qint64 n : r.announced) *os << ' ' << n;
}

Read readInPieces(const QList<QByteArrayView>& pieces, qint64 maxBytes) {
    Read out;
    httpexchange::AnswerReader reader(maxBytes, [&out](QByteArrayView piece) { out.body += piece; },
                                      [&out](qint64 length) { out.announced << length << out.body.size(); });
    for (const QByteArrayView piece : pieces) reader.feed(piece);
    out.reusable = reader.reusable();
    reader.closed(QString());
    if (reader.failure()) out.outcome = describe(reader.failure());
    return out;
}

}  // namespace

TEST(HttpLoopback, ReadsEveryWayAnAnswerCanBeFramed) {
    for (const Framing& c : framings()) {
        SCOPED_TRACE(c.what);
        RawServer server([&c](int, int) { return whole(c.answer, true); });
        HTTP http(shortTimeouts());
        const auto out = test::tryRun(http.json(server.base(), QStringLiteral("/x"), std::nullopt, {}), 20s);
        if (c.error.isEmpty()) {
            ASSERT_TRUE(out.ok()) << out.error.toStdString();
            EXPECT_EQ(*out.value, (QJsonObject{{QStringLiteral("a"), 1}}));
        } else {
            EXPECT_EQ(out.error, c.error);
        }
    }
}

// An answer read piece by piece off the connection reads as it does whole, wherever it is cut.
TEST(HttpLoopback, ReadsAnAnswerCutIntoPiecesAsItReadsItWhole) {
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nX-T: 1\r\n\r\n";
    QList<QByteArray> bytes;
    for (const char c : chunked) bytes.append(QByteArray(1, c));
    struct Case {
        const char* what;
        QList<QByteArray> pieces;
        std::chrono::milliseconds gap;
    };
    const Case cases[] = {
        {"the line end after a chunk's data",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r", "\n0\r\n\r\n"}, 200ms},
        {"the end of the head", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r", "\nhello"}, 100ms},
        {"an interim answer's end", {"\r\nHTTP/1.1 100 Continue\r\n\r", "\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 100ms},
        {"every byte apart", bytes, 5ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawServer server([&c](int, int) { return RawServer::Reply{c.pieces, false, c.gap}; });
        HTTP http(shortTimeouts());
        const auto out = test::tryRun(http.data(server.url("/x"), QStringLiteral("GET"), std::nullopt, {}, 100), 20s);
        ASSERT_TRUE(out.ok()) << out.error.toStdString();
        EXPECT_EQ(*out.value, QByteArray("hello"));
    }
}

// The reader itself, fed every framing cut at every point and one byte at a time: the same body, outcome
// and reusability as whole.
TEST(HttpAnswerReader, ReadsEveryCutOfAnAnswerAsTheWhole) {
    for (const Framing& c : framings()) {
        SCOPED_TRACE(c.what);
        for (const qint64 cap : {qint64(1000), qint64(3)}) {
            const Read whole = readInPieces({c.answer}, cap);
            if (cap == 1000) {
                EXPECT_EQ(whole.outcome, c.error);
                EXPECT_EQ(whole.reusable, c.kept);
            }
            QList<QByteArrayView> bytes;
            for (qsizetype i = 0; i < c.answer.size(); ++i) bytes.append(QByteArrayView(c.answer).sliced(i, 1));
            EXPECT_EQ(readInPieces(bytes, cap), whole) << "one byte at a time, cap " << cap;
            // Every cut of a short answer; of a long one, cuts spread over it.
            const qsizetype stride = std::max<qsizetype>(1, c.answer.size() / 300);
            for (qsizetype cut = 1; cut < c.answer.size(); cut += stride) {
                const QByteArrayView all(c.answer);
                ASSERT_EQ(readInPieces({all.first(cut), all.sliced(cut)}, cap), whole) << "cut at " << cut << ", cap " << cap;
            }
        }
    }
}

// The length of an accepted answer is told once, before any of its body, and only when the head announced
// it within the cap: a body in chunks, one that ends with the connection, an error, an oversize or an empty
// answer tells none.
TEST(HttpAnswerReader, TellsTheAnnouncedLengthBeforeTheBody) {
    const struct {
        const char* what;
        QByteArray answer;
        QList<qint64> announced;  // the length, then the body bytes before it
    } cases[] = {
        {"a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {5, 0}},
        {"a length after an interim answer",
         "HTTP/1.1 100 Continue\r\nContent-Length: 9\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {5, 0}},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {}},
        {"up to the end of the connection", "HTTP/1.0 200 OK\r\n\r\nhello", {}},
        {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", {}},
        {"an empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {0, 0}},
        {"an error status", "HTTP/1.1 503 Busy\r\nContent-Length: 5\r\n\r\nhello", {}},
        {"over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readInPieces({c.answer}, 10).announced, c.announced);
    }
}

// A request goes out on a second connection only when none of it can have reached the peer: a kept
// connection seen closed before the request is written is replaced; one that closes after the request
// went out fails the call (a POST the peer acted on is never sent twice).
TEST(HttpLoopback, SendsARequestAgainOnlyWhenNoneOfItCanHaveReachedThePeer) {
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
    RawServer server([&ok](int connection, int request) {
        // The second connection reads its second request, acts on it and closes without an answer.
        if (connection == 1 && request == 1) return whole(QByteArray(), true);
        return whole(ok);
    });
    HTTP http(shortTimeouts());
    const QJsonObject body{{QStringLiteral("name"), QStringLiteral("w")}};
    ASSERT_TRUE(test::tryRun(http.json(server.base(), QStringLiteral("/browser/add"), body, {}), 20s).ok());

    // The peer closes the kept connection; the next request, started before any event is handled, sees it
    // closed before writing and goes over a new one.
    server.connection(0)->close();
    const auto second = test::tryRun(http.json(server.base(), QStringLiteral("/browser/add"), body, {}), 20s);
    EXPECT_TRUE(second.ok()) << second.error.toStdString();
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.requests(), 2);

    // Closed after the request went out: the call fails and the peer saw the request once.
    EXPECT_EQ(errorOf(http.json(server.base(), QStringLiteral("/browser/add"), body, {})), QStringLiteral("Connection closed"));
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(server.connections(), 2);

    // A new connection that drops the request is a failure too.
    RawServer silent([](int, int) { return whole(QByteArray(), true); });
    EXPECT_EQ(errorOf(http.json(silent.base(), QStringLiteral("/x"), std::nullopt, {})), QStringLiteral("Connection closed"));
    EXPECT_EQ(silent.connections(), 1);
}

// Bytes nobody asked for, waiting on a kept connection in the kernel when the next request starts, belong
// to no request: the connection is not used again.
TEST(HttpLoopback, AConnectionWithUnreadBytesIsNotReused) {
    struct Case {
        const char* what;
        QByteArray stray;
    };
    const Case cases[] = {
        {"an answer nobody asked for", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"stray\":1}"},
        {"a line break", "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawServer server([](int connection, int request) {
            const QByteArray body = QStringLiteral(R"({"c":%1,"r":%2})").arg(connection).arg(request).toLatin1();
            return whole("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        });
        HTTP http(shortTimeouts());
        ASSERT_TRUE(test::tryRun(http.json(server.base(), QStringLiteral("/x"), std::nullopt, {}), 20s).ok());
        server.connection(0)->write(c.stray);
        server.connection(0)->flush();
        const auto out = test::tryRun(http.json(server.base(), QStringLiteral("/x"), std::nullopt, {}), 20s);
        ASSERT_TRUE(out.ok()) << out.error.toStdString();
        EXPECT_EQ(*out.value, (QJsonObject{{QStringLiteral("c"), 1}, {QStringLiteral("r"), 0}}));
    }
}

// An answer that asks to close among other options, or that is framed two ways, ends its connection even
// when the peer keeps it open: the next request goes over a new one.
TEST(HttpLoopback, AConnectionTheAnswerEndsIsNotReused) {
    struct Case {
        const char* what;
        QByteArray head;  // the status line and the fields before the framing
        bool chunks;      // the body in one chunk, else by its length
        bool kept;        // the second request goes over the first one's connection
    };
    const Case cases[] = {
        {"kept alive", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n", false, true},
        {"close beside keep-alive", "HTTP/1.1 200 OK\r\nConnection: close, keep-alive\r\n", false, false},
        {"close and keep-alive in two fields", "HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: keep-alive\r\n", false, false},
        {"a length beside chunks", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", true, false},
        {"chunks in HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawServer server([&c](int connection, int request) {
            const QByteArray body = QStringLiteral(R"({"c":%1,"r":%2})").arg(connection).arg(request).toLatin1();
            const QByteArray size = QByteArray::number(body.size(), c.chunks ? 16 : 10);
            return whole(c.chunks ? c.head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n"
                                  : c.head + "Content-Length: " + size + "\r\n\r\n" + body);
        });
        HTTP http(shortTimeouts());
        // The second answer comes as the second on the first connection, or as the first on a new one.
        for (const auto& [connection, request] : {std::pair(0, 0), c.kept ? std::pair(0, 1) : std::pair(1, 0)}) {
            const auto out = test::tryRun(http.json(server.base(), QStringLiteral("/x"), std::nullopt, {}), 20s);
            ASSERT_TRUE(out.ok()) << out.error.toStdString();
            EXPECT_EQ(*out.value, (QJsonObject{{QStringLiteral("c"), connection}, {QStringLiteral("r"), request}}));
        }
        EXPECT_EQ(server.connections(), c.kept ? 1 : 2);
    }
}

TEST(HttpBase, CheckedBaseFollowsTheRawText) {
    struct Case {
        const char* text;
        bool local;
        const char* error;  // "" passes
    };
    const char* bad = "接口地址格式不正确";
    const char* notLocal = "比特 API 只允许连接本机";
    const char* notHttps = "Orv 地址必须使用 HTTPS";
    const Case cases[] = {
        {"http://127.0.0.1:54345", true, ""},
        {"http://LOCALHOST:54345/", true, ""},
        {"http://[::1]:54345", true, ""},
        {"http://localhost", true, ""},
        {"https://127.0.0.1:54345", true, notLocal},
        {"http://192.168.1.5:54345", true, notLocal},
        {"HTTP://127.0.0.1:54345", true, notLocal},
        {"http://127.0.0.2:54345", true, notLocal},
        {"http://127.0.0.1:54345/api", true, bad},
        {"http://127.0.0.1:54345?x=1", true, bad},
        {"http://127.0.0.1:54345/?", true, bad},
        {"http://127.0.0.1:54345#top", true, bad},
        {"http://user@127.0.0.1:54345", true, bad},
        {"http://user:pw@127.0.0.1:54345", true, bad},
        {"http://@127.0.0.1:54345", true, bad},
        {"127.0.0.1:54345", true, bad},
        {"", true, bad},
        {"http://", true, bad},
        {" http://127.0.0.1:54345", true, bad},
        {"http://127.0.0.1:54345\n", true, bad},
        {"http://127.0.0.1:99999", true, bad},
        {"https://orv.example.com", false, ""},
        {"https://orv.example.com/", false, ""},
        {"http://localhost:8080", false, ""},
        {"http://127.0.0.1:8080/", false, ""},
        {"http://orv.example.com", false, notHttps},
        {"HTTPS://orv.example.com", false, notHttps},
        {"ftp://orv.example.com", false, notHttps},
        {"http://192.168.1.5", false, notHttps},
        {"https://orv.example.com/api", false, bad},
        {"https://u:p@orv.example.com", false, bad},
    };
    for (const auto& c : cases) {
        QString error;
        try {
            HTTP::checkedBase(QString::fromUtf8(c.text), c.local);
        } catch (const std::exception& e) {
            error = describe(e);
        }
        EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.text << " local=" << c.local;
    }
    EXPECT_EQ(HTTP::baseText(HTTP::checkedBase("http://127.0.0.1:54345/", true)), "http://127.0.0.1:54345");
}
