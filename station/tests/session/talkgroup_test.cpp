// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Switching talk groups on the running session: one kMsgSelectTalkGroup on the same
// connection (v2 and v3), the old group ended first, refused while transmitting, kept for
// the next login while disconnected, and what a Save of the talk group alone does.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "internal/opus/opus.hpp"
#include "station/session.hpp"
#include "station/tests/session/harness.hpp"
#include "station/tests/played.hpp"

using namespace station;
using namespace testing_session;
using namespace std::chrono_literals;

namespace {

Bytes opusFrame() {
    std::vector<int16_t> v(kFrameSamples);
    for (size_t i = 0; i < v.size(); ++i) v[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 16000.0));
    auto enc = opus::Encoder::Create();
    return *enc->Encode(v);
}

uint32_t groupOf(const reflector::FrameEvent& e) {
    std::span<const uint8_t> in(e.payload);
    auto tg = parseU32(in);
    return tg ? *tg : 0;
}

std::string fileText(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct TalkGroups : PeerAndStation {
    // The talk groups the peer was asked for on connection id, in order.
    std::vector<uint32_t> selects(reflector::ConnId id) {
        std::vector<uint32_t> out;
        for (auto& e : peer->Snapshot().received)
            if (e.conn == id && e.type == kMsgSelectTalkGroup) out.push_back(groupOf(e));
        return out;
    }
    // Whether the peer saw the station close connection id within the limit.
    bool closed(reflector::ConnId id, std::chrono::milliseconds limit) {
        return peer->WaitFor(
            [&](const reflector::Record& r) {
                auto s = r.session(id);
                return s && !s->open;
            },
            limit);
    }
    bool peerHas(reflector::ConnId id, uint32_t tg) {
        return peer->WaitFor(
            [&](const reflector::Record& r) {
                auto s = r.session(id);
                return s && s->talkGroup == tg;
            },
            5000ms);
    }
    // Switches and waits until the loop handled it.
    void select(uint32_t tg) {
        ASSERT_TRUE(ts->afterTurns(1, [&] { ASSERT_TRUE(ts->st().SelectTalkGroup(tg).has_value()); }));
    }
};

}  // namespace

TEST_F(TalkGroups, ASwitchIsOneSelectOnTheSameConnectionOnBothGenerations) {
    for (const StationConfig& c : {StationConfig{}, v3()}) {
        SCOPED_TRACE(c.protocol);
        auto o = quietPeer();
        o.overTimeout = 60s;
        startPeer(o);
        startStation(c);
        ASSERT_TRUE(connected());
        auto id = openConn();
        ASSERT_NE(id, 0u);
        // The peer records the select after the voice address it may have seen first.
        ASSERT_TRUE(peerHas(id, 91));
        const size_t connections = peer->Snapshot().connections();
        ASSERT_EQ(selects(id), std::vector<uint32_t>{91});

        select(92);
        ASSERT_TRUE(peerHas(id, 92));
        EXPECT_EQ(selects(id), (std::vector<uint32_t>{91, 92}));
        EXPECT_EQ(peer->Snapshot().connections(), connections) << "no new login";
        EXPECT_FALSE(closed(id, 200ms)) << "the connection stays";
        State s = st();
        EXPECT_EQ(s.connection, kConnected);
        EXPECT_EQ(s.talkGroup, 92);
        EXPECT_EQ(s.recent, (std::vector<uint32_t>{92, 91}));
        // The file holds the new group, for the next start.
        EXPECT_NE(fileText(ts->configPath).find("\"talkGroup\":92,"), std::string::npos) << fileText(ts->configPath);

        // The new group's voice is played; the old one's no longer reaches the station.
        ASSERT_TRUE(ts->afterTurns(1, [&] { peer->SendVoice(92, opusFrame(), "Q0NEW"); }));
        EXPECT_EQ(ts->hear(1).size(), kFrameSamples);
        EXPECT_TRUE(eventually([&] { return st().talker == "Q0NEW"; }));

        // The same group again sends nothing.
        ASSERT_TRUE(ts->st().SelectTalkGroup(92).has_value());
        ASSERT_TRUE(ts->settled());
        EXPECT_EQ(selects(id).size(), 2u);
        stopAll();
    }
}

