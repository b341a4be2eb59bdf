#pragma once

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace wendar {

// Wall-clock time in seconds since 1970. Injected everywhere so that tests run on virtual time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;
};

// A pending alarm of a sleeper. Destroying it cancels the alarm: its call never runs afterwards.
class Alarm {
public:
    virtual ~Alarm() = default;
};

// Every pause the system takes goes through one sleeper, so tests can run 12 s watchdogs and 45 s
// debounce windows without waiting.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration) = 0;
    // Calls `ring` once after `duration` unless the alarm is destroyed first (a watchdog that the awaited
    // answer makes moot). The system's and the tests' sleepers give up their timer at once; this default
    // for other sleepers waits out a whole sleep and only skips the call.
    virtual std::unique_ptr<Alarm> alarm(std::chrono::milliseconds duration, std::function<void()> ring);
};

class SystemClock final : public Clock {
public:
    double now() const override;
};

// Sleeps on a precise timer: coarse timers may fire up to 5 % early.
class SystemSleeper final : public Sleeper {
public:
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override;
    std::unique_ptr<Alarm> alarm(std::chrono::milliseconds duration, std::function<void()> ring) override;
};

}  // namespace wendar
