// The six pages on a real engine with the stand-ins: labels, states, busy disabling and what each control
// starts.
#include "ConsoleFixture.h"

#include "app/pages/PluginsPage.h"
#include "app/pages/RunLogPage.h"
#include "app/pages/SettingsPage.h"
#include "app/pages/TasksPage.h"
#include "app/pages/WindowsPage.h"
#include "util/Json.h"
#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QCheckBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;

namespace {

// A coroutine that completes at once; the replacement operations return it so each recorded action
// finishes without doing anything more.
QCoro::Task<> nothing() { co_return; }

// Replaces several engine operations with recorders: a rollback is stored as "<profile id>/<plugin
// id>", an assignment as "<profile id>/<plugin id>@<version>", and a resume as the job id.
class Pages : public ::testing::Test {
protected:
    Pages() {
        // The lambdas capture this, so they must not run after the fixture is destroyed.
        fx.operations.rollbackPlugin = [this](Engine&, Plugin plugin, QString id) {
            rollbacks << id + u'/' + plugin.id;
            return nothing();
        };
        fx.operations.assign = [this](Engine&, Plugin plugin, QString id) {
            assigned << id + u'/' + plugin.id + u'@' + plugin.version;
            return nothing();
        };
        fx.operations.resume = [this](Engine&, QString id) {
            resumed << id;
            return nothing();
        };
        // Adoption and creation are replaced too, but record nothing.
        fx.operations.adopt = [](Engine&, ManagedProfile, QList<Plugin>) { return nothing(); };
        fx.operations.create = [](Engine&, QString, QList<Plugin>, std::optional<QString>) { return nothing(); };
    }
    void holdBusy() { test::holdBusy(*fx.engine, hold); }
    // A failing ASSERT in this void member returns only from release(); the test goes on, already
    // marked as failed.
    void release() {
        hold.release();
        ASSERT_TRUE(fx.settle());
    }
    // Processes queued events and then deferred deletions, so widgets replaced after a list change
    // are gone and the new ones exist before the next lookup.
    void drain() { QCoreApplication::processEvents(); QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    ConsoleFixture fx;
    Hold hold;
    QStringList rollbacks, assigned, resumed;
};

// ---- Empty states ----

// The texts of the empty-state card a page shows now (none: no such card).
QStringList emptyCardTexts(QWidget* page) {
    // Every descendant whose "role" property is "empty" counts, shown or hidden, so an empty list
    // means the page holds no such card at all.
    QStringList out;
    for (QWidget* card : page->findChildren<QWidget*>())
        if (card->property("role").toString() == QLatin1String("empty"))
            for (QLabel* label : card->findChildren<QLabel*>())
                if (!label->text().isEmpty()) out << label->text();
    return out;
}

TEST_F(Pages, EachListShowsItsEmptyCardExactlyWhileItIsEmpty) {
    app::MainWindow window(*fx.engine, fx.services());
    // fill() supplies the profiles and jobs, and the catalog is set to one plugin, so all three
    // lists start non-empty.
    fx.fill();
    fx.engine->setCatalog({Plugin(QStringLiteral("stats"), QStringLiteral("StatsPanel"), QStringLiteral("0.8.3"))});
    // Copies are kept so each case can put its list back after emptying it.
    const QList<ManagedProfile> profiles = fx.engine->profiles();
    const QList<Plugin> catalog = fx.engine->catalog();
    const QList<CreationJob> jobs = fx.engine->jobs();
    struct Case {
        const char* what;
        QWidget* page;
        QStringList texts;
        // empty(true) clears that page's list through the engine, and empty(false) restores the
        // saved copy.
        std::function<void(bool)> empty;
    };
    const QList<Case> cases = {
        {"windows", window.findChild<app::WindowsPage*>(),
         {QStringLiteral("把第一个窗口交给Wendar"), QStringLiteral("新建窗口时自动安装所选插件。已有窗口可以直接接管，保留账号登录资料。")},
         [&](bool empty) { fx.engine->parts().book.setWindows(empty ? QList<ManagedProfile>() : profiles); }},
        {"plugins", window.findChild<app::PluginsPage*>(),
         {QStringLiteral("连接 Orv 后自动获取可用插件"), QStringLiteral("新插件从发布目录发现，不需要逐台手工加载目录。")},
         [&](bool empty) { fx.engine->setCatalog(empty ? QList<Plugin>() : catalog); }},
        {"tasks", window.findChild<app::TasksPage*>(),
         {QStringLiteral("没有待处理任务"), QStringLiteral("新建窗口与失败重试会显示在这里。")},
         [&](bool empty) { fx.engine->parts().book.setJobs(empty ? QList<CreationJob>() : jobs); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.page, nullptr);
        // Pages update their cards after events run, so each check is preceded by a drain.
        drain();
        EXPECT_EQ(emptyCardTexts(c.page), QStringList());
        c.empty(true);
        drain();
        // The card's texts come in widget order: the title first, then the explanation.
        EXPECT_EQ(emptyCardTexts(c.page), c.texts);
        c.empty(false);
        drain();
        EXPECT_EQ(emptyCardTexts(c.page), QStringList());
    }
}

// ---- Windows ----

TEST_F(Pages, WindowsPageShowsEmptyStateOrOneCardPerWindow) {
    app::MainWindow window(*fx.engine, fx.services());
    EXPECT_EQ(labelText(&window, QStringLiteral("windowCount")), QStringLiteral("已托管 0 个窗口"));
    ASSERT_NE(control(&window, QStringLiteral("连接 Orv")), nullptr);
    // The empty state's buttons switch pages: one to the settings page, the other to the self-test
    // page.
    control(&window, QStringLiteral("连接 Orv"))->click();
    EXPECT_EQ(window.page(), QStringLiteral("连接与设置"));
    control(&window, QStringLiteral("先运行一次自检"))->click();
    EXPECT_EQ(window.page(), QStringLiteral("自检"));

    // fill() adds two profiles, so the count becomes two and the empty state, with its connect
    // button, disappears.
    fx.fill();
    drain();
    EXPECT_EQ(labelText(&window, QStringLiteral("windowCount")), QStringLiteral("已托管 2 个窗口"));
    EXPECT_EQ(control(&window, QStringLiteral("连接 Orv")), nullptr);
    const QList<ManagedProfile> profiles = fx.engine->profiles();
    // Card labels are named "<field>:<profile id>", and runtime labels "runtime:<profile
    // id>:<plugin id>".
    const QString one = profiles[0].id, two = profiles[1].id;
    EXPECT_EQ(labelText(&window, QStringLiteral("badge:") + one), QStringLiteral("自动托管"));
    EXPECT_EQ(labelText(&window, QStringLiteral("badge:") + two), QStringLiteral("手动接管"));
    EXPECT_EQ(labelText(&window, QStringLiteral("status:") + two), QStringLiteral("等待窗口关闭后安装"));
    EXPECT_EQ(labelText(&window, QStringLiteral("broadcast:") + one), QStringLiteral("抖音直播中"));
    EXPECT_EQ(labelText(&window, QStringLiteral("broadcast:") + two), QStringLiteral("等待确定状态"));
    EXPECT_EQ(labelText(&window, QStringLiteral("room:") + one), QStringLiteral("7788990011"));
    EXPECT_EQ(labelText(&window, QStringLiteral("room:") + two), QStringLiteral("尚未设置"));
    EXPECT_EQ(labelText(&window, QStringLiteral("runtime:") + one + QStringLiteral(":live-helper")), QStringLiteral("运行 v2.4.0"));
    EXPECT_EQ(labelText(&window, QStringLiteral("runtime:") + one + QStringLiteral(":comment-bot")), QStringLiteral("运行版本待验证"));

    // An empty runtime entry shows "运行 v" alone; blanks in the room are shown as they are; offline.
    fx.engine->parts().book.update(two, [](ManagedProfile& p) {
        p.runtime.insert(QStringLiteral("stats"), QString());
        p.room = QStringLiteral("  ");
        p.gate.state = BroadcastState::Offline;
    });
    drain();
    EXPECT_EQ(labelText(&window, QStringLiteral("runtime:") + two + QStringLiteral(":stats")), QStringLiteral("运行 v"));
    EXPECT_EQ(labelText(&window, QStringLiteral("room:") + two), QStringLiteral("  "));
    EXPECT_EQ(labelText(&window, QStringLiteral("broadcast:") + two), QStringLiteral("已确认下播"));
    // The restore button's menu lists profile one's plugins by display name, in this order.
    auto* restore = control<QPushButton>(&window, QStringLiteral("恢复插件:") + one);
    ASSERT_NE(restore, nullptr);
    QStringList items;
    for (QAction* a : restore->menu()->actions()) items << a->text();
    EXPECT_EQ(items, (QStringList{QStringLiteral("LiveHelper"), QStringLiteral("CommentBot")}));
    // Triggering the second item rolls back comment-bot, recorded as "<id>/comment-bot", and the
    // activity shows the restore finished.
    restore->menu()->actions()[1]->trigger();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(rollbacks, QStringList{one + QStringLiteral("/comment-bot")});
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("恢复上一版完成"));
}

TEST_F(Pages, WindowsPageDisablesHeaderAndCardButtonsWhileBusy) {
    app::MainWindow window(*fx.engine, fx.services());
    // The engine is held busy before the profiles arrive, so the cards are created while it is
    // already busy.
    holdBusy();
    // Empty state buttons stay enabled.
    EXPECT_TRUE(control(&window, QStringLiteral("连接 Orv"))->isEnabled());
    EXPECT_TRUE(control(&window, QStringLiteral("先运行一次自检"))->isEnabled());
    fx.fill();
    drain();
    const QString id = fx.engine->profiles()[0].id;
    // Two header buttons, then five card buttons named "<action>:<profile id>".
    const QStringList gated = {QStringLiteral("接管已有窗口"), QStringLiteral("新建窗口"), QStringLiteral("打开窗口:") + id,
                               QStringLiteral("安装／检查:") + id, QStringLiteral("直播设置:") + id,
                               QStringLiteral("恢复插件:") + id, QStringLiteral("查看日志:") + id};
    // qPrintable(name) names the control that fails.
    for (const QString& name : gated) EXPECT_FALSE(control(&window, name)->isEnabled()) << qPrintable(name);
    release();
    for (const QString& name : gated) EXPECT_TRUE(control(&window, name)->isEnabled()) << qPrintable(name);
}

TEST_F(Pages, WindowCardActionsReachTheEngine) {
    // The profiles exist before the window, so their cards are built when the window is
    // constructed.
    fx.fill();
    app::MainWindow window(*fx.engine, fx.services());
    const QString id = fx.engine->profiles()[0].id;
    // Not connected to the browser yet: opening fails with the engine's message.
    control(&window, QStringLiteral("打开窗口:") + id)->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("打开窗口未完成"));
    EXPECT_EQ(fx.engine->error(), QStringLiteral("请先连接比特"));

