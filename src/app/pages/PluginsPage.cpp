/*
 * Shows the plugin catalog as cards, one per plugin, each with a row per managed profile offering
 * to assign the plugin to that profile. The whole card list is rebuilt from the engine whenever
 * the catalog or the profiles change, and every action button is gated, so it is disabled while
 * the engine is busy.
 */
#include "app/pages/PluginsPage.h"

#include "app/MainWindow.h"
#include "app/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace wendar::app {

using namespace style;

PluginsPage::PluginsPage(MainWindow& window) : Page(window, 16) {
    auto* header = new QHBoxLayout;
    header->addWidget(text(QStringLiteral("Orv 发布目录"), {.px = 15, .weight = Weight::Semibold}));
    header->addStretch(1);
    auto* refresh = button(QStringLiteral("刷新目录"));
    Engine* e = &engine();
    // Refreshing is an engine heartbeat run as a window action; the engine pointer is captured,
    // not looked up at click time.
    connect(refresh, &QPushButton::clicked, this, [this, e] {
        m_window.action(QStringLiteral("刷新插件目录"), [e] { return e->heartbeat(); });
    });
    gate(refresh);
    header->addWidget(refresh);
    m_layout->addLayout(header);
    m_cards = new QVBoxLayout;
    m_cards->setSpacing(16);
    m_layout->addLayout(m_cards);
    m_layout->addStretch(1);
    connect(&engine(), &Engine::catalogChanged, this, &PluginsPage::rebuild);
    connect(&engine(), &Engine::profilesChanged, this, &PluginsPage::rebuild);
    rebuild();
}

void PluginsPage::rebuild() {
    // Every card from the last build, with its buttons and their connections, is deleted first.
    clear(m_cards);
    const QList<Plugin> catalog = engine().catalog();
    const QList<ManagedProfile> profiles = engine().profiles();
    // When no assign operation is configured, profile rows show names only, with no buttons.
    const auto assign = m_window.services().operations.assign;
    Engine* e = &engine();
    // An empty catalog gets one placeholder card and no profile rows.
    if (catalog.isEmpty()) {
        QFrame* c = card();
        c->setProperty("role", QStringLiteral("empty"));
        cardLayout(c)->addWidget(text(QStringLiteral("连接 Orv 后自动获取可用插件"), {.px = 13}));
        cardLayout(c)->addWidget(
            text(QStringLiteral("新插件从发布目录发现，不需要逐台手工加载目录。"), {.px = 11, .secondary = true}));
        m_cards->addWidget(c);
    }
    for (const Plugin& plugin : catalog) {
        QFrame* c = card();
        c->setProperty("plugin", plugin.id);
        QVBoxLayout* l = cardLayout(c);
        auto* title = new QHBoxLayout;
        title->setSpacing(12);
        auto* icon = new QLabel(c);
        icon->setPixmap(symbolPixmap(QStringLiteral("puzzle"), teal(), 24));
        title->addWidget(icon, 0, Qt::AlignVCenter);
        auto* names = new QVBoxLayout;
        names->setSpacing(5);
        names->addWidget(text(plugin.name, {.px = 15, .weight = Weight::Semibold}));
        auto* version = text(QStringLiteral("发布版本 ") + plugin.version, {.px = 11, .secondary = true});
        version->setObjectName(QStringLiteral("version:") + plugin.id);
        names->addWidget(version);
        title->addLayout(names);
        title->addStretch(1);
        l->addLayout(title);
        for (const ManagedProfile& profile : profiles) {
            auto* row = new QHBoxLayout;
            row->addWidget(text(profile.name, {.px = 13}));
            row->addStretch(1);
            if (assign) {
                bool has = false;
                // True when the profile already holds a plugin with this id; the button then
                // offers an update check instead of an install.
                for (const Plugin& held : profile.plugins) has = has || held.id == plugin.id;
                const QString label = has ? QStringLiteral("检查更新") : QStringLiteral("安装到此窗口");
                // Plugin "p1" and profile "w2" give the name "assign:p1:w2".
                auto* b = button(label, ButtonKind::Default, QStringLiteral("assign:") + plugin.id + u':' + profile.id);
                // Plugin, profile id and assign are copied into the lambda, so a click does not
                // depend on the loop's variables.
                const QString id = profile.id;
                connect(b, &QPushButton::clicked, this, [this, e, plugin, id, assign] {
                    m_window.action(QStringLiteral("分配插件"), [e, plugin, id, assign] { return assign(*e, plugin, id); });
                });
                gate(b);
                row->addWidget(b);
            }
            l->addLayout(row);
        }
        m_cards->addWidget(c);
    }
}

}  // namespace wendar::app
