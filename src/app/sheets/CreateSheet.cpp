#include "app/sheets/CreateSheet.h"

#include "app/Style.h"
#include "app/sheets/SheetError.h"
#include "core/engine/Engine.h"
#include "util/Errors.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace wendar::app {

using namespace style;

namespace {

// Owned by no widget: the action goes on when the sheet is closed meanwhile.
QCoro::Task<> runConfirm(QPointer<CreateSheet> sheet, Engine* engine, QString title, Engine::Action operation) {
    const bool ran = co_await engine->perform(title, std::move(operation));
    if (sheet && ran && engine->error().isEmpty()) sheet->accept();
}

}  // namespace

CreateSheet::CreateSheet(Engine& engine, EngineOperations operations, bool adopt, QWidget* parent)
    : QDialog(parent), m_engine(engine), m_operations(std::move(operations)), m_adopt(adopt) {
    setObjectName(adopt ? QStringLiteral("adoptSheet") : QStringLiteral("createSheet"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(adopt ? QString::fromUtf8(kAdoptWindow) : QStringLiteral("新建浏览器窗口"));
    setStyleSheet(style::styleSheet());

    QVBoxLayout* layout = sheetLayout(this, 520, 20);
    layout->addWidget(text(windowTitle(), {.px = 20, .weight = Weight::Bold}));

    m_picker = new Picker(this);
    m_picker->setObjectName(adopt ? QStringLiteral("选择窗口") : QStringLiteral("网络配置"));
    auto* pickerRow = new QHBoxLayout;
    pickerRow->addWidget(text(m_picker->objectName(), {.px = 13}));
    pickerRow->addWidget(m_picker, 1);
    if (!adopt) {
        m_name = new QLineEdit(this);
        m_name->setObjectName(QStringLiteral("name"));
        m_name->setPlaceholderText(QStringLiteral("窗口名称"));
        connect(m_name, &QLineEdit::textChanged, this, &CreateSheet::refresh);
        layout->addWidget(m_name);
        layout->addLayout(pickerRow);
        layout->addWidget(text(QStringLiteral("只沿用代理配置，新窗口独立保存账号与登录资料。"), {.px = 11, .secondary = true}));
    } else {
        layout->addLayout(pickerRow);
    }
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        (m_adopt ? m_existing : m_template) = m_picker->itemData(index).toString();
        refresh();
    });

    layout->addWidget(text(QStringLiteral("自动安装插件"), {.px = 15, .weight = Weight::Semibold}));
    m_emptyCatalog = text(QStringLiteral("请先连接 Orv 并刷新发布目录"), {.px = 13, .color = orange()});
    m_emptyCatalog->setObjectName(QStringLiteral("emptyCatalog"));
    layout->addWidget(m_emptyCatalog);
    m_toggles = new QVBoxLayout;
    m_toggles->setSpacing(8);
    layout->addLayout(m_toggles);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = button(QStringLiteral("取消"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    m_confirm = button(adopt ? QStringLiteral("接管并安装") : QStringLiteral("创建并安装"), ButtonKind::Prominent);
    m_confirm->setDefault(true);
    connect(m_confirm, &QPushButton::clicked, this, &CreateSheet::confirm);
    buttons->addWidget(m_confirm);
    layout->addLayout(buttons);

    layout->addWidget(new SheetError(m_engine, this));

    connect(&m_engine, &Engine::catalogChanged, this, &CreateSheet::rebuildChoices);
    connect(&m_engine, &Engine::availableChanged, this, &CreateSheet::rebuildChoices);
    connect(&m_engine, &Engine::profilesChanged, this, &CreateSheet::rebuildChoices);
    connect(&m_engine, &Engine::busyChanged, this, &CreateSheet::refresh);
    rebuildChoices();
}

void CreateSheet::rebuildChoices() {
    // The picker: the stored choice survives a rebuild while it is still offered; otherwise it is dropped,
    // so that what the picker shows is what confirm would use.
    m_picker->clear();
    if (m_adopt) {
        m_picker->addItem(QStringLiteral("请选择"), QString());
        const QList<ManagedProfile> managed = m_engine.profiles();
        for (const ManagedProfile& window : m_engine.available()) {
            bool isManaged = false;
            for (const ManagedProfile& m : managed) isManaged = isManaged || m.id == window.id;
            if (!isManaged) m_picker->addItem(window.name, window.id);
        }
    } else {
        m_picker->addItem(QStringLiteral("本机网络 · 不使用代理"), QString());
        for (const ManagedProfile& window : m_engine.available())
            m_picker->addItem(QStringLiteral("沿用「") + window.name + QStringLiteral("」的网络配置"), window.id);
    }
    QString& choice = m_adopt ? m_existing : m_template;
    const int index = m_picker->findData(choice);
    if (index < 0) choice.clear();
    m_picker->setCurrentIndex(index < 0 ? 0 : index);

    clear(m_toggles);
    const QList<Plugin> catalog = m_engine.catalog();
    m_emptyCatalog->setVisible(catalog.isEmpty());
    for (const Plugin& plugin : catalog) {
        auto* toggle = new Switch(plugin.name + QStringLiteral(" · ") + plugin.version, this);
        toggle->setObjectName(QStringLiteral("plugin:") + plugin.id);
        toggle->setChecked(m_selected.contains(plugin.id));
        const QString id = plugin.id;
        connect(toggle, &QCheckBox::toggled, this, [this, id](bool on) {
            if (on) m_selected.insert(id);
            else m_selected.remove(id);
            refresh();
        });
        m_toggles->addWidget(toggle);
    }
    refresh();
}

QList<Plugin> CreateSheet::chosenPlugins() const {
    QList<Plugin> out;
    for (const Plugin& plugin : m_engine.catalog())
        if (m_selected.contains(plugin.id)) out << plugin;
    return out;
}

bool CreateSheet::confirmEnabled() const {
    if (m_engine.busy() || m_selected.isEmpty()) return false;
    return m_adopt ? !m_existing.isEmpty() : !m_name->text().isEmpty();
}

void CreateSheet::refresh() {
    m_confirm->setEnabled(confirmEnabled());
}

void CreateSheet::confirm() {
    if (!confirmEnabled()) return;
    const QList<Plugin> plugins = chosenPlugins();
    Engine* engine = &m_engine;
    Engine::Action operation;
    QString title;
    if (m_adopt) {
        title = QStringLiteral("接管窗口");
        const QString existing = m_existing;
        const auto adopt = m_operations.adopt;
        operation = [engine, existing, plugins, adopt]() -> QCoro::Task<> {
            const QList<ManagedProfile> windows = engine->available();
            for (const ManagedProfile& window : windows) {
                if (window.id != existing) continue;
                const ManagedProfile chosen = window;
                co_await adopt(*engine, chosen, plugins);
                co_return;
            }
            // The window left the browser's list since it was chosen: nothing can be taken over.
            throw WendarError(QStringLiteral("这个窗口已不在比特窗口清单中，请重新选择"));
        };
    } else {
        title = QString::fromUtf8(kCreateWindow);
        const QString name = m_name->text();
        const std::optional<QString> templateID = m_template.isEmpty() ? std::nullopt : std::optional<QString>(m_template);
        const auto create = m_operations.create;
        operation = [engine, name, plugins, templateID, create]() { return create(*engine, name, plugins, templateID); };
    }
    runConfirm(QPointer<CreateSheet>(this), engine, title, std::move(operation));
}

}  // namespace wendar::app
