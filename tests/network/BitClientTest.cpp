// The browser's local-API client: discovery from the browser's configuration file in a temporary HOME,
// the allowed paths, the success flag, paging, ports, process ids and the browser's files on disk. The
// browser stand-in keeps a window table (no real browser here); shapes the real browser might send are
// scripted on a plain loopback server.
#include "core/network/BitClient.h"
#include "util/Errors.h"
#include "support/BitStandIn.h"
#include "support/HttpStandIn.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

// The product's own bounds: a loaded sanitizer build may pause a stand-in for seconds.
std::shared_ptr<HTTP> newHttp() { return std::make_shared<HTTP>(HttpTimeouts{15s, 30s}); }

// Runs the task with a 30 s limit and returns its error text, or an empty string on success, so
// comparing against an expected text also catches an unexpected success.
template <typename T> QString errorOf(QCoro::Task<T> task) {
    const auto out = test::tryRun(std::move(task), 30s);
    return out.ok() ? QString() : out.error;
}

// Turns a thrown std::exception into its describe() text; other exception types propagate.
QString errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return describe(e);
    }
    return {};
}

test::BitStandInOptions fakeBrowsers(QString key = {}) {
    test::BitStandInOptions o;
    o.key = std::move(key);
    o.realBrowsers = false;
    return o;
}

// A server answering one browser path with a fixed reply object.
void answer(test::HttpStandIn& server, const std::string& path, const char* reply) {
    // The tests re-register a path with a new reply and expect the newest one to answer.
    server.on("POST", path, test::HttpStandIn::json(reply));
}

}  // namespace

