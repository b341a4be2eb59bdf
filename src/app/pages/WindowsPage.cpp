/*
 * Lists the engine's managed profiles as cards, under a header with a count and, when the services
 * provide them, buttons to adopt or create a window. rebuild runs on every profilesChanged and
 * replaces all the cards. An empty list shows a welcome card linking to the settings and self-test
 * pages. Each window card shows the name, id, a badge, three facts and a row per plugin with its
 * running version. Its actions either run engine operations through MainWindow::action or open
 * MainWindow views for that profile id.
 */
#include "app/pages/WindowsPage.h"

#include "app/MainWindow.h"
#include "app/Style.h"
#include "app/pages/SettingsPage.h"
#include "app/sheets/CreateSheet.h"
#include "core/plugins/PluginOperations.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace wendar::app {

using namespace style;

namespace {

// Unknown falls through to the shared text after the switch, as does any value the cases do not
// name.
QString broadcastText(BroadcastState state) {
    switch (state) {
    case BroadcastState::Live: return QStringLiteral("抖音直播中");
    case BroadcastState::Offline: return QStringLiteral("已确认下播");
    case BroadcastState::Unknown: break;
    }
    return QStringLiteral("等待确定状态");
}

// The value label takes the given object name so it can be found per profile. Expanding policy
// plus stretch factor 1 in the caller let the facts share the row's width equally.
QWidget* fact(const QString& title, const QString& value, const QString& name) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(text(title, {.px = 10, .secondary = true}));
    auto* v = text(value, {.px = 12, .weight = Weight::Medium});
    v->setObjectName(name);
    v->setWordWrap(true);
    layout->addWidget(v);
    layout->addStretch();
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return box;
}

}  // namespace

WindowsPage::WindowsPage(MainWindow& window) : Page(window, 18) {
    const EngineOperations& ops = window.services().operations;
    auto* header = new QHBoxLayout;
    m_count = text(QString(), {.px = 14, .weight = Weight::Medium});
    m_count->setObjectName(QStringLiteral("windowCount"));
    header->addWidget(m_count);
    header->addStretch(1);
    // The header buttons are built once in the constructor and only when their operations exist;
    // rebuild never touches them.
    if (ops.adopt) {
        auto* adopt = button(QString::fromUtf8(CreateSheet::kAdoptWindow));
        connect(adopt, &QPushButton::clicked, &window, &MainWindow::showAdopt);
        gate(adopt);
        header->addWidget(adopt);
    }
    if (ops.create) {
        auto* create = button(QString::fromUtf8(CreateSheet::kCreateWindow), ButtonKind::Prominent);
        create->setIcon(symbol(QStringLiteral("plus"), Qt::white, 14));
        connect(create, &QPushButton::clicked, &window, &MainWindow::showCreate);
        gate(create);
        header->addWidget(create);
    }
    m_layout->addLayout(header);
    m_cards = new QVBoxLayout;
    m_cards->setSpacing(18);
    m_layout->addLayout(m_cards);
    m_layout->addStretch(1);
    connect(&engine(), &Engine::profilesChanged, this, &WindowsPage::rebuild);
    rebuild();
}

void WindowsPage::rebuild() {
    const QList<ManagedProfile> profiles = engine().profiles();
    // The count includes zero: 3 profiles give "已托管 3 个窗口", and none gives "已托管 0 个窗口".
    m_count->setText(QStringLiteral("已托管 ") + QString::number(profiles.size()) + QStringLiteral(" 个窗口"));
    // Only the card layout is cleared; the header and its count label persist across rebuilds.
    clear(m_cards);
    if (profiles.isEmpty()) m_cards->addWidget(emptyCard());
    for (const ManagedProfile& profile : profiles) m_cards->addWidget(windowCard(profile));
}

QWidget* WindowsPage::emptyCard() {
    QFrame* c = card();
    c->setObjectName(QStringLiteral("card"));
    c->setProperty("role", QStringLiteral("empty"));
    QVBoxLayout* l = cardLayout(c);
    l->addSpacing(20);
    auto* icon = new QLabel(c);
    icon->setPixmap(symbolPixmap(QStringLiteral("window-plus"), teal(), 44));
    l->addWidget(icon);
    l->addWidget(text(QStringLiteral("把第一个窗口交给Wendar"), {.px = 21, .weight = Weight::Medium}));
    auto* explain = text(QStringLiteral("新建窗口时自动安装所选插件。已有窗口可以直接接管，保留账号登录资料。"),
                         {.px = 13, .secondary = true});
    explain->setWordWrap(true);
    l->addWidget(explain);
    auto* row = new QHBoxLayout;
    auto* orv = button(QString::fromUtf8(SettingsPage::kConnectOrv));
    // Both buttons only switch the main window to another page by its name constant.
    connect(orv, &QPushButton::clicked, this,
            [this] { m_window.setPage(QString::fromUtf8(MainWindow::kSettingsPage)); });
    auto* selfTest = button(QStringLiteral("先运行一次自检"));
    connect(selfTest, &QPushButton::clicked, this,
            [this] { m_window.setPage(QString::fromUtf8(MainWindow::kSelfTestPage)); });
    row->addWidget(orv);
    row->addWidget(selfTest);
    row->addStretch(1);
    l->addLayout(row);
    l->addSpacing(20);
    return c;
}

