/*
 * Builds a modal sheet that either creates a new browser window from a name, an optional network
 * template and chosen plugins, or takes over a window the browser lists but the engine does not
 * manage yet. The constructor lays out the picker, the name field (create mode only), the plugin
 * switches and the buttons, then connects engine signals so rebuildChoices refills the picker and
 * switches whenever the catalog, the available windows or the profiles change. refresh keeps the
 * confirm button in step with confirmEnabled. confirm packs the current choices into an
 * Engine::Action and hands it to SheetError::run, which closes the sheet when the action succeeds.
 * The choices live in m_selected, m_existing and m_template rather than in the widgets, so they
 * survive every rebuild.
 */
#include "app/sheets/CreateSheet.h"

#include "app/Style.h"
#include "app/sheets/SheetError.h"
#include "core/engine/Engine.h"
#include "util/Errors.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace wendar::app {

using namespace style;

CreateSheet::CreateSheet(Engine& engine, EngineOperations operations, bool adopt, QWidget* parent)
    : QDialog(parent), m_engine(engine), m_operations(std::move(operations)), m_adopt(adopt) {
    setObjectName(adopt ? QStringLiteral("adoptSheet") : QStringLiteral("createSheet"));
    // The sheet deletes itself once closed; SheetError::run holds its line through a QPointer, so
    // an action that ends after that touches nothing here.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(adopt ? QString::fromUtf8(kAdoptWindow) : QStringLiteral("新建浏览器窗口"));
    setStyleSheet(style::styleSheet());

    QVBoxLayout* layout = sheetLayout(this, 520, 20);
    layout->addWidget(text(windowTitle(), {.px = 20, .weight = Weight::Bold}));

    m_picker = new Picker(this);
    // The object name doubles as the label beside the picker, which reads it back on the next
    // lines.
    m_picker->setObjectName(adopt ? QStringLiteral("选择窗口") : QStringLiteral("网络配置"));
    auto* pickerRow = new QHBoxLayout;
    pickerRow->addWidget(text(m_picker->objectName(), {.px = 13}));
    pickerRow->addWidget(m_picker, 1);
    // m_name exists only in create mode; confirmEnabled and confirm read it only when m_adopt is
    // false.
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
    // activated fires only on a user's pick, not on the setCurrentIndex in rebuildChoices, so a
    // rebuild never overwrites the stored choice. The label is kept so that a vanished template
    // can be shown again under the same text.
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        (m_adopt ? m_existing : m_template) = m_picker->itemData(index).toString();
        m_chosenLabel = m_picker->itemText(index);
        refresh();
    });

    layout->addWidget(text(QStringLiteral("自动安装插件"), {.px = 15, .weight = Weight::Semibold}));
    // Shown only while the catalog is empty; rebuildChoices toggles it.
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
    // As the default button it takes Enter while enabled; keyPressEvent handles Enter while it is
    // disabled.
    m_confirm->setDefault(true);
    connect(m_confirm, &QPushButton::clicked, this, &CreateSheet::confirm);
    buttons->addWidget(m_confirm);
    layout->addLayout(buttons);

    m_error = new SheetError(m_engine, this);
    layout->addWidget(m_error);

    // These three signals each refill the picker and the switches; busyChanged only re-evaluates
    // the confirm button.
    connect(&m_engine, &Engine::catalogChanged, this, &CreateSheet::rebuildChoices);
    connect(&m_engine, &Engine::availableChanged, this, &CreateSheet::rebuildChoices);
    connect(&m_engine, &Engine::profilesChanged, this, &CreateSheet::rebuildChoices);
    connect(&m_engine, &Engine::busyChanged, this, &CreateSheet::refresh);
    // Fills the picker and switches for the first time and sets the button's initial state.
    rebuildChoices();
}

