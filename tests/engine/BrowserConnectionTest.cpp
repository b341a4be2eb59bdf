// The browser connection against two browser stand-ins: one that the browser's configuration file in the
// temporary HOME names ("discovered"), and one at the saved address whose key the keychain holds ("saved").
#include "EngineHarness.h"
#include "Printers.h"

#include "core/network/BitClient.h"
#include "core/storage/Vault.h"
#include "support/BitStandIn.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

// Returned when neither the configuration file nor a saved pair gives a candidate; nothing is
// sent.
const QString kNoCandidate = QStringLiteral("请先打开比特浏览器并启用本地 API，Wendar会自动读取并保存连接");
// Returned when candidates existed but none both connected and was saved.
const QString kAllFailed =
    QStringLiteral("无法连接比特本地 API；已尝试自动发现和保存的连接，请确认比特正在运行且本地接口已启用");
// Name of the vault entry that holds the saved key.
const QString kBitKey = QStringLiteral("bit-key");
const QString kDiscoveredKey = QStringLiteral("key-discovered-9f2c");
const QString kSavedKey = QStringLiteral("key-saved-41aa");

BitStandInOptions withKey(const QString& key) {
    BitStandInOptions options;
    options.key = key;
    options.realBrowsers = false;
    return options;
}

class BrowserConnection : public ::testing::Test {
protected:
    BrowserConnection() {
        discovered.addWindow(QStringLiteral("直播一"));
        discovered.addWindow(QStringLiteral("直播二"));
        saved.addWindow(QStringLiteral("备用"));
    }

    EngineHarness h;
    std::unique_ptr<Engine> engine = h.create();
    BitStandIn discovered{withKey(kDiscoveredKey)};
    BitStandIn saved{withKey(kSavedKey)};

    // Discovery reads this file from the temporary HOME, so whatever it holds decides the
    // discovered candidate.
    void writeConfig(const QJsonObject& config) { BitStandIn::writeConfig(h.home.path(), config); }
    void writeConfigKey(const QString& key) {
        QJsonObject config = discovered.config();
        config.insert(QStringLiteral("authToken"), key);
        writeConfig(config);
    }
    // The saved pair: the connection's address and the key in "bit-key".
    void keepSaved(const QString& base, const QString& key) {
        engine->parts().book.updateConnection([&](Connection& c) { c.bitBase = base; });
        h.vault->set(kBitKey, key);
    }
    // Giving both base and key makes a manual pair; otherwise discovery is tried first, then the
    // saved pair. tryRun returns the error text, which is empty on success.
    QString connect(std::optional<QString> base = std::nullopt, std::optional<QString> key = std::nullopt) {
        return tryRun(engine->connectBit(std::move(base), std::move(key))).error;
    }
    std::optional<QString> storedKey() const { return h.vault->get(kBitKey); }
    std::optional<Connection> savedConnection() { return engine->parts().store.load<Connection>(QStringLiteral("connection")); }
    std::size_t traffic() { return discovered.server().total() + saved.server().total(); }
};

TEST_F(BrowserConnection, NothingToTryLeavesEverythingAsItWas) {
    EXPECT_EQ(connect(), kNoCandidate);
    EXPECT_EQ(engine->bitStatus(), QStringLiteral("未发现本地接口"));
    EXPECT_EQ(engine->parts().browser.current(), nullptr);
    EXPECT_TRUE(engine->available().isEmpty());
    // No key has been added to the log's secrets.
    EXPECT_TRUE(engine->parts().log.secrets().isEmpty());
    EXPECT_FALSE(savedConnection().has_value());

    // A configuration file without a usable local API gives no candidate either.
    writeConfig(QJsonObject{{QStringLiteral("enableAuth"), true}});
    EXPECT_EQ(connect(), kNoCandidate);
    // An address with no authToken gives no candidate, and no request is sent to it.
    writeConfig(QJsonObject{{QStringLiteral("localServerAddress"), QStringLiteral("http://192.0.2.7:54345")}});
    EXPECT_EQ(connect(), kNoCandidate);
    EXPECT_EQ(traffic(), 0u);
}

TEST_F(BrowserConnection, ADiscoveredPairReplacesTheSavedOne) {
    writeConfig(discovered.config());
    // A saved pair exists too, but the discovered one is tried first and succeeds, so its address
    // and key replace the saved ones.
    keepSaved(saved.base(), kSavedKey);

    EXPECT_EQ(connect(), QString());
    EXPECT_EQ(engine->bitStatus(), QStringLiteral("已连接 · 2 个窗口"));
    ASSERT_NE(engine->parts().browser.current(), nullptr);
    EXPECT_EQ(engine->parts().browser.current()->base(), discovered.base());
    EXPECT_EQ(engine->parts().browser.current()->key(), kDiscoveredKey);
    EXPECT_EQ(engine->connection().bitBase, discovered.base());
    EXPECT_EQ(storedKey(), kDiscoveredKey);
    // The connected key becomes the only secret the log redacts.
    EXPECT_EQ(engine->parts().log.secrets(), QStringList{kDiscoveredKey});
    ASSERT_TRUE(savedConnection().has_value());
    EXPECT_EQ(savedConnection()->bitBase, discovered.base());
    EXPECT_EQ(saved.server().total(), 0u);  // the saved pair is not tried

    // Offered for take-over: fresh window records, manual, waiting for their install.
    const std::vector<BitWindow> rows = discovered.windows();
    // Each row offered becomes a fresh record of its id and name with default settings.
    QList<ManagedProfile> expected;
    for (const BitWindow& w : rows) expected.append(ManagedProfile(w.id, w.name, {}));
    EXPECT_EQ(engine->available(), expected);
    for (const ManagedProfile& p : engine->available()) {
        EXPECT_TRUE(p.manual);
        EXPECT_EQ(p.status, QStringLiteral("待安装"));
        EXPECT_FALSE(p.targetID.has_value());
        EXPECT_EQ(p.gate, BroadcastGate());
    }
}

