#pragma once

#include <QCoro/QCoroTask>

#include <chrono>

namespace wendar {

// Wall-clock time in seconds since 1970. Injected everywhere so that tests run on virtual time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;
};

// Every pause the system takes goes through one sleeper, so tests can run 12 s watchdogs and 45 s
// debounce windows without waiting.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration) = 0;
};

class SystemClock final : public Clock {
public:
    double now() const override;
};

// Sleeps on a precise timer: coarse timers may fire up to 5 % early.
class SystemSleeper final : public Sleeper {
public:
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override;
};

}  // namespace wendar
