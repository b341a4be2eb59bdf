#include "setup/Installer.h"

#include "util/FileOps.h"
#include "util/Text.h"
#include "platform/Bundle.h"
#include "platform/PlistValue.h"
#include "setup/LaunchAgent.h"
#include "setup/SetupError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <exception>
#include <optional>
#include <utility>

namespace wendar::setup {

using platform::PlistValue;

namespace {

QString latin(const char* text) { return QString::fromLatin1(text); }

QString join(const QString& folder, const QString& name) { return QDir(folder).filePath(name); }

// Removes the staging folder on every way out of the install; a failure to remove it is ignored.
class StagingGuard {
public:
    explicit StagingGuard(QString path) : m_path(std::move(path)) {}
    ~StagingGuard() {
        try {
            fileops::removeTree(m_path);
        } catch (...) {
        }
    }
    StagingGuard(const StagingGuard&) = delete;
    StagingGuard& operator=(const StagingGuard&) = delete;

private:
    QString m_path;
};

template <typename Action>
void ignoringFailure(Action&& action) {
    try {
        action();
    } catch (...) {
        // Quiet on purpose: used only for best-effort rollback and clean-up steps.
    }
}

}  // namespace

Installer::Installer(InstallPlace place, const BundleVerifier& verifier, const ToolRunner& tools,
                     const platform::ProcessTable& processes, FileOperations& files)
    : m_place(std::move(place)), m_verifier(verifier), m_tools(tools), m_processes(processes), m_files(files) {}

QString Installer::applicationsPath() const { return join(m_place.home, QStringLiteral("Applications")); }

QString Installer::backupsPath() const {
    return join(m_place.home, QStringLiteral("Library/Application Support/Orv Device Setup/Backups"));
}

QString Installer::domain() const { return QStringLiteral("gui/") + QString::number(m_place.uid); }

QString Installer::serviceTarget() const { return domain() + QLatin1Char('/') + latin(LaunchAgent::kService); }

bool Installer::hasRole(const QString& bundlePath, const QString& key) {
    try {
        return platform::Bundle::open(bundlePath).info().boolean(key) == true;
    } catch (const std::exception&) {
        return false;
    }
}

void Installer::checkRunningInstances() const {
    for (const platform::RunningProcess& process : m_processes.userProcesses()) {
        if (process.bundleIdentifier != latin(kHostIdentifier) && process.bundleIdentifier != latin(kConsoleIdentifier))
            continue;
        // A running device service is fine; anything else of the system must be quit first.
        if (process.executable && QFileInfo(*process.executable).fileName() == QStringLiteral("OrvDeviceHost"))
            continue;
        throw SetupError(QStringLiteral("请先退出正在运行的 Orv Wendar，再点安装。连接和插件会保留。"));
    }
}

// Returns whether the installed device service equals the packaged one and may be left untouched.
bool Installer::checkInstalledHost(const QString& source, const QString& installed, bool maintenance) const {
    if (!fileops::exists(installed)) return false;
    m_verifier.verify(installed, latin(kHostIdentifier));
    if (!hasRole(installed, latin(kHostRoleKey))) return false;   // not a device service: simply replaced

    const QByteArray installedDigest =
        QCryptographicHash::hash(fileops::readAll(join(installed, latin(kHostExecutable))), QCryptographicHash::Sha256);
    const QByteArray packagedDigest =
        QCryptographicHash::hash(fileops::readAll(join(source, latin(kHostExecutable))), QCryptographicHash::Sha256);
    if (installedDigest == packagedDigest) return true;
    if (!maintenance)
        throw SetupError(QStringLiteral(
            "现有固定设备服务与安装包不同，已保留原服务。请使用控制台内的检查更新；设备服务升级需要单独维护。"));
    return false;
}

QString Installer::unloadedMarkPath() const {
    return join(m_place.home, QStringLiteral("Library/Application Support/Orv Device Setup/service-unloaded"));
}

void Installer::install(bool maintenance) {
    try {
        run(maintenance);
    } catch (...) {
        // Only a run that unloaded the previous service and was stopped before it loaded one leaves the mark;
        // any other failure asks launchd nothing.
        const QString mark = unloadedMarkPath();
        ignoringFailure([&] {
            if (fileops::exists(mark) && loadInstalledService()) fileops::removeTree(mark);
        });
        throw;
    }
}

bool Installer::loadInstalledService() const {
    const QString installed = join(applicationsPath(), latin(kHostName));
    const QString agentPath = LaunchAgent::filePath(m_place.home);
    if (!fileops::exists(installed) || !fileops::exists(agentPath)) return false;
    // Only our own agent for a service that passes its signature check.
    m_verifier.verify(installed, latin(kHostIdentifier));
    if (!hasRole(installed, latin(kHostRoleKey)) ||
        PlistValue::readFile(agentPath) != LaunchAgent::desired(join(installed, latin(kHostExecutable))))
        return false;
    if (m_tools.run(m_place.launchctl, {QStringLiteral("print"), serviceTarget()}, true) == 0) return true;
    return m_tools.run(m_place.launchctl, {QStringLiteral("bootstrap"), domain(), agentPath}, true) == 0;
}

QString Installer::incomingNote(const QString& staged) { return staged + QStringLiteral(".incoming"); }

void Installer::putBack(const Placed& placed) {
    if (placed.previous.isEmpty()) {
        fileops::removeTree(placed.installed);
        return;
    }
    // The same exchange the other way round; the new copy then waits in the staging folder, which goes.
    if (placed.previous != placed.staged) m_files.move(placed.previous, placed.staged);
    m_files.exchange(placed.staged, placed.installed);
}

void Installer::removeStaleStaging(const QString& applications) const {
    static const QRegularExpression staging = text::wholeText(
        QStringLiteral("\\.orv-setup-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
    const QStringList names =
        QDir(applications).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names)
        if (text::fullMatch(staging, name))
            ignoringFailure([&] {
                keepReplacedBundles(join(applications, name));
                fileops::removeTree(join(applications, name));
            });
}

void Installer::keepReplacedBundles(const QString& staging) const {
    QString kept;
    for (const char* fileName : {kHostName, kConsoleName}) {
        const QString staged = join(staging, latin(fileName));
        // No note: no exchange was begun. A note naming what is there: the copy was never exchanged, or was
        // exchanged back by a rollback.
        const std::optional<QString> note = fileops::linkText(incomingNote(staged));
        if (!note || !fileops::exists(staged) || *note == QString::number(fileops::inode(staged))) continue;
        if (kept.isEmpty()) {
            kept = join(backupsPath(), text::uuidUpper());
            fileops::makeFolders(backupsPath(), std::nullopt);
            fileops::makeFolder(kept, 0700);
        }
        m_files.move(staged, join(kept, latin(fileName)));
    }
}

void Installer::run(bool maintenance) {
    // Checks: nothing is changed before all of them pass.
    if (!m_place.resourcesPath || !QFileInfo(*m_place.resourcesPath).isDir())
        throw SetupError(QStringLiteral("安装资源缺失"));
    const QString resources = *m_place.resourcesPath;
    const QString applications = applicationsPath();
    const Item host{join(resources, latin(kHostName)), join(applications, latin(kHostName)), latin(kHostName),
                    latin(kHostIdentifier)};
    const Item console{join(resources, latin(kConsoleName)), join(applications, latin(kConsoleName)),
                       latin(kConsoleName), latin(kConsoleIdentifier)};

    m_verifier.verify(host.source, host.identifier);
    m_verifier.verify(console.source, console.identifier);

    if (!hasRole(host.source, latin(kHostRoleKey)) || !hasRole(console.source, latin(kConsoleRoleKey)))
        throw SetupError(QStringLiteral("安装包角色不匹配"));

    checkRunningInstances();

    const bool hostUnchanged = checkInstalledHost(host.source, host.installed, maintenance);

    if (fileops::exists(console.installed)) m_verifier.verify(console.installed, console.identifier);

    const QString agentPath = LaunchAgent::filePath(m_place.home);
    const PlistValue agent = LaunchAgent::desired(join(host.installed, latin(kHostExecutable)));
    if (fileops::exists(agentPath) && PlistValue::readFile(agentPath) != agent)
        throw SetupError(QStringLiteral("已有设备服务启动配置不同，已保留原配置"));

    // Preparation.
    fileops::makeFolders(applications, std::nullopt);
    fileops::makeFolders(LaunchAgent::folderPath(m_place.home), std::nullopt);

    removeStaleStaging(applications);
    const QString staging = join(applications, QStringLiteral(".orv-setup-") + text::uuidUpper());
    fileops::makeFolder(staging);
    const StagingGuard stagingGuard(staging);

    const QString backup = join(backupsPath(), text::uuidUpper());
    fileops::makeFolders(backupsPath(), std::nullopt);
    fileops::makeFolder(backup, 0700);

    const bool agentExisted = fileops::exists(agentPath);
    const int loadStatus = m_tools.run(m_place.launchctl, {QStringLiteral("print"), serviceTarget()}, true);
    if (loadStatus == 0 && !hostUnchanged) {
        if (!maintenance) throw SetupError(QStringLiteral("设备服务已运行，首次安装不会替换它"));
        // Marked before the unload and cleared once a service is loaded again, so that the next run knows
        // when a kill in between left no service loaded.
        if (!fileops::exists(unloadedMarkPath())) fileops::makeFolder(unloadedMarkPath(), 0700);
        m_tools.run(m_place.launchctl, {QStringLiteral("bootout"), serviceTarget()}, false);
    }

    // Change: every failure from here to the load puts back what was changed.
    QList<Placed> placed;
    std::exception_ptr failure;
    try {
        QList<Item> items;
        if (!hostUnchanged) items.append(host);
        items.append(console);
        for (const Item& item : items) {
            const QString staged = join(staging, item.fileName);
            m_files.copyTree(item.source, staged);
            m_verifier.verify(staged, item.identifier);
            if (!fileops::exists(item.installed)) {
                m_files.move(staged, item.installed);
                placed.append({item.installed, staged, QString()});
                continue;
            }
            // The staged copy and the installed bundle change places in one step, so that the application
            // is there at every moment; the replaced one then goes from the staging folder to the backup.
            // The note names the staged copy, so that a later run can tell which of the two a run killed
            // in between left in its staging folder.
            fileops::makeLink(QString::number(fileops::inode(staged)), incomingNote(staged));
            m_files.exchange(staged, item.installed);
            placed.append({item.installed, staged, staged});
            const QString kept = join(backup, item.fileName);
            m_files.move(staged, kept);
            placed.last().previous = kept;
        }

        if (!agentExisted) agent.writeFile(agentPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

        if (m_tools.run(m_place.launchctl, {QStringLiteral("print"), serviceTarget()}, true) != 0)
            m_tools.run(m_place.launchctl, {QStringLiteral("bootstrap"), domain(), agentPath}, false);
        ignoringFailure([&] { fileops::removeTree(unloadedMarkPath()); });
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        for (auto it = placed.crbegin(); it != placed.crend(); ++it) ignoringFailure([&] { putBack(*it); });
        if (!agentExisted) ignoringFailure([&] { fileops::removeTree(agentPath); });
        if (loadStatus == 0 && !hostUnchanged)
            ignoringFailure([&] {
                if (m_tools.run(m_place.launchctl, {QStringLiteral("bootstrap"), domain(), agentPath}, true) == 0)
                    fileops::removeTree(unloadedMarkPath());
            });
        std::rethrow_exception(failure);
    }

    // Opening the console: a failure is reported, but what was installed stays.
    m_tools.run(m_place.open, {console.installed}, false);
}

}  // namespace wendar::setup