TEST_F(BrowserConnection, AFailingDiscoveredPairFallsBackToTheSavedOne) {
    // A stale key in the configuration, an unreachable address, a key that could split a header: each
    // candidate fails quietly and the saved pair connects.
    const QJsonObject unreachable{{QStringLiteral("localServerAddress"), QStringLiteral("http://127.0.0.1:9")},
                                  {QStringLiteral("authToken"), kDiscoveredKey}};
    struct Case {
        const char* name;
        std::function<void()> configure;
        std::size_t discoveredRequests;
    };
    const std::vector<Case> cases = {
        {"stale key", [&] { writeConfigKey(QStringLiteral("stale")); }, 1},
        {"unreachable", [&] { writeConfig(unreachable); }, 0},
        {"control character", [&] { writeConfigKey(kDiscoveredKey + QStringLiteral("\r\nX-Injected: 1")); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        discovered.server().clearRequests();
        saved.server().clearRequests();
        // The saved pair is set again in each case, so it is always there to fall back on.
        keepSaved(saved.base(), kSavedKey);
        c.configure();
        EXPECT_EQ(connect(), QString());
        EXPECT_EQ(engine->bitStatus(), QStringLiteral("已连接 · 1 个窗口"));
        EXPECT_EQ(engine->parts().browser.current()->base(), saved.base());
        EXPECT_EQ(engine->connection().bitBase, saved.base());
        EXPECT_EQ(storedKey(), kSavedKey);
        EXPECT_EQ(discovered.server().total(), c.discoveredRequests);
        EXPECT_EQ(saved.server().count("/browser/list"), 1u);
    }
    // A key that failed is never added to the secrets.
    EXPECT_FALSE(engine->parts().log.secrets().contains(QStringLiteral("stale")));
}

TEST_F(BrowserConnection, AManualPairIsTheOnlyOneTried) {
    writeConfig(discovered.config());
    ASSERT_EQ(connect(), QString());
    // Kept so a failed manual attempt can be shown not to replace the working client.
    const std::shared_ptr<BitClient> previous = engine->parts().browser.current();
    discovered.server().clearRequests();

    // A wrong key for a working browser: no fallback, the previous client stays in use.
    EXPECT_EQ(connect(saved.base(), QStringLiteral("wrong")), kAllFailed);
    EXPECT_EQ(engine->bitStatus(), QStringLiteral("连接中断"));
    EXPECT_EQ(engine->parts().browser.current(), previous);
    EXPECT_EQ(engine->connection().bitBase, discovered.base());
    EXPECT_EQ(storedKey(), kDiscoveredKey);
    EXPECT_EQ(discovered.server().total(), 0u);
    EXPECT_EQ(engine->available().size(), 2);

    // A working manual pair connects and is kept.
    EXPECT_EQ(connect(saved.base() + QStringLiteral("/"), kSavedKey), QString());
    EXPECT_EQ(engine->parts().browser.current()->base(), saved.base());
    EXPECT_EQ(engine->connection().bitBase, saved.base() + QStringLiteral("/"));  // as typed
    EXPECT_EQ(storedKey(), kSavedKey);
    EXPECT_EQ(engine->available().size(), 1);

    // Half a pair is no manual pair: discovery is used.
    EXPECT_EQ(connect(saved.base(), std::nullopt), QString());
    EXPECT_EQ(engine->parts().browser.current()->base(), discovered.base());
    EXPECT_EQ(connect(std::nullopt, kSavedKey), QString());
    EXPECT_EQ(engine->parts().browser.current()->base(), discovered.base());
}

TEST_F(BrowserConnection, ARefusedAddressEndsTheCallWithTheClientsMessage) {
    writeConfig(discovered.config());
    const QString notLocal = QStringLiteral("比特 API 只允许连接本机");
    // A host other than the loopback address and an https address are both refused by the client,
    // and its message ends the call.
    for (const QString& base : {QStringLiteral("http://192.0.2.1:54345"), QStringLiteral("https://127.0.0.1:54345")}) {
        SCOPED_TRACE(base.toStdString());
        EXPECT_EQ(connect(base, kSavedKey), notLocal);
    }
    // Malformed input is refused before anything changes: no client, the status is unchanged and
    // no key is stored.
    EXPECT_EQ(connect(QStringLiteral("127.0.0.1:54345?x=1"), kSavedKey), QStringLiteral("接口地址格式不正确"));
    EXPECT_EQ(engine->bitStatus(), QStringLiteral("待检测"));
    EXPECT_EQ(engine->parts().browser.current(), nullptr);
    EXPECT_FALSE(storedKey().has_value());

    // The saved address is refused too, before anything is sent.
    BitStandIn::writeConfig(h.home.path(), QJsonObject{});
    keepSaved(QStringLiteral("http://example.com:54345"), kSavedKey);
    EXPECT_EQ(connect(), notLocal);
    EXPECT_EQ(engine->bitStatus(), QStringLiteral("待检测"));
    EXPECT_EQ(traffic(), 0u);
}

TEST_F(BrowserConnection, TheStatusCountsEveryRowAndOffersThoseWithATextId) {
    writeConfig(discovered.config());
    struct Case {
        std::string list;
        QString status;
        QList<ManagedProfile> offered;
    };
    // The status counts every row, but only rows with a string id are offered; a missing or
    // non-string name falls back to the id, so "b" and "c" are named after their ids.
    const std::vector<Case> cases = {
        {R"([])", QStringLiteral("已连接 · 0 个窗口"), {}},
        {R"([{"id":"a","name":"甲"},{"id":"b","name":7},{"name":"无编号"},{"id":5,"name":"数字"},{"id":"c"}])",
         QStringLiteral("已连接 · 5 个窗口"),
         {ManagedProfile(QStringLiteral("a"), QStringLiteral("甲"), {}),
          ManagedProfile(QStringLiteral("b"), QStringLiteral("b"), {}),
          ManagedProfile(QStringLiteral("c"), QStringLiteral("c"), {})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        discovered.server().on("POST", "/browser/list",
                               HttpStandIn::json(R"({"success":true,"data":{"list":)" + c.list + "}}"));
        EXPECT_EQ(connect(), QString());
        EXPECT_EQ(engine->bitStatus(), c.status);
        EXPECT_EQ(engine->available(), c.offered);
    }
}

TEST_F(BrowserConnection, KeychainFailures) {
    writeConfig(discovered.config());
    // Every vault read and write of kBitKey now fails.
    h.keychain->failing.insert(kBitKey);

    // A keychain that cannot be read ends the call, even though discovery would work.
    EXPECT_EQ(connect(), QStringLiteral("无法读取钥匙串（-25308），请解锁 macOS 钥匙串"));
    EXPECT_EQ(engine->bitStatus(), QStringLiteral("待检测"));
    EXPECT_EQ(engine->parts().browser.current(), nullptr);
    EXPECT_EQ(traffic(), 0u);

    // A key that cannot be stored fails its candidate.
    EXPECT_EQ(connect(discovered.base(), kDiscoveredKey), kAllFailed);
    EXPECT_EQ(engine->bitStatus(), QStringLiteral("连接中断"));
    EXPECT_EQ(engine->parts().browser.current(), nullptr);
    EXPECT_TRUE(engine->parts().log.secrets().isEmpty());
    EXPECT_EQ(engine->connection().bitBase, QStringLiteral("http://127.0.0.1:54345"));
}

TEST_F(BrowserConnection, ACandidateWhoseSaveFailsStaysInUse) {
    RawStore raw(engine->parts().root);
    // The trigger aborts only the insert of the "connection" record, so the save after a
    // successful connection fails.
    raw.exec(QStringLiteral("CREATE TRIGGER fi BEFORE INSERT ON kv WHEN NEW.k='connection' BEGIN SELECT RAISE(ABORT,'x'); END;"));
    // The call returns kAllFailed, but the connected client, the address in memory and the stored
    // key stay; nothing is offered and no connection record is saved.
    EXPECT_EQ(connect(discovered.base(), kDiscoveredKey), kAllFailed);
    EXPECT_EQ(engine->bitStatus(), QStringLiteral("连接中断"));
    ASSERT_NE(engine->parts().browser.current(), nullptr);
    EXPECT_EQ(engine->parts().browser.current()->base(), discovered.base());
    EXPECT_EQ(engine->connection().bitBase, discovered.base());
    EXPECT_EQ(storedKey(), kDiscoveredKey);
    EXPECT_TRUE(engine->available().isEmpty());
    EXPECT_FALSE(savedConnection().has_value());
}

TEST_F(BrowserConnection, ConnectingAgainKeepsTheKeyOnceAmongTheSecrets) {
    writeConfig(discovered.config());
    // Three successful connects with the same key.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(connect(), QString());
    EXPECT_EQ(engine->parts().log.secrets(), QStringList{kDiscoveredKey});
    // Connecting three times keeps the key once among the secrets, and redaction still removes it
    // from text.
    EXPECT_FALSE(engine->parts().log.redact(QStringLiteral("key ") + kDiscoveredKey).contains(kDiscoveredKey));
    // Each connect lists the windows once.
    EXPECT_EQ(discovered.server().count("/browser/list"), 3u);
}

}  // namespace
