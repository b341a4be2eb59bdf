#pragma once

// A display of the test's own in front of a real one: its connections are carried to the real display's
// server byte for byte, until the test makes the display go away or stop answering in the middle of a
// program's work.

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wendar::test {

class DisplayRelay {
public:
    enum class Fault {
        Cut,     // every connection is closed, and a new one is closed as soon as it comes
        Freeze,  // nothing more is carried, on any connection, and a new one is never greeted; all stay open
    };

    // Listens as a free display number of this machine (with the lock file an X server keeps, so that no
    // server takes the number meanwhile), carrying to `display` (":N"). Throws std::runtime_error when it
    // cannot.
    explicit DisplayRelay(const QString& display);
    ~DisplayRelay();
    DisplayRelay(const DisplayRelay&) = delete;
    DisplayRelay& operator=(const DisplayRelay&) = delete;

    QString name() const;  // ":M", for a program's DISPLAY
    // How many connections it has taken so far.
    int connections() const { return m_connections.load(); }
    // The fault strikes when connection number `connection` (counted from the first, 1) or a later one,
    // greeted by the display, sends its first request after the greeting.
    void fail(Fault fault, int connection);
    // Whether the fault has struck.
    bool struck() const { return m_struck.load(); }
    // Runs `action` on the relay's thread when connection number `connection` comes, before anything is
    // carried on it (the program that made it waits for its greeting meanwhile).
    void onConnection(int connection, std::function<void()> action);
    // A request a client sent through the relay: its major opcode (an extension's, as the server assigned
    // it, from 128 on) and its minor one (the data byte of a core request).
    struct Request {
        std::uint8_t major = 0;
        std::uint8_t minor = 0;
    };
    // The requests connection `connection` (counted from the first, 1) has sent so far, in their order.
    std::vector<Request> requests(int connection) const;
    // Whether connection `connection` has ended (all it sent is in requests() then).
    bool closed(int connection) const;
    // Carries new connections again, with no fault waiting.
    void restore();

private:
    void run();
    void command(char c);

    int m_number = -1;
    QString m_target;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_struck{false};
    std::atomic<int> m_fault{-1};
    std::atomic<int> m_from{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_actionLock;
    int m_actionAt = 0;
    std::function<void()> m_action;
    mutable std::mutex m_requestsLock;
    std::map<int, std::vector<Request>> m_requests;
    std::set<int> m_closed;
    std::thread m_thread;
};

}  // namespace wendar::test
