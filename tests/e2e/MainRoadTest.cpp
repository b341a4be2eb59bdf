// The main road, end to end, as a person drives it: the built installer puts both bundles into a fresh
// home and loads the device service; the console (in a signed console bundle, offscreen, driven through
// its widgets) logs in to the Orv stand-in, connects the browser stand-in whose windows are real Chromium
// processes on the test display, creates a window with two catalog plugins that the device service loads
// through the browser's own folder dialog, watches the window's room, and updates a plugin live from the
// patrol; then it is killed in the middle of a second update and started again.
//
// Each step writes "step N: ..." to the test output first, so a failure names the step that broke.
#include "DeviceWorld.h"

#include "core/devtools/CDP.h"
#include "core/engine/Engine.h"
#include "core/storage/Vault.h"
#include "core/plugins/PluginPackage.h"
#include "util/Json.h"
#include "support/BitStandIn.h"
#include "support/BrowserBundle.h"
#include "support/ChromiumProcess.h"
#include "support/OrvStandIn.h"
#include "support/PackageFixtures.h"
#include "support/ProbeExtension.h"
#include "support/RoomPages.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>
#include <iostream>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

// Planted secrets: none of them may reach a file the system writes.
const QString kPassword = QStringLiteral("planted-admin-pw-5cf1");
// Each of these four values is searched for in every file under the test root by
// `filesWithSecrets`. `kRoom` is not among them; it only names the room whose pages are served.
const QString kCredential = QStringLiteral("planted-device-cred-77a2");
const QString kBitKey = QStringLiteral("planted-bit-key-9d04");
const QString kPluginToken = QStringLiteral("planted-plugin-token-31be");
const QString kRoom = QStringLiteral("7788990011");

// `slug` is what the catalog and the console's commands use; `name` is the extension's name and
// the catalog's `ext_key`.
struct Probe {
    QString slug;
    QString name;
};
const Probe kFirst{QStringLiteral("probe-a"), QStringLiteral("Probe A")};
const Probe kSecond{QStringLiteral("probe-b"), QStringLiteral("Probe B")};

// The line is flushed at once, so the last step printed before a hang or crash is the one that
// broke.
void step(int n, const QString& what) { std::cout << "step " << n << ": " << what.toStdString() << std::endl; }

// Returns an empty array when the file cannot be opened, so a missing file reads as empty rather
// than failing.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Taken from the environment. Every build artifact below is found under this folder.
QString buildDir() { return qEnvironmentVariable("WENDAR_BUILD_DIR"); }

// A package of two files, the manifest and the background script, both produced by
// `ProbeExtension` for the given name and version.
PluginPackage probePackage(const Probe& probe, const QString& version) {
    ProbeExtension extension;
    extension.name = probe.name;
    extension.version = version;
    return PluginPackage(probe.name, version,
                         {packageFile(QStringLiteral("manifest.json"), extension.manifest().toUtf8()),
                          packageFile(QStringLiteral("background.js"), extension.backgroundScript().toUtf8())});
}

