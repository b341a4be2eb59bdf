// The practice world between runs and while it runs: what the console relies on survives a restart (its
// windows, the device credential it was issued, the browser's key and the administrator's password, made
// once), the home is left as it was found, a window whose browser a person closed is closed for the
// browser's API too, the room follows the command that switches it, as the console's own detector reads
// the page, and another user of the machine gets nothing from the world's browser or Orv server.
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
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <httplib.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
    QString key;
    QString password;
    {
        PracticeWorld world(options);
        key = world.browserKey();
        password = world.orvPassword();
        EXPECT_GE(key.size(), 16);
        EXPECT_GE(password.size(), 16);
        EXPECT_NE(key, password);
        // The console finds this browser as it finds the real one, its key with it, and the kernel where
        // it looks for it. The API asks for that key.
        const BitDiscovery found = BitClient::discover(BitClient::configPath());
        EXPECT_EQ(found.address, world.browserBase());
        EXPECT_EQ(found.key, key);
        auto http = std::make_shared<HTTP>();
        const BitClient withKey(found.address, found.key, http);
        const BitClient withoutKey(found.address, QString(), http);
        EXPECT_EQ(runSync(withKey.profiles(), 20s).size(), 0);
        EXPECT_EQ(tryRun(withoutKey.profiles(), 20s).error, QStringLiteral("接口返回 HTTP 401，连接身份已失效或权限不足"));
        EXPECT_TRUE(QFileInfo(kernel() + QStringLiteral("/BitBrowser.app/Contents/MacOS/chromium")).isExecutable());
        EXPECT_FALSE(BitClient::installedCore().isEmpty());

        window = world.browser().addWindow(QStringLiteral("直播一号"), QStringLiteral("Orv-Device-Task:1"));
        // The administrator's password is the generated one; the fixed one of earlier worlds is refused.
        EXPECT_EQ(post(world.orvBase(), "/api/login", QJsonObject{{"username", PracticeWorld::kAccount}, {"password", "practice"}}).first, 401);
        const auto [loginStatus, login] = post(world.orvBase(), "/api/login",
                                               QJsonObject{{"username", PracticeWorld::kAccount}, {"password", password}});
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
    EXPECT_EQ(world.browserKey(), key);
    EXPECT_EQ(world.orvPassword(), password);
    EXPECT_EQ(BitClient::discover(BitClient::configPath()).key, key);
    const std::vector<BitWindow> windows = world.browser().windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows.front().id, window);
    EXPECT_EQ(windows.front().name, QStringLiteral("直播一号"));
    EXPECT_EQ(windows.front().remark, QStringLiteral("Orv-Device-Task:1"));
    // A window added now comes after it.
    world.browser().addWindow(QStringLiteral("直播二号"));
    EXPECT_GT(world.browser().windows().back().seq, windows.front().seq);
    // The console's stored credential still says hello to the new Orv stand-in, which hands out a token for
    // each plugin of the windows the hello reports, as the Orv server does.
    QJsonArray plugins;
    for (const PracticeWorld::Plugin& p : PracticeWorld::catalog()) plugins.append(p.name);
    const QJsonObject report{{"protocol", 2},
                             {"profile_plugins", QJsonArray{QJsonObject{{"profile_id", window}, {"label", "直播一号"}, {"plugins", plugins}}}}};
    const auto [helloStatus, hello] =
        post(world.orvBase(), "/api/ext/helper/hello", report, {{"X-Push-Token", credential.toStdString()}});
    EXPECT_EQ(helloStatus, 200);
    QStringList tokensFor;
    for (const QJsonValue& t : hello.value("plugin_tokens").toArray())
        if (t["profile_id"] == window && !t["token"].toString().isEmpty()) tokensFor.append(t["ext_key"].toString());
    EXPECT_EQ(tokensFor, QStringList({QStringLiteral("练习插件 A"), QStringLiteral("练习插件 B")}));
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

// What a client of any user can try: read the browser's configuration file (for its key), the
// administrator's password and the state folder, then ask the browser's API for its windows and their
// DevTools ports with whatever key it found, and log in to the Orv server with whatever password it found
// (else the fixed one of earlier worlds). One line each: "config: read|refused", ..., "list: <status>
// <body>", "ports: <status> <body>", "login: <status> <body>".
const char kClient[] = R"client(
config=$1 password_file=$2 state=$3 browser=$4 orv=$5
if config_text=$(cat -- "$config" 2>/dev/null); then echo "config: read"; else echo "config: refused"; fi
if password=$(cat -- "$password_file" 2>/dev/null); then echo "password: read"; else echo "password: refused"; fi
if ls -- "$state" >/dev/null 2>&1; then echo "state: listed"; else echo "state: refused"; fi
key=$(sed -n 's/.*"authToken": *"\([^"]*\)".*/\1/p' <<<"${config_text:-}")
post() {
  exec 3<>"/dev/tcp/127.0.0.1/$1" || { echo "no connection"; return; }
  printf 'POST %s HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\nx-api-key: %s\r\nContent-Length: %s\r\n\r\n%s' \
    "$2" "$3" "${#4}" "$4" >&3
  local answer
  answer=$(tr -d '\r' <&3)
  exec 3>&-
  echo "$(head -n1 <<<"$answer" | cut -d' ' -f2) $(sed '1,/^$/d' <<<"$answer")"
}
echo "list: $(post "$browser" /browser/list "$key" '{"page":0,"pageSize":100}')"
echo "ports: $(post "$browser" /browser/ports "$key" '{}')"
echo "login: $(post "$orv" /api/login '' "{\"username\":\"admin\",\"password\":\"${password:-practice}\"}")"
)client";