void CreateSheet::rebuildChoices() {
    // The picker shows what confirm would use. The window to take over survives a rebuild while the
    // browser still lists it; otherwise the choice is dropped and the sheet says so. The network template
    // is kept as chosen (its entry stays): creating from a window that has gone fails with the browser's
    // word, rather than quietly making a window without its proxy.
    m_picker->clear();
    // The first entry carries empty data and means "nothing chosen". Windows already in profiles
    // are left out, so with A and B available and B managed, the picker shows 请选择 and A.
    if (m_adopt) {
        m_picker->addItem(QStringLiteral("请选择"), QString());
        const QList<ManagedProfile> managed = m_engine.profiles();
        for (const ManagedProfile& window : m_engine.available()) {
            bool isManaged = false;
            for (const ManagedProfile& m : managed) isManaged = isManaged || m.id == window.id;
            if (!isManaged) m_picker->addItem(window.name, window.id);
        }
    } else {
        // Empty data here means no template; confirm turns it into std::nullopt.
        m_picker->addItem(QStringLiteral("本机网络 · 不使用代理"), QString());
        for (const ManagedProfile& window : m_engine.available())
            m_picker->addItem(QStringLiteral("沿用「") + window.name + QStringLiteral("」的网络配置"), window.id);
    }
    QString& choice = m_adopt ? m_existing : m_template;
    if (!choice.isEmpty() && m_picker->findData(choice) < 0) {
        if (m_adopt) {
            // Still listed means managed by now (by this sheet's own take-over while it runs: not a word then).
            bool listed = false;
            for (const ManagedProfile& window : m_engine.available()) listed = listed || window.id == choice;
            if (!m_error->running()) m_error->say(QString::fromUtf8(listed ? kAlreadyManaged : kWindowGone));
            choice.clear();
        } else {
            // Re-adding the entry under the last picked label lets the findData call below select
            // it again.
            m_picker->addItem(m_chosenLabel, choice);
        }
    }
    // If the choice is still not found, std::max falls back to index 0, the empty-data entry.
    m_picker->setCurrentIndex(std::max(0, m_picker->findData(choice)));

    // The switches are rebuilt from the catalog, and each one's checked state is restored from
    // m_selected, so a plugin's selection outlasts the rebuild.
    clear(m_toggles);
    const QList<Plugin> catalog = m_engine.catalog();
    m_emptyCatalog->setVisible(catalog.isEmpty());
    for (const Plugin& plugin : catalog) {
        auto* toggle = new Switch(plugin.name + QStringLiteral(" · ") + plugin.version, this);
        toggle->setObjectName(QStringLiteral("plugin:") + plugin.id);
        toggle->setChecked(m_selected.contains(plugin.id));
        // A copy of the id is captured, so the lambda does not refer to the loop variable.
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

// Walking the catalog rather than m_selected gives catalog order and drops selected ids the
// catalog no longer has.
QList<Plugin> CreateSheet::chosenPlugins() const {
    QList<Plugin> out;
    for (const Plugin& plugin : m_engine.catalog())
        if (m_selected.contains(plugin.id)) out << plugin;
    return out;
}

// The engine must be idle and at least one plugin selected. Adopt mode then needs a chosen window;
// create mode needs a non-empty name, and the template may stay empty.
bool CreateSheet::confirmEnabled() const {
    if (m_engine.busy() || m_selected.isEmpty()) return false;
    return m_adopt ? !m_existing.isEmpty() : !m_name->text().isEmpty();
}

void CreateSheet::refresh() {
    m_confirm->setEnabled(confirmEnabled());
}

// The checks run in the same order as confirmEnabled. In create mode a single message covers a
// missing name and a missing plugin alike.
QString CreateSheet::notReady() const {
    if (m_engine.busy()) return SheetError::declined(m_engine);
    if (m_adopt) return m_existing.isEmpty() ? QStringLiteral("请选择要接管的窗口") : QStringLiteral("请选择至少一个插件");
    return QStringLiteral("请填写窗口名称并选择插件");
}

void CreateSheet::keyPressEvent(QKeyEvent* event) {
    // Enter presses the confirm button as the dialog does; while that is disabled the sheet says why
    // nothing happens.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Keypad Enter arrives with KeypadModifier, so that combination also counts as plain.
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (enter && plain && !m_confirm->isEnabled()) {
        confirm();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CreateSheet::confirm() {
    if (!confirmEnabled()) {
        m_error->say(notReady());
        return;
    }
    const QList<Plugin> plugins = chosenPlugins();
    // The action captures the engine pointer and copies of the choices rather than this, because
    // the sheet may be deleted while the engine still runs the action.
    Engine* engine = &m_engine;
    Engine::Action operation;
    QString title;
    if (m_adopt) {
        title = QStringLiteral("接管窗口");
        const QString existing = m_existing;
        const auto adopt = m_operations.adopt;
        // The window is looked up again by id when the action runs, so the most recent record from
        // the browser's list is the one taken over.
        operation = [engine, existing, plugins, adopt]() -> QCoro::Task<> {
            const QList<ManagedProfile> windows = engine->available();
            for (const ManagedProfile& window : windows) {
                if (window.id != existing) continue;
                const ManagedProfile chosen = window;
                co_await adopt(*engine, chosen, plugins);
                co_return;
            }
            // The window left the browser's list since it was chosen: nothing can be taken over.
            throw WendarError(QString::fromUtf8(kWindowGone));
        };
    } else {
        title = QString::fromUtf8(kCreateWindow);
        const QString name = m_name->text();
        // An empty template becomes std::nullopt, which matches the picker's "本机网络 · 不使用代理" entry.
        const std::optional<QString> templateID = m_template.isEmpty() ? std::nullopt : std::optional<QString>(m_template);
        const auto create = m_operations.create;
        operation = [engine, name, plugins, templateID, create]() { return create(*engine, name, plugins, templateID); };
    }
    // true: the sheet closes only when the action ran and the engine's error is empty afterwards.
    SheetError::run(m_error, title, std::move(operation), true);
}

}  // namespace wendar::app
