// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/clock.hpp"
#include "internal/chan/thread_name.hpp"

#include <thread>
#include <vector>

namespace station {

// Pending timers keyed by monotonic deadline. Firing closes the timer's event under the
// set's lock, so a timer is never fired after its owner destroyed it.
class TimerSet : public std::enable_shared_from_this<TimerSet> {
public:
    class Entry : public Timer {
    public:
        Entry(std::shared_ptr<TimerSet> set) : set_(std::move(set)) {}
        // Takes the entry out of the map before its memory goes. The entry's shared pointer keeps
        // map and mutex alive even when the clock is already gone.
        ~Entry() override { Stop(); }
        chan::Event& C() override { return fired_; }
        bool Stop() override { return set_->remove(this); }
        void Reset(Duration d) override { set_->rearm(this, d); }
        chan::Event fired_;
        std::shared_ptr<TimerSet> set_;
    };

    std::unique_ptr<Timer> add(Duration deadline) {
        auto e = std::make_unique<Entry>(shared_from_this());
        bool wake = false;
        {
            std::lock_guard l(mu);
            timers.emplace(deadline, e.get());
            ++created;
            wake = mustWakeLocked(deadline, true);
        }
        if (wake) cv.notify_all();
        return e;
    }
    // A timer taken away wakes nobody: the wall clock's thread at worst wakes for it and
    // finds nothing due.
    bool remove(Entry* e) {
        std::lock_guard l(mu);
        return eraseLocked(e);
    }
    bool eraseLocked(Entry* e) {
        for (auto it = timers.begin(); it != timers.end(); ++it) {
            if (it->second == e) {
                timers.erase(it);
                return true;
            }
        }
        return false;
    }
    // A timer moved later, as the session's are with every voice frame, wakes nobody.
    void rearm(Entry* e, Duration d) {
        bool wake = false;
        {
            std::lock_guard l(mu);
            const bool grew = !eraseLocked(e);
            e->fired_.Reopen();
            Duration now = nowLocked();
            const Duration deadline = d <= Duration{} ? now : now + d;
            timers.emplace(deadline, e);
            if (d <= Duration{}) fireDueLocked(now);
            wake = mustWakeLocked(deadline, grew);
        }
        if (wake) cv.notify_all();
    }
    // Whether a timer set for deadline must wake a waiter: the wall clock's thread when it
    // sleeps past the deadline, a FakeClock::BlockUntil when there is one more timer.
    bool mustWakeLocked(Duration deadline, bool grew) const {
        return deadline < sleepsUntil || (grew && countWaiters > 0);
    }
    // The clock's monotonic reading; caller holds mu.
    virtual Duration nowLocked() = 0;
    virtual ~TimerSet() = default;
    // Fires every timer due at `now`; caller holds mu. Returns how many fired.
    size_t fireDueLocked(Duration now) {
        size_t n = 0;
        while (!timers.empty() && timers.begin()->first <= now) {
            Entry* e = timers.begin()->second;
            timers.erase(timers.begin());
            e->fired_.Close();
            ++n;
        }
        cv.notify_all();
        return n;
    }

