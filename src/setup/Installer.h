#pragma once

#include "platform/ProcessTable.h"
#include "setup/BundleVerifier.h"
#include "setup/FileOperations.h"
#include "setup/ToolRunner.h"

#include <QString>

#include <optional>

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
// (Applications/.orv-setup-<UUID>, removed on every way out) and its copy checked before it moves into
// place, by an exchange with the installed bundle where there is one, so that each application is the
// previous or the new bundle, whole, at every moment; a replaced bundle goes on to
// "Library/Application Support/Orv Device Setup/Backups/<UUID>" (0700), which is kept. When placing the
// bundles, writing the agent or loading it fails, what was changed is put back and the failure is
// reported. An installed device service whose executable equals the packaged one is never touched, so the
// permissions the system granted it survive; a different one is replaced only in maintenance, and refused
// otherwise.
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
    QString backupsPath() const;   // the folder that holds one backup folder per run

private:
    struct Item {
        QString source;
        QString installed;
        QString fileName;
        QString identifier;
    };

    // A bundle this run put in place.
    struct Placed {
        QString installed;
        QString staged;     // where its copy was staged
        QString previous;   // where the bundle it replaced is now; empty when there was none
    };

    QString domain() const;
    QString serviceTarget() const;
    void run(bool maintenance);
    // Loads the installed device service through its agent when launchd does not hold it: after a run that
    // was killed between unloading and loading, the one left installed is running again.
    // Returns whether it is loaded now.
    bool loadInstalledService() const;
    // Exists from just before a run unloads the previous service until a service is loaded again.
    QString unloadedMarkPath() const;
    // Removes the staging folders that runs killed before their clean-up left in `applications`. A bundle
    // such a run had already exchanged for the installed one is the one it replaced: it is kept first, in
    // a backup folder of its own.
    void removeStaleStaging(const QString& applications) const;
    void keepReplacedBundles(const QString& staging) const;
    // Beside a staged copy, before it is exchanged for the installed bundle: a link whose text is the
    // copy's inode number.
    static QString incomingNote(const QString& staged);
    // Undoes one placement: removes a new bundle, or exchanges the replaced one back into place.
    void putBack(const Placed& placed);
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
