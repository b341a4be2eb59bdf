// The practice world between runs and while it runs: what the console relies on survives a restart (its
// windows, the device credential it was issued), the home is left as it was found, a window whose browser a
// person closed is closed for the browser's API too, and the room follows the command that switches it, as
// the console's own detector reads the page.
#include "PracticeWorld.h"

#include "BundleSigner.h"
#include "core/network/BitClient.h"
#include "core/network/DouyinDetector.h"
#include "core/network/HTTP.h"
#include "util/BuildSettings.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <httplib.h>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// One POST to the Orv stand-in; the status and the body's object.
std::pair<int, QJsonObject> post(const QString& base, const std::string& path, const QJsonObject& body,
                                 const httplib::Headers& headers = {}) {
    const QUrl url(base);
    httplib::Client client(url.host().toStdString(), url.port());
    const auto res = client.Post(path, headers, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
    if (!res) return {0, {}};
    return {res->status, QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object()};
}

class PracticeWorldTest : public ::testing::Test {
protected:
    PracticeWorldTest() {
        options.home = home.path();
        options.state = home.file(QStringLiteral(".local/state/practice"));
        options.signingKey = home.file(QStringLiteral("signing.key"));
        codesign::SigningKey::generate().writeFile(options.signingKey);
    }

    QString config() const { return home.file(BitStandIn::configRelativePath()); }
    QString kernel() const { return home.file(QStringLiteral("Library/Application Support/BitBrowser/Chrome-bin")); }

    TempHome home;
    PracticeOptions options;
};

TEST_F(PracticeWorldTest, WindowsAndTheIssuedCredentialSurviveARestartAndTheHomeIsLeftAsItWasFound) {
    const QByteArray earlier = R"({"localServerAddress":"http://127.0.0.1:9","enableAuth":false})";
    home.write(BitStandIn::configRelativePath(), earlier);

    QString window;
    QString credential;
    {
        PracticeWorld world(options);
        // The console finds this browser as it finds the real one, with the kernel where it looks for it.
        EXPECT_EQ(BitClient::discover(BitClient::configPath()).address, world.browserBase());
        EXPECT_TRUE(QFileInfo(kernel() + QStringLiteral("/BitBrowser.app/Contents/MacOS/chromium")).isExecutable());
        EXPECT_FALSE(BitClient::installedCore().isEmpty());

        window = world.browser().addWindow(QStringLiteral("直播一号"), QStringLiteral("Orv-Device-Task:1"));
        const auto [loginStatus, login] = post(world.orvBase(), "/api/login",
                                               QJsonObject{{"username", PracticeWorld::kAccount}, {"password", PracticeWorld::kPassword}});
        ASSERT_EQ(loginStatus, 200);
        const auto [issueStatus, issued] =
            post(world.orvBase(), "/api/img/ext/token/pkg", QJsonObject{}, {{"X-Token", login.value("token").toString().toStdString()}});
        ASSERT_EQ(issueStatus, 200);
        credential = issued.value("token").toString();
        ASSERT_FALSE(credential.isEmpty());
    }
    EXPECT_EQ(readAll(config()), earlier);
    EXPECT_FALSE(QFileInfo::exists(kernel()));

    PracticeWorld world(options);
    const std::vector<BitWindow> windows = world.browser().windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows.front().id, window);
    EXPECT_EQ(windows.front().name, QStringLiteral("直播一号"));
    EXPECT_EQ(windows.front().remark, QStringLiteral("Orv-Device-Task:1"));
    // A window added now comes after it.
    world.browser().addWindow(QStringLiteral("直播二号"));
    EXPECT_GT(world.browser().windows().back().seq, windows.front().seq);
    // The console's stored credential still says hello to the new Orv stand-in.
    EXPECT_EQ(post(world.orvBase(), "/api/ext/helper/hello", QJsonObject{}, {{"X-Push-Token", credential.toStdString()}}).first, 200);
    EXPECT_EQ(post(world.orvBase(), "/api/ext/helper/hello", QJsonObject{}, {{"X-Push-Token", "made-up"}}).first, 401);
}

TEST_F(PracticeWorldTest, AWindowWhoseBrowserEndedIsClosedForTheApi) {
    PracticeWorld world(options);
    const QString id = world.browser().addWindow(QStringLiteral("直播一号"));
    const BitWindow opened = world.browser().openWindow(id);
    world.tick();
    EXPECT_TRUE(world.browser().window(id)->open) << "a running browser stays open";

    endProcessGroup(static_cast<pid_t>(opened.pid));  // the person closed its last window
    world.tick();
    EXPECT_FALSE(world.browser().window(id)->open);
    EXPECT_EQ(world.browser().window(id)->port, 0);
}

TEST_F(PracticeWorldTest, TheRoomFollowsTheCommandThatSwitchesIt) {
    PracticeWorld world(options);
    BuildSettings settings = BuildSettings::current();
    settings.roomPagePrefix = world.roomPrefix();
    BuildSettings::override(settings);
    auto http = std::make_shared<HTTP>();
    VirtualClock clock;
    const auto observed = [&] { return runSync(DouyinDetector::sample(PracticeWorld::kRoom, http, &clock), 20s).state; };

    struct Case {
        const char* mode;
        BroadcastState state;
    };
    for (const Case& c : {Case{"live", BroadcastState::Live}, Case{"offline", BroadcastState::Offline}, Case{"live", BroadcastState::Live}}) {
        EXPECT_EQ(PracticeWorld::control(world.roomPrefix(), QString::fromLatin1(c.mode)), QString()) << c.mode;
        EXPECT_EQ(observed(), c.state) << c.mode;
        EXPECT_EQ(world.roomLive(), c.state == BroadcastState::Live) << c.mode;
    }
    // A mode it does not know changes nothing; nobody listening is said so.
    EXPECT_FALSE(PracticeWorld::control(world.roomPrefix(), QStringLiteral("sideways")).isEmpty());
    EXPECT_EQ(observed(), BroadcastState::Live);
    EXPECT_TRUE(PracticeWorld::control(QStringLiteral("http://127.0.0.1:9/"), QStringLiteral("live")).startsWith(QStringLiteral("no practice world")));
    BuildSettings::reset();
}

}  // namespace
