// Small signalling primitives for tasks that wait on several sources at once.
// A source (Signal, Event, Queue) calls its subscribers whenever it changes; a Waker
// turns those calls into a wait that re-checks the caller's own condition, so a task
// can wait for "whichever comes first" without a central runtime:
//
//   chan::Waker w;
//   auto s1 = frames.Subscribe(w);  auto s2 = timer.C().Subscribe(w);
//   std::stop_callback onStop(token, [&] { w.Notify(); });
//   w.WaitUntil([&] { return token.stop_requested() || !frames.Empty() || timer.C().Closed(); });
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/locks/mutex.hpp"

namespace chan {

class Waker {
public:
    void Notify() {
        {
            locks::MutexLock l(mu_);
            ++gen_;
        }
        cv_.notify_all();
    }
    // Blocks until ready() returns true. ready() runs without the waker's lock, and is
    // re-evaluated after every Notify.
    template <class Pred>
    void WaitUntil(Pred ready) {
        for (;;) {
            uint64_t seen;
            {
                locks::MutexLock l(mu_);
                seen = gen_;
            }
            if (ready()) return;
            locks::MutexLock l(mu_);
            while (gen_ == seen) cv_.wait(l);
        }
    }

private:
    locks::Mutex mu_;
    std::condition_variable_any cv_;
    uint64_t gen_ ORVA_GUARDED_BY(mu_) = 0;
};

// The subscriber list every source embeds. Callbacks run on the changing task, must
// not block, and must not subscribe to or unsubscribe from the same source.
class Notifier {
public:
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Notifier* n, uint64_t id) : n_(n), id_(id) {}
        Subscription(Subscription&& o) noexcept : n_(std::exchange(o.n_, nullptr)), id_(o.id_) {}
        Subscription& operator=(Subscription&& o) noexcept {
            Reset();
            n_ = std::exchange(o.n_, nullptr);
            id_ = o.id_;
            return *this;
        }
        ~Subscription() { Reset(); }
        void Reset() {
            if (n_) n_->remove(id_);
            n_ = nullptr;
        }

    private:
        Notifier* n_ = nullptr;
        uint64_t id_ = 0;
    };

    Subscription Subscribe(std::function<void()> fn) {
        locks::MutexLock l(mu_);
        uint64_t id = ++next_;
        subs_.emplace_back(id, std::move(fn));
        return Subscription(this, id);
    }
    Subscription Subscribe(Waker& w) {
        return Subscribe([&w] { w.Notify(); });
    }
    // Callbacks run under the list's lock, so once a Subscription is reset no callback
    // of it is running or will run (its owner may then be destroyed).
    void NotifyAll() {
        locks::MutexLock l(mu_);
        for (auto& s : subs_) s.second();
    }

private:
    void remove(uint64_t id) {
        locks::MutexLock l(mu_);
        std::erase_if(subs_, [id](auto& s) { return s.first == id; });
    }
    locks::Mutex mu_;
    uint64_t next_ ORVA_GUARDED_BY(mu_) = 0;
    std::vector<std::pair<uint64_t, std::function<void()>>> subs_ ORVA_GUARDED_BY(mu_);
};

// A single-slot token: Put never blocks, and a token already waiting absorbs new ones.
class Signal {
public:
    bool Put() {
        {
            locks::MutexLock l(mu_);
            if (full_) return false;
            full_ = true;
        }
        n_.NotifyAll();
        return true;
    }
    bool TryTake() {
        locks::MutexLock l(mu_);
        return std::exchange(full_, false);
    }
    bool Pending() const {
        locks::MutexLock l(mu_);
        return full_;
    }
    Notifier::Subscription Subscribe(Waker& w) { return n_.Subscribe(w); }
    Notifier::Subscription Subscribe(std::function<void()> fn) { return n_.Subscribe(std::move(fn)); }

private:
    mutable locks::Mutex mu_;
    bool full_ ORVA_GUARDED_BY(mu_) = false;
    Notifier n_;
};

// A one-way latch: once closed it stays closed (a "done" signal, a fired timer).
class Event {
public:
    void Close() {
        {
            locks::MutexLock l(mu_);
            if (closed_) return;
            closed_ = true;
        }
        cv_.notify_all();
        n_.NotifyAll();
    }
    bool Closed() const {
        locks::MutexLock l(mu_);
        return closed_;
    }
    // Opens a closed latch again (a timer armed anew); subscribers stay.
    void Reopen() {
        locks::MutexLock l(mu_);
        closed_ = false;
    }
    void Wait() {
        locks::MutexLock l(mu_);
        while (!closed_) cv_.wait(l);
    }
    Notifier::Subscription Subscribe(Waker& w) { return n_.Subscribe(w); }
    Notifier::Subscription Subscribe(std::function<void()> fn) { return n_.Subscribe(std::move(fn)); }

private:
    mutable locks::Mutex mu_;
    std::condition_variable_any cv_;
    bool closed_ ORVA_GUARDED_BY(mu_) = false;
    Notifier n_;
};

// A bounded FIFO queue. TryPush fails when full; Push waits for room or for done.
template <class T>
class Queue {
public:
    explicit Queue(size_t capacity) : cap_(capacity) {}

    bool TryPush(T v) {
        {
            locks::MutexLock l(mu_);
            if (items_.size() >= cap_) return false;
            items_.push_back(std::move(v));
        }
        n_.NotifyAll();
        return true;
    }
    // Waits until there is room (true) or done is closed first (false, v is dropped).
    bool Push(T v, Event& done) {
        auto sub = done.Subscribe([this] {
            locks::MutexLock l(mu_);
            room_.notify_all();
        });
        {
            locks::MutexLock l(mu_);
            while (items_.size() >= cap_ && !done.Closed()) room_.wait(l);
            if (items_.size() >= cap_) return false;
            items_.push_back(std::move(v));
        }
        n_.NotifyAll();
        return true;
    }
    std::optional<T> TryPop() {
        std::optional<T> out;
        {
            locks::MutexLock l(mu_);
            if (items_.empty()) return out;
            out.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        room_.notify_all();
        return out;
    }
    bool Empty() const {
        locks::MutexLock l(mu_);
        return items_.empty();
    }
    size_t Size() const {
        locks::MutexLock l(mu_);
        return items_.size();
    }
    Notifier::Subscription Subscribe(Waker& w) { return n_.Subscribe(w); }

private:
    const size_t cap_;
    mutable locks::Mutex mu_;
    std::condition_variable_any room_;
    std::deque<T> items_ ORVA_GUARDED_BY(mu_);
    Notifier n_;
};

}  // namespace chan
