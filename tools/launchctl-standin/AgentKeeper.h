#pragma once

#include "AgentRegistry.h"

#include "platform/ServiceSocket.h"

#include <QList>
#include <QString>

#include <chrono>
#include <memory>

#include <sys/types.h>

namespace wendar::platform {
class ProcessTable;
}

namespace wendar::standin {

class SessionEnd;

// The process that holds one loaded agent, as launchd holds the agents of a session: `launchctl bootstrap`
// starts one per agent it loads (a session of its own, the caller's environment), and it lives until the
// agent is unloaded (SIGTERM, SIGINT or SIGHUP: it ends the agent's program and removes the agent's sockets)
// or until the session ends (its session bus closes, see SessionEnd: it then also removes the agent's
// record).
//
// While it holds the agent it
// - holds a listening socket for each of the agent's Mach services, where clients look for the service
//   (platform::servicesocket), so a connection waits in it while the program does not run;
// - starts the program at load when the agent asks for that, and whenever a connection waits while it does
//   not run (on demand), handing it the sockets (the check-in: platform::servicesocket::takeInherited); a
//   program that ends, however, is started again by the next connection, at most once a second; one that
//   cannot be started, or ends within that second, did not get to serve: the connections waiting then are
//   refused (closed unaccepted), so that a program that cannot run is not started again and again;
// - keeps the agent's record up to date: its own pid, and the program's pid while it runs.
//
// It listens again on the sockets whenever the program has ended, so that the clients that connect meanwhile
// see a live listener (the keeper) and check the process that accepts them instead.
class AgentKeeper {
public:
    // The argument that makes `launchctl` a keeper: launchctl --keep-agent <registry folder>.
    static constexpr char kArgument[] = "--keep-agent";

    // A pidfd of process `pid` (pidfd_open); -1 with errno set when there is none.
    using OpenPidfd = int (*)(pid_t pid);
    static int openPidfd(pid_t pid);

    // Runs the keeper of the agent that `channel` (a stream socket) carries as its record in JSON, up to the
    // end of that side. Answers "ready" on the channel once the agent is loaded (its record written), or
    // "failed <reason>" when it cannot be loaded, then closes it. Returns the process's exit status. The
    // program's pidfd, through which the keeper sees it end, comes from `pidfd`; a program whose pidfd
    // cannot be had is ended and reaped at once, as one that could not be started.
    static int run(int channel, const QString& registryFolder, uid_t uid, const platform::ProcessTable& processes,
                   OpenPidfd pidfd = openPidfd);

private:
    AgentKeeper(AgentRecord record, const QString& registryFolder, uid_t uid, const platform::ProcessTable& processes,
                OpenPidfd pidfd);
    ~AgentKeeper();

    void load();
    int serve();
    void start();
    void reap();
    // Closes the connections waiting in the sockets, unaccepted: their clients see a refusal.
    void refuseWaiting();
    void stopProgram();
    void closeSockets();
    void dropRecord();

    AgentRecord m_record;
    AgentRegistry m_registry;
    const platform::ProcessTable& m_processes;
    OpenPidfd m_openPidfd;
    QList<platform::servicesocket::PlacedSocket> m_sockets;
    std::unique_ptr<SessionEnd> m_session;
    pid_t m_child = 0;   // the program while it runs (not yet reaped)
    int m_childFd = -1;  // its pidfd
    std::chrono::steady_clock::time_point m_lastStart;
    bool m_started = false;
};

}  // namespace wendar::standin
