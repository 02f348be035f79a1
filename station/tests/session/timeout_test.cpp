// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The transmit time-out inside a running v2 session, on the station's fake clock.
#include <gtest/gtest.h>

#include "station/session.hpp"
#include "station/tests/session/harness.hpp"

using namespace station;
using namespace testing_session;
using namespace std::chrono_literals;

namespace {

struct TxTimeout : PeerAndStation {
    reflector::ConnId lastConn() { return peer->Snapshot().sessions.back().id; }
    // Advances the clock and waits until the loop has handled `events` wake-ups.
    void advance(Duration d, int events) {
        ASSERT_TRUE(ts->afterTurns(events, [&] { ts->clock().Advance(d); })) << "loop did not re-arm";
    }
    // One voice frame from the microphone, sent by the loop's next turn.
    void talk() {
        ASSERT_TRUE(ts->afterTurns(1, [&] { ts->st().WriteMicrophone(std::vector<int16_t>(320, 0)); }));
    }
    // A datagram from the reflector keeps the voice path's receive time-out away.
    void udpPing() {
        ASSERT_TRUE(ts->afterTurns(1, [&] { ASSERT_TRUE(peer->SendUDP(lastConn(), 1, {})); }));
    }
};

TEST_F(TxTimeout, TheLoopEndsAnOverAtThreeMinutesBetweenItsOtherTimers) {
    startPeer(answeringPeer());
    startStation();
    ASSERT_TRUE(connected());
    ASSERT_TRUE(joined(*peer, "Q0ABC"));
    udpPing();
    ts->clock().Advance(3s);  // nothing is due yet
    ts->st().HoldButton();
    ASSERT_TRUE(st().transmitting);
    // Heartbeats go out at 10, 20, ... 180 s, exactly when due, so the over's end at
    // 183 s falls between two of them; the voice sent at each step keeps the keep-alive
    // away, so only the time-out itself can wake the loop then.
    advance(7s, 2);  // the timer, then the answer to the heartbeat
    udpPing();
    talk();
    for (int i = 0; i < 17; ++i) {
        advance(10s, 2);
        udpPing();
        talk();
        ASSERT_TRUE(st().transmitting) << "at " << 20 + i * 10 << " s";
    }
    ts->clock().Advance(3s - 1ms);
    EXPECT_TRUE(st().transmitting);
    ts->clock().Advance(1ms);
    ASSERT_TRUE(eventually([&] { return !st().transmitting; })) << "the over did not end";
    EXPECT_EQ(st().detail, kTimeoutNotice);
    EXPECT_EQ(st().connection, kConnected);
    ASSERT_TRUE(peer->WaitFor(
        [](const reflector::Record& r) {
            for (auto& d : r.datagrams)
                if (d.accepted && d.type == 102) return true;
            return false;
        },
        2s))
        << "no end of voice";
    ts->st().ReleaseButton();
    EXPECT_EQ(st().detail, "Idle");
}

}  // namespace
