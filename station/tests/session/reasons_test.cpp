// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Why the station is not connected, in the user's words on the detail line, with the
// internal text kept in the activity log.
#include <gtest/gtest.h>

#include "station/session.hpp"
#include "station/tests/session/harness.hpp"

using namespace station;
using namespace testing_session;
using namespace std::chrono_literals;

namespace {

struct Reasons : PeerAndStation {
    bool shows(const std::string& detail) {
        return eventually([&] { return st().connection == kDisconnected && st().detail == detail; });
    }
    size_t count(const std::string& needle) {
        std::string log = ts->logText();
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    }
};

TEST_F(Reasons, ALostLinkThenAnUnreachableReflector) {
    startPeer();
    startStation();
    ASSERT_TRUE(connected());
    peer->Stop();  // closes the connection and stops listening
    ASSERT_TRUE(shows(kConnectionLost)) << st().detail;
    EXPECT_EQ(count(" disconnected\n"), 1u);
    EXPECT_EQ(count(" reason: "), 1u) << ts->logText();

    // After the pause the dial is refused: the reason changes and is logged once more,
    // but the outage is not logged again, and neither is the same reason on later dials.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(eventually([&] { return ts->clock().Pending() >= 1; }));
        ts->clock().Advance(2s);
        ASSERT_TRUE(shows(kUnreachable)) << st().detail;
    }
    ASSERT_TRUE(eventually([&] { return count(" reason: reflector unreachable: ") == 1; })) << ts->logText();
    EXPECT_EQ(count(" disconnected\n"), 1u);
    EXPECT_EQ(count(" reason: "), 2u) << ts->logText();
}

TEST_F(Reasons, TheFirstDialFailsWithTheReflectorUnreachable) {
    startPeer();
    uint16_t port = peer->port();
    peer->Stop();
    ts = std::make_unique<TestStation>(tmp.path / "a", port, StationConfig{});
    ts->Start();
    ASSERT_TRUE(shows(kUnreachable)) << st().detail;
    std::string log = ts->logText();
    EXPECT_NE(log.find(" disconnected\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" reason: reflector unreachable: "), std::string::npos) << log;
}

}  // namespace