TEST_F(TalkGroups, TheOldGroupEndsCleanlyWhileItsTalkerSpeaks) {
    auto o = quietPeer();
    o.overTimeout = 60s;
    startPeer(o);
    startStation();
    ASSERT_TRUE(connected());
    auto id = openConn();
    ASSERT_TRUE(peerHas(id, 91));  // the group's talker reaches only who joined it
    ASSERT_TRUE(ts->afterTurns(1, [&] { peer->SendTalkerStart(91, "Q0OLD"); }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ts->afterTurns(1, [&] { ASSERT_TRUE(peer->SendVoiceTo(id, opusFrame())); }));
    ASSERT_EQ(st().talker, "Q0OLD");
    ASSERT_GT(ts->playback->stats().buffered, 0u);
    ts->clock().Advance(2s);

    select(92);
    State s = st();
    EXPECT_EQ(s.talker, "");
    EXPECT_FALSE(s.busy);
    EXPECT_NE(ts->logText().find(" Q0OLD talked for 2 seconds.\n"), std::string::npos) << ts->logText();
    auto play = ts->playback->stats();
    EXPECT_EQ(play.buffered, 0u);
    EXPECT_FALSE(play.playing);
    EXPECT_TRUE(played(ts->st()).empty()) << "no courtesy tone for a group left";
    // Last heard keeps the talker, marked with the group it was heard in.
    ASSERT_FALSE(s.heard.empty());
    EXPECT_EQ(s.heard.front().callsign, "Q0OLD");
    EXPECT_EQ(s.heard.front().talkGroup, 91);
    // The room is free: a press transmits at once.
    ts->st().HoldButton();
    EXPECT_TRUE(st().transmitting);
    ts->st().ReleaseButton();
    // The old group's stop changes nothing now. The reflector routes it to the group's
    // members only, so it is sent to this connection as such.
    Bytes stop;
    appendU32(stop, 91);
    appendString(stop, "Q0OLD");
    ASSERT_TRUE(ts->afterTurns(1, [&] { ASSERT_TRUE(peer->SendFrame(id, kMsgTalkerStop, stop)); }));
    const std::string log = ts->logText();
    EXPECT_EQ(log.find("Q0OLD talked", log.find("Q0OLD talked") + 1), std::string::npos) << log;
    EXPECT_EQ(st().talker, "");
}

TEST_F(TalkGroups, ASwitchWhileTransmittingIsRefusedWithANote) {
    startPeer();
    startStation();
    ASSERT_TRUE(connected());
    auto id = openConn();
    ts->st().HoldSpace();
    ASSERT_TRUE(st().transmitting);
    auto r = ts->st().SelectTalkGroup(92);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), kSwitchWhileTalking);
    State s = st();
    EXPECT_TRUE(s.transmitting) << "the over goes on";
    EXPECT_EQ(s.talkGroup, 91);
    EXPECT_EQ(s.detail, kSwitchWhileTalking);
    EXPECT_TRUE(s.pttHeld);
    ASSERT_TRUE(ts->settled());
    ASSERT_TRUE(peerHas(id, 91));
    EXPECT_EQ(selects(id), std::vector<uint32_t>{91});
    EXPECT_NE(fileText(ts->configPath).find("\"talkGroup\":91,"), std::string::npos);
    ts->st().ReleaseSpace();
    EXPECT_EQ(st().detail, "Idle");
    EXPECT_FALSE(st().pttHeld);
    // Held but not transmitting (the form would be refused too): still no switch.
    ts->st().HoldButton();
    EXPECT_FALSE(ts->st().SelectTalkGroup(92).has_value());
    ts->st().ReleaseButton();
    select(92);
    EXPECT_EQ(st().talkGroup, 92);
}

TEST_F(TalkGroups, ASwitchWhileDisconnectedIsUsedAtTheNextLogin) {
    startPeer();
    startStation();
    ASSERT_TRUE(connected());
    peer->Stop();
    ASSERT_TRUE(eventually([&] { return st().connection != kConnected; }));
    ASSERT_TRUE(ts->st().SelectTalkGroup(93).has_value());
    EXPECT_EQ(st().talkGroup, 93);
    ASSERT_TRUE(peer->Start());
    // The supervisor's pause before it dials again.
    ASSERT_TRUE(eventually([&] {
        (void)ts->advanceAndSettle(1s);
        return st().connection == kConnected;
    }));
    auto id = openConn();
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(peerHas(id, 93));
    EXPECT_EQ(selects(id), std::vector<uint32_t>{93}) << "one select, of the new group";
}

// A Save that changes only the talk group selects it on the running session; one that
// changes another connection setting logs in again.
TEST_F(TalkGroups, ASaveOfTheTalkGroupAloneSelectsItOnTheSession) {
    startPeer();
    startStation();
    ASSERT_TRUE(connected());
    auto id = openConn();
    ts->st().OpenConfig();
    ConfigForm f = ts->st().Config().form;
    f.talkGroup = 94;
    ASSERT_TRUE(ts->afterTurns(1, [&] { ASSERT_TRUE(ts->st().Save(f).has_value()); }));
    ASSERT_TRUE(peerHas(id, 94));
    EXPECT_EQ(selects(id), (std::vector<uint32_t>{91, 94}));
    EXPECT_FALSE(closed(id, 200ms)) << "the connection stays";
    EXPECT_EQ(peer->Snapshot().connections(), 1u);
    EXPECT_EQ(st().connection, kConnected);

    ts->st().OpenConfig();
    f.callsign = "Q0NEW";
    f.talkGroup = 95;
    ASSERT_TRUE(ts->st().Save(f).has_value());
    EXPECT_TRUE(closed(id, 5000ms)) << "the new callsign logs in on a new connection";
    ASSERT_TRUE(eventually([&] {
        (void)ts->advanceAndSettle(1s);
        // One snapshot: a second could already hold another list.
        const auto logins = peer->Snapshot().logins();
        return logins.size() == 1 && logins[0].callsign == "Q0NEW";
    }));
    EXPECT_TRUE(joined(*peer, "Q0NEW", 95));
}
