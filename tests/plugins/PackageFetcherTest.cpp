// The package fetch against a loopback stand-in of the Orv server: the one percent-encoded query value,
// the credential header, the per-name cache and what failures leave in it.
#include "core/plugins/PackageFetcher.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "support/HttpStandIn.h"
#include "support/PackageFixtures.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

// The only path the server answers; every fetch request goes to the base address plus this path.
const std::string kPath = "/api/img/ext/pkg";
// A name with non-ASCII characters and spaces, used to exercise percent-encoding and as the cache
// key.
const QString kSeat = QStringLiteral("直播席位 · Orv");

// Builds a package with one background.js file; passing another script gives different content
// under the same name and version.
PluginPackage packageOf(const QString& name, const QString& version, const QByteArray& script = "x") {
    return test::makePackage(name, version, {{QStringLiteral("background.js"), script}});
}

// The JSON text of a package as the server returns it.
std::string bodyOf(const PluginPackage& p) { return json::write(p.toJson().toObject()).toStdString(); }

class PackageFetcherTest : public ::testing::Test {
protected:
    // A header source that counts its calls in m_headerCalls, so tests can tell whether a fetch
    // asked for the credential at all.
    PackageFetcher::HeaderSource credential() {
        return [this] {
            ++m_headerCalls;
            return HttpHeaders{{QStringLiteral("X-Push-Token"), QStringLiteral("device-credential")}};
        };
    }
    // Each call replaces the GET handler for kPath, so later requests get the newer answer.
    void serve(const PluginPackage& p) { m_server.on("GET", kPath, test::HttpStandIn::json(bodyOf(p))); }
    void serve(std::string body, int status = 200) { m_server.on("GET", kPath, test::HttpStandIn::json(std::move(body), status)); }

    // Uses the counting credential unless the test passes its own header source, and fetches from
    // the server's base address with a trailing slash, allowing up to 20 s.
    test::Outcome<PluginPackage> fetch(const Plugin& plugin, PackageFetcher::HeaderSource headers = {}) {
        if (!headers) headers = credential();
        return test::tryRun(m_fetcher.fetch(plugin, m_server.base() + u'/', std::move(headers)), 20s);
    }

    test::HttpStandIn m_server;
    HTTP m_http{HttpTimeouts{5000ms, 10000ms}};
    PackageFetcher m_fetcher{m_http};
    int m_headerCalls = 0;
};

}  // namespace

// The plugin name is sent as the single ext_key query value. Its UTF-8 bytes are percent-encoded,
// space becomes %20 rather than '+', the reserved characters + & = # / ? % are encoded, and - _ .
// ~ stay as they are.
TEST_F(PackageFetcherTest, NameTravelsAsOnePercentEncodedQueryValue) {
    struct Case { QString name; std::string encoded; };
    const Case cases[] = {
        {kSeat, "ext_key=%E7%9B%B4%E6%92%AD%E5%B8%AD%E4%BD%8D%20%C2%B7%20Orv"},
        {QStringLiteral("a+b&c=d#e/f?g%h i"), "ext_key=a%2Bb%26c%3Dd%23e%2Ff%3Fg%25h%20i"},
        {QStringLiteral("Plain-name_1.0~x"), "ext_key=Plain-name_1.0~x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        // Clearing the recorded requests lets each case count exactly the one request it caused.
        m_server.clearRequests();
        serve(packageOf(c.name, QStringLiteral("1.0")));
        const auto out = fetch(Plugin(QStringLiteral("slug"), c.name, QStringLiteral("1.0")));
        ASSERT_TRUE(out.ok()) << out.error.toStdString();
        EXPECT_EQ(out.value->extKey, c.name);
        const auto seen = m_server.requests(kPath);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].target, kPath + "?" + c.encoded);
        ASSERT_EQ(seen[0].params.size(), 1u);
        // The server's decoded parameter gives back the original name, so the encoding
        // round-trips.
        EXPECT_EQ(QString::fromStdString(seen[0].params.find("ext_key")->second), c.name);
        EXPECT_EQ(seen[0].header("X-Push-Token"), "device-credential");
        // The request is a GET that carries the credential header and has no body.
        EXPECT_TRUE(seen[0].body.empty());
    }
}

