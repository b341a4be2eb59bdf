#pragma once

// A stand-in for the device service on the transport unit, on its own thread: it listens at a socket in a
// private folder and answers as a test tells it to (refuse, stay silent, answer, answer late). It records
// how many connections it saw and the bytes each client sent.

#include "platform/CodeIdentity.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace wendar::test {

class StubService {
public:
    enum class Mode { Refuse, Silent, Answer };

    // Listens at transport::socketPath(folder); creates the folder 0700.
    explicit StubService(const QString& folder);
    ~StubService();

    // What to do with the next connections: refuse them (close without the accept byte), stay silent after
    // the request, or answer with these raw bytes after `delay`.
    void refuse();
    void silent();
    void answer(QByteArray rawReply, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    int connections() const { return m_connections.load(); }
    QByteArray received() const;

private:
    void loop();
    void serve(int fd);

    QByteArray m_path;
    int m_listenFd = -1;
    int m_stopFd = -1;
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    Mode m_mode = Mode::Refuse;
    QByteArray m_reply;
    std::chrono::milliseconds m_delay{0};
    QByteArray m_received;
    std::thread m_thread;
};

// Code identity for tests: accepts exactly one pid against one requirement text, as the dynamic check would
// for a signed program; refuses everything else. Counts its calls.
class FakeCodeIdentity : public platform::CodeIdentity {
public:
    FakeCodeIdentity(pid_t trusted, QString requirement);

    platform::SignedIdentity checkBundle(const QString& bundlePath, const QString& requirement) const override;
    platform::ProcessCode checkProcess(pid_t pid, const QString& requirement) const override;

    int calls() const { return m_calls.load(); }

private:
    pid_t m_trusted;
    QString m_requirement;
    mutable std::atomic<int> m_calls{0};
};

}  // namespace wendar::test
