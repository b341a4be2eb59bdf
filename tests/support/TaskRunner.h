#pragma once

// Runs a QCoro task to completion from a test, with a deadline. QCoro 0.8's waitFor never returns when
// the task throws and has no deadline; this helper catches, and gives up after `limit`.

#include "util/Errors.h"

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace wendar::test {

struct Deadline : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace detail {
template <typename T> struct RunState {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    bool done = false;
    QPointer<QEventLoop> loop;
};

// The state lives in a shared_ptr passed as a coroutine parameter, so a late completion never writes
// into a dead stack frame.
template <typename T> QCoro::Task<> drive(std::shared_ptr<RunState<T>> st, QCoro::Task<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            st->result.emplace(true);
        } else {
            st->result.emplace(co_await std::move(task));
        }
    } catch (...) {
        st->error = std::current_exception();
    }
    st->done = true;
    if (st->loop) st->loop->quit();
}
}  // namespace detail

// Returns the task's value or rethrows its error; throws Deadline when it has not finished in time.
template <typename T>
T runSync(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    QEventLoop loop;
    auto st = std::make_shared<detail::RunState<T>>();
    st->loop = &loop;
    detail::drive<T>(st, std::move(task));  // eager: runs until its first suspension
    if (!st->done) {
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!st->done) throw Deadline("task did not finish before the deadline");
    if (st->error) std::rethrow_exception(st->error);
    if constexpr (!std::is_void_v<T>) return std::move(*st->result);
}

// The value or the error text (describe()) of a task; `error` is empty on success.
template <typename T> struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    QString error;
    bool ok() const { return error.isEmpty() && value.has_value(); }
};

template <typename T>
Outcome<T> tryRun(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            runSync<T>(std::move(task), limit);
            out.value.emplace(true);
        } else {
            out.value.emplace(runSync<T>(std::move(task), limit));
        }
    } catch (const Deadline&) {
        throw;
    } catch (...) {
        out.error = describe(std::current_exception());
        if (out.error.isEmpty()) out.error = QStringLiteral("(empty error)");
    }
    return out;
}

// Pumps the event loop for a while (for stand-ins that answer asynchronously).
void pump(std::chrono::milliseconds duration);

// The one wait of the tests: pumps the event loop until `done` holds; false when it still does not after
// `limit`. `done` is looked at every `every`, so it may also watch what happens outside the event loop
// (another process, a file, a stand-in's server thread) or ask a browser (at a slower pace).
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds every = std::chrono::milliseconds(10));

}  // namespace wendar::test
