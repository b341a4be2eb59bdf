/*
 * Tests of CredentialWorker, which the tests expect to run vault.get, vault.set and vault.remove
 * through three injected functions (read, write, remove), one at a time and in the order
 * submitted, while keeping the last known value in memory. CountingWorker wraps a worker over
 * fakes that count their calls and share one stored value. Its run method turns the worker's
 * completion callback into a blocking call through a promise. Each test checks the results and
 * error texts against the counters to see which operations reached the fake keychain.
 */
#include "core/hostbridge/CredentialWorker.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace wendar;

namespace {

// A worker over counting fakes of the keychain functions.
struct CountingWorker {
    // These are atomic because the fakes may run on the worker's own thread while the test thread
    // reads the counters.
    std::atomic<int> reads{0}, writes{0}, removes{0};
    std::optional<QString> stored;
    // When set, the read fake throws in place of a locked keychain, and the failed-read test
    // compares its text verbatim.
    std::atomic<bool> failRead{false};
    CredentialWorker worker{[this]() -> std::optional<QString> {
                                ++reads;
                                if (failRead) throw WendarError(QStringLiteral("无法读取钥匙串（-25308），请解锁 macOS 钥匙串"));
                                return stored;
                            },
                            [this](const QString& v) {
                                ++writes;
                                stored = v;
                            },
                            [this] {
                                ++removes;
                                stored.reset();
                            }};

    struct Outcome {
        std::optional<QString> value;
        QString error;
    };
    Outcome run(const QString& operation, std::optional<QString> value = std::nullopt,
                std::function<bool()> cancelled = [] { return false; }) {
        // The promise is shared so the callback can hold it by value. future.get blocks the test
        // until the worker calls back. The error text comes from describe, and the success checks
        // expect it to be empty when no exception is passed.
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        std::atomic<int>* completions = &this->completions;
        worker.perform(operation, std::move(value), std::move(cancelled),
                       [promise, completions](std::optional<QString> v, std::exception_ptr e) {
                           // Counts every callback, so a test can check that each run completed
                           // exactly once.
                           ++*completions;
                           promise->set_value(Outcome{std::move(v), describe(e)});
                       });
        return future.get();
    }
    std::atomic<int> completions{0};
};

}  // namespace

TEST(CredentialWorker, CachesTheFirstReadAndSkipsUnchangedWrites) {
    CountingWorker w;
    w.stored = QStringLiteral("k1");
    // Two gets cost one read: the second is answered from the value kept after the first.
    EXPECT_EQ(w.run("vault.get").value, QStringLiteral("k1"));
    EXPECT_EQ(w.run("vault.get").value, QStringLiteral("k1"));
    EXPECT_EQ(w.reads, 1);

    // The value just read is not written again; another value is, and is then answered from memory.
    EXPECT_TRUE(w.run("vault.set", QStringLiteral("k1")).error.isEmpty());
    // Setting the value already held in memory (k1) is expected to skip the write function, so
    // writes stays 0.
    EXPECT_EQ(w.writes, 0);
    EXPECT_TRUE(w.run("vault.set", QStringLiteral("k2")).error.isEmpty());
    EXPECT_EQ(w.writes, 1);
    // The get after writing k2 is answered from memory, so reads is still 1.
    EXPECT_EQ(w.run("vault.get").value, QStringLiteral("k2"));
    EXPECT_EQ(w.reads, 1);

    // After a remove, a get answers "absent" without reading.
    const auto removed = w.run("vault.remove");
    EXPECT_TRUE(removed.error.isEmpty());
    EXPECT_FALSE(removed.value.has_value());
    // After the remove, the get answers absent from memory, so reads stays 1 and the read fake is
    // never asked.
    EXPECT_FALSE(w.run("vault.get").value.has_value());
    EXPECT_EQ(w.reads, 1);
    EXPECT_EQ(w.removes, 1);
    // Seven runs in all, each completing once: get, get, set k1, set k2, get, remove, get.
    EXPECT_EQ(w.completions, 7);
}