    std::mutex mu;
    std::condition_variable cv;
    std::multimap<Duration, Entry*> timers;
    uint64_t created = 0;
    // The deadline the wall clock's thread sleeps until (Duration::max(): until woken);
    // Duration::min() while it does not sleep.
    Duration sleepsUntil = Duration::min();
    int countWaiters = 0;  // callers of FakeClock::BlockUntil
};

namespace {

Duration monoNow() { return std::chrono::steady_clock::now().time_since_epoch(); }

struct WallTimerSet : TimerSet {
    Duration nowLocked() override { return monoNow(); }
};

class WallClock : public Clock {
public:
    WallClock() : set_(std::make_shared<WallTimerSet>()) {
        thread_ = std::thread([this] {
            chan::NameThread("orva-clock");
            loop();
        });
    }
    ~WallClock() override {
        {
            std::lock_guard l(set_->mu);
            stop_ = true;
        }
        set_->cv.notify_all();
        thread_.join();
    }
    std::unique_ptr<Timer> NewTimer(Duration d) override {
        if (d < Duration{}) d = Duration{};
        return set_->add(monoNow() + d);
    }
    Time Now() override {
        return Time{std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()), monoNow()};
    }

private:
    void loop() {
        std::unique_lock l(set_->mu);
        while (!stop_) {
            set_->fireDueLocked(monoNow());
            if (set_->timers.empty()) {
                set_->sleepsUntil = Duration::max();
                set_->cv.wait(l);
            } else {
                set_->sleepsUntil = set_->timers.begin()->first;
                set_->cv.wait_until(l, std::chrono::steady_clock::time_point(set_->sleepsUntil));
            }
            set_->sleepsUntil = Duration::min();
        }
    }
    std::shared_ptr<TimerSet> set_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<Clock> wallClock() {
    static std::shared_ptr<Clock> c = std::make_shared<WallClock>();
    return c;
}

namespace {
struct FakeState {
    std::chrono::sys_time<Duration> wall;
    // Starting at one hour keeps IsZero() false for the first reading, even with a wall start at
    // the epoch.
    Duration mono{std::chrono::hours(1)};
};
}  // namespace

// The fake clock keeps its readings beside the timer set, under the same lock.
struct FakeTimerSet : TimerSet {
    FakeState now;
    Duration nowLocked() override { return now.mono; }
};

FakeClock::FakeClock(std::chrono::sys_time<Duration> start) {
    auto s = std::make_shared<FakeTimerSet>();
    s->now.wall = start;
    set_ = s;
}

FakeClock::~FakeClock() = default;

std::unique_ptr<Timer> FakeClock::NewTimer(Duration d) {
    auto* s = static_cast<FakeTimerSet*>(set_.get());
    if (d <= Duration{}) {
        // The smallest duration sorts to the front and is due at any reading. No thread will fire
        // it later, so it is fired here.
        auto t = set_->add(Duration::min());
        std::lock_guard l(set_->mu);
        set_->fireDueLocked(s->now.mono);
        return t;
    }
    Duration deadline;
    {
        // The lock ends with this block because add takes the same non-recursive mutex.
        std::lock_guard l(set_->mu);
        deadline = s->now.mono + d;
    }
    return set_->add(deadline);
}

Time FakeClock::Now() {
    auto* s = static_cast<FakeTimerSet*>(set_.get());
    std::lock_guard l(set_->mu);
    return Time{s->now.wall, s->now.mono};
}

size_t FakeClock::Advance(Duration d) {
    auto* s = static_cast<FakeTimerSet*>(set_.get());
    std::lock_guard l(set_->mu);
    size_t fired = 0;
    // Fire in deadline order, with the clock standing at each deadline as it fires.
    Duration target = s->now.mono + d;
    // With timers due in 1 s and 3 s, Advance(5s) stops at 1 s and at 3 s to fire them, ends at 5
    // s and returns 2.
    while (!set_->timers.empty() && set_->timers.begin()->first <= target) {
        Duration due = set_->timers.begin()->first;
        // A deadline already behind the reading must not turn the clock back.
        if (due > s->now.mono) {
            s->now.wall += due - s->now.mono;
            s->now.mono = due;
        }
        fired += set_->fireDueLocked(s->now.mono);
    }
    // The wall reading moves first, since its step is computed from the old monotonic reading.
    s->now.wall += target - s->now.mono;
    s->now.mono = target;
    return fired;
}

size_t FakeClock::Pending() {
    std::lock_guard l(set_->mu);
    return set_->timers.size();
}

uint64_t FakeClock::Created() {
    std::lock_guard l(set_->mu);
    return set_->created;
}

bool FakeClock::BlockUntil(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(set_->mu);
    ++set_->countWaiters;
    const bool reached = set_->cv.wait_for(l, limit, [&] { return set_->timers.size() >= n; });
    --set_->countWaiters;
    return reached;
}

}  // namespace station
