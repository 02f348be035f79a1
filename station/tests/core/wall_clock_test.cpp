// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The real clock's timers, in real time. The clock's thread sleeps until the earliest
// deadline and is woken only for a timer due sooner; these check that such a timer is
// not kept waiting and that one moved later does not fire at its old time. The limits
// are far from the deadlines, so that a loaded machine does not make them fail.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "station/clock.hpp"

namespace {

using namespace std::chrono_literals;

// Whether the timer fires within the limit.
bool firesWithin(station::Timer& t, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!t.C().Closed()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(WallClock, ATimerDueSoonerIsNotKeptWaitingByALaterOne) {
    auto clock = station::wallClock();
    auto later = clock->NewTimer(20s);  // the clock's thread sleeps until this one
    std::this_thread::sleep_for(20ms);

    auto sooner = clock->NewTimer(20ms);
    EXPECT_TRUE(firesWithin(*sooner, 5s)) << "a new timer";

    auto moved = clock->NewTimer(30s);
    std::this_thread::sleep_for(20ms);
    moved->Reset(20ms);
    EXPECT_TRUE(firesWithin(*moved, 5s)) << "a timer moved sooner";

    moved->Reset(0s);
    EXPECT_TRUE(moved->C().Closed()) << "a timer moved to now fires at once";
    EXPECT_FALSE(later->C().Closed());
}

TEST(WallClock, ATimerMovedLaterFiresAtItsNewTime) {
    auto clock = station::wallClock();
    auto t = clock->NewTimer(30ms);
    t->Reset(10s);
    EXPECT_FALSE(firesWithin(*t, 300ms)) << "fired at its old time";
    t->Reset(30ms);
    EXPECT_TRUE(firesWithin(*t, 5s));

    auto stopped = clock->NewTimer(30ms);
    EXPECT_TRUE(stopped->Stop());
    EXPECT_FALSE(firesWithin(*stopped, 300ms)) << "fired after Stop";
}

}  // namespace
