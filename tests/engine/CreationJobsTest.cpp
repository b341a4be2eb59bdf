// Window creation jobs against the browser stand-in (which records every "/browser/add" and can lose its
// reply), the Orv stand-in for the hello, and plugin operations that record the install.
#include "FleetFixture.h"

#include "core/records/CreationJob.h"
#include "core/storage/Vault.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

const QString kInstalled = QStringLiteral("插件已运行 · 测试账号");
// kUnconfirmed is expected when a job was already submitted but no window carries its marker; the
// run stops without sending another add.
const QString kUnconfirmed = QStringLiteral("上次创建结果尚无法确认；不会重复创建，请刷新比特后重试核对");
// kTwoWindows is expected when more than one window carries the same job marker.
const QString kTwoWindows = QStringLiteral("发现多个同任务窗口，已停止自动创建，请在窗口清单核对");
// kNoBrowser is expected whenever the browser client is null, both for a new create and for a
// resume.
const QString kNoBrowser = QStringLiteral("请先连接比特");
// kNoCredential is expected when the device token is missing from the keychain, which makes the
// hello fail.
const QString kNoCredential = QStringLiteral("请先连接 Orv，或迁移本机旧Wendar");
// kAccessibility is expected when the installer has no permission; the validation test shows it is
// checked only after the name and plugin checks pass.
const QString kAccessibility = QStringLiteral(
    "首次自动安装需要 macOS 辅助功能许可。请在连接与设置中点“授权自动安装”，允许 Orv Wendar后重试；以后无需逐个添加插件。");
// adds() and addBody() both read the server's recorded requests under this path, so the counts
// cover every add since the fixture started or since the last clearRequests.
const std::string kAdd = "/browser/add";

class CreationJobsTest : public FleetFixture {
protected:
    // The Chrome-bin/0140 folder is created before connecting, and the expected add body carries
    // coreVersion "140", which matches this folder's name.
    CreationJobsTest() {
        QDir().mkpath(h.home.file(QStringLiteral("Library/Application Support/BitBrowser/Chrome-bin/0140")));
        connectBrowser();
        // As the real install would leave a window whose plugins run.
        ops->onCall = [this](const QString& call) {
            // Only calls of the form "install <id>" are handled; mid(8) drops the eight-character
            // "install " prefix to get the window id, and that profile's status becomes
            // kInstalled.
            if (!call.startsWith(QStringLiteral("install "))) return;
            engine->parts().book.update(call.mid(8), [](ManagedProfile& p) { p.status = kInstalled; });
        };
    }

    // One plugin is enough to pass the "choose a plugin" check; most tests share this list.
    const QList<Plugin> plugins{Plugin(QStringLiteral("a"), QStringLiteral("Ext a"), QStringLiteral("1.0"))};

    // The outcome of tryRun is folded into a string: empty on success and the error text
    // otherwise, so tests compare directly against the k* messages.
    QString create(const QString& name, const QList<Plugin>& list, std::optional<QString> templateID = std::nullopt) {
        const auto outcome = tryRun(engine->create(name, list, std::move(templateID)));
        return outcome.ok() ? QString() : outcome.error;
    }
    QString resume(const QString& id) {
        const auto outcome = tryRun(engine->resume(id));
        return outcome.ok() ? QString() : outcome.error;
    }
    // A recorded job that has not reached the browser yet (the browser was not connected).
    CreationJob recordedJob(const QString& name = QStringLiteral("新窗口")) {
        const std::shared_ptr<BitClient> kept = engine->parts().browser.current();
        engine->parts().browser.setClient(nullptr);
        EXPECT_EQ(create(name, plugins), kNoBrowser);
        engine->parts().browser.setClient(kept);
        return engine->jobs().last();
    }
    // This reads the in-memory job from the book, while savedJob reads the persisted list, so
    // tests can check that both agree.
    CreationJob job(const QString& id) const { return *engine->parts().book.findJob(id); }
    std::optional<CreationJob> savedJob(const QString& id) {
        // If the "jobs" key is absent, an empty list is used; nullopt is returned when no saved
        // job has the id.
        for (const CreationJob& j : engine->parts().store.load<QList<CreationJob>>(QStringLiteral("jobs")).value_or(QList<CreationJob>()))
            if (j.id == id) return j;
        return std::nullopt;
    }
    std::size_t adds() { return bit.server().count(kAdd); }
    // index counts add requests in the order they arrived, so loops that create one window per
    // case pass their loop index.
    QJsonObject addBody(qsizetype index) {
        return QJsonDocument::fromJson(bit.server().requests(kAdd).at(static_cast<std::size_t>(index)).bodyBytes()).object();
    }
    // A window matches only when its remark equals the marker exactly, which is how the tests
    // count windows that belong to a job.
    std::vector<BitWindow> windowsMarked(const QString& marker) const {
        std::vector<BitWindow> out;
        for (const BitWindow& w : bit.windows())
            if (w.remark == marker) out.push_back(w);
        return out;
    }
};