    // Once the browser is connected, opening succeeds and the browser's record of that window
    // reads open.
    runSync(fx.engine->connectBit());
    control(&window, QStringLiteral("打开窗口:") + id)->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("打开窗口完成"));
    EXPECT_TRUE(fx.bit.window(id)->open);

    control(&window, QStringLiteral("安装／检查:") + id)->click();
    ASSERT_TRUE(fx.settle());
    // Only the start of the activity is checked, because its wording after the prefix varies.
    EXPECT_TRUE(fx.engine->activity().startsWith(QStringLiteral("检查插件")));

    // Viewing the log switches to the run-log page with the profile id as the query; every shown
    // event must contain that id in its message, profile or task.
    control(&window, QStringLiteral("查看日志:") + id)->click();
    EXPECT_EQ(window.page(), QStringLiteral("运行记录"));
    EXPECT_EQ(window.runLog()->query(), id);
    for (const Event& e : window.runLog()->shown()) EXPECT_TRUE((e.message + e.profile + e.task).contains(id));

    // The room settings sheet opens for the card's own profile.
    control(&window, QStringLiteral("直播设置:") + id)->click();
    ASSERT_NE(window.roomSheet(), nullptr);
    EXPECT_EQ(window.roomSheet()->profile().id, id);
}

// ---- Plugins ----