// The client's lines, run as `uid` (setpriv) or, without one, as this process's own user.
QStringList runClient(std::optional<uid_t> uid, const QStringList& arguments) {
    QStringList command{QStringLiteral("bash"), QStringLiteral("-c"), QString::fromLatin1(kClient), QStringLiteral("client")};
    command += arguments;
    if (uid) {
        const QString id = QString::number(*uid);
        command = QStringList{QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id, QStringLiteral("--clear-groups"),
                              QStringLiteral("--")} + command;
        command.prepend(QStandardPaths::findExecutable(QStringLiteral("setpriv")));
    }
    QProcess process;
    process.setWorkingDirectory(QStringLiteral("/"));
    process.start(command.first(), command.mid(1));
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return {QStringLiteral("the client did not finish")};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The world in a home that others may enter, as homes on a shared machine may be, whose state folder an
// earlier run made with the default modes: only the world's own modes and its key and password keep
// another user out. That user can read none of its files, and neither server gives it anything: no
// window, no DevTools port, no administrator's token. The world's own user, with the same client, gets
// all of it.
TEST(PracticeWorldOthers, AnotherUserGetsNothingFromEitherServer) {
    if (::geteuid() != 0) GTEST_SKIP() << "a client under another user id needs root (setpriv)";
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty());
    QTemporaryDir root(QStringLiteral("/tmp/wendar-practice-others-XXXXXX"));
    ASSERT_TRUE(root.isValid());
    const QString home = root.path();
    PracticeOptions options;
    options.home = home;
    options.state = home + QStringLiteral("/.local/state/orv-wendar-practice");
    options.signingKey = home + QStringLiteral("/signing.key");
    codesign::SigningKey::generate().writeFile(options.signingKey);
    ASSERT_TRUE(QDir().mkpath(options.state));
    for (const QString& folder : {home, home + QStringLiteral("/.local"), home + QStringLiteral("/.local/state"), options.state})
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    {
        QFile earlier(options.state + QStringLiteral("/world.json"));
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write(R"({"windows": [], "credentials": []})");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(options.state + QStringLiteral("/world.json")).constData(), 0644), 0);

    PracticeWorld world(options);
    const QString id = world.browser().addWindow(QStringLiteral("直播一号"));
    const BitWindow opened = world.browser().openWindow(id);
    const QString port = QString::number(opened.port);

    const QString browserFolder = home + QStringLiteral("/Library/Application Support/BitBrowser");
    const QString kernel = browserFolder + QStringLiteral("/Chrome-bin");
    const struct {
        QString path;
        mode_t mode;
    } modes[] = {
        {options.state, 0700},
        {options.state + QStringLiteral("/world.json"), 0600},
        {options.state + QStringLiteral("/browser-key"), 0600},
        {options.state + QStringLiteral("/orv-password"), 0600},
        {options.state + QStringLiteral("/profiles"), 0700},
        {options.state + QStringLiteral("/profiles/") + id, 0700},
        {browserFolder, 0700},
        {browserFolder + QStringLiteral("/config.json"), 0600},
        {kernel, 0700},
        {kernel + QStringLiteral("/BitBrowser.app"), 0700},
        {kernel + QStringLiteral("/BitBrowser.app/Contents"), 0700},
        {kernel + QStringLiteral("/BitBrowser.app/Contents/Info.plist"), 0600},
    };
    world.save();
    for (const auto& m : modes) EXPECT_EQ(modeOf(m.path), m.mode) << m.path.toStdString();

    const QStringList arguments{browserFolder + QStringLiteral("/config.json"), options.state + QStringLiteral("/orv-password"),
                                options.state, QString::number(world.browser().port()), QString::number(QUrl(world.orvBase()).port())};
    const QStringList other = runClient(static_cast<uid_t>(50000 + ::getpid() % 10000), arguments);
    ASSERT_EQ(other.size(), 6) << other.join(u'\n').toStdString();
    EXPECT_EQ(other.mid(0, 3), (QStringList{"config: refused", "password: refused", "state: refused"}));
    for (const QString& line : other.mid(3)) {
        EXPECT_TRUE(line.contains(QStringLiteral(": 401 "))) << line.toStdString();
        EXPECT_FALSE(line.contains(id) || line.contains(port) || line.contains(QStringLiteral("token"))) << line.toStdString();
    }

    const QStringList own = runClient(std::nullopt, arguments);
    ASSERT_EQ(own.size(), 6) << own.join(u'\n').toStdString();
    EXPECT_EQ(own.mid(0, 3), (QStringList{"config: read", "password: read", "state: listed"}));
    EXPECT_TRUE(own[3].startsWith(QStringLiteral("list: 200 ")) && own[3].contains(id)) << own[3].toStdString();
    EXPECT_TRUE(own[4].startsWith(QStringLiteral("ports: 200 ")) && own[4].contains(port)) << own[4].toStdString();
    EXPECT_TRUE(own[5].startsWith(QStringLiteral("login: 200 ")) && own[5].contains(QStringLiteral("token"))) << own[5].toStdString();
}

// A secret file the world did not write is refused with its path named, and left as it is.
TEST_F(PracticeWorldTest, ASecretFileItDidNotWriteIsRefusedAndKept) {
    for (const char* name : {"orv-password", "browser-key"}) {
        TempHome other;
        PracticeOptions o = options;
        o.state = other.file(QStringLiteral("state"));
        other.write(QStringLiteral("state/") + QString::fromLatin1(name), "my password\n");
        try {
            PracticeWorld world(o);
            ADD_FAILURE() << name << " was taken";
        } catch (const std::exception& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(o.state + u'/' + QString::fromLatin1(name))) << e.what();
        }
        EXPECT_EQ(readAll(o.state + u'/' + QString::fromLatin1(name)), QByteArray("my password\n")) << name;
    }
}

}  // namespace
