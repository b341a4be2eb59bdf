#pragma once

#include <future>
#include <string>
#include <thread>

namespace wendar::standin {

// Tells when the user's session ends, as this platform marks it: its session bus closes (at a logout the
// desktop's bus goes, and the programs of the session that talk to it end with it). A connection to the bus
// at `address` is held on a thread of its own; once the bus has closed, fd() turns readable. A bus that
// cannot be reached is not followed: fd() then never turns readable. The constructor returns once the
// connection is made or has failed (10 s at most), so that the bus's end is never missed after it.
class SessionEnd {
public:
    explicit SessionEnd(std::string address);
    ~SessionEnd();
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;

    int fd() const { return m_ended; }

private:
    void follow(const std::string& address);

    int m_ended = -1;  // eventfd: written once the bus has closed
    int m_stop = -1;   // eventfd: written to end the thread
    std::promise<void> m_followed;  // set once the connection is made or has failed
    std::thread m_thread;
};

}  // namespace wendar::standin