TEST_F(Pages, PluginsPageLabelsEachAssignButtonByPluginId) {
    app::MainWindow window(*fx.engine, fx.services());
    // Counts visible widgets named "card" whose role is "empty".
    const auto roles = [&] {
        QStringList out;
        for (QWidget* w : window.findChildren<QWidget*>(QStringLiteral("card")))
            if (w->property("role").toString() == QLatin1String("empty") && !w->isHidden()) out << w->property("role").toString();
        return out;
    };
    EXPECT_EQ(roles().size(), 3);  // windows, plugins and tasks pages each show their empty card

    fx.fill();
    // The catalog has live-helper at 3.0.0, a second plugin whose id is the same text as
    // live-helper's display name, and stats with an empty version.
    fx.engine->setCatalog({Plugin(QStringLiteral("live-helper"), QStringLiteral("LiveHelper"), QStringLiteral("3.0.0")),
                           Plugin(QStringLiteral("LiveHelper"), QStringLiteral("LiveHelper"), QStringLiteral("1.0")),
                           Plugin(QStringLiteral("stats"), QStringLiteral("StatsPanel"), QString())});
    drain();
    const QList<ManagedProfile> p = fx.engine->profiles();
    // Buttons are named "assign:<plugin id>:<profile id>"; the label shows whether the profile has
    // that plugin id, whatever its name or version.
    const struct {
        QString button;
        QString label;
    } cases[] = {
        // Same id, other version: already has it.
        {QStringLiteral("assign:live-helper:") + p[0].id, QStringLiteral("检查更新")},
        {QStringLiteral("assign:live-helper:") + p[1].id, QStringLiteral("安装到此窗口")},
        // Same name, other id: does not have it.
        {QStringLiteral("assign:LiveHelper:") + p[0].id, QStringLiteral("安装到此窗口")},
        {QStringLiteral("assign:stats:") + p[1].id, QStringLiteral("检查更新")},
        {QStringLiteral("assign:stats:") + p[0].id, QStringLiteral("安装到此窗口")},
    };
    for (const auto& c : cases) {
        auto* b = control(&window, c.button);
        ASSERT_NE(b, nullptr) << qPrintable(c.button);
        EXPECT_EQ(b->text(), c.label) << qPrintable(c.button);
    }
    // An empty published version leaves the prefix followed by a trailing space.
    EXPECT_EQ(labelText(&window, QStringLiteral("version:stats")), QStringLiteral("发布版本 "));

    // Assigning to the second profile records the catalog's version, 3.0.0.
    control(&window, QStringLiteral("assign:live-helper:") + p[1].id)->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(assigned, QStringList{p[1].id + QStringLiteral("/live-helper@3.0.0")});
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("分配插件完成"));

    // While busy, both the catalog refresh and every assign button are disabled.
    holdBusy();
    EXPECT_FALSE(control(&window, QStringLiteral("刷新目录"))->isEnabled());
    EXPECT_FALSE(control(&window, QStringLiteral("assign:stats:") + p[0].id)->isEnabled());
    release();
}