// The cache is keyed by plugin name, and a hit needs the cached version to equal the wanted
// version as a string; a hit sends no request and does not call the header source.
TEST_F(PackageFetcherTest, CacheIsPerNameAndExactVersion) {
    const Plugin seat(QStringLiteral("live-seat"), kSeat, QStringLiteral("1.0"));
    serve(packageOf(kSeat, QStringLiteral("1.0"), "first"));
    ASSERT_TRUE(fetch(seat).ok());

    // Same name and version: no request, even though the server now has other content under 1.0.
    serve(packageOf(kSeat, QStringLiteral("1.0"), "second"));
    // A different slug with the same name and version is still a hit, so the slug is not part of
    // the cache key.
    const auto again = fetch(Plugin(QStringLiteral("other-slug"), kSeat, QStringLiteral("1.0")));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value->validated().value(QStringLiteral("background.js")), QByteArray("first"));
    EXPECT_EQ(m_server.count(kPath), 1u);
    EXPECT_EQ(m_headerCalls, 1);

    // "1.0.0" is not "1.0": another download, and its package replaces the entry.
    serve(packageOf(kSeat, QStringLiteral("1.0.0")));
    // Versions are compared as text, so "1.0.0" misses an entry for "1.0".
    ASSERT_TRUE(fetch(Plugin(seat.id, kSeat, QStringLiteral("1.0.0"))).ok());
    EXPECT_EQ(m_server.count(kPath), 2u);
    EXPECT_EQ(m_fetcher.cached(kSeat)->version, QStringLiteral("1.0.0"));

    // The server answers another version than the wanted one: accepted and cached, and the next call for
    // the wanted version downloads again.
    serve(packageOf(kSeat, QStringLiteral("1.1")));
    // Requests so far: 1.0, 1.0.0, then 1.2, which the server answers with 1.1. The cached 1.1
    // cannot satisfy the next call for 1.2, so that call downloads again and the count reaches 4.
    const auto other = fetch(Plugin(seat.id, kSeat, QStringLiteral("1.2")));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other.value->version, QStringLiteral("1.1"));
    EXPECT_EQ(m_fetcher.cached(kSeat)->version, QStringLiteral("1.1"));
    ASSERT_TRUE(fetch(Plugin(seat.id, kSeat, QStringLiteral("1.2"))).ok());
    EXPECT_EQ(m_server.count(kPath), 4u);

    // Another name has its own entry.
    serve(packageOf(QStringLiteral("Other"), QStringLiteral("1.1")));
    ASSERT_TRUE(fetch(Plugin(QStringLiteral("o"), QStringLiteral("Other"), QStringLiteral("1.1"))).ok());
    // Fetching "Other" adds its own entry and leaves kSeat's entry in place.
    EXPECT_EQ(m_fetcher.cached(kSeat)->extKey, kSeat);
    EXPECT_EQ(m_fetcher.cached(QStringLiteral("Other"))->extKey, QStringLiteral("Other"));
}

