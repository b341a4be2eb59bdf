// The browser's local API replies as the client reads them (core/network/BitClient), served over the
// loopback by an HTTP stand-in: each reply's status and body come from the input, the body as raw bytes or
// as a reply shaped like the browser's ({"success": ..., "data": ...} with fuzzed parts). The browser's
// configuration file (discover) is read from the input too.
//
// Properties checked:
// - call: a reply is taken only when it is a JSON object whose "success" is true, and comes back whole;
// - profiles: the rows are exactly the page lists' objects in order, read page by page until a page of
//   fewer than 100; any other shape fails;
// - ports: every port given is the entry's integral number or whole decimal text, under the entry's key;
// - pid: a JSON integer in 1 ... 2147483647 under the window's id, else "比特没有返回窗口进程";
// - detail: exactly the "data" object;
// - discover: the address is a text that the local-address rule accepts, the key the "authToken" text
//   unless "enableAuth" is false;
// - failures are WendarError or PlatformError only; every request finishes.
#include "FuzzSupport.h"

#include "core/network/BitClient.h"
#include "core/network/HTTP.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "util/Text.h"
#include "support/HttpStandIn.h"
#include "support/TaskRunner.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <cmath>
#include <deque>
#include <mutex>

using namespace wendar;

namespace {

struct Reply {
    int status = 200;
    QByteArray body;
};

struct World {
    test::HttpStandIn server;
    std::mutex mutex;
    std::deque<Reply> replies;
    std::shared_ptr<HTTP> http = std::make_shared<HTTP>(HttpTimeouts{std::chrono::seconds(20), std::chrono::seconds(30)});
    World() {
        server.onAny([this](const httplib::Request&, httplib::Response& res) {
            Reply r{200, R"({"success":false})"};
            {
                std::lock_guard lock(mutex);
                if (!replies.empty()) {
                    r = replies.front();
                    replies.pop_front();
                }
            }
            res.status = r.status;
            res.set_content(r.body.toStdString(), "application/octet-stream");
        });
    }
};

QJsonValue fuzzedValue(fuzz::Input& in) {
    try {
        return json::parseFragment(in.until('\0'));
    } catch (const PlatformError&) {
        return QJsonValue(QJsonValue::Null);
    }
}

QJsonObject listPage(fuzz::Input& in) {
    QJsonArray list;
    const int n = in.pick(4) == 0 ? 100 : in.pick(5);
    for (int i = 0; i < n; ++i) list.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("w%1").arg(i)}});
    if (in.pick(8) == 0) list.append(fuzzedValue(in));
    return {{QStringLiteral("list"), list}};
}

QJsonObject numbers(fuzz::Input& in) {
    QJsonObject data;
    for (int n = in.pick(5); n > 0; --n) {
        const QString key = in.pick(2) ? QStringLiteral("w1") : QStringLiteral("w%1").arg(in.byte());
        switch (in.pick(5)) {
        case 0: data.insert(key, static_cast<double>(in.byte() * 977 - 1000)); break;
        case 1: data.insert(key, QString::fromUtf8(in.until('\0'))); break;
        case 2: data.insert(key, std::ldexp(1.0, in.pick(70)) + in.pick(3) - 1); break;
        case 3: data.insert(key, in.byte() + 0.5); break;
        default: data.insert(key, fuzzedValue(in)); break;
        }
    }
    return data;
}

Reply reply(fuzz::Input& in, int operation) {
    const int statuses[] = {200, 200, 200, 201, 204, 302, 404, 500};
    Reply r{statuses[in.pick(8)], {}};
    if (in.pick(3) == 0) {
        r.body = in.until('\0');
        return r;
    }
    QJsonObject body;
    switch (in.pick(4)) {
    case 0: break;
    case 1: body.insert(QStringLiteral("success"), QStringLiteral("true")); break;
    default: body.insert(QStringLiteral("success"), true); break;
    }
    if (in.pick(6) == 0) body.insert(QStringLiteral("data"), fuzzedValue(in));
    else if (operation == 1) body.insert(QStringLiteral("data"), listPage(in));
    else if (operation == 2 || operation == 3) body.insert(QStringLiteral("data"), numbers(in));
    else body.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("name"), QStringLiteral("窗口")}});
    r.body = json::write(body);
    return r;
}