QWidget* WindowsPage::windowCard(const ManagedProfile& profile) {
    const EngineOperations& ops = m_window.services().operations;
    // Copied so the lambdas keep the id after the profile reference ends.
    const QString id = profile.id;
    QFrame* c = card();
    // The card carries the profile id, and each label and button name ends with it, so widgets of
    // different profiles can be told apart.
    c->setProperty("profile", id);
    QVBoxLayout* l = cardLayout(c);

    auto* title = new QHBoxLayout;
    auto* names = new QVBoxLayout;
    names->setSpacing(5);
    auto* name = text(profile.name, {.px = 17, .weight = Weight::Semibold});
    name->setObjectName(QStringLiteral("name:") + id);
    names->addWidget(name);
    auto* idLabel = text(id, {.px = 10, .secondary = true, .mono = true});
    idLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    names->addWidget(idLabel);
    title->addLayout(names);
    title->addStretch(1);
    auto* badge = text(profile.manual ? QStringLiteral("手动接管") : QStringLiteral("自动托管"),
                       {.px = 11, .weight = Weight::Medium, .color = teal().darker(110)});
    badge->setObjectName(QStringLiteral("badge:") + id);
    badge->setContentsMargins(7, 7, 7, 7);
    // The alpha of 20 out of 255 gives only a faint tinted background behind the badge.
    badge->setStyleSheet(QStringLiteral("background: rgba(10,107,92,20); border-radius: 12px; padding: 0 4px;"));
    title->addWidget(badge, 0, Qt::AlignVCenter);
    l->addLayout(title);

    auto* facts = new QHBoxLayout;
    facts->setSpacing(24);
    facts->addWidget(fact(QStringLiteral("安装与账号"), profile.status, QStringLiteral("status:") + id), 1);
    facts->addWidget(fact(QStringLiteral("广播"), broadcastText(profile.gate.state), QStringLiteral("broadcast:") + id), 1);
    // An empty room shows "尚未设置" instead of a blank value.
    facts->addWidget(fact(QStringLiteral("房间"), profile.room.isEmpty() ? QStringLiteral("尚未设置") : profile.room,
                          QStringLiteral("room:") + id),
                     1);
    l->addLayout(facts);

    for (const Plugin& plugin : profile.plugins) {
        auto* row = new QHBoxLayout;
        row->addWidget(text(plugin.name, {.px = 12}));
        row->addStretch(1);
        // The running version is looked up by plugin id: a missing entry shows "运行版本待验证", and a
        // found "1.2" shows "运行 v1.2".
        const auto running = profile.runtime.constFind(plugin.id);
        auto* runtime = text(running == profile.runtime.constEnd() ? QStringLiteral("运行版本待验证")
                                                                   : QStringLiteral("运行 v") + *running,
                             {.px = 11, .secondary = true, .mono = true});
        // Named "runtime:" followed by the profile id, a colon and the plugin id.
        runtime->setObjectName(QStringLiteral("runtime:") + id + u':' + plugin.id);
        row->addWidget(runtime);
        l->addLayout(row);
    }

    auto* actions = new QHBoxLayout;
    Engine* e = &engine();
    auto* open = button(QStringLiteral("打开窗口"), ButtonKind::Default, QStringLiteral("打开窗口:") + id);
    connect(open, &QPushButton::clicked, this, [this, e, id] {
        m_window.action(QStringLiteral("打开窗口"), [e, id] { return e->openProfile(id); });
    });
    auto* install = button(QStringLiteral("安装／检查"), ButtonKind::Default, QStringLiteral("安装／检查:") + id);
    connect(install, &QPushButton::clicked, this, [this, e, id] {
        // Installation goes through the engine's own operations, not the optional ones from the
        // services.
        m_window.action(QStringLiteral("检查插件"), [e, id] { return e->parts().operations.installProfile(id); });
    });
    auto* room = button(QStringLiteral("直播设置"), ButtonKind::Default, QStringLiteral("直播设置:") + id);
    // The profile is captured by value, so the room view gets this card's snapshot even if the
    // profiles change later.
    connect(room, &QPushButton::clicked, this, [this, profile] { m_window.showRoom(profile); });
    for (QPushButton* b : {open, install, room}) {
        gate(b);
        actions->addWidget(b);
    }
    // Added only when a rollback operation exists; the menu gets one entry per plugin, so a
    // profile without plugins gets an empty menu.
    if (ops.rollbackPlugin) {
        auto* restore = button(QStringLiteral("恢复插件"), ButtonKind::Default, QStringLiteral("恢复插件:") + id);
        // The menu is parented to its button, so it is deleted along with the card.
        auto* menu = new QMenu(restore);
        menu->setObjectName(QStringLiteral("恢复插件菜单:") + id);
        const auto rollback = ops.rollbackPlugin;
        for (const Plugin& plugin : profile.plugins) {
            QAction* item = menu->addAction(plugin.name);
            // Each entry captures its own plugin by value and rolls back only that plugin for this
            // profile.
            connect(item, &QAction::triggered, this, [this, e, id, plugin, rollback] {
                m_window.action(QStringLiteral("恢复上一版"), [e, id, plugin, rollback] { return rollback(*e, plugin, id); });
            });
        }
        restore->setMenu(menu);
        gate(restore);
        actions->addWidget(restore);
    }
    actions->addStretch(1);
    auto* log = button(QStringLiteral("查看日志"), ButtonKind::Default, QStringLiteral("查看日志:") + id);
    // Opens the main window's log for this profile id.
    connect(log, &QPushButton::clicked, this, [this, id] { m_window.showLog(id); });
    gate(log);
    actions->addWidget(log);
    l->addLayout(actions);
    return c;
}

}  // namespace wendar::app
