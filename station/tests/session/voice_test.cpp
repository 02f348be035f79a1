// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Voice through the reflector peer: two stations on one talk group, talker tracking,
// the end of an over, the busy room.
#include <gtest/gtest.h>

#include <cmath>

#include "internal/opus/opus.hpp"
#include "station/session.hpp"
#include "station/tests/session/harness.hpp"
#include "station/tests/played.hpp"

using namespace station;
using namespace testing_session;
using namespace std::chrono_literals;

namespace {

// The offset is the number of samples already produced. Passing it keeps the phase running, so
// blocks of odd sizes join into one unbroken sine.
std::vector<int16_t> tone(size_t n, double hz = 440, size_t offset = 0) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = int16_t(8000 * std::sin(2 * M_PI * hz * double(i + offset) / 16000.0));
    return v;
}

Bytes opusFrame() {
    auto enc = opus::Encoder::Create();
    auto pkt = enc->Encode(tone(320));
    return *pkt;
}

// Keeps the record's order, which the tests rely on when they look at the last two datagrams.
std::vector<reflector::DatagramEvent> datagramsFrom(const reflector::Record& r, reflector::ConnId id) {
    std::vector<reflector::DatagramEvent> out;
    for (auto& d : r.datagrams)
        if (d.conn == id && d.accepted) out.push_back(d);
    return out;
}

// Has its own peer and up to two stations, which the tests create as needed; a and b stay null
// until then.
struct Voice : ::testing::Test {
    TempDir tmp;
    std::unique_ptr<reflector::Peer> peer;
    std::unique_ptr<TestStation> a, b;

    void SetUp() override {
        auto o = quietPeer();
        o.overTimeout = 60s;
        peer = std::make_unique<reflector::Peer>(o);
        ASSERT_TRUE(peer->Start());
    }
    void TearDown() override {
        // A test may have started only one station, hence the null checks. The stations stop
        // before the peer they talk to.
        if (a) a->Stop();
        if (b) b->Stop();
        peer->Stop();
    }
    // Returns once the station is connected and the peer counts it on the talk group, so voice can
    // flow at once. The waits are EXPECT because ASSERT can't be used in a function that returns a
    // value.
    std::unique_ptr<TestStation> station(const char* name, const char* call) {
        StationConfig c;
        c.callsign = call;
        auto t = std::make_unique<TestStation>(tmp.path / name, peer->port(), c);
        t->Start();
        EXPECT_TRUE(eventually([&] { return t->st().State().connection == kConnected; }));
        EXPECT_TRUE(joined(*peer, call));
        return t;
    }
    // Skips closed sessions, as a callsign may have an older one in the record. Gives 0 when there
    // is no open session.
    reflector::ConnId connOf(const std::string& call) {
        for (auto& s : peer->Snapshot().sessions)
            if (s.callsign == call && s.open) return s.id;
        return 0;
    }
};

}  // namespace

TEST_F(Voice, TwoStationsTalkThroughTheReflector) {
    a = station("a", "Q0AAA");
    b = station("b", "Q0BBB");
    auto idA = connOf("Q0AAA");
    ASSERT_TRUE(peer->WaitFor([&](const reflector::Record& r) { return r.logins().size() == 2; }, 2s));

    a->st().HoldButton();
    ASSERT_TRUE(a->st().State().transmitting);
    EXPECT_EQ(a->st().State().talker, "Q0AAA");
    // Odd block sizes, as a sound device delivers them: 1643 samples = 5 frames + 43.
    size_t sent = 0;
    for (size_t n : {100, 250, 333, 960}) {
        a->st().WriteMicrophone(tone(n, 440, sent));
        sent += n;
    }
    ASSERT_TRUE(peer->WaitFor(
        [&](const reflector::Record& r) {
            size_t v = 0;
            for (auto& d : datagramsFrom(r, idA)) v += d.type == 101;
            return v == 5;
        },
        2s));

    // B hears A: decoded audio queued and A shown as the talker.
    std::vector<int16_t> heard = b->hear(5);
    EXPECT_EQ(heard.size(), 5 * 320u);
    EXPECT_TRUE(eventually([&] { return b->st().State().talker == "Q0AAA"; }));
    EXPECT_FALSE(b->st().State().transmitting);

    // Releasing sends the 43 pending samples padded to a frame, then the end of voice.
    a->st().ReleaseButton();
    ASSERT_TRUE(peer->WaitFor(
        [&](const reflector::Record& r) {
            auto d = datagramsFrom(r, idA);
            return !d.empty() && d.back().type == 102;
        },
        2s));
    auto d = datagramsFrom(peer->Snapshot(), idA);
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ(d[d.size() - 2].type, 101);
    size_t voice = 0;
    for (auto& x : d) voice += x.type == 101;
    EXPECT_EQ(voice, 6u);
    EXPECT_FALSE(a->st().State().transmitting);
    EXPECT_TRUE(eventually([&] { return b->st().State().talker.empty(); }));
}

