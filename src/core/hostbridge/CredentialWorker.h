#pragma once

#include "util/Errors.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace wendar {

// The failure of work that was cancelled before it ran.
class CancellationError : public PlatformError {
public:
    CancellationError() : PlatformError(QStringLiteral("Operation was cancelled")) {}
};

// Serialises the keychain work of one account on a thread of its own and keeps the account's value in
// memory after the first read. Used by the device service, one worker per (mode, account) for the life of
// its process: within that process an item is read at most once until a set or remove through the same
// worker, and a set of the value already held writes nothing.
class CredentialWorker {
public:
    using Read = std::function<std::optional<QString>()>;
    using Write = std::function<void(const QString&)>;
    using Remove = std::function<void()>;
    // Exactly one of: a value (or none) and no error, or an error.
    using Completion = std::function<void(std::optional<QString> value, std::exception_ptr error)>;

    CredentialWorker(Read read, Write write, Remove remove);
    // Runs what is queued, then stops the thread.
    ~CredentialWorker();
    CredentialWorker(const CredentialWorker&) = delete;
    CredentialWorker& operator=(const CredentialWorker&) = delete;

    // Queues one operation ("vault.get", "vault.set", "vault.remove") and returns at once. When its turn
    // comes, `cancelled` is asked once; `completion` is called once, on the worker's thread.
    void perform(QString operation, std::optional<QString> value, std::function<bool()> cancelled,
                 Completion completion);

    const QString& label() const { return m_label; }

private:
    struct Item {
        QString operation;
        std::optional<QString> value;
        std::function<bool()> cancelled;
        Completion completion;
    };
    void run();
    void execute(Item& item);

    const QString m_label;
    const Read m_read;
    const Write m_write;
    const Remove m_remove;
    // Touched only on the worker's thread.
    std::optional<QString> m_cached;
    bool m_hasCache = false;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace wendar
