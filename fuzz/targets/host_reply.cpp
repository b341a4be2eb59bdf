// The device-service client's reading of a reply (core/hostbridge/HostBridge::request): a service stand-in
// that passes the client's checks accepts the connection, reads the request and answers with the fuzzed
// bytes (a raw reply, or a reply frame built from a kind, a stated length and a payload), then closes.
//
// Properties checked: the outcome is exactly what the reply frame says, and nothing else:
// - fewer than the 5 header bytes, or a payload cut short: "固定设备服务身份校验失败或连接中断";
// - a kind above 2 or a stated length above 1 MiB: "固定设备服务不可用", before any payload is read;
// - kind 2: the payload's UTF-8 text as the error; kind 0: "固定设备服务响应缺失";
// - kind 1: the payload's JSON object, or the JSON reader's own failure for anything else;
// - bytes after the frame change nothing; no failure of another type, and the call always returns.
#include "FuzzSupport.h"

#include "StubService.h"

#include "core/hostbridge/HostBridge.h"
#include "core/hostbridge/HostTransport.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "platform/UserDefaults.h"
#include "platform/linux/ProcProcessTable.h"

#include <QTemporaryDir>
#include <QtEndian>

#include <unistd.h>

using namespace wendar;

namespace {

const QString kRequirement = QStringLiteral("identifier \"quorlen.orv.wendar\"");
const QString kIdentityOrBroken = QStringLiteral("固定设备服务身份校验失败或连接中断");
const QString kUnavailable = QStringLiteral("固定设备服务不可用");
const QString kMissingReply = QStringLiteral("固定设备服务响应缺失");

class Defaults : public platform::UserDefaults {
public:
    std::optional<platform::PlistValue> value(const QString&) const override { return platform::PlistValue(false); }
    void setValue(const QString&, const platform::PlistValue&) override {}
    void remove(const QString&) override {}
};

struct World {
    QTemporaryDir runtime;
    QString folder = runtime.path() + QStringLiteral("/sock");
    test::StubService stub{folder};
    std::unique_ptr<HostBridge> bridge;

    World() {
        HostBridge::Environment env;
        env.bundle = platform::BundleInfo({{QLatin1String(HostBridge::kHostRequirementKey), kRequirement},
                                           {QLatin1String(HostBridge::kPermissionClientKey), true}});
        env.defaults = std::make_shared<Defaults>();
        env.identity = std::make_shared<test::FakeCodeIdentity>(::getpid(), kRequirement);
        env.processes = std::make_shared<platform::ProcProcessTable>();
        env.runtimeFolder = folder;
        bridge = std::make_unique<HostBridge>(env);
    }
};

// What the client must make of `reply`: the object, or the text of its failure.
struct Outcome {
    std::optional<QJsonObject> object;
    QString error;
    bool operator==(const Outcome&) const = default;
};

Outcome expected(const QByteArray& reply) {
    if (reply.size() < transport::kReplyHeaderBytes) return {std::nullopt, kIdentityOrBroken};
    const auto kind = static_cast<unsigned char>(reply.at(0));
    const quint32 length = qFromBigEndian<quint32>(reply.constData() + 1);
    if (kind > 2 || length > static_cast<quint32>(transport::kMaxReplyBytes)) return {std::nullopt, kUnavailable};
    if (reply.size() - transport::kReplyHeaderBytes < static_cast<qint64>(length)) return {std::nullopt, kIdentityOrBroken};
    const QByteArray payload = reply.mid(transport::kReplyHeaderBytes, static_cast<qsizetype>(length));
    if (kind == 0) return {std::nullopt, kMissingReply};
    if (kind == 2) return {std::nullopt, QString::fromUtf8(payload)};
    try {
        return {jsonObject(payload), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, describe(e)};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ensureApplication();
    static World world;
    fuzz::Input in(data, size);
    QByteArray reply;
    if (in.pick(2) == 0) {
        reply = in.rest();
    } else {
        const auto kind = static_cast<char>(in.pick(4));
        const QByteArray payload = in.until('\0');
        const int slack = in.pick(5) - 2;  // the stated length off by -2 ... 2
        const auto stated = static_cast<quint32>(qMax<qsizetype>(0, payload.size() + slack));
        char header[4];
        qToBigEndian<quint32>(stated, header);
        reply = QByteArray(1, kind) + QByteArray(header, 4) + payload + in.rest();
    }

    world.stub.answer(reply);
    Outcome seen;
    try {
        const QJsonObject body{{QStringLiteral("operation"), QStringLiteral("vault.get")},
                               {QStringLiteral("account"), QStringLiteral("bit-key")}};
        seen.object = world.bridge->request(body, std::chrono::seconds(20));
    } catch (const WendarError& e) {
        seen.error = e.message();
    } catch (const PlatformError& e) {
        seen.error = e.description();
    }
    const Outcome want = expected(reply);
    FUZZ_REQUIRE(seen == want, QStringLiteral("got %1 / expected %2").arg(seen.error, want.error));
    return 0;
}
