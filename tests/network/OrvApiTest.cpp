// The Orv server's endpoints as the agent calls them: paths, methods, headers and bodies on the wire,
// the package query encoding, the server-address rule before anything is sent, and the reply checks that
// the HTTP client gives every call.
#include "core/network/OrvApi.h"
#include "support/HttpStandIn.h"
#include "support/OrvCalls.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

// Runs the task to completion with a 20-second limit and keeps only its error text, so an empty
// QString means the call succeeded; the tests compare this text against the exact message the
// client produces.
template <typename T> QString errorOf(QCoro::Task<T> task) {
    const auto out = test::tryRun(std::move(task), 20s);
    return out.ok() ? QString() : out.error;
}

}  // namespace

TEST(OrvApi, SendsEachEndpointWithItsHeaderAndBody) {
    test::HttpStandIn server;
    server.on("POST", "/api/login", test::HttpStandIn::json(R"({"token":"admin-t","role":"admin"})"));
    server.on("POST", "/api/img/ext/token/pkg", test::HttpStandIn::json(R"({"token":"device-c"})"));
    server.on("POST", "/api/ext/helper/hello", test::HttpStandIn::json(R"({"protocol":2})"));
    server.on("GET", "/api/img/ext/pkg", test::HttpStandIn::json(R"({"ext_key":"x","version":"1","files":[]})"));
    auto http = std::make_shared<HTTP>(HttpTimeouts{2s, 5s});
    // The base ends in a slash, yet every recorded target below starts with a single "/api", so
    // joining base and path must not produce a doubled slash.
    const QString base = server.base() + "/";

    // The password mixes a space, '@' and non-ASCII text to check that it reaches the JSON body as
    // plain UTF-8, unescaped.
    const QJsonObject login = test::runSync(OrvApi::login(http, base, "admin", "p@ss 中"));
    EXPECT_EQ(login.value("token").toString(), "admin-t");
    test::runSync(OrvApi::issueCredential(http, base, "admin-t", "Mac Wendar"));
    const QJsonObject report{{"protocol", 2}, {"machine_id", "mac-1"}};
    EXPECT_TRUE(OrvApi::speaksHelloProtocol(test::runSync(test::orvHello(http, base, "device-c", report))));
    test::runSync(test::orvPackage(http, base, "device-c", QStringLiteral("直播席位 · Orv")));

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/login");
    // Keys are expected in alphabetical order, as QJsonObject stores them, so the raw bytes can be
    // compared instead of parsed JSON.
    EXPECT_EQ(reqs[0].bodyBytes(), QByteArray(R"({"password":"p@ss 中","username":"admin"})"));
    // Login carries no token header. The credential call carries the admin token in X-Token, and
    // hello and package carry the device credential in X-Push-Token, never both.
    EXPECT_FALSE(reqs[0].hasHeader("X-Token"));
    EXPECT_FALSE(reqs[0].hasHeader("X-Push-Token"));

    EXPECT_EQ(reqs[1].target, "/api/img/ext/token/pkg");
    EXPECT_EQ(reqs[1].header("X-Token"), "admin-t");
    EXPECT_FALSE(reqs[1].hasHeader("X-Push-Token"));
    EXPECT_EQ(reqs[1].bodyBytes(), QByteArray(R"({"machine_label":"Mac Wendar"})"));

    EXPECT_EQ(reqs[2].target, "/api/ext/helper/hello");
    EXPECT_EQ(reqs[2].header("X-Push-Token"), "device-c");
    EXPECT_FALSE(reqs[2].hasHeader("X-Token"));
    EXPECT_EQ(reqs[2].bodyBytes(), QByteArray(R"({"machine_id":"mac-1","protocol":2})"));

    EXPECT_EQ(reqs[3].method, "GET");
    // The package name is percent-encoded from its UTF-8 bytes, with each space as %20 rather than
    // '+'.
    EXPECT_EQ(reqs[3].target,
              "/api/img/ext/pkg?ext_key=%E7%9B%B4%E6%92%AD%E5%B8%AD%E4%BD%8D%20%C2%B7%20Orv");
    EXPECT_EQ(reqs[3].header("X-Push-Token"), "device-c");
    // A GET sends no body and therefore no Content-Type header.
    EXPECT_TRUE(reqs[3].body.empty());
    EXPECT_FALSE(reqs[3].hasHeader("Content-Type"));
}

