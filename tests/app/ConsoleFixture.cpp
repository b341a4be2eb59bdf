#include "ConsoleFixture.h"

#include "core/storage/Vault.h"
#include "util/Errors.h"

#include <QCoro/QCoroSignal>
#include <QCoreApplication>
#include <QLabel>

namespace wendar::test {

void RecordingLoginItem::setEnabled(bool value) {
    // The change is recorded before the failure check, so a refused change still shows in changes
    // while on keeps its old value.
    changes << value;
    if (failing) throw PlatformError(QStringLiteral("login item refused"));
    on = value;
}

SettingsScope::SettingsScope(const QString& orvBase) : m_previous(BuildSettings::current()) {
    // The whole current settings are copied and only defaultOrvBase changes; the destructor
    // restores that copy, so nested scopes must end in reverse order.
    BuildSettings s = m_previous;
    s.defaultOrvBase = orvBase;
    BuildSettings::override(s);
}

SettingsScope::~SettingsScope() { BuildSettings::override(m_previous); }

void ConsentInstaller::requestAccess() {
    ++requests;
    if (grantOnRequest) granted = true;
}

QCoro::Task<QString> ConsentInstaller::install(QString, QString, CDP*, qint64) {
    // The co_return makes this a coroutine, so the exception travels through the returned task
    // instead of leaving the call itself.
    throw WendarError(QStringLiteral("no installs here"));
    co_return QString();
}

ConsoleFixture::ConsoleFixture(bool realBrowsers)
    : bit(BitStandInOptions{.key = QString::fromLatin1(kBitKey), .realBrowsers = realBrowsers}) {
    // orv is declared before settings, so its base is available here.
    settings = std::make_unique<SettingsScope>(orv.base());
    // The same token is put in the vault by fill, so requests carrying it are accepted.
    orv.acceptCredential(QString::fromLatin1(kDeviceToken));
    EngineEnvironment environment = h.environment();
    environment.installer = installer;
    engine = Engine::create(std::nullopt, h.vault, environment);
    engine->setPluginOperations(std::make_unique<RecordingPluginOperations>(pluginCalls));
    engine->parts().book.updateConnection([this](Connection& c) {
        c.bitBase = bit.base();
        c.orvBase = orv.base();
    });
    h.vault->set(QStringLiteral("bit-key"), QString::fromLatin1(kBitKey));
}

ConsoleFixture::~ConsoleFixture() {
    // A fixture whose engine was never created skips waiting.
    if (engine) settle();
    // Sheets and windows are deleted later; let that happen while the engine exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

app::ConsoleServices ConsoleFixture::services() {
    app::ConsoleServices s;
    s.operations = operations;
    s.loginItem = loginItem;
    s.workspace = workspace;
    s.chooseSaveFile = [this](QWidget*, QString name, std::function<void(std::optional<QString>)> done) {
        // Each offered name is kept, and the answer is given at once; chosenFile left empty acts
        // as a cancelled dialog.
        offeredNames << name;
        done(chosenFile);
    };
    s.hostName = [] { return QStringLiteral("studio-mac-01"); };
    return s;
}

void ConsoleFixture::fill() {
    bit.addWindow(QStringLiteral("直播一号"));
    bit.addWindow(QStringLiteral("直播二号"));
    bit.addWindow(QStringLiteral("备用窗口"));
    orv.setCatalog(QByteArrayLiteral(
        R"([{"slug":"live-helper","ext_key":"LiveHelper","version":"2.4.1"},)"
        R"({"slug":"comment-bot","ext_key":"CommentBot","version":"1.9.0"},)"
        R"({"slug":"stats","ext_key":"StatsPanel","version":"0.8.3"}])"));

    const std::vector<BitWindow> listed = bit.windows();
    // The running 2.4.0 lags the catalog's 2.4.1 for live-helper, giving the sample an outdated
    // plugin.
    ManagedProfile one(listed[0].id, listed[0].name,
                       {Plugin(QStringLiteral("live-helper"), QStringLiteral("LiveHelper"), QStringLiteral("2.4.0")),
                        Plugin(QStringLiteral("comment-bot"), QStringLiteral("CommentBot"), QStringLiteral("1.9.0"))});
    one.status = QStringLiteral("已验证 · 2 个插件运行中");
    one.runtime.insert(QStringLiteral("live-helper"), QStringLiteral("2.4.0"));
    one.room = QStringLiteral("7788990011");
    one.manual = false;
    one.gate.state = BroadcastState::Live;
    ManagedProfile two(listed[1].id, listed[1].name,
                       {Plugin(QStringLiteral("stats"), QStringLiteral("StatsPanel"), QStringLiteral("0.8.3"))});
    two.status = QStringLiteral("等待窗口关闭后安装");
    engine->parts().book.setWindows({one, two});

    CreationJob done;
    done.name = QStringLiteral("新窗口 · 早班");
    done.phase = QStringLiteral("已完成");
    done.profileID = listed[0].id;
    CreationJob failed;
    failed.name = QStringLiteral("新窗口 · 晚班");
    failed.phase = QStringLiteral("安装插件");
    failed.error = QStringLiteral("请先连接比特");
    engine->parts().book.setJobs({done, failed});

    engine->log(QStringLiteral("已打开托管直播页"), QStringLiteral("info"), listed[0].id, QStringLiteral("打开直播页"));
    engine->log(QStringLiteral("直播检测：live · 房间页显示直播中"), QStringLiteral("info"), listed[0].id, QStringLiteral("自动巡检"));
    engine->log(QStringLiteral("插件版本与发布目录不一致"), QStringLiteral("warn"), listed[1].id, QStringLiteral("自动巡检"));
    engine->log(QStringLiteral("无法连接比特本地 API"), QStringLiteral("error"), QString(), QStringLiteral("恢复连接"));
    engine->setSelfTestReport(QStringLiteral("✓ 创建测试窗口\n✓ 安装探针插件 1.0.0\n✓ 持久加载\n✓ 更新到 1.0.1\n✓ 清理测试窗口"));
    h.vault->set(Vault::kDeviceTokenAccount, QString::fromLatin1(kDeviceToken));
}

namespace {
// The task ends only when the Hold emits released.
QCoro::Task<> waitForRelease(Hold* hold) { co_await qCoro(hold, &Hold::released); }
}  // namespace

void holdBusy(Engine& engine, Hold& hold) {
    Hold* h = &hold;
    // Only a pointer is captured, so the Hold must outlive the action.
    engine.perform(QStringLiteral("占用"), [h] { return waitForRelease(h); });
}

QString labelText(QWidget* root, const QString& name) {
    auto* label = root->findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("(missing)");
}

bool ConsoleFixture::settle(std::chrono::milliseconds limit) {
    // The engine counts as settled once busy() turns false; the result says whether that happened
    // within the limit.
    return pumpUntil([this] { return !engine->busy(); }, limit);
}

}  // namespace wendar::test
