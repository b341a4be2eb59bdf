#pragma once

// A bus daemon that a test stops (SIGSTOP), to see what waits on a bus that no longer answers. It goes on
// again when this goes, and at the latest two minutes after this was made, through a process of its own that
// also outlives a test that crashes.

#include <sys/types.h>

namespace wendar::test {

class StoppedBus {
public:
    explicit StoppedBus(pid_t daemon);
    ~StoppedBus();
    StoppedBus(const StoppedBus&) = delete;
    StoppedBus& operator=(const StoppedBus&) = delete;

    // The daemon of this process's session bus (DBUS_SESSION_BUS_ADDRESS). Throws std::runtime_error.
    static pid_t sessionDaemon();

    // From any thread.
    void stop() const;
    void resume() const;

private:
    pid_t m_daemon;
    pid_t m_watchdog = -1;
};

}  // namespace wendar::test