// The console of the scenario as a separate process, driven by commands (see console/main.cpp).
class Console {
public:
    // The console ends with the test however the test ends, and writes what it says to `log`, never to the
    // test runner's pipe (which a console left behind would hold open).
    Console(const QString& program, const QProcessEnvironment& environment, const QString& log, const QString& stopAt = QString())
        : m_log(log) {
        QProcessEnvironment env = environment;
        // A stop point is passed through the environment. Only the restart in step 6 sets one.
        if (!stopAt.isEmpty()) env.insert(QStringLiteral("WENDAR_E2E_STOP_AT"), stopAt);
        m_process.setProcessEnvironment(env);
        // Standard error is appended to the log, so the output of every start of the console ends
        // up in the same file.
        m_process.setStandardErrorFile(log, QIODevice::Append);
        m_process.setChildProcessModifier(endingWithTest(SIGKILL, true));
        // The constructor waits up to 10 seconds for the process to start and up to 5 minutes for
        // its first line. It throws unless that line is "ready".
        m_process.start(program, {QStringLiteral("--local-qa")});
        if (!m_process.waitForStarted(10000)) throw std::runtime_error("the console does not start");
        const QString first = nextLine(300000);
        if (first != QStringLiteral("ready")) throw std::runtime_error("the console did not come up: " + first.toStdString());
    }
    // A console that still runs is asked to quit, given 20 seconds, and then killed. A console
    // already killed is not running, so nothing is sent to it.
    ~Console() {
        if (m_process.state() == QProcess::Running) {
            m_process.write("quit\n");
            if (!m_process.waitForFinished(20000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }

    // Sends one command; returns the console's answer (its state), or {"stopped": point} when an update
    // stopped at the point it was told to.
    QJsonObject call(const QString& command) {
        std::cout << "  console: " << command.toStdString() << std::endl;
        // Each command is one line on the console's standard input, and each answer is one line on
        // its standard output.
        m_process.write((command + QLatin1Char('\n')).toUtf8());
        m_process.waitForBytesWritten(5000);
        // Up to 15 minutes are allowed, because a command may create windows or install plugins
        // before it answers.
        const QString answer = nextLine(900000);
        if (answer.startsWith(QStringLiteral("at ")))
            return QJsonObject{{QStringLiteral("stopped"), answer.mid(3)}};
        // The "(ended)" and "(no answer)" markers from `nextLine` fall here too, so a console that
        // died or hung fails the step with the tail of its log.
        if (!answer.startsWith(QStringLiteral("reply "))) throw std::runtime_error("console answered: " + answer.toStdString());
        const QJsonObject reply = jsonObject(answer.mid(6).toUtf8());
        // A failure is printed for the test output but still returned, so the caller's checks
        // decide what it means.
        if (reply.contains(QStringLiteral("failure")))
            std::cout << "  console failure: " << reply.value(QStringLiteral("failure")).toString().toStdString() << std::endl;
        return reply;
    }

    // Sends SIGKILL by pid and waits for the process to end. After that the destructor finds it
    // stopped and sends no "quit".
    void kill() {
        ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
        m_process.waitForFinished(10000);
    }

private:
    // Polls in 200 ms waits until a full line is buffered. A line buffered before the exit is
    // still read; only when none is left does it return a marker with what was left on standard
    // output and the end of the log.
    QString nextLine(int limitMs) {
        QElapsedTimer timer;
        timer.start();
        while (!m_process.canReadLine()) {
            if (m_process.state() != QProcess::Running && !m_process.canReadLine())
                return QStringLiteral("(ended) ") + QString::fromUtf8(m_process.readAll()) + logEnd();
            if (timer.elapsed() > limitMs) return QStringLiteral("(no answer)") + logEnd();
            m_process.waitForReadyRead(200);
        }
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }

    // Only the last 4000 bytes of the log are added, to keep failure messages short.
    QString logEnd() const { return QStringLiteral("\nthe end of the console's log:\n") + QString::fromUtf8(readAll(m_log).right(4000)); }

    QString m_log;
    QProcess m_process;
};

// Returns an empty object when no window has the id, so the lookups after it give undefined values
// and the checks fail instead of crashing.
QJsonObject windowOf(const QJsonObject& state, const QString& id) {
    for (const QJsonValue& w : state.value(QStringLiteral("windows")).toArray())
        if (w.toObject().value(QStringLiteral("id")).toString() == id) return w.toObject();
    return {};
}

QString describeState(const QJsonObject& state) { return QString::fromUtf8(QJsonDocument(state).toJson(QJsonDocument::Indented)); }

class MainRoad : public ::testing::Test {
protected:
    // The key is read from the build folder. It signs both the browser bundle and the scenario
    // console bundle.
    MainRoad() : world(DeviceWorld::Secrets::Session), buildSigner(codesign::SigningKey::readFile(buildDir() + QStringLiteral("/signing/bundle-signing.key"))) {}

    // Runs only when the installed helper exists, so a run that failed before installing has
    // nothing to unload.
    void TearDown() override {
        // Unloading the agent ends the device service the installer loaded.
        const QString launchctl = applications() + QStringLiteral("/Orv Wendar.app/Contents/Helpers/launchctl");
        if (QFileInfo(launchctl).isExecutable())
            DeviceWorld::run(launchctl, {QStringLiteral("bootout"), serviceTarget()}, environment(), 20000);
    }

    QString applications() const { return world.applications(); }
    // The launchd target is `gui/<effective uid>/<label>`, the form `bootout` takes.
    QString serviceTarget() const { return QStringLiteral("gui/") + QString::number(::geteuid()) + QStringLiteral("/quorlen.orv.wendar.permission-host"); }
    // The parent of the home folder. The logs, copies and exports all go there, and the secret
    // scan covers all of it.
    QString root() const { return QFileInfo(world.home()).path(); }
    QString consoleLog() const { return root() + QStringLiteral("/console.log"); }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = world.environment();
        // The offscreen platform lets the console run its widgets without a visible window.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("WENDAR_LAUNCHD_STATE"), root() + QStringLiteral("/launchd"));
        return env;
    }

    // A console bundle of the scenario: the installed one with the scenario's console as its program,
    // signed again with the build's key (what the installed service trusts).
    QString makeScenarioConsole() const {
        const QString folder = root() + QStringLiteral("/scenario");
        QDir().mkpath(folder);
        QProcess cp;
        cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), applications() + QStringLiteral("/OrvConsole.app"), folder + QLatin1Char('/')});
        if (!cp.waitForFinished(60000) || cp.exitCode() != 0) throw std::runtime_error("cannot copy the console bundle");
        const QString bundle = folder + QStringLiteral("/OrvConsole.app");
        const QString program = bundle + QStringLiteral("/Contents/MacOS/OrvConsole");
        QFile::remove(program);
        if (!QFile::copy(QStringLiteral(WENDAR_MAIN_ROAD_CONSOLE), program)) throw std::runtime_error("cannot copy the scenario console");
        buildSigner.sign(bundle, QStringLiteral(WENDAR_SIGNING_TEAM));
        return program;
    }

    QProcessEnvironment consoleEnvironment() const {
        QProcessEnvironment env = environment();
        // Points the console at the `orv` server's base address and the prefix of the room pages.
        env.insert(QStringLiteral("WENDAR_E2E_ORV"), orv.base());
        env.insert(QStringLiteral("WENDAR_E2E_ROOM_PREFIX"), rooms.prefix());
        return env;
    }

    // The running copy of a plugin in a window: its id and version from its own worker.
    QJsonObject running(const QString& window, const QString& name) {
        // Returns an empty object when the window has no browser.
        const auto browser = bitHolder->browser(window);
        if (!browser) return {};
        CDP cdp(browser->browserWebSocketUrl());
        const QList<ExtensionRow> rows = test::runSync(cdp.extensionInventory(name), 30s);
        cdp.close();
        QJsonObject out;
        // The id, path and version come from the last enabled row. `count` counts every row
        // whatever its state, so a count of 1 means the name is installed exactly once.
        for (const ExtensionRow& row : rows)
            if (row.value(QStringLiteral("state")) == QStringLiteral("ENABLED")) {
                out.insert(QStringLiteral("id"), row.value(QStringLiteral("id")));
                out.insert(QStringLiteral("path"), row.value(QStringLiteral("path")));
                out.insert(QStringLiteral("version"), row.value(QStringLiteral("version")));
            }
        out.insert(QStringLiteral("count"), int(rows.size()));
        return out;
    }

    // Evaluates in the running worker of a window's copy of a plugin, retrying while the worker starts.
    QJsonValue evaluate(const QString& window, const QString& name, const QString& id, const QString& expression) {
        QString last;
        for (int attempt = 0; attempt < 40; ++attempt) {
            const auto browser = bitHolder->browser(window);
            if (!browser) return {};
            auto out = tryRun(evaluateOnce(browser->browserWebSocketUrl(), name, id, expression), 30s);
            if (out.ok()) return *out.value;
            last = out.error;
            QThread::msleep(250);
        }
        ADD_FAILURE() << "no answer from the worker: " << last.toStdString();
        return {};
    }
    // The arguments are taken by value, so they stay alive across the coroutine's suspensions.
    static QCoro::Task<QJsonValue> evaluateOnce(QString url, QString name, QString id, QString expression) {
        CDP cdp(url);
        const RuntimeReport worker = co_await cdp.runtime(name, id);
        const QJsonValue value = co_await cdp.evaluate(worker.target, expression, false);
        cdp.close();
        co_return value;
    }

    // The page targets of a window's browser showing `url`.
    int pagesShowing(const QString& window, const QString& url) {
        const auto browser = bitHolder->browser(window);
        if (!browser) return -1;
        CDP cdp(browser->browserWebSocketUrl());
        const QList<QJsonObject> targets = test::runSync(cdp.targets(), 30s);
        cdp.close();
        int count = 0;
        for (const QJsonObject& t : targets)
            if (t.value(QStringLiteral("type")).toString() == QStringLiteral("page") && t.value(QStringLiteral("url")).toString() == url) ++count;
        return count;
    }

    // Every file under `folder` whose bytes hold one of the planted secrets (relative paths), except the
    // browser's own configuration, which the browser writes and which carries its key by design.
    QStringList filesWithSecrets(const QString& folder) const {
        const QString browserConfig = world.home() + QLatin1Char('/') + BitStandIn::configRelativePath();
        QStringList found;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path == browserConfig || it.fileInfo().isSymLink()) continue;
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly)) continue;
            const QByteArray bytes = f.readAll();
            for (const QString& secret : {kPassword, kCredential, kBitKey, kPluginToken})
                if (bytes.contains(secret.toUtf8())) found << path.mid(folder.size() + 1) + QStringLiteral(" holds ") + secret;
        }
        return found;
    }

    DeviceWorld world;
    TestSigner buildSigner;
    OrvStandIn orv;
    RoomStandIn rooms;
    // Created in step 1, once the browser bundle it runs exists.
    std::unique_ptr<BitStandIn> bitHolder;
};