bool decimalText(const QJsonValue& v, qint64 n) {
    if (!v.isString()) return false;
    const std::optional<qint64> d = text::decimalInteger(v.toString());
    return d && *d == n;
}

void checkDiscover(const QByteArray& bytes) {
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("config.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    file.write(bytes);
    file.close();
    try {
        const BitDiscovery found = BitClient::discover(path);
        const QJsonObject config = json::parseObject(bytes);
        FUZZ_REQUIRE(config.value(QStringLiteral("localServerAddress")) == QJsonValue(found.address), found.address);
        HTTP::checkedBase(found.address, true);  // throws when the rule refuses it
        const QJsonValue enable = config.value(QStringLiteral("enableAuth"));
        const QJsonValue token = config.value(QStringLiteral("authToken"));
        const QString key = (enable.isBool() && !enable.toBool()) || !token.isString() ? QString() : token.toString();
        FUZZ_REQUIRE(found.key == key, found.key);
    } catch (const WendarError&) {
    } catch (const PlatformError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ensureApplication();
    static World world;
    fuzz::Input in(data, size);
    const int operation = in.pick(6);
    if (operation == 5) {
        checkDiscover(in.rest());
        return 0;
    }
    QList<Reply> replies;
    for (int n = 0; n < 100 && !in.empty(); ++n) replies.append(reply(in, operation));
    {
        std::lock_guard lock(world.mutex);
        world.replies.assign(replies.begin(), replies.end());
    }

    const BitClient client(world.server.base(), QStringLiteral("key"), world.http);
    // The object a reply stands for when the client must take it.
    auto taken = [&](int i) -> std::optional<QJsonObject> {
        if (i >= replies.size() || replies[i].status < 200 || replies[i].status > 299) return std::nullopt;
        try {
            const QJsonObject o = json::parseObject(replies[i].body);
            if (o.value(QStringLiteral("success")) != QJsonValue(true)) return std::nullopt;
            return o;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    try {
        switch (operation) {
        case 0: {
            const QJsonObject got = test::runSync(client.call(QStringLiteral("/browser/open"), QJsonObject{}));
            FUZZ_REQUIRE(taken(0) == got, QString::fromUtf8(json::write(got)));
            break;
        }
        case 1: {
            const QList<QJsonObject> rows = test::runSync(client.profiles());
            QList<QJsonObject> expected;
            for (int page = 0;; ++page) {
                const auto reply = taken(page);
                FUZZ_REQUIRE(reply.has_value(), QStringLiteral("a page was taken that is not a reply"));
                const QJsonArray list = reply->value(QStringLiteral("data")).toObject().value(QStringLiteral("list")).toArray();
                for (const QJsonValue& v : list) {
                    FUZZ_REQUIRE(v.isObject(), QStringLiteral("a row that is not an object"));
                    expected.append(v.toObject());
                }
                if (list.size() < BitClient::kPageSize) break;
            }
            FUZZ_REQUIRE(rows == expected, QStringLiteral("rows differ from the pages"));
            break;
        }
        case 2: {
            const QMap<QString, qint64> ports = test::runSync(client.ports());
            const QJsonObject entries = taken(0).value_or(QJsonObject()).value(QStringLiteral("data")).toObject();
            for (auto it = ports.cbegin(); it != ports.cend(); ++it) {
                const QJsonValue v = entries.value(it.key());
                FUZZ_REQUIRE((v.isDouble() && v.toDouble() == static_cast<double>(it.value())) || decimalText(v, it.value()),
                             it.key());
            }
            break;
        }
        case 3: {
            const qint32 pid = test::runSync(client.pid(QStringLiteral("w1")));
            const QJsonValue v = taken(0).value_or(QJsonObject()).value(QStringLiteral("data")).toObject().value(QStringLiteral("w1"));
            FUZZ_REQUIRE(pid >= 1 && v.isDouble() && v.toDouble() == pid, QString::number(pid));
            break;
        }
        default: {
            const QJsonObject detail = test::runSync(client.detail(QStringLiteral("w1")));
            FUZZ_REQUIRE(taken(0) && taken(0)->value(QStringLiteral("data")) == QJsonValue(detail), QStringLiteral("detail"));
            break;
        }
        }
    } catch (const WendarError&) {
    } catch (const PlatformError&) {
    }
    return 0;
}
