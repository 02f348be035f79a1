// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The queue between the window's thread and the station: the page's calls run on a few
// worker threads, so the window never waits for the station. Calls pushed as ordered
// run one at a time in the order they were pushed (the push-to-talk keys: a release
// must never overtake its press); the others run in any order beside them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "internal/locks/mutex.hpp"

namespace app {

class Calls {
public:
    struct Call {
        std::function<void()> run;   // on a worker
        std::function<void()> drop;  // instead of run, when the queue stops first
    };

    explicit Calls(int workers);
    ~Calls();
    Calls(const Calls&) = delete;
    Calls& operator=(const Calls&) = delete;

    void push(Call call, bool ordered);
    // Lets running calls finish and drops the queued ones (their drop runs on the
    // caller's thread). Later pushes are dropped at once.
    void stop();

private:
    void loop();

    locks::Mutex mu_;
    std::condition_variable_any cv_;
    std::deque<Call> any_ ORVA_GUARDED_BY(mu_);
    std::deque<Call> ordered_ ORVA_GUARDED_BY(mu_);
    bool orderedRunning_ ORVA_GUARDED_BY(mu_) = false;
    bool closing_ ORVA_GUARDED_BY(mu_) = false;
    std::vector<std::jthread> threads_;
};

}  // namespace app
