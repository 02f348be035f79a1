// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Waiters on the snapshot (the desktop's notifications beside a test or a bench): a
// change wakes each of them, none taking another's wake-up.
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

}  // namespace
}  // namespace station::testing