// Each invalid input must fail before anything persists: no job in memory, no "jobs" key in the
// store and no request of any kind to the browser.
TEST_F(CreationJobsTest, BadRequestsAreRefusedBeforeAJobIsRecorded) {
    struct Case {
        const char* what;
        QString name;
        bool withPlugins;
        bool granted;
        QString error;
    };
    const QString unfilled = QStringLiteral("请填写窗口名称并选择插件");
    // The blank name mixes a space, a newline, a tab and an ideographic space, so the blank check
    // must cover Unicode spaces. The second case also withholds permission and still expects the
    // unfilled message, so the plugin check comes first.
    const QList<Case> cases = {
        {"a blank name", QStringLiteral(" \n\t　"), true, true, unfilled},
        {"no plugin, checked before the permission", QStringLiteral("窗口"), false, false, unfilled},
        {"no install permission", QStringLiteral("窗口"), true, false, kAccessibility},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Permission is set for each case because all cases share one fixture and its installer.
        installer->granted = c.granted;
        EXPECT_EQ(create(c.name, c.withPlugins ? plugins : QList<Plugin>()), c.error);
        EXPECT_TRUE(engine->jobs().isEmpty());
        EXPECT_FALSE(engine->parts().store.load<QList<CreationJob>>(QStringLiteral("jobs")).has_value());
        EXPECT_EQ(bit.server().total(), 0u);
    }
}

