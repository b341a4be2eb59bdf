/*
 * Builds the settings page as four stacked cards: browser connection, Orv enrolment, automatic
 * running and application update, drawn from ConsoleServices and the engine. Every button that
 * changes something is gated and passes a task to MainWindow::action, except the Accessibility
 * grant, which calls the installer directly. Field values are read at click time and captured by
 * value into the action. The key and password fields are emptied before the action starts.
 * refreshAutomatic follows the engine's connectionChanged, and refreshAccessibility runs each time
 * the page is shown.
 */
#include "app/pages/SettingsPage.h"

#include "app/MainWindow.h"
#include "app/Style.h"
#include "app/pages/UpdateCard.h"
#include "core/plugins/ExtensionInstaller.h"
#include "util/Errors.h"
#include "platform/LoginItem.h"
#include "platform/Workspace.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace wendar::app {

using namespace style;

namespace {

// With secret set, the field uses password echo mode, so typed text is masked on screen.
QLineEdit* field(const QString& placeholder, const QString& name, QWidget* parent, bool secret = false) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setPlaceholderText(placeholder);
    if (secret) edit->setEchoMode(QLineEdit::Password);
    return edit;
}

// Wraps the login-item change as a task so it runs through the action runner like the page's other
// actions. A missing item becomes a PlatformError thrown inside the coroutine, so it surfaces
// through the task.
QCoro::Task<> setLoginItem(std::shared_ptr<platform::LoginItem> item, bool on) {
    if (!item) throw PlatformError(QStringLiteral("登录启动不可用"));
    item->setEnabled(on);
    co_return;
}

}  // namespace

// Worked cases: autoRun true gives "暂停巡检" whatever the second flag is. With autoRun false,
// isolatedQA true gives "启用测试窗口巡检", and isolatedQA false gives "启用并接管旧Wendar".
QString SettingsPage::patrolLabel(bool autoRun, bool isolatedQA) {
    if (autoRun) return QStringLiteral("暂停巡检");
    return isolatedQA ? QStringLiteral("启用测试窗口巡检") : QStringLiteral("启用并接管旧Wendar");
}

// The cards are built before refreshAutomatic runs, because it writes to m_autoState and m_patrol,
// which patrolRow creates.
SettingsPage::SettingsPage(MainWindow& window) : Page(window, 18) {
    const ConsoleServices& services = window.services();
    m_layout->addWidget(browserCard(services));
    m_layout->addWidget(orvCard());
    m_layout->addWidget(automaticCard(services));
    m_layout->addWidget(updateCard(services));
    m_layout->addStretch(1);

    connect(&engine(), &Engine::connectionChanged, this, &SettingsPage::refreshAutomatic);
    refreshAutomatic();
    // Sets the not-granted text without asking the installer, since that read may block; the real
    // state is read by refreshAccessibility when the page is shown.
    m_accessibility->setText(QStringLiteral("首次自动安装需要系统辅助功能许可"));
}

QWidget* SettingsPage::browserCard(const ConsoleServices& services) {
    Engine* e = &engine();
    QFrame* c = card();
    QVBoxLayout* l = cardLayout(c);
    l->addWidget(text(QStringLiteral("比特浏览器"), {.px = 15, .weight = Weight::Semibold}));
    auto* explain = text(QStringLiteral("本机接口自动发现，密钥存入 macOS 钥匙串。重启与更新后无需重新填写。"),
                         {.px = 12, .secondary = true});
    explain->setWordWrap(true);
    l->addWidget(explain);
    auto* row = new QHBoxLayout;
    auto* discover = button(QStringLiteral("重新发现并保存"));
    // With no arguments, connectBit relies on discovery rather than on the manual fields.
    connect(discover, &QPushButton::clicked, this, [this, e] {
        m_window.action(QStringLiteral("自动连接比特"), [e] { return e->connectBit(); });
    });
    auto* openBit = button(QStringLiteral("打开比特"));
    const auto workspace = services.workspace;
    // Does nothing when the services provide no workspace; the application path is fixed.
    connect(openBit, &QPushButton::clicked, this, [workspace] {
        if (workspace) workspace->openApplication(QStringLiteral("/Applications/比特浏览器.app"));
    });
    auto* manual = button(QStringLiteral("手动连接"));
    // Toggles the manual row. m_manual is assigned later in this same function, before any click
    // can reach this lambda.
    connect(manual, &QPushButton::clicked, this, [this] { m_manual->setVisible(m_manual->isHidden()); });
    for (QPushButton* b : {discover, openBit, manual}) {
        gate(b);
        row->addWidget(b);
    }
    row->addStretch(1);
    l->addLayout(row);
    // accessibilityRow creates m_accessibility, which the constructor writes to after this card is
    // built.
    l->addLayout(accessibilityRow());
    m_manual = manualConnection(c);
    l->addWidget(m_manual);
    return c;
}