TEST_F(Pages, RefreshCatalogRunsTheHelloAndFailsWithoutCredential) {
    // fx.orv serves one catalog entry whose slug is "a" and whose version is "1.0".
    fx.orv.setCatalog(QByteArrayLiteral(R"([{"slug":"a","ext_key":"Ext A","version":"1.0"}])"));
    app::MainWindow window(*fx.engine, fx.services());
    // Without a device token in the vault the refresh fails with the credential error and leaves
    // the catalog empty.
    control(&window, QStringLiteral("刷新目录"))->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("刷新插件目录未完成"));
    EXPECT_EQ(fx.engine->error(), QStringLiteral("请先连接 Orv，或迁移本机旧Wendar"));
    EXPECT_TRUE(fx.engine->catalog().isEmpty());

    // With the token stored, the refresh succeeds and the slug "a" names the version label
    // "version:a".
    fx.h.vault->set(Vault::kDeviceTokenAccount, QString::fromLatin1(ConsoleFixture::kDeviceToken));
    control(&window, QStringLiteral("刷新目录"))->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("刷新插件目录完成"));
    ASSERT_EQ(fx.engine->catalog().size(), 1);
    drain();
    EXPECT_EQ(labelText(&window, QStringLiteral("version:a")), QStringLiteral("发布版本 1.0"));
}

// ---- Tasks ----

TEST_F(Pages, TasksPageShowsErrorRowsOnlyForFailedJobsAndResumes) {
    app::MainWindow window(*fx.engine, fx.services());
    fx.fill();
    drain();
    const QList<CreationJob> jobs = fx.engine->jobs();
    // A finished job has no error row, so findChild returns nullptr for its name.
    EXPECT_EQ(labelText(&window, QStringLiteral("phase:") + jobs[0].id), QStringLiteral("已完成"));
    EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("error:") + jobs[0].id), nullptr);
    EXPECT_EQ(labelText(&window, QStringLiteral("error:") + jobs[1].id), QStringLiteral("请先连接比特"));
    holdBusy();
    // Every resume button, named "继续／重新核对:<job id>", is disabled while busy.
    for (const CreationJob& job : jobs) EXPECT_FALSE(control(&window, QStringLiteral("继续／重新核对:") + job.id)->isEnabled());
    release();
    // Resuming records the job's id through the replaced resume operation.
    control(&window, QStringLiteral("继续／重新核对:") + jobs[0].id)->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(resumed, QStringList{jobs[0].id});
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("继续任务完成"));
}