TEST(OrvApi, PackageQueryIsOneEncodedItem) {
    // Reserved query characters are escaped so the whole name stays one ext_key value. The
    // unreserved characters - . _ ~ pass through, and an empty name still yields the key with an
    // empty value.
    EXPECT_EQ(OrvApi::packagePath("a+b&c=d"), "/api/img/ext/pkg?ext_key=a%2Bb%26c%3Dd");
    EXPECT_EQ(OrvApi::packagePath("Probe-1.0_x~"), "/api/img/ext/pkg?ext_key=Probe-1.0_x~");
    EXPECT_EQ(OrvApi::packagePath(""), "/api/img/ext/pkg?ext_key=");
}

TEST(OrvApi, HelloProtocolMustBeTheNumberTwo) {
    // Both integer 2 and double 2.0 pass, since JSON numbers compare by value. The string "2",
    // another number or a missing key all fail.
    EXPECT_TRUE(OrvApi::speaksHelloProtocol(QJsonObject{{"protocol", 2}}));
    EXPECT_TRUE(OrvApi::speaksHelloProtocol(QJsonObject{{"protocol", 2.0}}));
    EXPECT_FALSE(OrvApi::speaksHelloProtocol(QJsonObject{{"protocol", "2"}}));
    EXPECT_FALSE(OrvApi::speaksHelloProtocol(QJsonObject{{"protocol", 3}}));
    EXPECT_FALSE(OrvApi::speaksHelloProtocol(QJsonObject{}));
}

TEST(OrvApi, RefusesBadBasesAndBadRepliesWithTheClientsTexts) {
    test::HttpStandIn server;
    server.on("POST", "/api/login", test::HttpStandIn::json("[]"));
    server.on("POST", "/api/ext/helper/hello", test::HttpStandIn::redirect("https://elsewhere.example/", 302));
    server.on("GET", "/api/img/ext/pkg", test::HttpStandIn::status(403));
    auto http = std::make_shared<HTTP>(HttpTimeouts{2s, 5s});

    // Plain http to another machine would carry the credential in the clear: refused before sending.
    EXPECT_EQ(errorOf(test::orvHello(http, "http://orv.example.com", "device-c", {})),
              QStringLiteral("Orv 地址必须使用 HTTPS"));
    // An https base that already carries a path is rejected as malformed. The zero total shows
    // that neither refusal made a request.
    EXPECT_EQ(errorOf(test::orvPackage(http, "https://orv.example.com/api", "device-c", "x")),
              QStringLiteral("接口地址格式不正确"));
    EXPECT_EQ(server.total(), 0u);

    // A JSON array is valid JSON but not an object, so login fails.
    EXPECT_EQ(errorOf(OrvApi::login(http, server.base(), "a", "b")), QStringLiteral("响应不是 JSON 对象"));
    // The 302 comes back as an error with its status rather than being followed.
    EXPECT_EQ(errorOf(test::orvHello(http, server.base(), "device-c", {})), QStringLiteral("接口返回 HTTP 302"));
    // A 403 gets an explanation appended to the plain status text.
    EXPECT_EQ(errorOf(test::orvPackage(http, server.base(), "device-c", "x")),
              QStringLiteral("接口返回 HTTP 403，连接身份已失效或权限不足"));
    // A credential that would smuggle a header line is never sent.
    EXPECT_EQ(errorOf(test::orvHello(http, server.base(), "c\r\nX-Other: 1", {})),
              QStringLiteral("请求头含有非法字符，已拒绝发送"));
    // Only the redirected hello reached the server; the one with CR/LF in its credential was
    // stopped before sending.
    EXPECT_EQ(server.count("/api/ext/helper/hello"), 1u);
}