// Each failure sends exactly one request, passes its error text up unchanged and leaves the cached
// 1.0 package as it was.
TEST_F(PackageFetcherTest, FailuresPassUpAndKeepTheCachedPackage) {
    const Plugin seat(QStringLiteral("live-seat"), kSeat, QStringLiteral("1.0"));
    serve(packageOf(kSeat, QStringLiteral("1.0")));
    ASSERT_TRUE(fetch(seat).ok());
    // A copy of the cached package, taken before the failures, to compare against after each one.
    const PluginPackage kept = *m_fetcher.cached(kSeat);
    const Plugin wanted(seat.id, kSeat, QStringLiteral("2.0"));

    PluginPackage badDigest = packageOf(kSeat, QStringLiteral("2.0"));
    // Changes the recorded digest of the package's second file, so validation fails with the
    // digest error.
    badDigest.files[1].sha256 = QString(64, u'0');
    PluginPackage wrongManifest = packageOf(QStringLiteral("Other"), QStringLiteral("2.0"));
    // The package is labelled with the seat's name, but the manifest inside it was built for
    // "Other".
    wrongManifest.extKey = kSeat;
    QJsonObject missingKey = packageOf(kSeat, QStringLiteral("2.0")).toJson().toObject();
    // Without "files" the JSON decoding fails, and the error names the missing key's path.
    missingKey.remove(QStringLiteral("files"));

    struct Case { const char* what; std::function<void()> arrange; QString expected; };
    const std::vector<Case> cases = {
        {"digest mismatch", [&] { serve(badDigest); }, QStringLiteral("插件包校验失败，未修改已安装版本")},
        {"manifest of another plugin", [&] { serve(wrongManifest); }, QStringLiteral("插件身份或 manifest 不匹配")},
        {"server error", [&] { serve(R"({"error":"x"})", 404); }, QStringLiteral("接口返回 HTTP 404")},
        {"withdrawn credential", [&] { serve("{}", 401); },
         QStringLiteral("接口返回 HTTP 401，连接身份已失效或权限不足")},
        {"not an object", [&] { serve("[]"); }, QStringLiteral("响应不是 JSON 对象")},
        {"missing key", [&] { serve(json::write(missingKey).toStdString()); },
         QStringLiteral("JSON decoding failed: missing key package.\"files\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const std::size_t before = m_server.count(kPath);
        const auto out = fetch(wanted);
        EXPECT_EQ(out.error, c.expected);
        // Failures are not retried: each case adds exactly one request.
        EXPECT_EQ(m_server.count(kPath), before + 1);
        EXPECT_EQ(m_fetcher.cached(kSeat), kept);
    }

    // Without a device credential nothing is sent at all.
    serve(packageOf(kSeat, QStringLiteral("2.0")));
    const std::size_t before = m_server.count(kPath);
    // When the header source throws, its error is the fetch error, no request is sent and the
    // cache stays as it was.
    const auto refused = fetch(wanted, []() -> HttpHeaders { throw WendarError(QStringLiteral("请先连接 Orv，或迁移本机旧Wendar")); });
    EXPECT_EQ(refused.error, QStringLiteral("请先连接 Orv，或迁移本机旧Wendar"));
    EXPECT_EQ(m_server.count(kPath), before);
    EXPECT_EQ(m_fetcher.cached(kSeat), kept);

    // A later valid answer replaces the entry.
    ASSERT_TRUE(fetch(wanted).ok());
    EXPECT_EQ(m_fetcher.cached(kSeat)->version, QStringLiteral("2.0"));
}

// Addresses are refused before the header source is called and before any connection is made. An
// uppercase HTTP scheme is refused even for a loopback host, and an https base whose path does not
// end in '/' gets the address-format error.
TEST_F(PackageFetcherTest, TheCredentialGoesOnlyToAnHttpsOrLoopbackServer) {
    const Plugin plugin(QStringLiteral("probe"), QStringLiteral("Probe"), QStringLiteral("1.0.0"));
    struct Case { QString base; QString error; };
    const Case cases[] = {
        {QStringLiteral("http://orv.example.test/"), QStringLiteral("Orv 地址必须使用 HTTPS")},
        {QStringLiteral("ftp://127.0.0.1/"), QStringLiteral("Orv 地址必须使用 HTTPS")},
        {QStringLiteral("HTTP://127.0.0.1:1/"), QStringLiteral("Orv 地址必须使用 HTTPS")},
        {QStringLiteral("https://orv.example.test/api"), QStringLiteral("接口地址格式不正确")},
    };
    for (const auto& c : cases) {
        const auto out = test::tryRun(m_fetcher.fetch(plugin, c.base, credential()), 20s);
        EXPECT_EQ(out.error, c.error) << c.base.toStdString();
    }
    // No case asked for the credential or reached the server.
    EXPECT_EQ(m_headerCalls, 0);
    EXPECT_EQ(m_server.total(), 0);
}