TEST_F(MainRoad, InstallConnectCreateWatchUpdateAndSurviveAKill) {
    // The browser windows are real processes that need a display.
    ASSERT_FALSE(testDisplay().isEmpty()) << "no virtual display: run under scripts/test-session";
    QElapsedTimer wall;
    wall.start();

    // ---- 1 ----
    step(1, QStringLiteral("the built installer installs both bundles; the service is loaded; the console answers"));
    {
        const QString setupFolder = root() + QStringLiteral("/setup");
        QDir().mkpath(setupFolder);
        QProcess cp;
        cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), buildDir() + QStringLiteral("/bundles/WendarSetup.app"), setupFolder + QLatin1Char('/')});
        ASSERT_TRUE(cp.waitForFinished(60000) && cp.exitCode() == 0);
        // The installer refuses while any console of this user runs; on a machine shared with other test
        // runs one may be running for a moment, so a refusal for that reason is tried again.
        DeviceWorld::Run installed;
        // Up to 60 attempts, 500 ms apart. The installer is run again only when it exits with 1
        // and its output carries its message about a running console; any other result ends the
        // loop.
        for (int attempt = 0; attempt < 60; ++attempt) {
            installed = DeviceWorld::run(setupFolder + QStringLiteral("/WendarSetup.app/Contents/MacOS/WendarSetup"), {QStringLiteral("--install")},
                                environment(), 120000, true);
            if (installed.exitCode != 1 || !installed.lines.join(QLatin1Char('\n')).contains(QStringLiteral("请先退出正在运行的 Orv Wendar"))) break;
            QThread::msleep(500);
        }
        ASSERT_EQ(installed.exitCode, 0) << installed.lines.join(QLatin1Char('\n')).toStdString();
        ASSERT_TRUE(QFileInfo(applications() + QStringLiteral("/Orv Wendar.app/Contents/MacOS/OrvDeviceHost")).isExecutable());
        ASSERT_TRUE(QFileInfo(applications() + QStringLiteral("/OrvConsole.app/Contents/MacOS/OrvConsole")).isExecutable());
        QElapsedTimer t;
        t.start();
        while (!QFileInfo::exists(world.socketPath()) && t.elapsed() < 30000) QThread::msleep(50);
        ASSERT_TRUE(QFileInfo::exists(world.socketPath())) << "the device service does not listen";
        // The status answer is JSON on the first output line. `installing` must be false once the
        // installer has finished.
        const auto status = DeviceWorld::run(applications() + QStringLiteral("/OrvConsole.app/Contents/MacOS/OrvConsole"),
                                    {QStringLiteral("--permission-host-status")}, environment(), 30000);
        ASSERT_EQ(status.exitCode, 0) << status.lines.join(QLatin1Char('\n')).toStdString();
        const QJsonObject reply = jsonObject(status.first().toUtf8());
        EXPECT_EQ(reply.value(QStringLiteral("installing")), QJsonValue(false)) << status.first().toStdString();
    }

    // The world the console meets: an administrator, a catalog of two probes, the browser with its kernel.
    orv.addAccount(QStringLiteral("admin"), kPassword);
    orv.setNextCredential(kCredential);
    // Both probes are in the catalog at 1.0.0, and each has a matching package.
    orv.setCatalog(QStringLiteral(R"([{"slug":"%1","ext_key":"%2","version":"1.0.0"},{"slug":"%3","ext_key":"%4","version":"1.0.0"}])")
                       .arg(kFirst.slug, kFirst.name, kSecond.slug, kSecond.name)
                       .toUtf8());
    for (const Probe& p : {kFirst, kSecond})
        orv.setPackage(p.name, QJsonDocument(probePackage(p, QStringLiteral("1.0.0")).toJson().toObject()).toJson());
    const QString browserBundle = BrowserBundle::create(world.home(), buildSigner);
    QDir().mkpath(world.home() + QStringLiteral("/Library/Application Support/BitBrowser/Chrome-bin/130"));
    {
        ChromiumOptions options = desktopBrowserOptions();
        options.executable = BrowserBundle::executable(browserBundle);
        bitHolder = std::make_unique<BitStandIn>(BitStandInOptions{.key = kBitKey, .browser = options});
    }
    // The config is written into the home, where the console reads it. It carries the browser key,
    // which is why `filesWithSecrets` skips this file.
    BitStandIn::writeConfig(world.home(), bitHolder->config());
    const QString consoleProgram = makeScenarioConsole();
    auto console = std::make_unique<Console>(consoleProgram, consoleEnvironment(), consoleLog());

    // ---- 2 ----
    step(2, QStringLiteral("log in to Orv as administrator, connect the browser with its key"));
    // The password and the browser key travel only as command arguments, never through a file.
    QJsonObject state = console->call(QStringLiteral("login ") + orv.base() + QStringLiteral(" admin ") + kPassword);
    EXPECT_EQ(state.value(QStringLiteral("error")).toString(), QString()) << describeState(state).toStdString();
    state = console->call(QStringLiteral("bit ") + bitHolder->base() + QLatin1Char(' ') + kBitKey);
    EXPECT_TRUE(state.value(QStringLiteral("orv")).toString().startsWith(QStringLiteral("已连接"))) << describeState(state).toStdString();
    EXPECT_TRUE(state.value(QStringLiteral("bit")).toString().startsWith(QStringLiteral("已连接"))) << describeState(state).toStdString();
    // Exactly one device credential was issued, the planted one.
    ASSERT_EQ(orv.issuedCredentials(), QStringList{kCredential});
    // The device credential and the browser key are in the keychain; no file holds either.
    const QString service = Vault::serviceName(true);
    // The keychain tool answers "value " followed by the stored secret on its first line.
    EXPECT_EQ(world.keychain({QStringLiteral("get"), service, Vault::kDeviceTokenAccount}).first(),
              QStringLiteral("value ") + kCredential);
    EXPECT_EQ(world.keychain({QStringLiteral("get"), service, QStringLiteral("bit-key")}).first(), QStringLiteral("value ") + kBitKey);
    EXPECT_TRUE(filesWithSecrets(root()).isEmpty()) << filesWithSecrets(root()).join(QLatin1Char('\n')).toStdString();

    // ---- 3 ----
    step(3, QStringLiteral("create a window with two catalog plugins; the device service installs them"));
    state = console->call(QStringLiteral("create 直播一号 ") + kFirst.slug + QLatin1Char(' ') + kSecond.slug);
    EXPECT_EQ(state.value(QStringLiteral("activity")).toString(), QStringLiteral("新建窗口完成")) << describeState(state).toStdString();
    // Exactly one request created a browser window.
    EXPECT_EQ(bitHolder->server().count("/browser/add"), 1u);
    ASSERT_EQ(bitHolder->windows().size(), 1u);
    const QJsonArray windows = state.value(QStringLiteral("windows")).toArray();
    ASSERT_EQ(windows.size(), 1) << describeState(state).toStdString();
    const QString window = windows.first().toObject().value(QStringLiteral("id")).toString();
    EXPECT_EQ(window, bitHolder->windows().front().id);
    EXPECT_TRUE(windowOf(state, window).value(QStringLiteral("status")).toString().startsWith(QStringLiteral("插件已运行 · ")))
        << describeState(state).toStdString();
    // `runtime` maps each plugin's slug to the version the console recorded for that window.
    EXPECT_EQ(windowOf(state, window).value(QStringLiteral("runtime")).toObject(),
              (QJsonObject{{kFirst.slug, QStringLiteral("1.0.0")}, {kSecond.slug, QStringLiteral("1.0.0")}}));
    QString firstID;
    for (const Probe& p : {kFirst, kSecond}) {
        const QJsonObject copy = running(window, p.name);
        EXPECT_EQ(copy.value(QStringLiteral("count")).toInt(), 1) << p.name.toStdString();
        // Loaded from the run folder the console staged in the home, which the browser was never started with.
        const QString path = copy.value(QStringLiteral("path")).toString();
        EXPECT_TRUE(path.startsWith(world.home() + QLatin1Char('/'))) << path.toStdString();
        EXPECT_EQ(jsonObject(readAll(path + QStringLiteral("/manifest.json"))).value(QStringLiteral("version")).toString(), QStringLiteral("1.0.0"));
        // The expected id is computed from the folder path by `unpackedExtensionId`, so a match
        // ties the running copy to that folder.
        EXPECT_EQ(copy.value(QStringLiteral("id")).toString(), unpackedExtensionId(path));
        // The first probe's id is kept. Steps 5 and 6 check that updates keep it.
        if (p.slug == kFirst.slug) firstID = copy.value(QStringLiteral("id")).toString();
    }
    ASSERT_FALSE(firstID.isEmpty());

    // ---- 4 ----
    step(4, QStringLiteral("the window's room goes live: the live page opens; offline: it closes"));
    // The room starts offline, so setting it and switching on automatic mode opens no page.
    rooms.setPage(kRoom, roompages::offline(kRoom));
    state = console->call(QStringLiteral("room ") + window + QLatin1Char(' ') + kRoom);
    EXPECT_EQ(windowOf(state, window).value(QStringLiteral("room")).toString(), kRoom) << describeState(state).toStdString();
    state = console->call(QStringLiteral("automatic"));
    ASSERT_TRUE(state.value(QStringLiteral("auto")).toBool()) << describeState(state).toStdString();
    const QString livePage = rooms.prefix() + kRoom;
    rooms.setPage(kRoom, roompages::live(kRoom));
    // A single patrol after the room goes live must open exactly one live page.
    state = console->call(QStringLiteral("patrol"));
    EXPECT_EQ(pagesShowing(window, livePage), 1) << describeState(state).toStdString();
    rooms.setPage(kRoom, roompages::offline(kRoom));
    // Up to eight patrols are allowed for the page to close once the room is offline again.
    for (int pass = 0; pass < 8 && pagesShowing(window, livePage) > 0; ++pass) state = console->call(QStringLiteral("patrol"));
    EXPECT_EQ(pagesShowing(window, livePage), 0) << describeState(state).toStdString();

    // ---- 5 ----
    step(5, QStringLiteral("Orv publishes 1.0.1 of one plugin; the patrol updates it live"));
    // Data stored by version 1.0.0, read back after each update to show the update kept the
    // extension's storage.
    const QString keep = QStringLiteral("chrome.storage.local.set({kept:'from 1.0.0'}).then(()=>true)");
    const QString kept = QStringLiteral("chrome.storage.local.get(['kept']).then(s=>s.kept||'')");
    ASSERT_EQ(evaluate(window, kFirst.name, firstID, keep), QJsonValue(true));
    // A token is bound to this window and the first probe, so the next hello can report its
    // receipt.
    orv.setPluginTokens(QStringLiteral(R"([{"profile_id":"%1","ext_key":"%2","token":"%3"}])").arg(window, kFirst.name, kPluginToken).toUtf8());
    orv.setCatalog(QStringLiteral(R"([{"slug":"%1","ext_key":"%2","version":"1.0.1"},{"slug":"%3","ext_key":"%4","version":"1.0.0"}])")
                       .arg(kFirst.slug, kFirst.name, kSecond.slug, kSecond.name)
                       .toUtf8());
    orv.setPackage(kFirst.name, QJsonDocument(probePackage(kFirst, QStringLiteral("1.0.1")).toJson().toObject()).toJson());
    // Hellos sent from here on belong to the update.
    const auto hellosBefore = orv.hellos().size();
    // Up to three patrols are allowed until the console records 1.0.1. The comparison of a JSON
    // value with a string is false while the slug is missing.
    for (int pass = 0; pass < 3 && windowOf(state, window).value(QStringLiteral("runtime")).toObject().value(kFirst.slug) != QStringLiteral("1.0.1"); ++pass)
        state = console->call(QStringLiteral("patrol"));
    EXPECT_EQ(windowOf(state, window).value(QStringLiteral("runtime")).toObject().value(kFirst.slug).toString(), QStringLiteral("1.0.1"))
        << describeState(state).toStdString();
    {
        const QJsonObject copy = running(window, kFirst.name);
        // The same id after the update: the new version runs as the same extension, not as a
        // second one.
        EXPECT_EQ(copy.value(QStringLiteral("id")).toString(), firstID);
        EXPECT_EQ(copy.value(QStringLiteral("count")).toInt(), 1);
        const QJsonObject who = evaluate(window, kFirst.name, firstID, QStringLiteral("({version:chrome.runtime.getManifest().version})")).toObject();
        EXPECT_EQ(who.value(QStringLiteral("version")).toString(), QStringLiteral("1.0.1"));
        EXPECT_EQ(evaluate(window, kFirst.name, firstID, kept).toString(), QStringLiteral("from 1.0.0"));
    }
    // The next hello reports the new version and the token's receipt; the stand-in acknowledges the events.
    state = console->call(QStringLiteral("patrol"));
    {
        const QList<QJsonObject> hellos = orv.hellos();
        ASSERT_GT(hellos.size(), qsizetype(hellosBefore));
        // The window's runtime in the device status and the receipt of the token bound to the new copy.
        const QJsonObject last = hellos.last();
        QString reported;
        for (const QJsonValue& d : last.value(QStringLiteral("device_status")).toArray())
            if (d.toObject().value(QStringLiteral("profile_id")).toString() == window)
                reported = d.toObject().value(QStringLiteral("runtime")).toObject().value(kFirst.slug).toString();
        EXPECT_EQ(reported, QStringLiteral("1.0.1")) << QJsonDocument(last).toJson().toStdString();
        QString receipt;
        for (const QJsonValue& r : last.value(QStringLiteral("token_receipts")).toArray())
            if (r.toObject().value(QStringLiteral("profile_id")).toString() == window &&
                r.toObject().value(QStringLiteral("ext_key")).toString() == kFirst.name)
                receipt = r.toObject().value(QStringLiteral("runtime_version")).toString();
        EXPECT_EQ(receipt, QStringLiteral("1.0.1")) << QJsonDocument(last).toJson().toStdString();
        // The update's event reached the stand-in, which acknowledged it.
        QString updateEvent;
        // Every hello is searched, because the update's event may have gone out in any of them.
        for (const QJsonObject& h : hellos)
            for (const QJsonValue& e : h.value(QStringLiteral("events")).toArray())
                if (e.toObject().value(QStringLiteral("message")).toString() == QStringLiteral("插件自动更新已生效：Probe A 1.0.1"))
                    updateEvent = e.toObject().value(QStringLiteral("id")).toString();
        EXPECT_FALSE(updateEvent.isEmpty());
        EXPECT_TRUE(orv.acknowledged().contains(updateEvent));
        EXPECT_FALSE(orv.acknowledged().isEmpty());
    }

    // ---- 6 ----
    step(6, QStringLiteral("the console is killed in the middle of a second update and started again"));
    // Version 1.0.2 is published, and the console is restarted with the stop point "installed".
    // The old console quits before the new one starts.
    orv.setCatalog(QStringLiteral(R"([{"slug":"%1","ext_key":"%2","version":"1.0.2"},{"slug":"%3","ext_key":"%4","version":"1.0.0"}])")
                       .arg(kFirst.slug, kFirst.name, kSecond.slug, kSecond.name)
                       .toUtf8());
    orv.setPackage(kFirst.name, QJsonDocument(probePackage(kFirst, QStringLiteral("1.0.2")).toJson().toObject()).toJson());
    console.reset();
    console = std::make_unique<Console>(consoleProgram, consoleEnvironment(), consoleLog(), QStringLiteral("installed"));
    // The events the console holds before the kill: each reaches the stand-in, before or after it.
    QSet<QString> heldBeforeKill;
    // Snapshot of the events the console holds before the update begins.
    for (const QJsonValue& e : console->call(QStringLiteral("state")).value(QStringLiteral("events")).toArray())
        heldBeforeKill.insert(e.toObject().value(QStringLiteral("id")).toString());
    QJsonObject stopped;
    // Up to three patrols are allowed until one answers that it stopped at the point.
    for (int pass = 0; pass < 3 && !stopped.contains(QStringLiteral("stopped")); ++pass) stopped = console->call(QStringLiteral("patrol"));
    ASSERT_EQ(stopped.value(QStringLiteral("stopped")).toString(), QStringLiteral("installed")) << describeState(stopped).toStdString();
    // What had been acknowledged before the kill, checked below to be non-empty.
    const QStringList acknowledgedBeforeKill = orv.acknowledged();
    console->kill();
    console.reset();
    std::cout << "  killed at \"installed\"" << std::endl;

    // Started again without a stop point, so the interrupted update can be restored or completed.
    console = std::make_unique<Console>(consoleProgram, consoleEnvironment(), consoleLog());
    for (int pass = 0; pass < 3; ++pass) {
        state = console->call(QStringLiteral("patrol"));
        if (windowOf(state, window).value(QStringLiteral("runtime")).toObject().value(kFirst.slug) == QStringLiteral("1.0.2")) break;
    }
    {
        // Restored or completed, never half-applied: the one running copy is the version the console records.
        const QString recorded = windowOf(state, window).value(QStringLiteral("runtime")).toObject().value(kFirst.slug).toString();
        const QJsonObject copy = running(window, kFirst.name);
        EXPECT_EQ(copy.value(QStringLiteral("count")).toInt(), 1);
        EXPECT_EQ(copy.value(QStringLiteral("id")).toString(), firstID);
        const QJsonObject who = evaluate(window, kFirst.name, firstID, QStringLiteral("({version:chrome.runtime.getManifest().version})")).toObject();
        // Either version is accepted. What matters is that the running copy matches the recorded
        // one and that the stored data survived.
        EXPECT_TRUE(recorded == QStringLiteral("1.0.2") || recorded == QStringLiteral("1.0.1")) << describeState(state).toStdString();
        EXPECT_EQ(who.value(QStringLiteral("version")).toString(), recorded);
        EXPECT_EQ(evaluate(window, kFirst.name, firstID, kept).toString(), QStringLiteral("from 1.0.0"));
        std::cout << "  after the restart the window runs " << recorded.toStdString() << std::endl;
    }
    // No event is lost: what the stand-in acknowledged it had received, and every event the console held
    // before the kill was received by the stand-in or is still held by the console.
    {
        QSet<QString> sent;
        // Every event id carried by any hello the `orv` server received.
        for (const QJsonObject& h : orv.hellos())
            for (const QJsonValue& e : h.value(QStringLiteral("events")).toArray()) sent.insert(e.toObject().value(QStringLiteral("id")).toString());
        QSet<QString> held;
        for (const QJsonValue& e : state.value(QStringLiteral("events")).toArray()) held.insert(e.toObject().value(QStringLiteral("id")).toString());
        EXPECT_FALSE(acknowledgedBeforeKill.isEmpty());
        for (const QString& id : orv.acknowledged()) EXPECT_TRUE(sent.contains(id)) << id.toStdString();
        // An event held before the kill must have been sent, or still be held after the restart;
        // otherwise it was lost.
        for (const QString& id : heldBeforeKill) EXPECT_TRUE(sent.contains(id) || held.contains(id)) << "lost event " << id.toStdString();
    }
    // The diagnostics export is written under the root, so the secret scan below covers it too.
    const QString exported = root() + QStringLiteral("/diagnostics.json");
    state = console->call(QStringLiteral("export ") + exported);
    ASSERT_TRUE(QFileInfo::exists(exported)) << describeState(state).toStdString();
    // The console quits before the scan, so its files are final when they are read.
    console.reset();
    const QStringList leaks = filesWithSecrets(root());
    EXPECT_TRUE(leaks.isEmpty()) << leaks.join(QLatin1Char('\n')).toStdString();
    std::cout << "main road wall time: " << wall.elapsed() / 1000.0 << " s" << std::endl;
}

}  // namespace
