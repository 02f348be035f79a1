// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// v2 sessions against the reflector peer on loopback, on fake clocks.
#include <gtest/gtest.h>

#include "station/session.hpp"
#include "station/tests/session/harness.hpp"

using namespace station;
using namespace testing_session;
using namespace std::chrono_literals;

namespace {

// Two digits per byte, high half first, with leading zeros kept: 0x0f becomes "0f".
std::string hex(std::span<const uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// High byte first, as on the wire: 258 becomes 1, 2.
Bytes u16(uint16_t v) { return Bytes{uint8_t(v >> 8), uint8_t(v)}; }

// The helpers tie each clock step or peer frame to turns of the station's loop, so a check that
// follows them sees the result and not a state from halfway through.
struct V2 : PeerAndStation {
    size_t received(uint16_t type) { return peer->Snapshot().receivedOf(type).size(); }
    // Needs at least one session in the record, so call it only after the station has connected.
    reflector::ConnId lastConn() { return peer->Snapshot().sessions.back().id; }
    // Advances the station's clock and waits until its loop has handled `events` wake-ups.
    void advance(Duration d, int events = 1) {
        // `events` has to match the wake-ups the step causes: 1 for a timer alone, 2 when the peer
        // also answers. A failed ASSERT here leaves only this helper, and the test goes on.
        ASSERT_TRUE(ts->afterTurns(events, [&] { ts->clock().Advance(d); })) << "loop did not re-arm";
    }
    // Sends a frame from the peer and waits until the station's loop handled it.
    void peerSends(uint16_t type, const Bytes& payload) {
        ASSERT_TRUE(ts->afterTurns(1, [&] { ASSERT_TRUE(peer->SendFrame(lastConn(), type, payload)); }));
    }
};

}  // namespace

TEST(SessionHelpers, ChallengeDigestIsHmacSha1OfTheKeyBytes) {
    Bytes challenge(20);
    for (int i = 0; i < 20; ++i) challenge[i] = uint8_t(i);
    EXPECT_EQ(hex(challengeDigest("secret", challenge)), "14bd96f0d3f6dfa3c129fa0df228d10bf3e90a75");
    // The key is used exactly as stored: surrounding spaces change the digest.
    EXPECT_NE(hex(challengeDigest(" secret", challenge)), "14bd96f0d3f6dfa3c129fa0df228d10bf3e90a75");
}

TEST(SessionHelpers, DialAddress) {
    // An IPv6 host needs brackets, or its own colons could not be told from the one before the
    // port.
    EXPECT_EQ(dialAddress("::1", 7000), "[::1]:7000");
    EXPECT_EQ(dialAddress("reflector.example", 62031), "reflector.example:62031");
    EXPECT_EQ(dialAddress("127.0.0.1", 1), "127.0.0.1:1");
}

TEST(SessionHelpers, FallbackRules) {
    // A text counts only if it names the version just offered, matches from its first character
    // and ends with the full stop. From 2 it must ask for exactly 3.0; from 3 a limit of 2.0 or
    // 2.5 will do. The 23-digit number checks that a value too big for an integer is refused and
    // doesn't wrap into a valid one.
    struct Case {
        uint16_t major;
        std::string text;
        bool want;
    } texts[] = {
        {2, "Unsupported protocol version 2.0. Must be at least 3.0.", true},
        {2, "Unsupported protocol version 2.0. Must be at least 3.1.", false},
        {2, "Unsupported protocol version 2.0. Must be at least 3.0", false},
        {2, "Unsupported protocol version 3.0. May be at most 2.0.", false},
        {3, "Unsupported protocol version 3.0. May be at most 2.5.", true},
        {3, "Unsupported protocol version 3.0. May be at most 2.0.", true},
        {3, "Unsupported protocol version 3.0. May be at most 3.1.", false},
        {3, "Unsupported protocol version 3.0. May be at most 1.9.", false},
        {3, "Unsupported protocol version 3.0. May be at most 99999999999999999999999.0.", false},
        {3, "x Unsupported protocol version 3.0. May be at most 2.0.", false},
    };
    for (const auto& c : texts) EXPECT_EQ(wantsOther(c.major, c.text), c.want) << c.major << " " << c.text;
    // The arguments are the station's own major, then the major and minor it is offered. From 2
    // only 3.0 is accepted, while from 3 a different minor of 2, such as 2.7, is fine.
    EXPECT_TRUE(acceptsOther(2, 3, 0));
    EXPECT_FALSE(acceptsOther(2, 3, 1));
    EXPECT_TRUE(acceptsOther(3, 2, 7));
    EXPECT_FALSE(acceptsOther(3, 1, 5));
    EXPECT_EQ(otherMajor(2), 3);
    EXPECT_EQ(otherMajor(3), 2);
    // A major that is neither 2 nor 3 also leads to 2.
    EXPECT_EQ(otherMajor(7), 2);
}

TEST_F(V2, LoginSendsExactFramesAndReachesConnected) {
    startPeer();
    startStation();
    ASSERT_TRUE(connected());
    EXPECT_EQ(st().protocol, "2.0");
    ASSERT_TRUE(
        peer->WaitFor([](const reflector::Record& r) { return !r.receivedOf(kMsgSelectTalkGroup).empty(); }, 2s));
    auto rec = peer->Snapshot();
    ASSERT_GE(rec.received.size(), 4u);
    EXPECT_EQ(rec.received[0].type, kMsgVersion);
    EXPECT_EQ(rec.received[0].payload, (Bytes{0, 2, 0, 0}));

    auto challenge = rec.sentOf(kMsgChallenge);
    ASSERT_EQ(challenge.size(), 1u);
    Bytes ch(challenge[0].payload.begin() + 2, challenge[0].payload.end());
    auto answer = rec.receivedOf(kMsgChallengeAnswer);
    ASSERT_EQ(answer.size(), 1u);
    Bytes expect;
    appendString(expect, "Q0ABC");
    appendBlob(expect, challengeDigest("secret", ch));
    EXPECT_EQ(answer[0].payload, expect);

    auto ident = rec.receivedOf(kMsgIdentity);
    ASSERT_EQ(ident.size(), 1u);
    Bytes id;
    appendString(id, R"({"sw":"orvalink","swVer":"1.0.0","projVer":"1.0.0"})");
    EXPECT_EQ(ident[0].payload, id);
    auto sel = rec.receivedOf(kMsgSelectTalkGroup);
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_EQ(sel[0].payload, (Bytes{0, 0, 0, 91}));

    ASSERT_TRUE(peer->WaitFor([](const reflector::Record& r) { return !r.datagrams.empty(); }, 2s));
    rec = peer->Snapshot();
    uint16_t cid = rec.sessions.back().clientID;
    Bytes first{0, 1};
    auto c = u16(cid);
    first.insert(first.end(), c.begin(), c.end());
    first.push_back(0);
    first.push_back(0);
    EXPECT_EQ(rec.datagrams[0].raw, first);
    EXPECT_NE(ts->logText().find(" connected\n"), std::string::npos);
}

TEST_F(V2, HeartbeatTenSecondsAfterLastFrameSentEvenWhileFramesArrive) {
    startPeer();
    startStation();
    ASSERT_TRUE(connected());
    ts->clock().Advance(5s);  // nothing is due before 10 s
    peerSends(kMsgHeartbeat, {});
    ASSERT_TRUE(ts->advanceAndSettle(4999ms));
    EXPECT_FALSE(peer->WaitFor([](const reflector::Record& r) { return !r.receivedOf(kMsgHeartbeat).empty(); }, 100ms));
    advance(1ms);
    EXPECT_TRUE(peer->WaitFor([](const reflector::Record& r) { return r.receivedOf(kMsgHeartbeat).size() == 1; }, 2s));
    EXPECT_EQ(st().connection, kConnected);
}

TEST_F(V2, NoFrameForFifteenSecondsEndsTheSession) {
    auto o = quietPeer();
    o.silentAfterVersion = true;
    startPeer(o);
    startStation();
    ASSERT_TRUE(peer->WaitFor([](const reflector::Record& r) { return !r.receivedOf(kMsgVersion).empty(); }, 2s));
    ASSERT_TRUE(ts->settled());
    advance(10s);  // heartbeat
    ASSERT_TRUE(ts->advanceAndSettle(4999ms));
    EXPECT_EQ(st().connection, kConnecting);
    ASSERT_TRUE(ts->advanceAndSettle(1ms));
    ASSERT_TRUE(eventually([&] { return st().connection == kDisconnected; }));
    EXPECT_EQ(st().detail, kNoAnswer);
    EXPECT_NE(ts->logText().find(" reason: tcp receive timeout\n"), std::string::npos) << ts->logText();
    // After the 2-second pause the station dials again.
    ASSERT_TRUE(eventually([&] { return ts->clock().Pending() >= 1; }));
    ASSERT_TRUE(ts->advanceAndSettle(1999ms));
    EXPECT_EQ(peer->Snapshot().connections(), 1u);
    ts->clock().Advance(1ms);
    EXPECT_TRUE(peer->WaitFor([](const reflector::Record& r) { return r.connections() == 2; }, 2s));
}

TEST_F(V2, NoDatagramForSixtySecondsEndsTheSession) {
    // The control connection stays alive: every station heartbeat is answered.
    startPeer(answeringPeer());
    startStation();
    ASSERT_TRUE(connected());
    // t = 10, 20, ... 50: a heartbeat goes out and its answer comes back.
    for (int i = 1; i <= 5; ++i) {
        advance(10s, 2);  // the timer, then the answer
        ASSERT_EQ(received(kMsgHeartbeat), size_t(i));
    }
    EXPECT_EQ(st().connection, kConnected);
    ASSERT_TRUE(ts->advanceAndSettle(9999ms));
    EXPECT_EQ(st().connection, kConnected);
    ts->clock().Advance(1ms);
    ASSERT_TRUE(eventually([&] { return st().connection == kDisconnected; }));
    EXPECT_EQ(st().detail, kNoAnswer);
    EXPECT_NE(ts->logText().find(" disconnected\n"), std::string::npos);
    EXPECT_NE(ts->logText().find(" reason: udp receive timeout\n"), std::string::npos) << ts->logText();
}
