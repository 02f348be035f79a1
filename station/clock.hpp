// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The station's time source. Every time read and timer of the station logic goes
// through a Clock: wallClock() in the program, FakeClock in tests, whose time moves
// only when the test advances it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <map>

#include "internal/chan/chan.hpp"

namespace station {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A time point: a wall reading (for log timestamps) and a monotonic reading (for every
// comparison and difference), advanced together.
struct Time {
    std::chrono::sys_time<Duration> wall{};
    Duration mono{};

    friend Duration operator-(const Time& a, const Time& b) { return a.mono - b.mono; }
    friend Time operator+(const Time& t, Duration d) { return Time{t.wall + d, t.mono + d}; }
    friend Time operator-(const Time& t, Duration d) { return Time{t.wall - d, t.mono - d}; }
    friend bool operator==(const Time& a, const Time& b) { return a.mono == b.mono; }
    friend auto operator<=>(const Time& a, const Time& b) { return a.mono <=> b.mono; }
    bool IsZero() const { return mono == Duration{} && wall.time_since_epoch() == Duration{}; }
};

// A one-shot timer. C() closes when it fires; Stop() reports whether it was still pending.
// Reset arms it again to fire d from now, with the same C() opened again, so a loop
// can keep one timer and one subscription to it.
class Timer {
public:
    virtual ~Timer() = default;
    virtual chan::Event& C() = 0;
    virtual bool Stop() = 0;
    virtual void Reset(Duration d) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // A negative duration fires at once. Subscribers of C() are called from the clock's
    // own task and must not call back into the clock.
    virtual std::unique_ptr<Timer> NewTimer(Duration d) = 0;
    virtual Time Now() = 0;
};

// The system clock (wallClock of the design); one shared instance.
std::shared_ptr<Clock> wallClock();

// Shared bookkeeping of pending timers ordered by deadline.
class TimerSet;

// A clock for tests: Now() only moves through Advance/Set, and timers fire inside
// Advance on the calling thread, in deadline order.
class FakeClock : public Clock {
public:
    // Starts at the given wall time (default 2026-01-02 10:00:00 UTC).
    explicit FakeClock(std::chrono::sys_time<Duration> start = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} +
                                                               10h);
    ~FakeClock() override;
    std::unique_ptr<Timer> NewTimer(Duration d) override;
    Time Now() override;
    // Moves the time on, firing what falls due; returns the number of timers fired.
    size_t Advance(Duration d);
    // Number of timers created and neither fired nor stopped.
    size_t Pending();
    // Waits (in real time, at most `limit`) until at least n timers are pending.
    bool BlockUntil(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Number of timers created so far.
    uint64_t Created();

private:
    std::shared_ptr<TimerSet> set_;
};

}  // namespace station