// ---- Run log ----

TEST(RunLogFilter, KeepsWhatMatchesMessageProfileAndTaskJoined) {
    // Event times 1, 2 and 3 let each case name the events it keeps by their at field.
    const QList<Event> events = {
        Event(QStringLiteral("info"), QStringLiteral("w-1"), QStringLiteral("打开窗口"), QStringLiteral("已打开托管直播页"), 1),
        Event(QStringLiteral("warn"), QStringLiteral("w-2"), QStringLiteral("自动巡检"), QStringLiteral("Plugin Mismatch"), 2),
        Event(QStringLiteral("error"), QString(), QStringLiteral("恢复连接"), QStringLiteral("连接中断 w-1x"), 3),
    };
    // The query is matched against message, profile and task joined in that order, ignoring case
    // and without trimming; errorsOnly keeps warn and error events only.
    const struct {
        QString query;
        bool errorsOnly;
        QList<double> kept;
    } cases[] = {
        {QString(), false, {1, 2, 3}},
        {QString(), true, {2, 3}},
        {QStringLiteral("w-1"), false, {1, 3}},
        {QStringLiteral("w-1"), true, {3}},
        {QStringLiteral("plugin mismatch"), false, {2}},          // case-insensitive
        {QStringLiteral("页w-1"), false, {1}},                    // message end + profile start
        {QStringLiteral("w-2自动"), false, {2}},                  // profile end + task start
        {QStringLiteral(" w-1"), false, {3}},                     // not trimmed
        {QStringLiteral("nothing"), false, {}},
    };
    for (const auto& c : cases) {
        QList<double> kept;
        // Example: "页w-1" keeps only event 1, whose message ends in 页 and whose profile is w-1, so
        // the match spans the join between the two fields.
        for (const Event& e : app::RunLogPage::filtered(events, c.query, c.errorsOnly)) kept << e.at;
        EXPECT_EQ(kept, c.kept) << qPrintable(c.query) << c.errorsOnly;
    }
}

TEST(RunLogFilter, TimeShowsHourMinuteSecondWithoutDateOrZone) {
    // The text depends on the local time zone, so only its shape is checked: two colons, no year
    // and no "UTC".
    const QString text = app::RunLogPage::timeText(1734185045.0);
    EXPECT_EQ(text.count(u':'), 2) << qPrintable(text);
    EXPECT_FALSE(text.contains(QStringLiteral("2024"))) << qPrintable(text);
    EXPECT_FALSE(text.contains(QStringLiteral("UTC"))) << qPrintable(text);
}

TEST_F(Pages, RunLogEmptyTextOnlyWithoutEventsAndExportWritesTheChosenFile) {
    app::MainWindow window(*fx.engine, fx.services());
    // The empty-log label exists only while there are no events at all; a query that hides every
    // event does not bring it back.
    EXPECT_NE(window.findChild<QLabel*>(QStringLiteral("尚无运行记录")), nullptr);
    fx.fill();
    drain();
    window.runLog()->setQuery(QStringLiteral("不存在的内容"));
    drain();
    EXPECT_TRUE(window.runLog()->shown().isEmpty());
    EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("尚无运行记录")), nullptr);
    // With only-abnormal ticked and the query cleared, the error event comes first and the warn
    // event second.
    control<QCheckBox>(&window, QStringLiteral("只看异常"))->setChecked(true);
    window.runLog()->setQuery(QString());
    QStringList levels;
    for (const Event& e : window.runLog()->shown()) levels << e.level;
    EXPECT_EQ(levels, (QStringList{QStringLiteral("error"), QStringLiteral("warn")}));

    // Cancelled: nothing written, nothing run.
    fx.engine->setActivity(QStringLiteral("之前"));
    control(&window, QStringLiteral("导出诊断"))->click();
    // The dialog is offered the suggested file name; with no file chosen, the export writes
    // nothing.
    EXPECT_EQ(fx.offeredNames, QStringList{QStringLiteral("Orv-设备诊断.json")});
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("之前"));

    const QString path = fx.h.home.path() + QStringLiteral("/Orv-设备诊断.json");
    // Once a path is chosen, the export writes a JSON object holding the machine ID and an events
    // array of four entries.
    fx.chosenFile = path;
    control(&window, QStringLiteral("导出诊断"))->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("导出诊断完成"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject exported = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(exported.value(QStringLiteral("machine_id")).toString(), fx.engine->connection().machineID);
    EXPECT_EQ(exported.value(QStringLiteral("events")).toArray().size(), 4);

    // While busy the button stays enabled and the runner declines: nothing is written.
    QFile::remove(path);
    holdBusy();
    EXPECT_TRUE(control(&window, QStringLiteral("导出诊断"))->isEnabled());
    control(&window, QStringLiteral("导出诊断"))->click();
    release();
    // The file is gone after the release, so the click made while busy wrote nothing.
    EXPECT_FALSE(QFile::exists(path));
}

