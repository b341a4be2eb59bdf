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

#include <algorithm>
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
    explicit StagingGuard(fileops::Entry entry) : m_entry(std::move(entry)) {}
    ~StagingGuard() {
        try {
            fileops::removeTree(m_entry);
        } catch (...) {
        }
    }
    StagingGuard(const StagingGuard&) = delete;
    StagingGuard& operator=(const StagingGuard&) = delete;

private:
    fileops::Entry m_entry;
};

template <typename Action>
void ignoringFailure(Action&& action) {
    try {
        action();
    } catch (...) {
        // Quiet on purpose: used only for best-effort rollback and clean-up steps.
    }
}

const QString kUnloadedMark = QStringLiteral("service-unloaded");

}  // namespace

Installer::Installer(InstallPlace place, const BundleVerifier& verifier, const ToolRunner& tools,
                     const platform::ProcessTable& processes, FileOperations& files)
    : m_place(std::move(place)), m_verifier(verifier), m_tools(tools), m_processes(processes), m_files(files) {}

QString Installer::applicationsPath() const { return join(m_place.home, QStringLiteral("Applications")); }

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

Folder Installer::supportFolder() const {
    return Folder::at(m_place.home)
        .open(QStringLiteral("Library"), Folder::Links::Follow)
        .open(QStringLiteral("Application Support"), Folder::Links::Follow)
        .open(QStringLiteral("Orv Device Setup"));
}