TEST(BitClient, DiscoversTheApiFromTheBrowsersConfiguration) {
    test::TempHome home;
    struct Case {
        const char* name;
        QByteArray file;
        QString address;  // expected, when it passes
        QString key;
        QString error;    // expected failure, or empty
    };
    const QString addr = QStringLiteral("http://127.0.0.1:54345");
    const QString noApi = QStringLiteral("比特未启用 Local API，请打开比特的本地接口设置");
    // enableAuth drops the token only when it is the JSON boolean false: the text "false" or a
    // missing flag keeps it. A non-text token gives an empty key, and the address is kept
    // unnormalised.
    const Case cases[] = {
        {"auth off keeps no key", R"({"localServerAddress":"http://127.0.0.1:54345","enableAuth":false,"authToken":"t1"})", addr, "", ""},
        {"auth on", R"({"localServerAddress":"http://127.0.0.1:54345","enableAuth":true,"authToken":"t1"})", addr, "t1", ""},
        {"auth absent", R"({"localServerAddress":"http://127.0.0.1:54345","authToken":"t1"})", addr, "t1", ""},
        {"auth as text", R"({"localServerAddress":"http://127.0.0.1:54345","enableAuth":"false","authToken":"t1"})", addr, "t1", ""},
        {"no key at all", R"({"localServerAddress":"http://127.0.0.1:54345"})", addr, "", ""},
        {"token not text", R"({"localServerAddress":"http://127.0.0.1:54345","authToken":5})", addr, "", ""},
        {"address kept as written", R"({"localServerAddress":"http://LOCALHOST:54345/"})", "http://LOCALHOST:54345/", "", ""},
        {"remote address", R"({"localServerAddress":"http://192.168.0.2:54345"})", "", "", "比特 API 只允许连接本机"},
        {"address with a path", R"({"localServerAddress":"http://127.0.0.1:54345/api"})", "", "", "接口地址格式不正确"},
        {"no address", R"({"enableAuth":true,"authToken":"t1"})", "", "", noApi},
        {"empty object", R"({})", "", "", noApi},
        {"address not text", R"({"localServerAddress":54345})", "", "", noApi},
        {"top level array", R"([{"localServerAddress":"http://127.0.0.1:54345"}])", "", "", "响应不是 JSON 对象"},
    };
    for (const auto& c : cases) {
        // Every case overwrites the same configuration file under the temporary HOME, which
        // configPath resolves into.
        home.write(test::BitStandIn::configRelativePath(), c.file);
        BitDiscovery found;
        const QString e = errorOf([&] { found = BitClient::discover(BitClient::configPath()); });
        EXPECT_EQ(e, c.error) << c.name;
        if (c.error.isEmpty()) {
            EXPECT_EQ(found.address, c.address) << c.name;
            EXPECT_EQ(found.key, c.key) << c.name;
        }
    }
    // The platform's own texts for a file that is not JSON or not there.
    home.write(test::BitStandIn::configRelativePath(), "{not json");
    // The text comes from the platform, so only its presence is checked.
    EXPECT_FALSE(errorOf([] { BitClient::discover(BitClient::configPath()); }).isEmpty());
    QFile::remove(home.file(test::BitStandIn::configRelativePath()));
    EXPECT_FALSE(errorOf([] { BitClient::discover(BitClient::configPath()); }).isEmpty());
    // An oversized file is refused without reading it whole.
    home.write(test::BitStandIn::configRelativePath(), QByteArray(2 << 20, ' '));
    EXPECT_TRUE(errorOf([] { BitClient::discover(BitClient::configPath()); }).contains("larger than"));
}

TEST(BitClient, FindsTheStandInFromItsConfigurationAndSendsTheKey) {
    test::TempHome home;
    test::BitStandIn bit(fakeBrowsers("k-123"));
    bit.addWindows(3);
    test::BitStandIn::writeConfig(home.path(), bit.config());

    const BitDiscovery found = BitClient::discover(BitClient::configPath());
    const BitClient client(found.address + "/", found.key, newHttp());
    EXPECT_EQ(client.base(), bit.base());
    EXPECT_EQ(test::runSync(client.profiles()).size(), 3);
    const auto req = bit.server().requests("/browser/list").at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/browser/list");
    EXPECT_EQ(req.header("x-api-key"), "k-123");
    // The first list request is page 0 with pageSize 100, compared byte for byte, so key order
    // matters.
    EXPECT_EQ(req.bodyBytes(), QByteArray(R"({"page":0,"pageSize":100})"));

    // A wrong key: the stand-in refuses as the browser would, with the client's status text.
    const BitClient wrong(bit.base(), "other", newHttp());
    EXPECT_EQ(errorOf(wrong.profiles()), QStringLiteral("接口返回 HTTP 401，连接身份已失效或权限不足"));
}

TEST(BitClient, RefusesNonLocalBasesAndPathsOutsideTheList) {
    // https to loopback is refused with the same text as a remote host.
    EXPECT_EQ(errorOf([] { BitClient("https://127.0.0.1:54345", "", newHttp()); }),
              QStringLiteral("比特 API 只允许连接本机"));
    EXPECT_EQ(errorOf([] { BitClient("http://10.0.0.1:54345", "", newHttp()); }),
              QStringLiteral("比特 API 只允许连接本机"));
    EXPECT_EQ(errorOf([] { BitClient("http://127.0.0.1:54345/x", "", newHttp()); }),
              QStringLiteral("接口地址格式不正确"));
    EXPECT_EQ(BitClient("http://127.0.0.1:54345/", "", newHttp()).base(), "http://127.0.0.1:54345");

    test::HttpStandIn server;
    server.onAny(test::HttpStandIn::json(R"({"success":true})"));
    const BitClient client(server.base(), "", newHttp());
    // Paths must match the list exactly: a trailing slash, a missing leading slash or an empty
    // path are all refused, and server.total() of 0 proves none reached the network.
    for (const char* path : {"/browser/update", "/browser/list/", "/json/version", "browser/list", ""})
        EXPECT_EQ(errorOf(client.call(QString::fromLatin1(path), {})), QStringLiteral("未允许的比特操作")) << path;
    EXPECT_EQ(server.total(), 0u);
    for (const QString& path : BitClient::allowedPaths()) EXPECT_TRUE(test::tryRun(client.call(path, {})).ok());
    // Ten requests, one for each allowed path.
    EXPECT_EQ(server.total(), 10u);
}

TEST(BitClient, NeedsSuccessTrueInEveryReply) {
    test::HttpStandIn server;
    const BitClient client(server.base(), "", newHttp());
    const QString failed = QStringLiteral("比特操作未完成：/browser/open（请在比特中确认 API 已启用、账号与窗口可用）");
    // success must be the JSON value true: false, missing, text or the number 1 all fail with the
    // same text.
    for (const char* reply : {R"({"success":false})", R"({})", R"({"success":"true"})", R"({"success":1})"}) {
        answer(server, "/browser/open", reply);
        EXPECT_EQ(errorOf(client.call("/browser/open", QJsonObject{{"id", "w1"}, {"queue", true}})), failed) << reply;
    }
    answer(server, "/browser/open", R"({"success":true,"data":{"x":1}})");
    // An empty body is sent as "{}", and a given body keeps its key order (id, queue).
    EXPECT_EQ(test::runSync(client.call("/browser/open", {})).value("data").toObject().value("x").toInt(), 1);
    EXPECT_EQ(server.requests("/browser/open").back().bodyBytes(), QByteArray("{}"));
    EXPECT_EQ(server.requests("/browser/open").front().bodyBytes(), QByteArray(R"({"id":"w1","queue":true})"));
}

TEST(BitClient, PagesThroughTheWindowList) {
    struct Case {
        int windows;
        std::size_t requests;
        QString error;
    };
    // Pages hold 100 windows: 99 needs 1 request, 100 needs 2 because a short page ends the list,
    // and 250 needs 3. With 9999, page 99 holds 99 and paging stops at 100 requests. With 10000,
    // page 99 is full, and the cap of 100 requests turns that into the error.
    const Case cases[] = {
        {0, 1, ""}, {99, 1, ""}, {100, 2, ""}, {250, 3, ""}, {9999, 100, ""},
        {10000, 100, "窗口清单超过检查上限，无法完整核对"},
    };
    for (const auto& c : cases) {
        test::BitStandIn bit(fakeBrowsers());
        bit.addWindows(c.windows);
        const BitClient client(bit.base(), "", newHttp());
        const auto out = test::tryRun(client.profiles(), 60s);
        EXPECT_EQ(out.error, c.error) << c.windows;
        const auto reqs = bit.server().requests("/browser/list");
        ASSERT_EQ(reqs.size(), c.requests) << c.windows;
        for (std::size_t i = 0; i < reqs.size(); ++i)
            EXPECT_EQ(reqs[i].bodyBytes(), QStringLiteral(R"({"page":%1,"pageSize":100})").arg(i).toUtf8());
        if (!c.error.isEmpty()) continue;
        ASSERT_EQ(out.value->size(), c.windows);
        // Every window once, in the browser's order.
        const auto table = bit.windows();
        for (int i = 0; i < c.windows; ++i)
            ASSERT_EQ((*out.value)[i].value("id").toString(), table[static_cast<std::size_t>(i)].id) << i;
    }
}

// data must be an object whose list is an array made only of objects.
TEST(BitClient, RefusesAWindowListOfAnotherShape) {
    test::HttpStandIn server;
    const BitClient client(server.base(), "", newHttp());
    const QString shape = QStringLiteral("比特窗口清单形状变化，暂不操作");
    for (const char* reply : {R"({"success":true})", R"({"success":true,"data":[]})",
                              R"({"success":true,"data":{"list":{}}})", R"({"success":true,"data":{}})",
                              R"({"success":true,"data":{"list":[{"id":"a"},"b"]}})"}) {
        answer(server, "/browser/list", reply);
        EXPECT_EQ(errorOf(client.profiles()), shape) << reply;
    }
}

TEST(BitClient, ReadsPortsPidsAndDetails) {
    test::HttpStandIn server;
    const BitClient client(server.base(), "", newHttp());
    // Numbers and plain decimal text are kept, and "+77" reads as 77. Empty text, null, fractions,
    // blanks, a newline, non-ASCII digits and objects are dropped without an error. 0 and 70000
    // are kept with no port-range check.
    answer(server, "/browser/ports",
           R"({"success":true,"data":{"a":9222,"b":"9333","c":"","d":null,"e":9222.5,"f":" 9333","g":"+77",)"
           R"("h":{},"i":"9333\n","j":"٩٣٣٣","k":0,"l":70000}})");
    const QMap<QString, qint64> ports = test::runSync(client.ports());
    const QMap<QString, qint64> expected{{"a", 9222}, {"b", 9333}, {"g", 77}, {"k", 0}, {"l", 70000}};
    EXPECT_EQ(ports, expected);
    // A missing or non-object data is an error, unlike bad entries.
    for (const char* reply : {R"({"success":true})", R"({"success":true,"data":[]})"}) {
        answer(server, "/browser/ports", reply);
        EXPECT_EQ(errorOf(client.ports()), QStringLiteral("调试端口清单缺失")) << reply;
    }

    // A pid must be a positive integer that fits 32 bits: 2147483647 passes and 3000000000 fails.
    // Zero, negatives, text, fractions and null get the same text as a missing id.
    answer(server, "/browser/pids/all",
           R"({"success":true,"data":{"ok":4242,"max":2147483647,"zero":0,"neg":-5,"big":3000000000,)"
           R"("text":"123","frac":1.5,"null":null}})");
    EXPECT_EQ(test::runSync(client.pid("ok")), 4242);
    EXPECT_EQ(test::runSync(client.pid("max")), 2147483647);
    for (const char* id : {"zero", "neg", "big", "text", "frac", "null", "absent"})
        EXPECT_EQ(errorOf(client.pid(QString::fromLatin1(id))), QStringLiteral("比特没有返回窗口进程")) << id;
    // A non-object data gives the same error as a missing pid.
    answer(server, "/browser/pids/all", R"({"success":true,"data":"none"})");
    EXPECT_EQ(errorOf(client.pid("ok")), QStringLiteral("比特没有返回窗口进程"));
    EXPECT_EQ(server.requests("/browser/pids/all").back().bodyBytes(), QByteArray("{}"));

    answer(server, "/browser/detail", R"({"success":true,"data":{"id":"w","remark":"Orv-Device-Task:1"}})");
    EXPECT_EQ(test::runSync(client.detail("w")).value("remark").toString(), "Orv-Device-Task:1");
    EXPECT_EQ(server.requests("/browser/detail").back().bodyBytes(), QByteArray(R"({"id":"w"})"));
    // A null data means the detail is missing.
    answer(server, "/browser/detail", R"({"success":true,"data":null})");
    EXPECT_EQ(errorOf(client.detail("w")), QStringLiteral("窗口详情缺失"));
}

TEST(BitClient, ReadsTheBrowsersFilesOnDisk) {
    test::TempHome home;
    const QString core = QStringLiteral("Library/Application Support/BitBrowser/Chrome-bin/");
    // Before any folder exists this must fail.
    EXPECT_FALSE(errorOf([] { BitClient::installedCore(); }).isEmpty()) << "a missing folder is a failure";
    // The largest whole decimal name wins, and "0140" is reported as "140". "beta", "+7" and the
    // 20-digit name are skipped.
    for (const char* name : {"120", "131", "0140", "beta", "+7", "99999999999999999999"})
        QDir().mkpath(home.file(core + QString::fromLatin1(name)));
    home.write(core + "200 ", "");  // a file; not a whole decimal integer with the blank
    EXPECT_EQ(BitClient::installedCore(), "140");
    // 150 beats 140, so plain files are read as version entries too.
    home.write(core + "150", "");  // a plain file counts as an entry too
    EXPECT_EQ(BitClient::installedCore(), "150");

    test::TempHome other;
    QDir().mkpath(other.file(core + "beta"));
    // With only non-numeric entries, the core counts as not installed.
    EXPECT_EQ(errorOf([] { BitClient::installedCore(); }),
              QStringLiteral("比特尚未安装浏览器内核，请在比特中下载一次内核"));

    const QString ext = QStringLiteral("Library/Application Support/BitBrowser/BitExtensions/"
                                       "lbehohcbbmmipgcjejkohbihjfcgdpgc/");
    // A missing extension folder gives an empty list, not an error.
    EXPECT_TRUE(BitClient::nativeExtensionPaths().isEmpty());
    for (const char* v : {"1.9.0", "1.10.0", "1.2"}) other.write(ext + QString::fromLatin1(v) + "/manifest.json", "{}");
    QDir().mkpath(other.file(ext + "2.0.0"));  // newest, but without a manifest
    // Versions compare numerically by part, so 1.10.0 beats 1.9.0 and 1.2. 2.0.0 has no manifest
    // and is skipped, and only the newest path is returned.
    EXPECT_EQ(BitClient::nativeExtensionPaths(), QStringList{other.file(ext + "1.10.0")});
}
