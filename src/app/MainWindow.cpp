/*
 * The console's main window has a fixed sidebar of page entries and host details beside a column
 * that holds a header with status pills, an error banner, a stack of scrolled pages and a status
 * line. kPages drives everything about pages: the sidebar entries, pageTitles, the subtitles and,
 * by position, the stacked page. setPage keeps the title, the ticked entry, the icons and the
 * stack index in step. Engine signals refresh the header, banner, status line and machine ID. The
 * first show not sent by the window system starts updates, fills the settings page's addresses and
 * runs the connection-restore action.
 */
#include "app/MainWindow.h"

#include "app/Style.h"
#include "app/pages/PluginsPage.h"
#include "app/pages/RunLogPage.h"
#include "app/pages/SelfTestPage.h"
#include "app/pages/SettingsPage.h"
#include "app/pages/TasksPage.h"
#include "app/pages/WindowsPage.h"
#include "app/sheets/CreateSheet.h"
#include "app/sheets/RoomSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace wendar::app {

using namespace style;

namespace {

// One sidebar page: title is the entry's text and the header title, symbol names its icon, and
// subtitle is the header's second line.
struct PageRow {
    const char* title;
    const char* symbol;
    const char* subtitle;
};

// The row order must match the order in which buildMainColumn adds pages, because setPage turns a
// title's position here into the stack index; the settings row must stay at kSettingsIndex.
const PageRow kPages[] = {
    {"窗口", "window", "在这台 Mac 上管理浏览器、插件和直播页面"},
    {"插件", "puzzle", "首次安装与自动更新，统一管理"},
    {"任务", "checklist", "每一步都有记录，中断后可继续"},
    {"运行记录", "list", "连接、安装与直播状态的完整记录"},
    {MainWindow::kSelfTestPage, "stethoscope", "同一套检查，本机与远端一致"},
    {MainWindow::kSettingsPage, "sliders", "连接只需保存一次，以后自动恢复"},
};
constexpr int kSettingsIndex = 5;

// Only the first five rows are searched, and everything else maps to the settings index, the
// settings title and unknown titles alike: "任务" gives 2, "xyz" gives 5.
int pageIndex(const QString& title) {
    for (int i = 0; i < kSettingsIndex; ++i)
        if (title == QString::fromUtf8(kPages[i].title)) return i;
    return kSettingsIndex;
}

// The start-up action, owned by no widget: closing the window does not stop it.
QCoro::Task<> runStartup(Engine* engine) {
    // Only the engine pointer is captured, not the window. The engine belongs to the Console, so
    // this action can outlive the window that started it.
    Engine::Action operation = [engine]() { return engine->restoreConnection(); };
    co_await engine->perform(QStringLiteral("恢复连接"), std::move(operation));
}

}  // namespace

const QStringList& MainWindow::pageTitles() {
    // Built once on first call from kPages and kept for the process; the constructor, setPage and
    // the page lookups all compare against it.
    static const QStringList titles = [] {
        QStringList out;
        for (const PageRow& row : kPages) out << QString::fromUtf8(row.title);
        return out;
    }();
    return titles;
}

// An unknown title gets the settings subtitle, because pageIndex falls back to kSettingsIndex.
QString MainWindow::subtitle(const QString& page) { return QString::fromUtf8(kPages[pageIndex(page)].subtitle); }

// m_page starts at the first title, "窗口". Both halves must be built before the connects and
// refresh calls below, which write into the machine ID label, the pills, the banner and the
// spinner.
MainWindow::MainWindow(Engine& engine, ConsoleServices services, QWidget* parent)
    : QWidget(parent), m_engine(engine), m_services(std::move(services)), m_page(pageTitles().first()) {
    setObjectName(QStringLiteral("consoleRoot"));
    setWindowTitle(QStringLiteral("Orv Wendar"));
    setMinimumSize(980, 660);
    resize(1140, 760);
    setStyleSheet(style::styleSheet());
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, ink());
    palette.setColor(QPalette::Text, ink());
    palette.setColor(QPalette::ButtonText, ink());
    palette.setColor(QPalette::Highlight, teal());
    palette.setColor(QPalette::Window, paper());
    setPalette(palette);

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(buildSidebar());
    root->addWidget(buildMainColumn(), 1);

    connect(&m_engine, &Engine::bitStatusChanged, this, &MainWindow::refreshHeader);
    connect(&m_engine, &Engine::orvStatusChanged, this, &MainWindow::refreshHeader);
    connect(&m_engine, &Engine::errorChanged, this, &MainWindow::refreshBanner);
    connect(&m_engine, &Engine::busyChanged, this, &MainWindow::refreshStatus);
    connect(&m_engine, &Engine::activityChanged, this, &MainWindow::refreshStatus);
    // The ID is elided to 160 pixels in the label's own font, and the full ID goes in the tooltip;
    // it is shown now and again on every connectionChanged.
    const auto showMachineID = [this] {
        const QString id = m_engine.connection().machineID;
        m_machineID->setText(QFontMetrics(m_machineID->font()).elidedText(id, Qt::ElideRight, 160));
        m_machineID->setToolTip(id);
    };
    connect(&m_engine, &Engine::connectionChanged, this, showMachineID);
    showMachineID();
    setPage(m_page);
    refreshHeader();
    refreshBanner();
    refreshStatus();
}