TEST_F(CreationJobsTest, ARunCreatesRegistersAnnouncesAndInstallsTheWindow) {
    // With auto-enroll off, the registration request stays in book.enrollments(), where it is read
    // at the end of this test.
    orv.setAutoEnroll(false);  // the registration stays pending, so it can be read afterwards
    // The surrounding spaces are deliberate: the job, the window and the profile are all compared
    // to the untrimmed name.
    const QString name = QStringLiteral("  直播 A  ");
    ASSERT_EQ(create(name, plugins), QString());

    ASSERT_EQ(engine->jobs().size(), 1);
    const CreationJob j = engine->jobs().first();
    // The job id is expected as lowercase hyphenated UUID text, while the enrollment request below
    // is uppercase, so the two ids use different formats.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")).match(j.id).hasMatch());
    EXPECT_EQ(j.name, name);
    // The marker is "Orv-Device-Task:" followed by the job id; it is spelled out here and taken
    // from j.marker() in the expected body.
    const std::vector<BitWindow> marked = windowsMarked(QStringLiteral("Orv-Device-Task:") + j.id);
    ASSERT_EQ(marked.size(), 1u);
    const QString w = marked.front().id;
    EXPECT_EQ(marked.front().name, name);
    EXPECT_EQ(j.profileID, w);
    EXPECT_TRUE(j.submitted);
    EXPECT_EQ(j.phase, kInstalled);
    EXPECT_EQ(j.error, QString());
    EXPECT_EQ(savedJob(j.id), j);

    const QJsonObject body = addBody(0);
    // Without a template, the body holds exactly these keys: no proxy (method 2, "noproxy"), the
    // workbench disabled and every sync flag false.
    const QJsonObject expected{
        {QStringLiteral("name"), name},
        {QStringLiteral("remark"), j.marker()},
        {QStringLiteral("browserFingerPrint"),
         QJsonObject{{QStringLiteral("coreVersion"), QStringLiteral("140")}, {QStringLiteral("os"), QStringLiteral("MacIntel")}}},
        {QStringLiteral("proxyMethod"), 2},
        {QStringLiteral("proxyType"), QStringLiteral("noproxy")},
        {QStringLiteral("workbench"), QStringLiteral("disable")},
        {QStringLiteral("syncTabs"), false},
        {QStringLiteral("syncCookies"), false},
        {QStringLiteral("syncExtensions"), false},
        {QStringLiteral("syncLocalStorage"), false},
        {QStringLiteral("syncIndexedDb"), false},
    };
    EXPECT_EQ(body, expected);
    // QJsonValue compares numbers as doubles, so this check confirms that proxyMethod was sent as
    // a number and not as the string "2".
    EXPECT_TRUE(body.value(QStringLiteral("proxyMethod")).isDouble());

    // Registered as a new managed window, with a pending registration sent in the hello.
    ASSERT_EQ(engine->profiles().size(), 1);
    // The expected profile has the browser's window id, the untrimmed name, the plugin list and
    // the status set by the onCall hook.
    ManagedProfile registered(w, name, plugins);
    registered.status = kInstalled;
    EXPECT_EQ(engine->profiles().first(), registered);
    ASSERT_TRUE(engine->parts().book.enrollments().contains(w));
    const QString request = engine->parts().book.enrollments().value(w);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")).match(request).hasMatch());
    ASSERT_EQ(orv.hellos().size(), 1);
    EXPECT_TRUE(QJsonDocument(orv.hellos().first()).toJson().contains(w.toUtf8()));
    EXPECT_EQ(ops->calls, QStringList({QStringLiteral("install ") + w}));

    // Exactly one info event is logged, tied to both the window and the job; its message is the
    // prefix followed by the job's phase.
    const QList<Event> events = engine->parts().store.events(false, 10);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.first().level, QStringLiteral("info"));
    EXPECT_EQ(events.first().profile, w);
    EXPECT_EQ(events.first().task, j.id);
    EXPECT_EQ(events.first().message, QStringLiteral("新建窗口流程：") + kInstalled);

    // Run again: no second window, no second registration; the hello and the install are repeated.
    engine->parts().book.update(w, [](ManagedProfile& p) { p.status = QStringLiteral("需要处理"); });
    ops->onCall = nullptr;
    ASSERT_EQ(resume(j.id), QString());
    // The resume finds the window by its marker, so no second add is sent and the enrollment
    // request id stays the same, while the hello and the install run again.
    EXPECT_EQ(adds(), 1u);
    EXPECT_EQ(engine->profiles().size(), 1);
    EXPECT_EQ(engine->parts().book.enrollments().value(w), request);
    EXPECT_EQ(orv.hellos().size(), 2);
    EXPECT_EQ(ops->calls.count(QStringLiteral("install ") + w), 2);
    EXPECT_EQ(job(j.id).phase, QStringLiteral("需要处理"));
    EXPECT_EQ(engine->parts().store.events(false, 10).first().message, QStringLiteral("新建窗口流程：需要处理"));
}