// ---- Self-test ----

TEST_F(Pages, SelfTestPageShowsPlaceholderOrReportAndGatesOnlyTheStart) {
    // The replaced self-test only sets a two-line report.
    fx.operations.selfTest = [](Engine& e) {
        e.setSelfTestReport(QStringLiteral("第一行\n第二行"));
        return nothing();
    };
    app::MainWindow window(*fx.engine, fx.services());
    auto* report = window.findChild<QLabel*>(QStringLiteral("report"));
    // The report label keeps its text in a "plainText" property, which holds the placeholder until
    // a self-test has run.
    EXPECT_EQ(report->property("plainText").toString(), QStringLiteral("自检尚未运行"));
    holdBusy();
    EXPECT_FALSE(control(&window, QStringLiteral("开始完整自检"))->isEnabled());
    // findChildren can return more than one export button by that name; all of them stay enabled
    // while busy.
    for (QAbstractButton* b : window.findChildren<QAbstractButton*>(QStringLiteral("导出诊断"))) EXPECT_TRUE(b->isEnabled());
    release();
    control(&window, QStringLiteral("开始完整自检"))->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("完整自检完成"));
    EXPECT_EQ(report->property("plainText").toString(), QStringLiteral("第一行\n第二行"));
}

// ---- Connection and settings ----

TEST_F(Pages, SecretsAreEmptiedAtTheClickAlsoWhenTheActionFails) {
    // fx.orv accepts only the password "right" for admin, so the first attempt below fails.
    fx.orv.addAccount(QStringLiteral("admin"), QStringLiteral("right"));
    app::MainWindow window(*fx.engine, fx.services());
    auto* base = window.findChild<QLineEdit*>(QStringLiteral("base"));
    auto* username = window.findChild<QLineEdit*>(QStringLiteral("username"));
    auto* password = window.findChild<QLineEdit*>(QStringLiteral("password"));
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    base->setText(fx.orv.base());
    username->setText(QStringLiteral("admin"));
    password->setText(QStringLiteral("wrong"));
    // The password field is emptied at the click, before the action ends, yet the login request
    // still carried "wrong".
    control(&window, QStringLiteral("连接并保存设备身份"))->click();
    EXPECT_EQ(password->text(), QString());
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("连接 Orv未完成"));
    EXPECT_EQ(password->text(), QString());
    EXPECT_EQ(username->text(), QStringLiteral("admin"));
    ASSERT_EQ(fx.orv.count(OrvRoute::Login), 1u);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(fx.orv.requests(OrvRoute::Login)[0].body)).object().value(QStringLiteral("password")).toString(),
              QStringLiteral("wrong"));

    // The second attempt uses the right password, connects, and also leaves the field empty.
    password->setText(QStringLiteral("right"));
    control(&window, QStringLiteral("连接并保存设备身份"))->click();
    EXPECT_EQ(password->text(), QString());
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("连接 Orv完成"));
    EXPECT_EQ(fx.engine->orvStatus(), QStringLiteral("已连接 · 日志已同步"));

    // The manual browser connection: the key is taken and emptied at the click; an empty key is sent too.
    control(&window, QStringLiteral("手动连接"))->click();
    auto* bitBase = window.findChild<QLineEdit*>(QStringLiteral("bitBase"));
    auto* bitKey = window.findChild<QLineEdit*>(QStringLiteral("bitKey"));
    EXPECT_FALSE(bitKey->isHidden());
    EXPECT_EQ(bitKey->echoMode(), QLineEdit::Password);
    bitBase->setText(fx.bit.base());
    // An empty key is sent and fails; the fixture's key then succeeds. Both are emptied at the
    // click.
    for (const QString& key : {QString(), QString::fromLatin1(ConsoleFixture::kBitKey)}) {
        bitKey->setText(key);
        control(&window, QStringLiteral("验证并保存"))->click();
        EXPECT_EQ(bitKey->text(), QString());
        ASSERT_TRUE(fx.settle());
        EXPECT_EQ(fx.engine->activity(), key.isEmpty() ? QStringLiteral("保存比特连接未完成") : QStringLiteral("保存比特连接完成"));
    }
    EXPECT_EQ(fx.engine->bitStatus(), QStringLiteral("已连接 · 0 个窗口"));
    // Hiding the manual fields keeps their text.
    bitKey->setText(QStringLiteral("typed"));
    control(&window, QStringLiteral("手动连接"))->click();
    EXPECT_TRUE(window.findChild<QWidget*>(QStringLiteral("manualConnection"))->isHidden());
    EXPECT_EQ(bitKey->text(), QStringLiteral("typed"));
}