MainWindow::~MainWindow() = default;

QWidget* MainWindow::buildSidebar() {
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setAttribute(Qt::WA_StyledBackground);
    sidebar->setFixedWidth(205);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(0);

    auto* brand = new QHBoxLayout;
    brand->setSpacing(10);
    auto* tile = text(QStringLiteral("Orv"), {.px = 25, .weight = Weight::Black, .color = Qt::white});
    tile->setObjectName(QStringLiteral("brandTile"));
    // The Western text font's heaviest "Orv" is wider than the tile: a narrower cut of it fits.
    QFont tileFont = tile->font();
    tileFont.setStretch(QFont::SemiCondensed);
    tile->setFont(tileFont);
    tile->setAlignment(Qt::AlignCenter);
    tile->setFixedSize(48, 48);
    tile->setStyleSheet(QStringLiteral("background: %1; border-radius: 14px;").arg(teal().name()));
    brand->addWidget(tile);
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    names->addWidget(text(QStringLiteral("Wendar"), {.px = 17, .weight = Weight::Semibold}));
    auto* workspace = text(QStringLiteral("MAC WORKSPACE"), {.px = 9, .weight = Weight::Medium, .secondary = true, .mono = true});
    QFont f = workspace->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
    workspace->setFont(f);
    names->addWidget(workspace);
    brand->addLayout(names);
    brand->addStretch();
    layout->addLayout(brand);
    layout->addSpacing(40);

    // The entries are one choice, and assistive technology presents them as one (radio buttons): the ticked
    // entry is the page shown, however it was ticked (a click, the arrow keys, or an assistive tool's
    // toggle, which sends no click), and the ticked entry cannot be unticked.
    for (const PageRow& row : kPages) {
        const QString title = QString::fromUtf8(row.title);
        auto* b = new QPushButton(title, sidebar);
        b->setObjectName(QStringLiteral("page:") + title);
        b->setProperty("kind", QStringLiteral("page"));
        b->setCheckable(true);
        b->setAutoExclusive(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setProperty("symbol", QString::fromUtf8(row.symbol));
        b->setIconSize(QSize(17, 17));
        // toggled fires for clicks, keys and programmatic setChecked alike. The m_page test stops
        // setPage's own setChecked(true) from calling setPage again, because setPage has already
        // stored the title.
        connect(b, &QPushButton::toggled, this, [this, title](bool on) {
            if (on && m_page != title) setPage(title);
        });
        layout->addWidget(b);
        layout->addSpacing(4);
        m_pageButtons << b;
    }
    layout->addStretch(1);
    layout->addWidget(divider(sidebar));
    layout->addSpacing(16);
    // An unset hostName function and a blank name both fall back to "这台 Mac".
    QString host = m_services.hostName ? m_services.hostName() : QString();
    if (host.trimmed().isEmpty()) host = QStringLiteral("这台 Mac");
    auto* hostLabel = text(host, {.px = 12, .weight = Weight::Medium});
    hostLabel->setObjectName(QStringLiteral("hostName"));
    layout->addWidget(hostLabel);
    layout->addSpacing(5);
    // Starts empty; the constructor's showMachineID fills it once the column is built too.
    m_machineID = text(QString(), {.px = 9, .secondary = true, .mono = true});
    m_machineID->setObjectName(QStringLiteral("machineID"));
    layout->addWidget(m_machineID);
    return sidebar;
}

QWidget* MainWindow::buildMainColumn() {
    auto* column = new QWidget(this);
    column->setObjectName(QStringLiteral("mainColumn"));
    column->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(28, 24, 28, 24);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(7);
    m_title = text(QString(), {.px = 27, .weight = Weight::Semibold});
    m_title->setObjectName(QStringLiteral("pageTitle"));
    m_subtitle = text(QString(), {.px = 12, .secondary = true});
    m_subtitle->setObjectName(QStringLiteral("pageSubtitle"));
    titles->addWidget(m_title);
    titles->addWidget(m_subtitle);
    header->addLayout(titles);
    header->addStretch(1);
    m_bitPill = new StatusPill(QStringLiteral("比特"), column);
    m_orvPill = new StatusPill(QStringLiteral("Orv"), column);
    header->addWidget(m_bitPill, 0, Qt::AlignVCenter);
    header->addSpacing(8);
    header->addWidget(m_orvPill, 0, Qt::AlignVCenter);
    layout->addLayout(header);
    layout->addWidget(divider(column));

    m_banner = new QWidget(column);
    m_banner->setObjectName(QStringLiteral("errorBanner"));
    m_banner->setAttribute(Qt::WA_StyledBackground);
    m_banner->setStyleSheet(QStringLiteral("QWidget#errorBanner { background: rgba(255,149,0,20); }"));
    auto* banner = new QHBoxLayout(m_banner);
    banner->setContentsMargins(14, 14, 14, 14);
    banner->setSpacing(10);
    auto* warning = new QLabel(m_banner);
    warning->setPixmap(symbolPixmap(QStringLiteral("warning"), orange(), 16));
    banner->addWidget(warning, 0, Qt::AlignTop);
    m_bannerText = text(QString(), {.px = 13});
    m_bannerText->setObjectName(QStringLiteral("errorText"));
    m_bannerText->setWordWrap(true);
    m_bannerText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    banner->addWidget(m_bannerText, 1, Qt::AlignTop);
    auto* dismiss = button(QStringLiteral("收起"), ButtonKind::Borderless);
    // Dismissing clears the engine's error, not the banner itself: the banner shows and hides only
    // in refreshBanner, from the engine's error.
    connect(dismiss, &QPushButton::clicked, this, [this] { m_engine.setError(QString()); });
    banner->addWidget(dismiss, 0, Qt::AlignTop);
    layout->addWidget(m_banner);

    m_pages = new QStackedWidget(column);
    // These two are kept because showLog and startUp call into them; the other pages are reached
    // only through the stack.
    m_runLog = new RunLogPage(*this);
    m_settings = new SettingsPage(*this);
    // The order of this array is the stack index order and must match kPages row by row.
    QWidget* pages[] = {new WindowsPage(*this), new PluginsPage(*this), new TasksPage(*this), m_runLog,
                        new SelfTestPage(*this), m_settings};
    for (QWidget* page : pages) {
        // Each page sits in its own resizable, frameless scroll area, so the stack holds the
        // scroll areas and not the pages.
        auto* scroll = new QScrollArea(m_pages);
        scroll->setObjectName(QStringLiteral("pageArea"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        page->setObjectName(QStringLiteral("pageContent"));
        page->setAttribute(Qt::WA_StyledBackground);
        scroll->setWidget(page);
        m_pages->addWidget(scroll);
    }
    layout->addWidget(m_pages, 1);

    auto* status = new QWidget(column);
    status->setObjectName(QStringLiteral("statusLine"));
    status->setAttribute(Qt::WA_StyledBackground);
    status->setStyleSheet(QStringLiteral("QWidget#statusLine { background: rgba(255,255,255,153); }"));
    auto* statusLayout = new QHBoxLayout(status);
    statusLayout->setContentsMargins(24, 12, 24, 12);
    statusLayout->setSpacing(10);
    m_spinner = new QProgressBar(status);
    m_spinner->setObjectName(QStringLiteral("busySpinner"));
    // A 0..0 range makes the bar indeterminate, so it moves without a value; refreshStatus shows
    // it only while the engine is busy.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(60, 6);
    m_spinner->setStyleSheet(QStringLiteral("QProgressBar { background: rgba(31,51,51,25); border: none; border-radius: 3px; }"
                                            "QProgressBar::chunk { background: %1; border-radius: 3px; }")
                                 .arg(teal().name()));
    statusLayout->addWidget(m_spinner);
    m_activity = text(QString(), {.px = 12, .secondary = true});
    m_activity->setObjectName(QStringLiteral("activity"));
    statusLayout->addWidget(m_activity);
    statusLayout->addStretch(1);
    auto* version = text(QStringLiteral("v") + Engine::version(), {.px = 11, .secondary = true, .mono = true});
    version->setObjectName(QStringLiteral("version"));
    statusLayout->addWidget(version);
    layout->addWidget(status);
    return column;
}

void MainWindow::setPage(const QString& title) {
    m_page = title;
    const int index = pageIndex(title);
    m_title->setText(title);
    m_subtitle->setText(subtitle(title));
    const bool known = pageTitles().contains(title);
    for (QPushButton* b : m_pageButtons) {
        const bool selected = b->text() == title;
        if (selected) {
            b->setChecked(true);
        } else if (!known && b->isChecked()) {
            // A title that no entry has ticks none (the page area shows the settings page).
            b->setAutoExclusive(false);
            b->setChecked(false);
            b->setAutoExclusive(true);
        }
        // Every entry's icon is redrawn on each call: teal for the selected entry and a
        // translucent ink for the rest.
        b->setIcon(symbol(b->property("symbol").toString(), selected ? teal() : QColor(31, 51, 51, 166), 17));
    }
    // For an unknown title this shows the settings page while no entry stays ticked.
    m_pages->setCurrentIndex(index);
}

void MainWindow::showLog(const QString& query) {
    // The query is set before switching, so the log page is already filtered when it appears.
    m_runLog->setQuery(query);
    setPage(QStringLiteral("运行记录"));
}

void MainWindow::showCreate() {
    // Create and adopt share m_createSheet, so while it is set a second request of either kind
    // does nothing.
    if (m_createSheet) return;
    m_createSheet = new CreateSheet(m_engine, m_services.operations, false, this);
    m_createSheet->open();
}

void MainWindow::showAdopt() {
    if (m_createSheet) return;
    m_createSheet = new CreateSheet(m_engine, m_services.operations, true, this);
    m_createSheet->open();
}

void MainWindow::showRoom(const ManagedProfile& profile) {
    // Likewise, while a room sheet is held, another request is ignored.
    if (m_roomSheet) return;
    m_roomSheet = new RoomSheet(m_engine, profile, this);
    m_roomSheet->open();
}

void MainWindow::action(const QString& title, Engine::Action operation) {
    // The task is not kept: it finishes on its own, and the runner reports its outcome.
    m_engine.perform(title, std::move(operation));
}

void MainWindow::exportDiagnostics() {
    // Without a chooser, the export does nothing.
    if (!m_services.chooseSaveFile) return;
    QPointer<MainWindow> self(this);
    // The chooser may answer after the window closed: the QPointer is then null and the answer is
    // dropped, as are a cancel and an empty path. The action captures only the engine and the
    // path.
    m_services.chooseSaveFile(this, QStringLiteral("Orv-设备诊断.json"), [self](std::optional<QString> path) {
        if (!self || !path || path->isEmpty()) return;
        Engine* engine = &self->m_engine;
        const QString file = *path;
        self->action(QString::fromUtf8(kExportDiagnostics), [engine, file]() -> QCoro::Task<> {
            engine->exportDiagnostics(file);
            co_return;
        });
    });
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when the window is
    // restored. Only the first show that comes from show() itself starts up, and m_started limits
    // that to once per window, so a window built after a close starts up again.
    if (!event->spontaneous() && !m_started) {
        m_started = true;
        startUp();
    }
}

void MainWindow::startUp() {
    // Updates start first, then the settings page gets the saved Orv and Bit addresses. The
    // restore action runs last, and its task is not awaited.
    if (m_services.startUpdates) m_services.startUpdates(m_engine);
    m_settings->setAddresses(m_engine.connection().orvBase, m_engine.connection().bitBase);
    runStartup(&m_engine);
}

void MainWindow::refreshHeader() {
    m_bitPill->setValue(m_engine.bitStatus());
    m_orvPill->setValue(m_engine.orvStatus());
}

void MainWindow::refreshBanner() {
    const QString error = m_engine.error();
    m_bannerText->setText(error);
    // An empty error hides the banner; any text shows it, selectable, with the text set before the
    // visibility changes.
    m_banner->setVisible(!error.isEmpty());
}

void MainWindow::refreshStatus() {
    // The spinner shows only while the engine is busy; an empty activity clears the label.
    m_spinner->setVisible(m_engine.busy());
    m_activity->setText(m_engine.activity());
}

}  // namespace wendar::app
