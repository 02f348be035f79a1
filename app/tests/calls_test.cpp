// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The call queue between the window and the station: push-to-talk keys take effect in
// the order the page sent them, however busy the workers are with other calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/app.hpp"
#include "app/calls.hpp"

namespace {

using namespace std::chrono_literals;

// Counts finished calls; wait() is bounded.
struct Finished {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
    void one() {
        std::lock_guard l(mu);
        ++n;
        cv.notify_all();
    }
    bool wait(int want) {
        std::unique_lock l(mu);
        return cv.wait_for(l, 10s, [&] { return n >= want; });
    }
};

// Busy work for the unordered calls, so the workers are taken while keys arrive.
void spin(int rounds) {
    volatile int x = 0;
    for (int i = 0; i < rounds; ++i) x = x + i;
}

TEST(Calls, OrderedCallsRunOneAtATimeInPushOrderUnderLoad) {
    constexpr int kOrdered = 3000;
    std::mutex seenMu;
    std::vector<int> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    Finished finished;
    {
        app::Calls calls(3);
        for (int i = 0; i < kOrdered; ++i) {
            calls.push({[&, i] {
                            if (inside.fetch_add(1) != 0) overlapped = true;
                            {
                                std::lock_guard l(seenMu);
                                seen.push_back(i);
                            }
                            spin(i % 7 * 50);
                            inside.fetch_sub(1);
                            finished.one();
                        },
                        nullptr},
                       true);
            if (i % 2 == 0)
                calls.push({[&] {
                                spin(2000);
                                finished.one();
                            },
                            nullptr},
                           false);
        }
        ASSERT_TRUE(finished.wait(kOrdered + kOrdered / 2));
    }
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), size_t(kOrdered));
    for (int i = 0; i < kOrdered; ++i) ASSERT_EQ(seen[i], i) << "call " << i << " ran out of order";
}

TEST(Calls, StopDropsWhatHasNotRun) {
    int ran = 0, dropped = 0;
    app::Calls calls(0);  // no worker: everything stays queued
    calls.push({[&] { ++ran; }, [&] { ++dropped; }}, true);
    calls.push({[&] { ++ran; }, [&] { ++dropped; }}, false);
    calls.stop();
    EXPECT_EQ(dropped, 2);
    calls.push({[&] { ++ran; }, [&] { ++dropped; }}, true);
    EXPECT_EQ(dropped, 3);
    EXPECT_EQ(ran, 0);
}

// The page's taps as the shell queues them: each Release reaches the station after its
// Hold, so no tap leaves a key held.
TEST(Calls, QuickTapsThroughTheBindingsNeverLeaveAKeyHeld) {
    char tmpl[] = "/tmp/orvacalls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    auto st = station::Station::Create(dir + "/station.json");
    ASSERT_TRUE(st.has_value());
    app::App a(*st);
    auto b = a.bindings();
    const char* pairs[][2] = {{"HoldButton", "ReleaseButton"}, {"HoldSpace", "ReleaseSpace"}};
    Finished finished;
    int pushed = 0;
    {
        app::Calls calls(3);
        auto send = [&](const std::string& op, bool ordered) {
            ++pushed;
            calls.push({[&, op] {
                            (void)b.at(op)("null");
                            finished.one();
                        },
                        nullptr},
                       ordered);
        };
        for (int round = 0; round < 2000; ++round) {
            auto& p = pairs[round % 2];
            send("State", false);
            send(p[0], true);
            send("Config", false);
            send(p[1], true);
            ASSERT_TRUE(finished.wait(pushed));
            ASSERT_FALSE((*st)->State().pttHeld) << "round " << round << ": " << p[0];
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