TEST_F(Voice, RemoteTalkerCutsOffTheLocalOneUntilItStops) {
    a = station("a", "Q0AAA");
    auto idA = connOf("Q0AAA");
    a->st().HoldSpace();
    ASSERT_TRUE(a->st().State().transmitting);
    a->st().WriteMicrophone(tone(100));
    peer->SendTalkerStart(91, "Q0ZZZ");
    ASSERT_TRUE(eventually([&] { return a->st().State().talker == "Q0ZZZ"; }));
    auto s = a->st().State();
    EXPECT_FALSE(s.transmitting);
    ASSERT_TRUE(peer->WaitFor(
        [&](const reflector::Record& r) {
            auto d = datagramsFrom(r, idA);
            return d.size() >= 2 && d.back().type == 102 && d[d.size() - 2].type == 101;
        },
        2s));
    // Still held: transmitting resumes when the talker stops.
    peer->SendTalkerStop(91, "Q0OTHER");
    ASSERT_TRUE(eventually([&] { return a->st().State().transmitting; }));
    EXPECT_EQ(a->st().State().talker, "Q0AAA");
    // The talker's span is in the log.
    EXPECT_NE(a->logText().find(" Q0ZZZ talked for 0 seconds.\n"), std::string::npos);
}

TEST_F(Voice, ReceivedVoiceKeepsTheRoomBusyUntilJustAfterThreeSeconds) {
    a = station("a", "Q0AAA");
    auto idA = connOf("Q0AAA");
    ASSERT_TRUE(a->settled());
    ASSERT_TRUE(a->afterTurns(1, [&] { ASSERT_TRUE(peer->SendVoiceTo(idA, opusFrame())); }));
    EXPECT_EQ(played(a->st()).size(), 320u);
    a->st().HoldButton();
    EXPECT_FALSE(a->st().State().transmitting);  // the room is busy
    EXPECT_EQ(a->st().State().talker, "");
    ASSERT_TRUE(a->advanceAndSettle(3s - 1ms));
    EXPECT_FALSE(a->st().State().transmitting);
    ASSERT_TRUE(a->advanceAndSettle(1ms));  // exactly 3 s: still busy
    EXPECT_FALSE(a->st().State().transmitting);
    ASSERT_TRUE(a->advanceAndSettle(1ns));
    EXPECT_TRUE(a->st().State().transmitting);
}

TEST_F(Voice, ExactlyThreeSecondsOfSilenceSeenAtAnotherWakeUpKeepTheRoomBusy) {
    a = station("a", "Q0AAA");
    auto idA = connOf("Q0AAA");
    ASSERT_TRUE(a->settled());
    ASSERT_TRUE(a->advanceAndSettle(7s));
    ASSERT_TRUE(a->afterTurns(1, [&] { ASSERT_TRUE(peer->SendVoiceTo(idA, opusFrame())); }));
    EXPECT_EQ(played(a->st()).size(), 320u);
    a->st().HoldButton();
    ASSERT_FALSE(a->st().State().transmitting);
    ASSERT_TRUE(a->advanceAndSettle(3s));  // the heartbeat's wake-up at 10 s
    EXPECT_FALSE(a->st().State().transmitting);
    ASSERT_TRUE(a->advanceAndSettle(1ns));
    EXPECT_TRUE(a->st().State().transmitting);
}

TEST_F(Voice, TalkerStartWithOwnCallsignOrOtherTalkGroupChangesNothing) {
    a = station("a", "Q0AAA");
    // The peer sends the three in order, so once Q0MARK is shown the first two have been handled
    // and there is no need to wait for something not to happen.
    peer->SendTalkerStart(91, "Q0AAA");
    peer->SendTalkerStart(92, "Q0ZZZ");
    peer->SendTalkerStart(91, "Q0MARK");  // a marker that does count
    ASSERT_TRUE(eventually([&] { return a->st().State().talker == "Q0MARK"; }));
    // Had the first start counted, its talker would have been logged as having talked when the
    // next one replaced it.
    EXPECT_EQ(a->logText().find("Q0AAA talked"), std::string::npos);
    EXPECT_EQ(a->logText().find("Q0ZZZ"), std::string::npos);
}
