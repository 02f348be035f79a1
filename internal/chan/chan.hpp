// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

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

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/locks/mutex.hpp"

namespace chan {

// Notify takes no lock and makes at most one system call (a futex wake, only while a
// task waits; or, while the task waits on a descriptor too, a write to the waker's
// eventfd), so a real-time thread may call it.
class Waker {
public:
    Waker() = default;
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    ~Waker() {
        if (const int fd = efd_.load(std::memory_order_relaxed); fd >= 0) ::close(fd);
    }
    void Notify() {
        gen_.fetch_add(1, std::memory_order_seq_cst);
        gen_.notify_all();
        if (polling_.load(std::memory_order_seq_cst)) {
            const uint64_t one = 1;
            (void)!::write(efd_.load(std::memory_order_seq_cst), &one, sizeof one);
        }
    }
    // Blocks until ready() returns true. ready() runs without any lock, and is
    // re-evaluated after every Notify.
    template <class Pred>
    void WaitUntil(Pred ready) {
        for (;;) {
            const uint32_t seen = gen_.load(std::memory_order_seq_cst);
            if (ready()) return;
            gen_.wait(seen, std::memory_order_seq_cst);
        }
    }
    // As WaitUntil, and re-evaluated also when fd turns readable (or has an error), which
    // sets readable: ready() reads from fd while readable holds and clears it once fd
    // has nothing more. So one task waits for its sources and a socket without a reader
    // task handing the socket's data over. One task at a time waits on a Waker.
    template <class Pred>
    void WaitUntil(Pred ready, int fd, bool& readable) {
        int efd = efd_.load(std::memory_order_seq_cst);
        if (efd < 0) {
            efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (efd < 0) return WaitUntil(ready);  // no descriptor left: look without it
            efd_.store(efd, std::memory_order_seq_cst);
        }
        for (;;) {
            // A Notify after this store writes the eventfd, so poll cannot miss it.
            polling_.store(true, std::memory_order_seq_cst);
            if (ready()) break;
            pollfd p[2] = {{fd, POLLIN, 0}, {efd, POLLIN, 0}};
            const int n = ::poll(p, 2, -1);
            polling_.store(false, std::memory_order_seq_cst);
            if (n <= 0) continue;  // EINTR
            if (p[1].revents != 0) {
                uint64_t count = 0;
                (void)!::read(efd, &count, sizeof count);
            }
            if (p[0].revents != 0) readable = true;
        }
        polling_.store(false, std::memory_order_seq_cst);
    }

private:
    std::atomic<uint32_t> gen_{0};
    std::atomic<bool> polling_{false};
    std::atomic<int> efd_{-1};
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

// A single-slot token like Signal for a producer that must not block or allocate (a
// sound callback): Put takes no lock and wakes the one subscribed Waker, so its only
// system call is that wake. One subscriber at a time; ending the subscription waits
// for a Put that is still notifying, so the Waker may be destroyed after it.
class Bell {
public:
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Bell* b, Waker* w) : b_(b), w_(w) {}
        Subscription(Subscription&& o) noexcept : b_(std::exchange(o.b_, nullptr)), w_(o.w_) {}
        Subscription& operator=(Subscription&& o) noexcept {
            Reset();
            b_ = std::exchange(o.b_, nullptr);
            w_ = o.w_;
            return *this;
        }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { Reset(); }
        void Reset() {
            if (!b_) return;
            Waker* mine = w_;
            b_->waker_.compare_exchange_strong(mine, nullptr, std::memory_order_seq_cst);
            while (b_->ringing_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
            b_ = nullptr;
        }

    private:
        Bell* b_ = nullptr;
        Waker* w_ = nullptr;
    };

    bool Put() {
        if (full_.exchange(true, std::memory_order_acq_rel)) return false;
        ringing_.fetch_add(1, std::memory_order_seq_cst);
        if (Waker* w = waker_.load(std::memory_order_seq_cst)) w->Notify();
        ringing_.fetch_sub(1, std::memory_order_seq_cst);
        return true;
    }
    bool TryTake() { return full_.exchange(false, std::memory_order_acq_rel); }
    bool Pending() const { return full_.load(std::memory_order_acquire); }
    // Replaces any earlier subscriber.
    Subscription Subscribe(Waker& w) {
        waker_.store(&w, std::memory_order_seq_cst);
        return Subscription(this, &w);
    }

private:
    std::atomic<bool> full_{false};
    std::atomic<Waker*> waker_{nullptr};
    std::atomic<int> ringing_{0};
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
