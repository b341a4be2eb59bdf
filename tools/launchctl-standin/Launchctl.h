#pragma once

#include "AgentRegistry.h"

#include <QString>
#include <QStringList>

#include <cstdio>

#include <sys/types.h>

namespace wendar::platform {
class ProcessTable;
}

namespace wendar::standin {

// A stand-in for the system's launchctl, for the per-user domain of the calling user only. It keeps a small
// registry of loaded agents and starts and stops their programs, so that the installer, the engine's
// hand-over of the legacy agent and the device service work here end to end.
//
// Command line (the domain is "gui/<uid>", and only the caller's own uid is served):
//
//   launchctl print <domain>/<label>         0 when loaded (a description on standard output: the
//                                            program's state, "running" only while the process it started
//                                            runs, its pid then, and the keeper's pid); 113 when not loaded
//   launchctl bootstrap <domain> <plist>...  loads each launch-agent file: 0; 5 when a label is loaded
//                                            already or a file is not a valid agent
//   launchctl bootout <domain>/<label>       unloads it, ending its program: 0; 3 when not loaded
//   launchctl bootout <domain> <plist>...    the same for the labels those files name
//
// An unknown domain (another user's, or another kind) gives 113; a malformed command line gives 64.
// Messages go to standard error.
//
// Agent files are property lists with a string "Label" (letters, digits, '.', '_', '-') and a non-empty
// array of strings "ProgramArguments" (or a string "Program"). Loading one starts its keeper
// (AgentKeeper), the process that holds the agent as launchd does: the agent stays loaded while its keeper
// lives, and unloading ends the keeper, which ends the agent's program (SIGTERM, SIGKILL after 5 seconds)
// and removes its sockets. The keeper holds a listening socket for each name of "MachServices" (where the
// device service's clients connect) and starts the program whenever a connection comes while it does not
// run, as launchd starts a Mach service on demand; it also starts it at once when the agent is loaded, when
// the agent has "RunAtLoad" or "KeepAlive" true, or any "MachServices". A program that cannot be started
// leaves the agent loaded and not running, as launchd would; a message says why. Programs start detached: a
// session of their own, working folder "/", standard streams on the null device, the environment of the
// `launchctl bootstrap` that loaded them. When the session ends (its session bus closes, as at a logout),
// the keeper ends the program and drops the agent, as launchd drops a session's agents at logout.
//
// The registry is a private folder (created 0700, refused when it is a link, belongs to another user or is
// open to others): $WENDAR_LAUNCHD_STATE when set, else $XDG_RUNTIME_DIR/orv-launchd, else
// $HOME/.local/state/orv-launchd. It holds one "<label>.json" per loaded agent and a lock file that
// serialises concurrent calls. A record whose keeper has ended (killed outright, or from before a restart)
// is left over: the agent counts as not loaded, and loading or unloading it ends what the record still
// names that runs.
class Launchctl {
public:
    static constexpr int kUsage = 64;
    static constexpr int kNoSuchProcess = 3;
    static constexpr int kInputOutput = 5;
    static constexpr int kNotFound = 113;

    // `processes` tells whether an agent's program still runs.
    Launchctl(QString stateFolder, uid_t uid, const platform::ProcessTable& processes, std::FILE* out, std::FILE* err);

    // The registry folder for this process (see above).
    static QString defaultStateFolder();

    int run(const QStringList& arguments);

private:
    int print(const QString& target);
    int bootstrap(const QString& domain, const QStringList& paths);
    int bootout(const QString& domainOrTarget, const QStringList& paths);
    bool domainIsOurs(const QString& domain) const;
    bool splitTarget(const QString& target, QString* label) const;
    // Starts the keeper of `record` and waits until it has loaded the agent; throws PlatformError with the
    // reason when it has not.
    void load(const AgentRecord& record);
    int unload(const QString& label);
    // Ends what a left-over record still names that runs, and removes the record.
    void clearLeftover(const AgentRecord& record);
    void say(std::FILE* stream, const QString& text) const;

    AgentRegistry m_registry;
    uid_t m_uid;
    const platform::ProcessTable& m_processes;
    std::FILE* m_out;
    std::FILE* m_err;
};

}  // namespace wendar::standin