QLayout* SettingsPage::accessibilityRow() {
    auto* access = new QHBoxLayout;
    m_accessibility = text(QString(), {.px = 11, .secondary = true});
    m_accessibility->setObjectName(QStringLiteral("accessibility"));
    access->addWidget(m_accessibility);
    access->addStretch(1);
    auto* grant = button(QStringLiteral("授权自动安装"));
    connect(grant, &QPushButton::clicked, this, [this] {
        // Directly, not through the action runner: the grant is asked for also while an action runs.
        if (const std::shared_ptr<ExtensionInstaller> installer = engine().installer()) installer->requestAccess();
        // Re-reads the state right after the request. A grant given later shows up on the next
        // refreshAccessibility, for example when the page is shown again.
        refreshAccessibility();
    });
    access->addWidget(grant);
    return access;
}

QWidget* SettingsPage::manualConnection(QWidget* parent) {
    Engine* e = &engine();
    auto* manual = new QWidget(parent);
    manual->setObjectName(QStringLiteral("manualConnection"));
    auto* manualLayout = new QHBoxLayout(manual);
    manualLayout->setContentsMargins(0, 0, 0, 0);
    m_bitBase = field(QStringLiteral("本地接口地址"), QStringLiteral("bitBase"), manual);
    m_bitKey = field(QStringLiteral("API Key（保存后隐藏）"), QStringLiteral("bitKey"), manual, true);
    auto* save = button(QStringLiteral("验证并保存"));
    // The key is read and its field emptied before the action starts, so the key survives only in
    // the captured copy; the base address stays in its field.
    connect(save, &QPushButton::clicked, this, [this, e] {
        const QString key = m_bitKey->text();
        m_bitKey->clear();
        const QString base = m_bitBase->text();
        m_window.action(QStringLiteral("保存比特连接"), [e, base, key] { return e->connectBit(base, key); });
    });
    gate(save);
    manualLayout->addWidget(m_bitBase, 1);
    manualLayout->addWidget(m_bitKey, 1);
    manualLayout->addWidget(save);
    // Hidden until the "手动连接" button toggles it.
    manual->hide();
    return manual;
}

QWidget* SettingsPage::orvCard() {
    Engine* e = &engine();
    QFrame* c = card();
    QVBoxLayout* l = cardLayout(c);
    l->addWidget(text(QString::fromUtf8(kConnectOrv), {.px = 15, .weight = Weight::Semibold}));
    m_base = field(QStringLiteral("Orv 地址"), QStringLiteral("base"), c);
    // Prefills the field from a default-constructed Connection, not from any saved connection;
    // setAddresses replaces it with the saved address.
    m_base->setText(Connection().orvBase);
    l->addWidget(m_base);
    auto* account = new QHBoxLayout;
    m_username = field(QStringLiteral("管理员账号"), QStringLiteral("username"), c);
    m_password = field(QStringLiteral("密码（只用于本次连接）"), QStringLiteral("password"), c, true);
    account->addWidget(m_username, 1);
    account->addWidget(m_password, 1);
    l->addLayout(account);
    auto* row = new QHBoxLayout;
    auto* login = button(QStringLiteral("连接并保存设备身份"), ButtonKind::Prominent);
    connect(login, &QPushButton::clicked, this, [this, e] {
        // As with the browser key, the password is taken and its field emptied at the click; the
        // address and username remain for the next attempt.
        const QString password = m_password->text();
        m_password->clear();
        const QString base = m_base->text();
        const QString username = m_username->text();
        m_window.action(QString::fromUtf8(kConnectOrv),
                        [e, base, username, password] { return e->login(base, username, password); });
    });
    auto* migrate = button(QStringLiteral("迁移旧Wendar连接"));
    connect(migrate, &QPushButton::clicked, this, [this, e] {
        m_window.action(QStringLiteral("迁移旧Wendar"), [e]() -> QCoro::Task<> {
            // The migration runs first, then the heartbeat is awaited, so the action ends only
            // after both.
            e->migrateLegacy();
            co_await e->heartbeat();
        });
    });
    for (QPushButton* b : {login, migrate}) {
        gate(b);
        row->addWidget(b);
    }
    row->addStretch(1);
    l->addLayout(row);
    return c;
}

