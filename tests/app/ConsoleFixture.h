#pragma once

// A console on a real engine: a temporary HOME, the Orv, browser and room-page stand-ins on the loopback,
// the engine pointed at them, and recording stand-ins for what the windows take from the system (login
// item, workspace, Accessibility, file chooser). Used by the widget tests and the screenshot tool.

#include "EngineHarness.h"
#include "FleetFixture.h"
#include "RecordingPluginOperations.h"

#include "app/ConsoleServices.h"
#include "app/MainWindow.h"
#include "core/plugins/ExtensionInstaller.h"
#include "util/BuildSettings.h"
#include "platform/LoginItem.h"
#include "platform/Workspace.h"
#include "support/BitStandIn.h"
#include "support/OrvStandIn.h"
#include "support/RoomPages.h"
#include "support/TaskRunner.h"

#include <QAbstractButton>
#include <QApplication>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace wendar::test {

class RecordingLoginItem : public platform::LoginItem {
public:
    bool on = false;
    bool failing = false;
    QList<bool> changes;
    bool enabled() const override { return on; }
    void setEnabled(bool value) override;
};

class RecordingWorkspace : public platform::Workspace {
public:
    QStringList opened;
    void openApplication(const QString& path) override { opened << path; }
};

// The engine's installer seen from the console: whether the folder-dialog permission is held, and how
// often it was asked for (a request may grant it). Installs are not run here.
class ConsentInstaller final : public ExtensionInstaller {
public:
    bool granted = true;
    bool grantOnRequest = false;
    int requests = 0;
    bool authorized() override { return granted; }
    void requestAccess() override;
    QCoro::Task<QString> install(QString, QString, CDP*, qint64) override;
};

// Sets the build settings for the life of the object (the Orv default base at the stand-in).
class SettingsScope {
public:
    explicit SettingsScope(const QString& orvBase);
    ~SettingsScope();

private:
    BuildSettings m_previous;
};

class ConsoleFixture {
public:
    static constexpr char kDeviceToken[] = "dev-token-0123456789";
    static constexpr char kBitKey[] = "bit-key-for-tests";

    // `realBrowsers`: the browser stand-in opens each window as a real headless Chromium.
    explicit ConsoleFixture(bool realBrowsers = false);
    ~ConsoleFixture();

    // The services a window gets: the recording stand-ins below and the engine operations this build has.
    app::ConsoleServices services();

    // Sample state: two browser windows listed, two managed windows with plugins, a catalog of three, two
    // jobs, a few events and a self-test report.
    void fill();

    // Waits for the engine to finish its action.
    bool settle(std::chrono::milliseconds limit = std::chrono::seconds(10));

    EngineHarness h;
    OrvStandIn orv;
    RoomStandIn rooms;
    BitStandIn bit;
    std::unique_ptr<SettingsScope> settings;
    // Plugin delivery only records its calls; the folder-dialog permission is held unless a test says not.
    std::shared_ptr<ConsentInstaller> installer = std::make_shared<ConsentInstaller>();
    std::shared_ptr<RecordingPluginOperations::Record> pluginCalls = std::make_shared<RecordingPluginOperations::Record>();
    std::unique_ptr<Engine> engine;

    std::shared_ptr<RecordingLoginItem> loginItem = std::make_shared<RecordingLoginItem>();
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    // What the file chooser answers (nothing: the user cancelled); the names it was offered.
    std::optional<QString> chosenFile;
    QStringList offeredNames;
    app::EngineOperations operations = app::EngineOperations::available();
};

// Keeps the engine busy with an action titled "占用" until release().
class Hold : public QObject {
    Q_OBJECT
public:
    void release() { Q_EMIT released(); }
Q_SIGNALS:
    void released();
};
void holdBusy(Engine& engine, Hold& hold);

// The button (or other control) whose objectName is `name` under `root`; fails the test when missing.
template <typename T = QAbstractButton> T* control(QWidget* root, const QString& name) {
    return root->findChild<T*>(name);
}

// The text of the label whose objectName is `name` under `root`, or "(missing)".
QString labelText(QWidget* root, const QString& name);

}  // namespace wendar::test
