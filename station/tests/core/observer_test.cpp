// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// An observer of the snapshot (the desktop's notifications) waits beside the supervisor:
// a change wakes both, neither taking the other's wake-up.
#include <future>

#include "station/tests/core/core_fixture.hpp"

namespace station::testing {
namespace {

TEST_F(StationTest, AnObserverAndTheSupervisorAreBothWoken) {
    auto s = makeConfigured();
    ASSERT_TRUE(s);
    std::stop_source stop;
    auto noticed = [](const station::State& st) { return st.detail == "the key is taken"; };
    auto supervisor = std::async(std::launch::async, [&] { return s->Wait(stop.get_token(), noticed).has_value(); });
    auto observer =
        std::async(std::launch::async, [&] { return s->WaitObserved(stop.get_token(), noticed).has_value(); });
    // Both are let reach their wait before the change (a change that came first would be
    // seen by both without waiting); the change itself is one publish.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s->SetKeyNotice("the key is taken");
    const bool supervisorWoke = supervisor.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    const bool observerWoke = observer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    stop.request_stop();
    EXPECT_TRUE(supervisorWoke && supervisor.get());
    EXPECT_TRUE(observerWoke && observer.get());
}

}  // namespace
}  // namespace station::testing
