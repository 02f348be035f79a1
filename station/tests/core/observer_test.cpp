// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Waiters on the snapshot (the desktop's notifications beside a test or a bench): a
// change wakes each of them, none taking another's wake-up.
#include <atomic>
#include <future>
#include <latch>

#include "station/tests/core/core_fixture.hpp"

namespace station::testing {
namespace {

TEST_F(StationTest, TwoWaitersAreBothWoken) {
    auto s = makeConfigured();
    ASSERT_TRUE(s);
    std::stop_source stop;
    // Each waiter looks once and finds the snapshot wanting before the change comes (a
    // change that came first would be seen by both without waiting); the change itself
    // is one publish.
    std::latch looked(2);
    auto waiter = [&] {
        bool first = true;
        return s
            ->Wait(stop.get_token(),
                   [&](const station::State& st) {
                       if (std::exchange(first, false)) looked.count_down();
                       return st.detail == "the key is taken";
                   })
            .has_value();
    };
    auto notifications = std::async(std::launch::async, waiter);
    auto other = std::async(std::launch::async, waiter);
    looked.wait();
    s->SetKeyNotice("the key is taken");
    const bool notificationsWoke = notifications.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    const bool otherWoke = other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    stop.request_stop();
    EXPECT_TRUE(notificationsWoke && notifications.get());
    EXPECT_TRUE(otherWoke && other.get());
}

// Every voice frame publishes; a frame that changes nothing of the snapshot wakes no
// waiter (the desktop's notifications would wake fifty times a second while someone
// talks).
TEST_F(StationTest, WaitersSleepThroughPublishesThatChangeNothing) {
    auto s = makeConfigured();
    ASSERT_TRUE(s);
    connect(*s);
    s->startVoice(std::make_unique<MarkDecoder>());
    s->talker(91, "Q1ABC", true);
    hear(*s, 0, 100);
    std::stop_source stop;
    std::latch looked(1);
    std::atomic<int> asked = 0;
    auto waiter = std::async(std::launch::async, [&] {
        return s
            ->Wait(stop.get_token(),
                   [&](const station::State& st) {
                       if (asked.fetch_add(1) == 0) looked.count_down();
                       return st.talker.empty();
                   })
            .has_value();
    });
    looked.wait();
    // After each frame the waiter has a moment to be asked again: one woken by the
    // frame is (the waiter cannot be asked more than that when nothing wakes it).
    for (int i = 1; i <= 10; ++i) {
        const int before = asked.load();
        hear(*s, i, 100);
        const auto until = std::chrono::steady_clock::now() + 20ms;
        while (asked.load() == before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    s->talker(91, "Q1ABC", false);
    const bool woke = waiter.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    stop.request_stop();
    EXPECT_TRUE(woke && waiter.get());
    EXPECT_EQ(asked.load(), 2) << "asked once at first and once for the end of the over";
}

}  // namespace
}  // namespace station::testing