TEST_F(CreationJobsTest, TheNameKeepsItsBlanksAndItsFirstEightyCharacters) {
    QString accented;
    // e plus a combining acute accent is two code units, so 100 of them are 200 units. The
    // expected cut keeps 80 pairs (160 units), which means the limit counts each pair as one
    // character.
    for (int i = 0; i < 100; ++i) accented += QStringLiteral("e\u0301");  // one character, two code units
    QString accented80;
    for (int i = 0; i < 80; ++i) accented80 += QStringLiteral("e\u0301");
    // The leading space is kept and counts toward the 80 characters, so the result is the space
    // plus 79 wide characters.
    const QString wide = QStringLiteral(" ") + QString(99, QChar(u'窗'));
    const QList<std::pair<QString, QString>> cases = {
        {accented, accented80},
        {wide, wide.left(80)},
        {QStringLiteral(" 短 "), QStringLiteral(" 短 ")},
    };
    for (qsizetype i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // Each case sends exactly one add, which is why addBody(i) finds this case's request.
        ASSERT_EQ(create(cases[i].first, plugins), QString());
        EXPECT_EQ(engine->jobs().last().name, cases[i].second);
        EXPECT_EQ(addBody(i).value(QStringLiteral("name")).toString(), cases[i].second);
    }
}