QWidget* SettingsPage::automaticCard(const ConsoleServices& services) {
    QFrame* c = card();
    QVBoxLayout* l = cardLayout(c);
    l->addWidget(text(QStringLiteral("自动运行"), {.px = 15, .weight = Weight::Semibold}));
    m_startup = new Switch(QStringLiteral("登录这台 Mac 时启动"), c);
    m_startup->setObjectName(QStringLiteral("登录这台 Mac 时启动"));
    // Without a login item the switch starts unchecked.
    m_startup->setChecked(services.loginItem && services.loginItem->enabled());
    const auto loginItem = services.loginItem;
    // clicked, not toggled: only the user's change starts the action.
    connect(m_startup, &QCheckBox::clicked, this, [this, loginItem](bool on) {
        // on is the switch's new checked state; the login item is captured even when null, and
        // setLoginItem rejects a null item.
        m_window.action(QStringLiteral("设置登录启动"), [loginItem, on] { return setLoginItem(loginItem, on); });
    });
    l->addWidget(m_startup);
    l->addLayout(patrolRow());
    l->addLayout(restoreRow());
    auto* caption = text(QStringLiteral("每个窗口的手动接管独立保存。检测不明或网络中断时保留直播页。"),
                         {.px = 11, .secondary = true});
    caption->setWordWrap(true);
    l->addWidget(caption);
    return c;
}

QLayout* SettingsPage::patrolRow() {
    Engine* e = &engine();
    auto* row = new QHBoxLayout;
    m_autoState = text(QString(), {.px = 13});
    m_autoState->setObjectName(QStringLiteral("automaticState"));
    row->addWidget(m_autoState);
    row->addStretch(1);
    m_patrol = button(QString(), ButtonKind::Default, QStringLiteral("patrol"));
    connect(m_patrol, &QPushButton::clicked, this, [this, e] {
        m_window.action(QStringLiteral("切换自动巡检"), [e]() -> QCoro::Task<> {
            // Flips the engine's autoRun as it is when the action runs, not the state the label
            // showed. The label is updated by refreshAutomatic on connectionChanged.
            e->setAutomatic(!e->connection().autoRun);
            co_return;
        });
    });
    gate(m_patrol);
    row->addWidget(m_patrol);
    return row;
}

QLayout* SettingsPage::restoreRow() {
    Engine* e = &engine();
    auto* restore = button(QStringLiteral("恢复旧Wendar"));
    connect(restore, &QPushButton::clicked, this, [this, e] {
        m_window.action(QStringLiteral("恢复旧Wendar"), [e]() -> QCoro::Task<> {
            // restoreLegacy is called directly; the co_return only makes the lambda a task for the
            // action runner.
            e->restoreLegacy();
            co_return;
        });
    });
    gate(restore);
    auto* row = new QHBoxLayout;
    row->addWidget(restore);
    row->addStretch(1);
    return row;
}

QWidget* SettingsPage::updateCard(const ConsoleServices& services) {
    // Without an update controller the card says that this build has no signed update source to check.
    QFrame* c = card();
    c->setObjectName(QStringLiteral("updateCard"));
    // services.updateCard is a factory given this card as parent. Without it, an UpdateCard with
    // no controller shows its unconfigured status.
    cardLayout(c)->addWidget(services.updateCard ? services.updateCard(c) : new UpdateCard(nullptr, c));
    return c;
}

void SettingsPage::setAddresses(const QString& orvBase, const QString& bitBase) {
    // Overwrites whatever the user has typed in either field.
    m_base->setText(orvBase);
    m_bitBase->setText(bitBase);
}

void SettingsPage::refreshAccessibility() {
    // The engine's own installer decides, the one its installs ask: in a console that is a client of the
    // device service that is the service's grant, otherwise this process's access to the desktop.
    const std::shared_ptr<ExtensionInstaller> installer = engine().installer();
    // No installer counts as not granted.
    const bool granted = installer && installer->authorized();
    m_accessibility->setText(granted ? QStringLiteral("自动安装已获系统许可") : QStringLiteral("首次自动安装需要系统辅助功能许可"));
}

void SettingsPage::showEvent(QShowEvent* event) {
    Page::showEvent(event);
    // The base handler runs first; then the state is re-read on every show, so a grant made
    // outside the app appears the next time the page opens.
    refreshAccessibility();
}

void SettingsPage::refreshAutomatic() {
    const bool autoRun = engine().connection().autoRun;
    m_autoState->setText(autoRun ? QStringLiteral("自动巡检已开启") : QStringLiteral("自动巡检已暂停"));
    // isolatedQA only chooses between the two enable labels; see patrolLabel.
    m_patrol->setText(patrolLabel(autoRun, engine().isolatedQA()));
}

}  // namespace wendar::app
