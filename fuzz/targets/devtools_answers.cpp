// The DevTools answers as the client reads them (core/devtools/CDP): the target list, the extension
// inventory and the runtime report, against a scripted DevTools peer whose every answer comes from the
// input: messages before the answer (bytes that are not JSON, an answer to another id, an event), then the
// answer itself (an error, the input's JSON as the result, or a result shaped like the browser's: a session,
// a tab, an evaluated value, a list of service-worker targets with fuzzed fields).
//
// Properties checked:
// - targets() gives exactly the objects of "targetInfos" when it is an array of objects only, else none;
// - extensionInventory() gives exactly the rows of the inventory script's value when that is an array of
//   objects whose values are all texts, and fails otherwise;
// - runtime() reports a service worker whose identity names the plugin (and carries the asked extension id
//   when one is given), or fails;
// - every temporary tab the browser said it opened (in an answer the client could read) is closed again,
//   on every way out;
// - failures are the system's WendarError or a PlatformError, nothing else.
#include "FuzzSupport.h"

#include "core/devtools/CDP.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "support/DevToolsPeer.h"
#include "support/TaskRunner.h"
#include "support/VirtualClock.h"

#include <QJsonArray>
#include <QSet>

using namespace wendar;

namespace {

const QString kName = QStringLiteral("直播席位 · Orv");
const QString kIds[] = {QStringLiteral("abcdefghijklmnopabcdefghijklmnop"), QStringLiteral("ponmlkjihgfedcbaponmlkjihgfedcba")};

// Pauses return at once; the watchdog waits on virtual time that never moves (every command is answered).
class Instant : public Sleeper {
public:
    QCoro::Task<> sleep(std::chrono::milliseconds) override { co_return; }
    std::unique_ptr<Alarm> alarm(std::chrono::milliseconds duration, std::function<void()> ring) override {
        return watchdogs.alarm(duration, std::move(ring));
    }
    test::VirtualClock watchdogs;
};

QJsonValue fuzzedValue(fuzz::Input& in) {
    try {
        return json::parseFragment(in.until('\0'));
    } catch (const PlatformError&) {
        return QJsonValue(QStringLiteral("x"));
    }
}

QJsonObject worker(fuzz::Input& in) {
    QJsonObject o;
    const std::uint8_t shape = in.byte();
    if (!(shape & 1)) o.insert(QStringLiteral("type"), (shape & 2) ? QStringLiteral("page") : QStringLiteral("service_worker"));
    const QString& id = kIds[(shape >> 2) & 1];
    switch ((shape >> 3) & 3) {
    case 0: o.insert(QStringLiteral("url"), QStringLiteral("chrome-extension://%1/background.js").arg(id)); break;
    case 1: o.insert(QStringLiteral("url"), QStringLiteral("chrome-extension://user@%1:9/x").arg(id)); break;
    case 2: o.insert(QStringLiteral("url"), QString::fromUtf8(in.until('\0'))); break;
    default: break;
    }
    if (!(shape & 32)) o.insert(QStringLiteral("targetId"), QStringLiteral("w%1").arg(shape & 3));
    else if (shape & 64) o.insert(QStringLiteral("targetId"), 7);
    return o;
}

// The browser-shaped result of one command.
QJsonObject shaped(fuzz::Input& in, const test::PeerCommand& c, int& tabs) {
    const QString& method = c.method;
    if (method == QLatin1String("Target.createTarget")) return {{QStringLiteral("targetId"), QStringLiteral("tab%1").arg(++tabs)}};
    if (method == QLatin1String("Target.attachToTarget")) return {{QStringLiteral("sessionId"), QStringLiteral("s1")}};
    if (method == QLatin1String("Target.getTargets")) {
        QJsonArray infos;
        for (int n = in.pick(4); n > 0; --n) infos.append(worker(in));
        return {{QStringLiteral("targetInfos"), infos}};
    }
    if (method == QLatin1String("Runtime.evaluate")) {
        const QString expression = c.params.value(QStringLiteral("expression")).toString();
        QJsonValue value;
        if (expression.contains(QLatin1String("getManifest")) && in.pick(2)) {
            QJsonObject identity{{QStringLiteral("name"), in.pick(4) ? kName : QStringLiteral("other")},
                                 {QStringLiteral("version"), QStringLiteral("1.0")}};
            if (in.pick(4)) identity.insert(QStringLiteral("id"), kIds[in.pick(2)]);
            value = identity;
        } else if (expression.contains(QLatin1String("developerPrivate===")) && in.pick(4)) {
            value = true;
        } else if (expression.contains(QLatin1String("getExtensionsInfo")) && in.pick(2)) {
            QJsonArray rows;
            for (int n = in.pick(3); n > 0; --n)
                rows.append(QJsonObject{{QStringLiteral("id"), kIds[in.pick(2)]},
                                        {QStringLiteral("path"), QStringLiteral("/p")},
                                        {QStringLiteral("state"), in.pick(2) ? QStringLiteral("ENABLED") : QStringLiteral("DISABLED")}});
            value = rows;
        } else {
            value = fuzzedValue(in);
        }
        return {{QStringLiteral("result"), QJsonObject{{QStringLiteral("value"), value}}}};
    }
    return {};
}

struct Recorded {
    QJsonObject lastTargets;               // the result last sent for Target.getTargets
    std::optional<QJsonValue> inventory;   // the value last sent for the inventory script
    QSet<QString> opened;                  // tabs the browser said it made
    QSet<QString> closed;
};

std::optional<QList<ExtensionRow>> rowsOf(const QJsonValue& value) {
    if (!value.isArray()) return std::nullopt;
    QList<ExtensionRow> rows;
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isObject()) return std::nullopt;
        ExtensionRow row;
        const QJsonObject o = item.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (!it.value().isString()) return std::nullopt;
            row.insert(it.key(), it.value().toString());
        }
        rows.append(row);
    }
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ensureApplication();
    fuzz::Input in(data, size);
    const int operation = in.pick(4);
    const std::optional<QString> extensionID = in.pick(2) ? std::optional<QString>(kIds[in.pick(2)]) : std::nullopt;

    test::DevToolsPeer peer;
    Recorded seen;
    int tabs = 0;
    peer.setHook([&](const test::PeerCommand& c) {
        if (c.method == QLatin1String("Target.closeTarget")) seen.closed.insert(c.params.value(QStringLiteral("targetId")).toString());
        // A message that is not a JSON object fails the command waiting for its answer: that answer is
        // never read, so a tab it names is not the client's to close.
        bool readable = true;
        switch (in.pick(5)) {
        case 1: {
            const QString junk = QString::fromUtf8(in.until('\0'));
            try {
                json::parseObject(junk.toUtf8());
            } catch (const std::exception&) {
                readable = false;
            }
            peer.sendText(junk);
            break;
        }
        case 2: peer.answer(c.id + 1000, QJsonObject{{QStringLiteral("targetId"), QStringLiteral("stale")}}); break;
        case 3: peer.sendText(QStringLiteral(R"({"method":"Target.targetCreated","params":{}})")); break;
        default: break;
        }
        QJsonObject result;
        const int kind = in.empty() ? 0 : in.pick(4);
        if (kind == 0) {
            peer.answerError(c.id);
            return true;
        }
        if (kind == 1) {
            const QJsonValue v = fuzzedValue(in);
            result = v.isObject() ? v.toObject() : QJsonObject{{QStringLiteral("value"), v}};
        } else {
            result = shaped(in, c, tabs);
        }
        if (c.method == QLatin1String("Target.getTargets")) seen.lastTargets = result;
        if (readable && c.method == QLatin1String("Target.createTarget") && result.value(QStringLiteral("targetId")).isString())
            seen.opened.insert(result.value(QStringLiteral("targetId")).toString());
        if (c.method == QLatin1String("Runtime.evaluate") &&
            c.params.value(QStringLiteral("expression")).toString().contains(QLatin1String("getExtensionsInfo")))
            seen.inventory = result.value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
        peer.answer(c.id, result);
        return true;
    });

    Instant sleeper;
    CDP cdp(peer.url(), sleeper);
    try {
        if (operation == 0) {
            const QList<QJsonObject> list = test::runSync(cdp.targets(), std::chrono::seconds(60));
            QList<QJsonObject> expected;
            const QJsonValue infos = seen.lastTargets.value(QStringLiteral("targetInfos"));
            for (const QJsonValue& v : infos.toArray()) expected.append(v.toObject());
            bool objects = infos.isArray();
            for (const QJsonValue& v : infos.toArray()) objects = objects && v.isObject();
            if (!objects) expected.clear();
            FUZZ_REQUIRE(list == expected, QStringLiteral("targets differ from targetInfos"));
        } else if (operation == 1) {
            const QList<ExtensionRow> rows = test::runSync(cdp.extensionInventory(kName), std::chrono::seconds(60));
            FUZZ_REQUIRE(seen.inventory && rowsOf(*seen.inventory) == rows, QStringLiteral("rows differ from the value"));
        } else {
            const RuntimeReport report = test::runSync(cdp.runtime(kName, extensionID), std::chrono::seconds(60));
            FUZZ_REQUIRE(report.info.value(QStringLiteral("name")) == QJsonValue(kName), QStringLiteral("another plugin's report"));
            if (extensionID)
                FUZZ_REQUIRE(report.info.value(QStringLiteral("id")) == QJsonValue(*extensionID), QStringLiteral("another extension's report"));
        }
    } catch (const WendarError&) {
    } catch (const PlatformError&) {
    }
    for (const QString& tab : seen.opened)
        FUZZ_REQUIRE(seen.closed.contains(tab), QStringLiteral("tab %1 was left open").arg(tab));
    cdp.close();
    return 0;
}
