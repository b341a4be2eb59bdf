// The Orv stand-in itself, as later tests rely on it: its model checks the credentials each route needs,
// serves packages by their encoded ext_key, and its scripts delay, hang and redirect.
#include "core/network/OrvApi.h"
#include "support/OrvCalls.h"
#include "support/OrvStandIn.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"
#include "util/BuildSettings.h"
#include "util/Text.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

// Runs the task with a 20-second limit through tryRun and returns its error text, or an empty
// string when it succeeds, so the checks below compare whole messages and an empty result means
// success.
template <typename T> QString errorOf(QCoro::Task<T> task) {
    const auto out = tryRun(std::move(task), 20s);
    return out.ok() ? QString() : out.error;
}

// Each test gets its own client with short timeouts (2 s and 3 s), so a reply that never comes
// fails the test within seconds.
std::shared_ptr<HTTP> client() { return std::make_shared<HTTP>(HttpTimeouts{2s, 3s}); }

// Each route is tried first with a wrong credential and then with the right one. Login wants the
// account's password, issuing wants the admin token "adm-1", and hello and package want the issued
// credential.
TEST(OrvStandIn, ModelChecksEachRoutesCredential) {
    OrvStandIn orv;
    orv.addAccount("admin", "pw", "admin", "adm-1");
    auto http = client();
    // The text the client gives for a 401. Every refusal in this test must produce exactly this
    // message.
    const QString unauthorized = "接口返回 HTTP 401，连接身份已失效或权限不足";

    EXPECT_EQ(errorOf(OrvApi::login(http, orv.base(), "admin", "nope")), unauthorized);
    const QJsonObject session = runSync(OrvApi::login(http, orv.base(), "admin", "pw"));
    EXPECT_EQ(session, QJsonObject({{"token", "adm-1"}, {"role", "admin"}}));

    // "forged" is no known admin token, so only the later issue is recorded, which is why
    // issuedCredentials holds exactly one token.
    EXPECT_EQ(errorOf(OrvApi::issueCredential(http, orv.base(), "forged", "Mac")), unauthorized);
    const QString credential =
        runSync(OrvApi::issueCredential(http, orv.base(), "adm-1", "Mac")).value("token").toString();
    EXPECT_EQ(orv.issuedCredentials(), QStringList({credential}));

    const QJsonObject report{{"protocol", 2},
                             {"events", QJsonArray({QJsonObject{{"id", "E1"}}})},
                             {"register_profiles", QJsonArray({QJsonObject{{"profile_id", "w1"}, {"request_id", "R"}}})}};
    // The admin token is refused on hello although it was accepted for issuing, so each route
    // checks its own kind of credential.
    EXPECT_EQ(errorOf(orvHello(http, orv.base(), "adm-1", report)), unauthorized);
    const QJsonObject reply = runSync(orvHello(http, orv.base(), credential, report));
    // The model acknowledges each reported event id and enrolls each registered profile_id,
    // answering with protocol 2.
    EXPECT_EQ(reply, QJsonObject({{"protocol", 2}, {"ack_events", QJsonArray({"E1"})}, {"enrolled", QJsonArray({"w1"})}}));
    EXPECT_EQ(orv.hellos(), QList<QJsonObject>({report, report}));  // every hello received, refused ones too
    EXPECT_EQ(orv.acknowledged(), QStringList({"E1"}));

    orv.setPackage("直播席位 · Orv", R"({"ext_key":"直播席位 · Orv","version":"1.0","files":[]})");
    EXPECT_EQ(errorOf(orvPackage(http, orv.base(), "adm-1", "直播席位 · Orv")), unauthorized);
    EXPECT_EQ(runSync(orvPackage(http, orv.base(), credential, "直播席位 · Orv")).value("version").toString(), "1.0");
    // With a valid credential, an unknown key gives 404 rather than 401, so 404 marks a missing
    // package and 401 only a refused credential.
    EXPECT_EQ(errorOf(orvPackage(http, orv.base(), credential, "other")), "接口返回 HTTP 404");
}

