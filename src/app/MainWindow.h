#pragma once

#include "app/ConsoleServices.h"
#include "app/sheets/CreateSheet.h"
#include "app/sheets/RoomSheet.h"
#include "core/engine/Engine.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace wendar::app {

namespace style {
class StatusPill;
}
class RunLogPage;
class SettingsPage;

// The console's main window: the sidebar with the six pages, the header with the page title and the two
// connection pills, the error banner, the page area and the status line. It owns the view state the pages
// share and presents the two sheets. Each time a main window is created and first shown it starts the
// update controller, refills the saved addresses and runs "恢复连接".
class MainWindow : public QWidget {
    Q_OBJECT

public:
    // The titles of the pages that other pages open.
    static constexpr char kSelfTestPage[] = "自检";
    static constexpr char kSettingsPage[] = "连接与设置";
    // The title of the diagnostics export: its buttons and its action.
    static constexpr char kExportDiagnostics[] = "导出诊断";

    // The page titles in sidebar order.
    static const QStringList& pageTitles();
    // The subtitle of a page title (a title that is none of the first five gives the settings page's).
    static QString subtitle(const QString& page);

    MainWindow(Engine& engine, ConsoleServices services, QWidget* parent = nullptr);
    ~MainWindow() override;

    Engine& engine() const { return m_engine; }
    const ConsoleServices& services() const { return m_services; }

    // ---- View state shared by the pages ----
    QString page() const { return m_page; }
    void setPage(const QString& title);
    // Sets the run-log search text, then shows the run log.
    void showLog(const QString& query);
    void showCreate();
    void showAdopt();
    void showRoom(const ManagedProfile& profile);
    CreateSheet* createSheet() const { return m_createSheet; }
    RoomSheet* roomSheet() const { return m_roomSheet; }
    RunLogPage* runLog() const { return m_runLog; }
    SettingsPage* settings() const { return m_settings; }

    // Runs an engine operation under a title in the engine's action runner; returns at once.
    void action(const QString& title, Engine::Action operation);
    // Asks for a file and has the engine write its diagnostics there (kExportDiagnostics).
    void exportDiagnostics();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void startUp();
    void refreshHeader();
    void refreshBanner();
    void refreshStatus();
    QWidget* buildSidebar();
    QWidget* buildMainColumn();

    Engine& m_engine;
    ConsoleServices m_services;
    QString m_page;
    bool m_started = false;

    QList<QPushButton*> m_pageButtons;
    QLabel* m_title = nullptr;
    QLabel* m_subtitle = nullptr;
    style::StatusPill* m_bitPill = nullptr;
    style::StatusPill* m_orvPill = nullptr;
    QWidget* m_banner = nullptr;
    QLabel* m_bannerText = nullptr;
    QStackedWidget* m_pages = nullptr;
    QProgressBar* m_spinner = nullptr;
    QLabel* m_activity = nullptr;
    QLabel* m_machineID = nullptr;
    RunLogPage* m_runLog = nullptr;
    SettingsPage* m_settings = nullptr;
    QPointer<CreateSheet> m_createSheet;
    QPointer<RoomSheet> m_roomSheet;
};

}  // namespace wendar::app