// The Accessibility state shown is the engine's installer's, the same one that gates the engine's installs
// and window creation; "授权自动安装" asks that installer, also while an action runs.
TEST(SettingsAccessibility, ShowsAndAsksTheEnginesInstaller) {
    ConsoleFixture fx;
    // The installer starts without the grant and grants it when asked.
    fx.installer->granted = false;
    fx.installer->grantOnRequest = true;
    // The browser is connected first, so the error checked below comes from the missing grant.
    runSync(fx.engine->connectBit());
    const Plugin plugin(QStringLiteral("stats"), QStringLiteral("StatsPanel"), QStringLiteral("0.8.3"));
    app::MainWindow window(*fx.engine, fx.services());
    window.setPage(QStringLiteral("连接与设置"));
    window.show();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(labelText(&window, QStringLiteral("accessibility")), QStringLiteral("首次自动安装需要系统辅助功能许可"));
    // The engine refuses what needs the grant, for the same reason the page shows.
    window.action(QStringLiteral("新建窗口"), [&fx, plugin] {
        return fx.engine->create(QStringLiteral("直播三号"), {plugin}, std::nullopt);
    });
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.engine->error(), QStringLiteral("首次自动安装需要 macOS 辅助功能许可。请在连接与设置中点“授权自动安装”，允许 Orv Wendar后重试；以后无需逐个添加插件。"));
    // The refused creation leaves no job behind.
    EXPECT_TRUE(fx.engine->jobs().isEmpty());

    Hold hold;
    holdBusy(*fx.engine, hold);
    // The grant button stays enabled while busy; one click asks the installer once and updates the
    // label at once.
    auto* grant = control(&window, QStringLiteral("授权自动安装"));
    ASSERT_TRUE(grant->isEnabled());
    grant->click();
    EXPECT_EQ(fx.installer->requests, 1);
    EXPECT_EQ(labelText(&window, QStringLiteral("accessibility")), QStringLiteral("自动安装已获系统许可"));
    hold.release();
    ASSERT_TRUE(fx.settle());

    // A grant withdrawn outside the console shows when the page is shown again.
    fx.installer->granted = false;
    // Leaving the page and showing it again reads the installer's state anew.
    window.setPage(QStringLiteral("窗口"));
    window.setPage(QStringLiteral("连接与设置"));
    EXPECT_EQ(labelText(&window, QStringLiteral("accessibility")), QStringLiteral("首次自动安装需要系统辅助功能许可"));

    // An engine without an installer is never trusted.
    EngineHarness bare;
    std::unique_ptr<Engine> engine = bare.create();
    // Default services, with an engine from a harness that has no installer.
    app::MainWindow plain(*engine, app::ConsoleServices{});
    plain.setPage(QStringLiteral("连接与设置"));
    plain.show();
    ASSERT_TRUE(pumpUntil([&] { return !engine->busy(); }));
    EXPECT_EQ(labelText(&plain, QStringLiteral("accessibility")), QStringLiteral("首次自动安装需要系统辅助功能许可"));
    control(&plain, QStringLiteral("授权自动安装"))->click();  // nothing to ask: no failure
    plain.close();
    // This last wait's result is not checked; it only lets any remaining work finish.
    pumpUntil([&] { return !engine->busy(); });
}

