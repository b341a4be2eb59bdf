#pragma once

#include "core/plugins/MigrationJournal.h"
#include "core/plugins/PluginPackage.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace wendar {

class BitClient;
class BrowserSession;
class CDP;
class EventLog;
class ExtensionInstaller;
class PackageManager;
class Sleeper;
class Store;
class Vault;

// The end-to-end check of the plugin install chain on this machine, in a throw-away window of its own:
// two probes installed through the browser's own load-unpacked flow, their storage surviving an update
// that keeps the extension id, the built-in helper running beside them, disable/enable/reload, an
// interrupted same-name migration and its recovery, a summary in the browser's log, the window's
// clean-up, and one hello to the Orv server. Every proven point becomes one report line.
class SelfTest {
public:
    static const QString kResidueKey;   // "self-test-residue"
    static const QString kPassedKey;    // "self-test-passed"
    static const QString kRemarkPrefix; // "Orv-Device-SelfTest:"
    static const QString kProbeName;    // "Orv Wendar自检"
    static const QString kSecondName;   // "Orv Wendar共存自检"
    static const QString kHelperID;     // the browser's built-in helper extension
    static const QByteArray kBackground;

    struct Parts {
        BrowserSession& browser;
        EventLog& log;
        Store& store;
        PackageManager& packages;
        const Vault& vault;
        std::shared_ptr<ExtensionInstaller> installer;
        Sleeper& sleeper;
        MigrationJournal journal;
        std::function<QCoro::Task<>()> connect;  // the browser connection
        std::function<QCoro::Task<>()> hello;    // the hello to the Orv server
        std::function<void(const QString& report)> publish;  // the report so far, one line per point
    };

    explicit SelfTest(Parts parts) : m_parts(std::move(parts)) {}

    // Runs the whole test; throws the error that ended it.
    QCoro::Task<> run();

    // The probe package of a label and a version: a fixed manifest and background script.
    static PluginPackage package(const QString& version, const QString& label);
    // The scripts run in the probe's worker.
    static QString writeBinding(const QString& marker);
    static QString readBinding();

private:
    struct Running {
        std::unique_ptr<CDP> cdp;
        QString target;
        QString id;
    };

    QCoro::Task<> leftover();
    // The steps of a run, in this order; each records the line of what it proved.
    QCoro::Task<> steps();
    QCoro::Task<> createWindow();
    QCoro::Task<> installProbes();
    QCoro::Task<QString> firstRun();
    QCoro::Task<> updateClosed(QString probeID);
    QCoro::Task<> extensionControls(QString probeID);
    QCoro::Task<> interruptedMigration(QString probeID);
    QCoro::Task<> summary();
    QCoro::Task<> cleanUp();
    QCoro::Task<> centralLog();

    void record(const QString& line);
    void saveResidue(const QJsonObject& residue);
    // Reads the ports up to 15 times, 0.5 s apart, until the window is gone.
    QCoro::Task<> waitUntilClosed();
    QCoro::Task<bool> stillRunning();
    QCoro::Task<> browser(QString path, QJsonObject body);
    // Writes a probe package into the window's run folder of `plugin`.
    void stage(const QString& plugin, const QString& label, const QString& version);
    // Loads that run folder natively over `cdp`; returns the new extension's id.
    QCoro::Task<QString> load(CDP* cdp, QString plugin, QString label);
    QCoro::Task<Running> runtime(QString name, QString version);

    Parts m_parts;
    std::shared_ptr<BitClient> m_bit;
    QStringList m_lines;
    QString m_marker;
    QString m_remark;
    QString m_window;
};

}  // namespace wendar