TEST(CredentialWorker, AFailedReadLeavesTheCacheEmptySoTheNextGetReadsAgain) {
    CountingWorker w;
    w.failRead = true;
    // The exception thrown by the read fake comes back as the run's error text.
    EXPECT_EQ(w.run("vault.get").error, QStringLiteral("无法读取钥匙串（-25308），请解锁 macOS 钥匙串"));
    w.failRead = false;
    w.stored = QStringLiteral("v");
    EXPECT_EQ(w.run("vault.get").value, QStringLiteral("v"));
    // There are two reads because the failure cached nothing, so the second get went to the fake
    // again.
    EXPECT_EQ(w.reads, 2);
}

TEST(CredentialWorker, RefusesWhatItCannotDo) {
    struct Case {
        const char* operation;
        std::optional<QString> value;
        const char* error;
    };
    // A vault.set without a value is refused, and so is any operation outside the three vault
    // ones. The last case shows that an unknown operation is refused even when it carries a value.
    const Case cases[] = {
        {"vault.set", std::nullopt, "设备凭证缺失"},
        {"status", std::nullopt, "不支持的凭证操作"},
        {"install", QStringLiteral("x"), "不支持的凭证操作"},
    };
    CountingWorker w;
    for (const auto& c : cases) {
        const auto out = w.run(QString::fromUtf8(c.operation), c.value);
        EXPECT_EQ(out.error, QString::fromUtf8(c.error)) << c.operation;
        EXPECT_FALSE(out.value.has_value());
    }
    // None of the refused cases may reach the keychain fakes.
    EXPECT_EQ(w.reads + w.writes + w.removes, 0);
}

TEST(CredentialWorker, CancelledWorkTouchesNothing) {
    CountingWorker w;
    for (const char* op : {"vault.get", "vault.set", "vault.remove"}) {
        // The cancelled predicate always answers true here, so each operation must end with the
        // cancellation error before calling any fake.
        const auto out = w.run(QString::fromUtf8(op), QStringLiteral("v"), [] { return true; });
        EXPECT_EQ(out.error, CancellationError().description()) << op;
    }
    EXPECT_EQ(w.reads + w.writes + w.removes, 0);
}

TEST(CredentialWorker, RunsItsWorkInOrderOneAtATime) {
    std::atomic<int> active{0}, maxActive{0};
    QStringList order;
    std::mutex orderMutex;
    // track marks one fake call as active and raises maxActive to the highest overlap seen, using
    // a compare-exchange loop that retries when another thread updated it first. It then sleeps 5
    // ms so that overlapping calls would be caught, and records the call under the mutex.
    auto track = [&](const QString& what) {
        const int now = ++active;
        int seen = maxActive.load();
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        {
            std::lock_guard lock(orderMutex);
            order.append(what);
        }
        --active;
    };
    CredentialWorker worker([&]() -> std::optional<QString> { track(QStringLiteral("read")); return std::nullopt; },
                            [&](const QString& v) { track(QStringLiteral("write ") + v); },
                            [&] { track(QStringLiteral("remove")); });
    std::promise<void> done;
    std::atomic<int> remaining{4};
    auto complete = [&](std::optional<QString>, std::exception_ptr) {
        if (--remaining == 0) done.set_value();
    };
    // Four operations are queued back to back with an empty cancelled function. done is set only
    // when the fourth completion arrives.
    worker.perform(QStringLiteral("vault.set"), QStringLiteral("a"), {}, complete);
    worker.perform(QStringLiteral("vault.remove"), std::nullopt, {}, complete);
    worker.perform(QStringLiteral("vault.set"), QStringLiteral("b"), {}, complete);
    worker.perform(QStringLiteral("vault.get"), std::nullopt, {}, complete);
    done.get_future().get();
    // No read appears because the final get is expected to be answered from memory, which holds b
    // from the preceding set.
    EXPECT_EQ(order, (QStringList{QStringLiteral("write a"), QStringLiteral("remove"), QStringLiteral("write b")}));
    // A peak of one active call shows the fakes never ran at the same time.
    EXPECT_EQ(maxActive, 1);
}