TEST(SettingsLabels, PatrolButtonFollowsAutoRunAndEnvironment) {
    // While autoRun is on, the label is the pause text whatever the second flag is; when off, the
    // second flag picks one of two enable texts.
    EXPECT_EQ(app::SettingsPage::patrolLabel(true, true), QStringLiteral("暂停巡检"));
    EXPECT_EQ(app::SettingsPage::patrolLabel(true, false), QStringLiteral("暂停巡检"));
    EXPECT_EQ(app::SettingsPage::patrolLabel(false, true), QStringLiteral("启用测试窗口巡检"));
    EXPECT_EQ(app::SettingsPage::patrolLabel(false, false), QStringLiteral("启用并接管旧Wendar"));
}

TEST_F(Pages, SettingsControlsWhileBusyAndTheirDirectActions) {
    // The login item starts on, so the switch opens checked without applying any change.
    fx.loginItem->on = true;
    app::MainWindow window(*fx.engine, fx.services());
    window.setPage(QStringLiteral("连接与设置"));
    window.show();
    ASSERT_TRUE(fx.settle());
    auto* startup = control<QCheckBox>(&window, QStringLiteral("登录这台 Mac 时启动"));
    EXPECT_TRUE(startup->isChecked());
    EXPECT_TRUE(fx.loginItem->changes.isEmpty());  // showing the page applies nothing
    EXPECT_EQ(labelText(&window, QStringLiteral("accessibility")), QStringLiteral("自动安装已获系统许可"));
    control(&window, QStringLiteral("打开比特"))->click();
    // Opening the browser hands this application path to fx.workspace.
    EXPECT_EQ(fx.workspace->opened, QStringList{QStringLiteral("/Applications/比特浏览器.app")});
    EXPECT_EQ(labelText(&window, QStringLiteral("automaticState")), QStringLiteral("自动巡检已暂停"));
    EXPECT_EQ(control(&window, QStringLiteral("patrol"))->text(), QStringLiteral("启用并接管旧Wendar"));

    holdBusy();
    // All these controls are disabled while busy; the grant button and the login switch stay
    // enabled.
    for (const char* name : {"重新发现并保存", "打开比特", "手动连接", "连接并保存设备身份", "迁移旧Wendar连接", "patrol", "恢复旧Wendar"})
        EXPECT_FALSE(control(&window, QString::fromUtf8(name))->isEnabled()) << name;
    EXPECT_TRUE(control(&window, QStringLiteral("授权自动安装"))->isEnabled());
    EXPECT_TRUE(startup->isEnabled());
    // A change while busy is declined by the runner and the switch keeps the user's state.
    startup->click();
    EXPECT_FALSE(startup->isChecked());
    EXPECT_TRUE(fx.loginItem->changes.isEmpty());
    release();
    // After the release, a click turns the switch back on and applies true once.
    startup->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.loginItem->changes, QList<bool>{true});
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("设置登录启动完成"));
    // When the login item refuses, the action fails with its message and the switch stays as the
    // user left it.
    fx.loginItem->failing = true;
    startup->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("设置登录启动未完成"));
    EXPECT_EQ(fx.engine->error(), QStringLiteral("login item refused"));
    EXPECT_FALSE(startup->isChecked());  // not turned back

    // The patrol refuses without a passed self-test; the label follows autoRun.
    control(&window, QStringLiteral("patrol"))->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.engine->error(), QStringLiteral("请先通过本机完整自检，再启用自动巡检"));
    // Setting autoRun directly updates the button label and the state text without a drain.
    fx.engine->parts().book.updateConnection([](Connection& c) { c.autoRun = true; });
    EXPECT_EQ(control(&window, QStringLiteral("patrol"))->text(), QStringLiteral("暂停巡检"));
    EXPECT_EQ(labelText(&window, QStringLiteral("automaticState")), QStringLiteral("自动巡检已开启"));
    // Clicking while autoRun is on pauses the patrol, so autoRun turns off and the label returns
    // to the enable text.
    control(&window, QStringLiteral("patrol"))->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_FALSE(fx.engine->connection().autoRun);
    EXPECT_EQ(control(&window, QStringLiteral("patrol"))->text(), QStringLiteral("启用并接管旧Wendar"));

    // Migration without a legacy file: no hello follows.
    const std::size_t hellos = fx.orv.count(OrvRoute::Hello);
    control(&window, QStringLiteral("迁移旧Wendar连接"))->click();
    ASSERT_TRUE(fx.settle());
    EXPECT_EQ(fx.engine->activity(), QStringLiteral("迁移旧Wendar未完成"));
    EXPECT_EQ(fx.orv.count(OrvRoute::Hello), hellos);
}

}  // namespace