void Installer::install(bool maintenance) {
    try {
        run(maintenance);
    } catch (...) {
        // Only a run that unloaded the previous service and was stopped before it loaded one leaves the mark;
        // any other failure asks launchd nothing.
        ignoringFailure([&] {
            const Folder support = supportFolder();
            if (support.kindOf(kUnloadedMark) != fileops::Kind::Missing && loadInstalledService())
                fileops::removeTree(support.entry(kUnloadedMark));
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

QString Installer::incomingNote(const QString& fileName) { return fileName + QStringLiteral(".incoming"); }

void Installer::putBack(const Placed& placed, const Folder& applications, const Folder& staging, const Folder& backup) {
    const fileops::Entry installed = applications.entry(placed.fileName);
    const fileops::Entry staged = staging.entry(placed.fileName);
    const fileops::Entry kept = backup.entry(placed.fileName);
    if (placed.previous == Placed::Previous::None) {
        fileops::removeTree(installed);
        return;
    }
    if (placed.exchanged) {
        // The same exchange the other way round; the new copy then waits in the staging folder, which goes.
        if (placed.previous == Placed::Previous::Kept) m_files.move(kept, staged);
        if (m_files.exchange(staged, installed)) return;
        fileops::removeTree(installed);
        m_files.move(staged, installed);
        return;
    }
    if (placed.inPlace) fileops::removeTree(installed);
    m_files.move(kept, installed);
}

std::vector<Installer::Leftover> Installer::findLeftovers(const Folder& applications) {
    static const QRegularExpression kStaging = text::wholeText(
        QStringLiteral("\\.orv-setup-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
    const QStringList bundles{latin(kHostName), latin(kConsoleName)};
    const QStringList made = bundles + QStringList{incomingNote(bundles[0]), incomingNote(bundles[1])};
    std::vector<Leftover> found;
    for (const QString& name : applications.names()) {
        if (!text::fullMatch(kStaging, name)) continue;
        const fileops::Kind kind = applications.kindOf(name);
        if (kind == fileops::Kind::Link) refuseLink(applications.path(name));
        if (kind != fileops::Kind::Folder) continue;
        Folder folder = applications.open(name);
        const QStringList names = folder.names();
        const bool onlyMade = std::all_of(names.cbegin(), names.cend(), [&](const QString& n) { return made.contains(n); });
        if (!folder.ownedByUser() || !onlyMade) continue;   // not a run's: left alone

        Leftover leftover{name, std::move(folder), {}};
        bool shapedByARun = true;
        for (const QString& bundle : bundles) {
            const fileops::Kind bundleKind = leftover.folder.kindOf(bundle);
            const fileops::Kind noteKind = leftover.folder.kindOf(incomingNote(bundle));
            // A run puts a bundle there as a folder and its note as a link. The note is read as a link,
            // never followed.
            const std::optional<QString> note = noteKind == fileops::Kind::Link
                                                    ? fileops::linkText(leftover.folder.entry(incomingNote(bundle)))
                                                    : std::nullopt;
            if (bundleKind == fileops::Kind::Link) {
                // An installed bundle that is a link reaches the staging folder as the link itself, by the
                // exchange; the note then names the copy that took its place in the Applications folder.
                // Any other link there is not a run's.
                if (!note || applications.kindOf(bundle) != fileops::Kind::Folder ||
                    *note != QString::number(fileops::inode(applications.entry(bundle))))
                    refuseLink(leftover.folder.path(bundle));
                leftover.replaced.append(bundle);
                continue;
            }
            shapedByARun = shapedByARun && bundleKind != fileops::Kind::Other &&
                           (noteKind == fileops::Kind::Link || noteKind == fileops::Kind::Missing);
            // No note: no exchange was begun. A note naming what is there: the copy was never exchanged, or
            // was exchanged back by a rollback.
            if (bundleKind == fileops::Kind::Folder && note &&
                *note != QString::number(fileops::inode(leftover.folder.entry(bundle))))
                leftover.replaced.append(bundle);
        }
        if (shapedByARun) found.push_back(std::move(leftover));
    }
    return found;
}

void Installer::clearLeftovers(const std::vector<Leftover>& leftovers, const Folder& applications,
                               const Folder& backups) const {
    for (const Leftover& leftover : leftovers)
        ignoringFailure([&] {
            if (!leftover.replaced.isEmpty()) {
                const Folder kept = backups.make(text::uuidUpper(), 0700);
                for (const QString& bundle : leftover.replaced)
                    m_files.move(leftover.folder.entry(bundle), kept.entry(bundle));
            }
            fileops::removeTree(applications.entry(leftover.name));
        });
}

void Installer::run(bool maintenance) {
    // Checks: nothing is changed before all of them pass.
    if (!m_place.resourcesPath || !QFileInfo(*m_place.resourcesPath).isDir())
        throw SetupError(QStringLiteral("安装资源缺失"));
    const QString resources = *m_place.resourcesPath;
    const QString applicationsAt = applicationsPath();
    const Item host{join(resources, latin(kHostName)), join(applicationsAt, latin(kHostName)), latin(kHostName),
                    latin(kHostIdentifier)};
    const Item console{join(resources, latin(kConsoleName)), join(applicationsAt, latin(kConsoleName)),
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

    // Preparation. The user's folders are taken where the user keeps them, links followed; from the
    // installer's own support folder down to the backups, no link is followed.
    fileops::makeFolders(m_place.home, std::nullopt);
    const Folder home = Folder::at(m_place.home);
    const Folder applications = home.openOrMake(QStringLiteral("Applications"), Folder::Links::Follow);
    const Folder library = home.openOrMake(QStringLiteral("Library"), Folder::Links::Follow);
    fileops::makeFolders(LaunchAgent::folderPath(m_place.home), std::nullopt);

    const std::vector<Leftover> leftovers = findLeftovers(applications);
    const QString stagingName = QStringLiteral(".orv-setup-") + text::uuidUpper();
    const Folder staging = applications.make(stagingName);
    const StagingGuard stagingGuard(applications.entry(stagingName));

    const Folder support = library.openOrMake(QStringLiteral("Application Support"), Folder::Links::Follow)
                               .openOrMake(QStringLiteral("Orv Device Setup"));
    const Folder backups = support.openOrMake(QStringLiteral("Backups"));
    const Folder backup = backups.make(text::uuidUpper(), 0700);
    clearLeftovers(leftovers, applications, backups);

    const bool agentExisted = fileops::exists(agentPath);
    const int loadStatus = m_tools.run(m_place.launchctl, {QStringLiteral("print"), serviceTarget()}, true);
    if (loadStatus == 0 && !hostUnchanged) {
        if (!maintenance) throw SetupError(QStringLiteral("设备服务已运行，首次安装不会替换它"));
        // Marked before the unload and cleared once a service is loaded again, so that the next run knows
        // when a kill in between left no service loaded.
        if (support.kindOf(kUnloadedMark) == fileops::Kind::Missing) support.make(kUnloadedMark, 0700);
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
            const fileops::Entry staged = staging.entry(item.fileName);
            const fileops::Entry installed = applications.entry(item.fileName);
            const fileops::Entry kept = backup.entry(item.fileName);
            m_files.copyTree(fileops::pathEntry(item.source), staged);
            m_verifier.verify(staging.pathThrough(item.fileName), item.identifier);
            if (applications.kindOf(item.fileName) == fileops::Kind::Missing) {
                m_files.move(staged, installed);
                placed.append({item.fileName});
                continue;
            }
            // The staged copy and the installed bundle change places in one step, so that the application
            // is there at every moment; the replaced one then goes from the staging folder to the backup.
            // The note names the staged copy, so that a later run can tell which of the two a run killed
            // in between left in its staging folder.
            fileops::makeLink(QString::number(fileops::inode(staged)), staging.entry(incomingNote(item.fileName)));
            if (m_files.exchange(staged, installed)) {
                placed.append({item.fileName, Placed::Previous::Staged, true});
                m_files.move(staged, kept);
                placed.last().previous = Placed::Previous::Kept;
                continue;
            }
            // A file system that cannot exchange: the two moves, between which the application is missing.
            m_files.move(installed, kept);
            placed.append({item.fileName, Placed::Previous::Kept, false, false});
            m_files.move(staged, installed);
            placed.last().inPlace = true;
        }

        if (!agentExisted) agent.writeFile(agentPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

        if (m_tools.run(m_place.launchctl, {QStringLiteral("print"), serviceTarget()}, true) != 0)
            m_tools.run(m_place.launchctl, {QStringLiteral("bootstrap"), domain(), agentPath}, false);
        ignoringFailure([&] { fileops::removeTree(support.entry(kUnloadedMark)); });
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        for (auto it = placed.crbegin(); it != placed.crend(); ++it)
            ignoringFailure([&] { putBack(*it, applications, staging, backup); });
        if (!agentExisted) ignoringFailure([&] { fileops::removeTree(agentPath); });
        if (loadStatus == 0 && !hostUnchanged)
            ignoringFailure([&] {
                if (m_tools.run(m_place.launchctl, {QStringLiteral("bootstrap"), domain(), agentPath}, true) == 0)
                    fileops::removeTree(support.entry(kUnloadedMark));
            });
        std::rethrow_exception(failure);
    }

    // Opening the console: a failure is reported, but what was installed stays.
    m_tools.run(m_place.open, {console.installed}, false);
}

}  // namespace wendar::setup
