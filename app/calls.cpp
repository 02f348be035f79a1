// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/calls.hpp"
#include "internal/chan/thread_name.hpp"

namespace app {

Calls::Calls(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { loop(); });
}

Calls::~Calls() { stop(); }

void Calls::push(Call call, bool ordered) {
    {
        locks::MutexLock l(mu_);
        if (!closing_) {
            (ordered ? ordered_ : any_).push_back(std::move(call));
            // A moved-from std::function has no specified state; after this reset, a drop that is
            // still set means the call was refused.
            call = {};
        }
    }
    if (call.drop) {
        call.drop();
        return;
    }
    cv_.notify_one();
}

void Calls::stop() {
    std::deque<Call> dropped;
    {
        locks::MutexLock l(mu_);
        closing_ = true;
        dropped.swap(ordered_);
        for (auto& c : any_) dropped.push_back(std::move(c));
        any_.clear();
    }
    cv_.notify_all();
    // The lock is released by now, since workers need it to finish their loop.
    threads_.clear();  // joins
    for (auto& c : dropped)
        if (c.drop) c.drop();
}

void Calls::loop() {
    chan::NameThread("orva-calls");
    for (;;) {
        Call call;
        bool ordered = false;
        {
            locks::MutexLock l(mu_);
            // An ordered call waits while the one before it runs; a key press goes
            // before the other calls.
            auto orderedReady = [&]() ORVA_REQUIRES(mu_) { return !orderedRunning_ && !ordered_.empty(); };
            while (!closing_ && !orderedReady() && any_.empty()) cv_.wait(l);
            if (closing_) return;
            if (orderedReady()) {
                ordered = true;
                orderedRunning_ = true;
                call = std::move(ordered_.front());
                ordered_.pop_front();
            } else {
                call = std::move(any_.front());
                any_.pop_front();
            }
        }
        if (call.run) call.run();
        if (!ordered) continue;
        {
            locks::MutexLock l(mu_);
            orderedRunning_ = false;
        }
        cv_.notify_one();
    }
}

}  // namespace app
