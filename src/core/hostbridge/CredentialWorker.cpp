/*
 * Runs keychain operations one at a time on a thread of its own, through the read, write and
 * remove callbacks. perform queues an item under the mutex and wakes the thread. run takes the
 * items in queue order and hands each one to execute, which reports through the item's completion.
 * The destructor stops the thread only after the queue has drained.
 */
#include "core/hostbridge/CredentialWorker.h"

#include "core/hostbridge/HostBridge.h"

#include <QUuid>

namespace wendar {

// The UUID makes each worker's label distinct.
CredentialWorker::CredentialWorker(Read read, Write write, Remove remove)
    : m_label(QStringLiteral("quorlen.orv.credential.") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()),
      m_read(std::move(read)),
      m_write(std::move(write)),
      m_remove(std::move(remove)) {
    // Started in the body, when every member the thread reads, including the mutex and the queue,
    // is already constructed.
    m_thread = std::thread([this] { run(); });
}

CredentialWorker::~CredentialWorker() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so the thread cannot miss it between its check and its wait.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void CredentialWorker::perform(QString operation, std::optional<QString> value, std::function<bool()> cancelled,
                               Completion completion) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(Item{std::move(operation), std::move(value), std::move(cancelled), std::move(completion)});
    }
    m_wake.notify_one();
}

void CredentialWorker::run() {
    for (;;) {
        Item item;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // A stopping worker still runs the items that are left, and returns only when the
            // queue is empty.
            if (m_queue.empty()) return;  // stopping, and nothing left to run
            item = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Runs outside the lock, so perform can queue more items meanwhile.
        execute(item);
    }
}

void CredentialWorker::execute(Item& item) {
    std::optional<QString> result;
    std::exception_ptr error;
    try {
        // A cancelled item touches neither the keychain nor the cache.
        if (item.cancelled && item.cancelled()) throw CancellationError();
        if (item.operation == QLatin1String(HostBridge::kVaultGet)) {
            // A read that found nothing is cached too, so later gets return nullopt without
            // reading again.
            if (!m_hasCache) {
                std::optional<QString> read = m_read();
                m_cached = std::move(read);
                m_hasCache = true;
            }
            result = m_cached;
        } else if (item.operation == QLatin1String(HostBridge::kVaultSet)) {
            if (!item.value) throw WendarError(QStringLiteral("设备凭证缺失"));
            // If m_write throws, the cache is left as it was.
            if (!(m_hasCache && m_cached == item.value)) m_write(*item.value);
            m_cached = item.value;
            m_hasCache = true;
        } else if (item.operation == QLatin1String(HostBridge::kVaultRemove)) {
            m_remove();
            // After a remove, the cache is known to be empty, so the next get skips the read.
            m_cached.reset();
            m_hasCache = true;
        } else {
            throw WendarError(QStringLiteral("不支持的凭证操作"));
        }
    } catch (...) {
        error = std::current_exception();
        // On failure, the completion gets only the error, never a value.
        result.reset();
    }
    if (item.completion) item.completion(std::move(result), error);
}

}  // namespace wendar