// Issued tokens: one per window and plugin the device reports, the same one each time, until the device
// returns the receipt of that very token (a receipt of another token does not count).
TEST(OrvStandIn, IssuesAPluginTokenPerReportedPluginUntilItsReceiptComesBack) {
    OrvStandIn orv;
    orv.acceptCredential("c");
    orv.setIssuePluginTokens(true);
    auto http = client();
    const QJsonArray reported{QJsonObject{{"profile_id", "w1"}, {"label", "一"}, {"plugins", QJsonArray{"A", "B"}}},
                              QJsonObject{{"profile_id", "w2"}, {"label", "二"}, {"plugins", QJsonArray{"A"}}}};
    // Sends one hello that reports both windows and their plugins along with the given receipts,
    // then flattens plugin_tokens into a map keyed "window/plugin". For example, w1 with A and B
    // plus w2 with A yield w1/A, w1/B and w2/A.
    const auto tokensOf = [&](const QJsonArray& receipts) {
        const QJsonObject report{{"protocol", 2}, {"profile_plugins", reported}, {"token_receipts", receipts}};
        QMap<QString, QString> tokens;  // "window/plugin" -> token
        for (const QJsonValue& t : runSync(orvHello(http, orv.base(), "c", report)).value("plugin_tokens").toArray())
            tokens.insert(t["profile_id"].toString() + '/' + t["ext_key"].toString(), t["token"].toString());
        return tokens;
    };
    const QMap<QString, QString> first = tokensOf({});
    ASSERT_EQ(first.keys(), QStringList({"w1/A", "w1/B", "w2/A"}));
    // A set of the token values has size 3 only when the three tokens all differ.
    EXPECT_EQ(QSet<QString>(first.begin(), first.end()).size(), 3);
    EXPECT_EQ(tokensOf({}), first);

    // The digest is the SHA-256 hex of the build's receiptPrefix followed by the token, in UTF-8.
    // A receipt names the window, the plugin and that digest.
    const auto receipt = [](const QString& window, const QString& plugin, const QString& token) {
        const QString digest = text::sha256Hex((BuildSettings::current().receiptPrefix + token).toUtf8());
        return QJsonObject{{"profile_id", window}, {"ext_key", plugin}, {"digest", digest}, {"runtime_version", "1.0.0"}};
    };
    // w1/A returns the digest of its own token and drops out. The receipt for w1/B digests a
    // different token, so w1/B keeps its first token.
    const QMap<QString, QString> later =
        tokensOf({receipt("w1", "A", first["w1/A"]), receipt("w1", "B", "another token")});
    EXPECT_EQ(later.keys(), QStringList({"w1/B", "w2/A"}));
    EXPECT_EQ(later["w1/B"], first["w1/B"]);
}

// Scripts are used once each, in the order added: first the string-protocol reply, then a delayed
// 503. The override then answers every call until clearScripts, after which the model replies.
TEST(OrvStandIn, ScriptsComeFirstOnceEachThenTheOverrideThenTheModel) {
    OrvStandIn orv;
    orv.acceptCredential("c");
    auto http = client();
    // The protocol is given as the string "2" so that this reply can be told apart from the
    // model's numeric 2.
    orv.script(OrvRoute::Hello, OrvReply::json(R"({"protocol":"2"})"));
    orv.script(OrvRoute::Hello, OrvReply::error(503).after(100ms));
    EXPECT_EQ(runSync(orvHello(http, orv.base(), "c", {})).value("protocol"), QJsonValue("2"));
    EXPECT_EQ(errorOf(orvHello(http, orv.base(), "c", {})), "接口返回 HTTP 503");
    orv.setOverride(OrvRoute::Hello, OrvReply::redirect("https://elsewhere.example/"));
    // The redirect is not followed; the client reports the 302 as an error. The override is not
    // used up, so the next call gets 302 as well.
    EXPECT_EQ(errorOf(orvHello(http, orv.base(), "c", {})), "接口返回 HTTP 302");
    EXPECT_EQ(errorOf(orvHello(http, orv.base(), "c", {})), "接口返回 HTTP 302");
    orv.clearScripts();
    EXPECT_EQ(runSync(orvHello(http, orv.base(), "c", {})).value("protocol"), QJsonValue(2));
    // All five hellos are counted: two from scripts, two from the override and one from the model.
    EXPECT_EQ(orv.count(OrvRoute::Hello), 5u);
}

TEST(OrvStandIn, AHangingRouteEndsWithTheClientsTimeOutAndStopsPromptly) {
    auto orv = std::make_unique<OrvStandIn>();
    orv->setOverride(OrvRoute::Login, OrvReply::hanging());
    auto http = std::make_shared<HTTP>(HttpTimeouts{200ms, 300ms});
    // The handler never answers, so the error comes from the client's own 200/300 ms timeouts.
    EXPECT_EQ(errorOf(OrvApi::login(http, orv->base(), "a", "b")), "The request timed out.");
    orv.reset();  // does not wait for the hanging handler
}

}  // namespace