TEST_F(CreationJobsTest, ALostCreateReplyNeverLeadsToASecondWindow) {
    struct Case {
        const char* what;
        std::function<void(httplib::Response&)> answer;
    };
    const QList<Case> cases = {
        {"a gateway error", [](httplib::Response& res) { res.status = 502; }},
        {"a reply cut short", [](httplib::Response& res) { res.set_content(R"({"success":true,"da)", "application/json"); }},
        {"a reply without the window", [](httplib::Response& res) { res.set_content(R"({"success":true,"data":{}})", "application/json"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Requests are cleared for each case, so adds() == 1 refers only to this case.
        bit.server().clearRequests();
        // The browser creates the window; the answer is lost on the way back.
        QByteArray storedWhenSent;
        // The handler first snapshots the raw "jobs" value, then creates the window from the
        // request's name and remark, and only then sends the case's faulty answer. The browser
        // side succeeds while the reply is lost.
        bit.server().on("POST", kAdd, [this, &c, &storedWhenSent](const httplib::Request& req, httplib::Response& res) {
            storedWhenSent = RawStore(h.dataFolder()).scalar(QStringLiteral("SELECT v FROM kv WHERE k='jobs'"));
            const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
            bit.addWindow(body.value(QStringLiteral("name")).toString(), body.value(QStringLiteral("remark")).toString(), body);
            c.answer(res);
        });
        // All three answers are expected to make the create fail, even though the window exists.
        EXPECT_NE(create(QStringLiteral("丢失回复"), plugins), QString());
        const CreationJob lost = engine->jobs().last();
        // The request went out only once the job was saved as sent.
        const QJsonArray stored = QJsonDocument::fromJson(storedWhenSent).array();
        ASSERT_FALSE(stored.isEmpty());
        EXPECT_EQ(stored.last().toObject().value(QStringLiteral("submitted")), QJsonValue(true));
        EXPECT_EQ(stored.last().toObject().value(QStringLiteral("phase")), QStringLiteral("创建中"));
        EXPECT_TRUE(lost.submitted);
        EXPECT_EQ(lost.phase, QStringLiteral("创建中"));
        // No profile id is known because the reply did not carry one, and the job keeps a
        // non-empty error.
        EXPECT_FALSE(lost.profileID.has_value());
        EXPECT_FALSE(lost.error.isEmpty());
        EXPECT_EQ(savedJob(lost.id), lost);

        // On resume, the job adopts the marked window: adds() stays 1, the job gets that window's
        // id and installs, and its error clears.
        ASSERT_EQ(resume(lost.id), QString());
        const std::vector<BitWindow> marked = windowsMarked(lost.marker());
        ASSERT_EQ(marked.size(), 1u);
        EXPECT_EQ(adds(), 1u);
        EXPECT_EQ(job(lost.id).profileID, marked.front().id);
        EXPECT_EQ(job(lost.id).phase, kInstalled);
        EXPECT_EQ(job(lost.id).error, QString());
    }
}

TEST_F(CreationJobsTest, ASentRequestWithoutAMarkedWindowStopsEveryRunUntilTheWindowShowsUp) {
    // The request went out and never reached the browser.
    bit.server().on("POST", kAdd, [](const httplib::Request&, httplib::Response& res) { res.status = 504; });
    EXPECT_NE(create(QStringLiteral("未确认"), plugins), QString());
    const CreationJob j = engine->jobs().last();
    ASSERT_TRUE(j.submitted);

    // Three runs in a row each return kUnconfirmed and store it in memory and on disk, while the
    // phase stays 创建中. A submitted job is never resent.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(resume(j.id), kUnconfirmed);
        EXPECT_EQ(job(j.id).error, kUnconfirmed);
        EXPECT_EQ(savedJob(j.id)->error, kUnconfirmed);
        EXPECT_EQ(job(j.id).phase, QStringLiteral("创建中"));
    }
    EXPECT_EQ(adds(), 1u);
    EXPECT_TRUE(windowsMarked(j.marker()).empty());
    EXPECT_TRUE(engine->profiles().isEmpty());
    // While the job is unconfirmed, nothing is registered or installed.
    EXPECT_TRUE(ops->calls.isEmpty());

    // The window appears after all (the browser was slow): it is taken over, not created again.
    const QString late = bit.addWindow(QStringLiteral("未确认"), j.marker());
    ASSERT_EQ(resume(j.id), QString());
    EXPECT_EQ(adds(), 1u);
    EXPECT_EQ(job(j.id).profileID, late);
    EXPECT_EQ(job(j.id).error, QString());
    EXPECT_EQ(ops->calls, QStringList({QStringLiteral("install ") + late}));
}

TEST_F(CreationJobsTest, OnlyARemarkEqualToTheMarkerFindsTheJobsWindow) {
    const CreationJob j = recordedJob();
    const QString marker = j.marker();
    // These are four near misses: the marker inside a longer remark, a trailing space, different
    // case, and a numeric remark passed through the detail object. None of them may match, so the
    // resume creates its own window.
    bit.addWindow(QStringLiteral("含标记"), QStringLiteral("备注 ") + marker);
    bit.addWindow(QStringLiteral("尾随空格"), marker + u' ');
    bit.addWindow(QStringLiteral("大小写"), marker.toLower());
    bit.addWindow(QStringLiteral("数字备注"), QString(), QJsonObject{{QStringLiteral("remark"), 7}});

    ASSERT_EQ(resume(j.id), QString());
    EXPECT_EQ(adds(), 1u);
    ASSERT_EQ(windowsMarked(marker).size(), 1u);
    EXPECT_EQ(job(j.id).profileID, windowsMarked(marker).front().id);

    // Two windows with the marker: the job stops and nothing is created or registered.
    const CreationJob k = recordedJob(QStringLiteral("两个"));
    bit.addWindow(QStringLiteral("甲"), k.marker());
    bit.addWindow(QStringLiteral("乙"), k.marker());
    const QList<ManagedProfile> before = engine->profiles();
    // With two marked windows, the job stops with kTwoWindows: no add, no profile change, and it
    // is not marked as submitted. The error is kept in memory and saved.
    EXPECT_EQ(resume(k.id), kTwoWindows);
    EXPECT_EQ(adds(), 1u);
    EXPECT_EQ(engine->profiles(), before);
    EXPECT_FALSE(job(k.id).profileID.has_value());
    EXPECT_FALSE(job(k.id).submitted);
    EXPECT_EQ(job(k.id).error, kTwoWindows);
    EXPECT_EQ(savedJob(k.id)->error, kTwoWindows);
}

TEST_F(CreationJobsTest, ATemplateLendsItsNetworkSettingsAndItsPasswordIsKeptNowhere) {
    const QString password = QStringLiteral("proxy-pass-5521");
    struct Case {
        const char* what;
        QJsonObject detail;
        QJsonObject expected;  // the network keys of the body
    };
    // The first case has no proxyMethod, so the body falls back to 2 while the type and host are
    // copied. The second case shows that method 3, a null port and an array are copied as they
    // are, but lastIp is dropped.
    const QList<Case> cases = {
        {"type and host, no method",
         {{QStringLiteral("proxyType"), QStringLiteral("socks5")}, {QStringLiteral("host"), QStringLiteral("10.0.0.2")}},
         {{QStringLiteral("proxyMethod"), 2}, {QStringLiteral("proxyType"), QStringLiteral("socks5")},
          {QStringLiteral("host"), QStringLiteral("10.0.0.2")}}},
        {"every kind of value, null included",
         {{QStringLiteral("proxyMethod"), 3}, {QStringLiteral("proxyType"), QStringLiteral("http")},
          {QStringLiteral("port"), QJsonValue::Null}, {QStringLiteral("proxyUserName"), QStringLiteral("u")},
          {QStringLiteral("proxyPassword"), password}, {QStringLiteral("isGlobalProxyInfo"), true},
          {QStringLiteral("dynamicIpUrl"), QJsonArray{1}}, {QStringLiteral("lastIp"), QStringLiteral("not copied")}},
         {{QStringLiteral("proxyMethod"), 3}, {QStringLiteral("proxyType"), QStringLiteral("http")},
          {QStringLiteral("port"), QJsonValue::Null}, {QStringLiteral("proxyUserName"), QStringLiteral("u")},
          {QStringLiteral("proxyPassword"), password}, {QStringLiteral("isGlobalProxyInfo"), true},
          {QStringLiteral("dynamicIpUrl"), QJsonArray{1}}}},
    };
    // lastIp is listed so that its absence from the body is checked too; a key is collected only
    // when the body contains it.
    const QStringList networkKeys = {QStringLiteral("proxyMethod"),  QStringLiteral("proxyType"),     QStringLiteral("host"),
                                     QStringLiteral("port"),         QStringLiteral("proxyUserName"), QStringLiteral("proxyPassword"),
                                     QStringLiteral("dynamicIpUrl"), QStringLiteral("dynamicIpChannel"),
                                     QStringLiteral("isDynamicIpChangeIp"), QStringLiteral("duplicateCheck"),
                                     QStringLiteral("isGlobalProxyInfo"), QStringLiteral("lastIp")};
    for (qsizetype i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // The template window is created directly with the case's detail, and its id is passed as
        // templateID.
        const QString source = bit.addWindow(QStringLiteral("模板"), QString(), cases[i].detail);
        ASSERT_EQ(create(QStringLiteral("复制网络"), plugins, source), QString());
        EXPECT_EQ(engine->jobs().last().templateID, source);
        const QJsonObject body = addBody(i);
        QJsonObject network;
        for (const QString& key : networkKeys)
            if (body.contains(key)) network.insert(key, body.value(key));
        EXPECT_EQ(network, cases[i].expected);
    }
    // The password went to the browser and nowhere else.
    RawStore raw(h.dataFolder());
    // Every stored kv value and every event body is scanned after both cases, so the proxy
    // password must not have been saved anywhere.
    for (const QByteArray& value : raw.column(QStringLiteral("SELECT v FROM kv UNION ALL SELECT body FROM events")))
        EXPECT_FALSE(value.contains(password.toUtf8())) << value.toStdString();
}

TEST_F(CreationJobsTest, AFailureAfterRegistrationIsRecordedAndTheNextRunGoesOn) {
    struct Case {
        const char* what;
        std::function<void(const QString& window)> arrange;
        QString error;     // as thrown (the action runner redacts what it shows)
        QString recorded;  // in the job
        bool installed;    // the install was attempted
    };
    // This is the keychain entry for the device token; removing it makes the hello fail with
    // kNoCredential.
    const auto account = qMakePair(Vault::serviceName(false), Vault::kDeviceTokenAccount);
    // Registering tok-9931 as a secret makes the job's recorded error read "[已隐藏]" in its place,
    // while the thrown error still carries it.
    engine->parts().log.addSecret(QStringLiteral("tok-9931"));
    const QList<Case> cases = {
        {"the hello fails", [&](const QString&) { h.keychain->items.remove(account); }, kNoCredential, kNoCredential, false},
        {"the install fails",
         [&](const QString& w) {
             ops->failures.insert(QStringLiteral("install ") + w, QStringLiteral("安装失败 tok-9931"));
         },
         QStringLiteral("安装失败 tok-9931"), QStringLiteral("安装失败 [已隐藏]"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh recorded job whose marked window already exists, so the
        // resume adopts that window instead of creating one.
        const CreationJob j = recordedJob();
        // The window is known from an earlier run.
        const QString w = bit.addWindow(QStringLiteral("已知"), j.marker());
        c.arrange(w);
        // Calls are cleared so that only this resume's install calls are compared.
        ops->calls.clear();

        EXPECT_EQ(resume(j.id), c.error);
        // A failed hello stops the run before the install, while a failed install is still
        // attempted once.
        EXPECT_EQ(ops->calls, c.installed ? QStringList({QStringLiteral("install ") + w}) : QStringList());
        // The window is registered in the book even though the step failed, and the phase stays
        // 登记与安装.
        EXPECT_TRUE(engine->parts().book.find(w).has_value());
        EXPECT_EQ(job(j.id).phase, QStringLiteral("登记与安装"));
        EXPECT_EQ(job(j.id).error, c.recorded);
        EXPECT_EQ(savedJob(j.id)->error, c.recorded);

        // The credential is restored and the failures are cleared; the next resume completes.
        // adds() is 0 because no request to the add endpoint was made anywhere in this test.
        h.keychain->items[account] = QByteArray(kCredential);
        ops->failures.clear();
        ASSERT_EQ(resume(j.id), QString());
        EXPECT_EQ(job(j.id).error, QString());
        EXPECT_EQ(job(j.id).phase, kInstalled);
        EXPECT_EQ(adds(), 0u);
    }
}

TEST_F(CreationJobsTest, AJobMarkedAsSentOnlyWhenThatWasSaved) {
    const CreationJob j = recordedJob();
    {
        RawStore raw(h.dataFolder());
        // The trigger aborts every update of the "jobs" row, so the job cannot be saved as sent.
        // The raw store is scoped so that its connection closes before the engine runs.
        raw.exec(QStringLiteral("CREATE TRIGGER fu BEFORE UPDATE ON kv WHEN NEW.k='jobs' BEGIN SELECT RAISE(ABORT,'disk full'); END;"));
    }
    // The resume fails and no add is sent, because the request may go out only after the job was
    // saved as submitted.
    EXPECT_NE(resume(j.id), QString());
    EXPECT_EQ(adds(), 0u);
    // Nothing was sent, so nothing may block the next run.
    EXPECT_FALSE(job(j.id).submitted);
    EXPECT_EQ(job(j.id).phase, QStringLiteral("待创建"));
    {
        RawStore raw(h.dataFolder());
        // Once the trigger is dropped, the same job sends exactly one add and gets exactly one
        // marked window.
        raw.exec(QStringLiteral("DROP TRIGGER fu"));
    }
    ASSERT_EQ(resume(j.id), QString());
    EXPECT_EQ(adds(), 1u);
    EXPECT_EQ(windowsMarked(j.marker()).size(), 1u);
}

TEST_F(CreationJobsTest, UnknownJobsAndAMissingBrowserRecordNothing) {
    // An unknown id is expected to fail with 任务不存在.
    EXPECT_EQ(resume(QStringLiteral("no-such-job")), QStringLiteral("任务不存在"));
    const CreationJob j = recordedJob();
    engine->parts().browser.setClient(nullptr);
    EXPECT_EQ(resume(j.id), kNoBrowser);
    // With no browser, the recorded job must come back unchanged and no request of any kind may be
    // sent.
    EXPECT_EQ(job(j.id), j);
    EXPECT_EQ(bit.server().total(), 0u);
}

}  // namespace
