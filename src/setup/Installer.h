#pragma once

#include "platform/ProcessTable.h"
#include "setup/BundleVerifier.h"
#include "setup/FileOperations.h"
#include "setup/Folder.h"
#include "setup/ToolRunner.h"

#include <QString>

#include <optional>
#include <vector>

#include <sys/types.h>

namespace wendar::setup {

// Where one install takes its bundles from and puts them, and the tools it runs.
struct InstallPlace {
    QString home;                            // the user's home folder
    std::optional<QString> resourcesPath;    // the installer bundle's Contents/Resources; nullopt without one
    uid_t uid = 0;                           // the user's numeric id, for the launchd domain "gui/<uid>"
    QString launchctl;                       // the launchctl tool (see platform/SystemTools.h)
    QString open;                            // the open tool
};

// The install transaction: places the device service "Orv Wendar.app" and the console "OrvConsole.app"
// from the installer's resources into home/Applications, writes the device service's launch agent when
// there is none, has launchctl load it when it is not loaded, and opens the console.
//
// Everything is checked before anything changes. Each bundle is copied into a staging folder
// (Applications/.orv-setup-<UUID>, made anew by this run and removed on every way out) and its copy checked
// before it moves into place, by an exchange with the installed bundle where there is one, so that each
// application is the previous or the new bundle, whole, at every moment (on a file system that cannot
// exchange, by the two moves, with a moment in which the application is missing); a replaced bundle goes
// on to "Library/Application Support/Orv Device Setup/Backups/<UUID>" (0700), which is kept. When placing
// the bundles, writing the agent or loading it fails, what was changed is put back and the failure is
// reported. An installed device service whose executable equals the packaged one is never touched, so the
// permissions the system granted it survive; a different one is replaced only in maintenance, and refused
// otherwise.
//
// The user's own folders are taken where the user keeps them: a link at the Applications folder, at
// "Library", at "Library/Application Support" or at "Library/LaunchAgents" is followed (an Applications
// folder on another volume: the staging folder is made there, beside the bundles). An installed bundle
// that is a link is replaced as the link itself: the exchange puts the link, never what it points at, in
// the staging folder, from where it goes to the backup as a link, and a rollback puts it back the same
// way. Where the installer keeps its own things it follows no link: the staging folders and what they
// hold, and "Orv Device Setup" down to the backups, are opened without following links and then used
// through their descriptors; a link found there stops the install before anything is moved.
class Installer {
public:
    static constexpr char kHostName[] = "Orv Wendar.app";
    static constexpr char kConsoleName[] = "OrvConsole.app";
    static constexpr char kHostIdentifier[] = "quorlen.orv.wendar";
    static constexpr char kConsoleIdentifier[] = "quorlen.orv.wendar.console";
    static constexpr char kHostRoleKey[] = "OrvPermissionHost";
    static constexpr char kConsoleRoleKey[] = "OrvPermissionClient";
    static constexpr char kHostExecutable[] = "Contents/MacOS/OrvDeviceHost";

    Installer(InstallPlace place, const BundleVerifier& verifier, const ToolRunner& tools,
              const platform::ProcessTable& processes, FileOperations& files);

    // Throws SetupError with the installer's texts, or PlatformError for failures of the platform.
    void install(bool maintenance);

    QString applicationsPath() const;

private:
    struct Item {
        QString source;
        QString installed;
        QString fileName;
        QString identifier;
    };

    // A bundle this run put in place.
    struct Placed {
        QString fileName;
        // Where the bundle it replaced is now: nowhere (there was none), in the staging folder, or in the
        // run's backup folder.
        enum class Previous { None, Staged, Kept } previous = Previous::None;
        bool exchanged = false;   // put in place by an exchange, not by the two moves
        bool inPlace = true;      // the new bundle is at the installed location
    };

    // A staging folder that a run killed before its clean-up left behind.
    struct Leftover {
        QString name;
        Folder folder;
        QStringList replaced;   // the bundles in it that an exchange had already put there: the replaced ones
    };

    QString domain() const;
    QString serviceTarget() const;
    void run(bool maintenance);
    // Loads the installed device service through its agent when launchd does not hold it: after a run that
    // was killed between unloading and loading, the one left installed is running again.
    // Returns whether it is loaded now.
    bool loadInstalledService() const;
    // "Library/Application Support/Orv Device Setup" of an earlier run, opened without following links.
    Folder supportFolder() const;
    // The staging folders that runs killed before their clean-up left in `applications`: folders of this
    // user named as a run names them and holding nothing but what a run puts there. A link among them, or
    // in place of a bundle in one of them, stops the install, unless it is an installed link that the
    // run's exchange put there.
    static std::vector<Leftover> findLeftovers(const Folder& applications);
    // Keeps the replaced bundles of each leftover in a backup folder of its own, then removes the leftover;
    // a failure leaves that leftover as it is.
    void clearLeftovers(const std::vector<Leftover>& leftovers, const Folder& applications, const Folder& backups) const;
    // Beside a staged copy, before it is exchanged for the installed bundle: a link whose text is the
    // copy's inode number.
    static QString incomingNote(const QString& fileName);
    // Undoes one placement: removes a new bundle, or puts the replaced one back in place (by the exchange
    // the other way round where the placement was an exchange).
    void putBack(const Placed& placed, const Folder& applications, const Folder& staging, const Folder& backup);
    static bool hasRole(const QString& bundlePath, const QString& key);
    void checkRunningInstances() const;
    bool checkInstalledHost(const QString& source, const QString& installed, bool maintenance) const;

    InstallPlace m_place;
    const BundleVerifier& m_verifier;
    const ToolRunner& m_tools;
    const platform::ProcessTable& m_processes;
    FileOperations& m_files;
};

}  // namespace wendar::setup
