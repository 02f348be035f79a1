// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// What carries over from one session to the next when the station dials again: nothing
// of the earlier microphone path, and the bookkeeping of a connected session's end
// whatever ended it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "station/session.hpp"
#include "station/tests/session/harness.hpp"

using namespace station;
using namespace testing_session;
using namespace std::chrono_literals;

namespace {

std::vector<int16_t> tone(size_t n) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 16000.0));
    return v;
}

// The datagram types the peer accepted from one connection, in order.
std::vector<uint16_t> typesFrom(const reflector::Record& r, reflector::ConnId id) {
    std::vector<uint16_t> out;
    for (auto& d : r.datagrams)
        if (d.conn == id && d.accepted && d.type != reflector::kUDPHeartbeat) out.push_back(d.type);
    return out;
}

// The activity log's entries without their times.
std::vector<std::string> entries(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

struct Reconnect : PeerAndStation {
    // The open connection other than `not`, once the peer has it logged in with voice.
    reflector::ConnId otherConn(reflector::ConnId other) {
        reflector::ConnId id = 0;
        peer->WaitFor(
            [&](const reflector::Record& r) {
                for (auto& s : r.sessions)
                    if (s.open && s.loggedIn && s.udpRegistered && s.id != other) id = s.id;
                return id != 0;
            },
            5s);
        return id;
    }
};

}  // namespace

TEST_F(Reconnect, NothingOfTheEarlierMicrophonePathReachesTheNextSession) {
    startPeer();
    startStation();
    ASSERT_TRUE(connected()) << st().detail;
    const auto first = openConn();
    ASSERT_NE(first, 0u);
    // An over in the first session, ended.
    ts->st().HoldButton();
    ts->st().WriteMicrophone(tone(640));
    ts->st().ReleaseButton();
    ASSERT_TRUE(peer->WaitFor([&](const reflector::Record& r) { return typesFrom(r, first).size() == 3; }, 5s));

    // The reflector drops the connection; the station dials again after its pause.
    peer->Close(first);
    ASSERT_TRUE(eventually([&] { return st().connection != kConnected; }));
    ASSERT_TRUE(ts->clock().BlockUntil(1));
    ts->clock().Advance(2s);
    ASSERT_TRUE(connected()) << st().detail;
    const auto second = otherConn(first);
    ASSERT_NE(second, 0u);

    // The first press of the new session: its two frames and nothing else until the
    // release ends the over (an end of voice sent with them would come at once).
    auto flushes = [&](const reflector::Record& r) {
        auto t = typesFrom(r, second);
        return size_t(std::count(t.begin(), t.end(), reflector::kUDPFlush));
    };
    ts->st().HoldButton();
    ts->st().WriteMicrophone(tone(640));
    ASSERT_TRUE(peer->WaitFor([&](const reflector::Record& r) { return typesFrom(r, second).size() >= 2; }, 5s));
    EXPECT_FALSE(peer->WaitFor([&](const reflector::Record& r) { return flushes(r) > 0; }, 300ms));
    ts->st().ReleaseButton();
    ASSERT_TRUE(peer->WaitFor([&](const reflector::Record& r) { return flushes(r) > 0; }, 5s));
    EXPECT_FALSE(peer->WaitFor([&](const reflector::Record& r) { return flushes(r) > 1; }, 300ms));
    EXPECT_EQ(typesFrom(peer->Snapshot(), second),
              (std::vector<uint16_t>{reflector::kUDPVoice, reflector::kUDPVoice, reflector::kUDPFlush}));
}

// A connected session that ends because the reflector asks for the other generation, or
// because it issued a certificate, logs "disconnected" and closes the talker's span.
TEST_F(Reconnect, AConnectedSessionEndedByAFallbackOrANewCertificateIsLoggedAsDisconnected) {
    struct Case {
        const char* name;
        StationConfig cfg;
        std::function<void(reflector::Peer&, reflector::ConnId)> end;
        std::string protocolAfter;
    } cases[] = {
        {"the reflector asks for v2 inside TLS", v3(),
         [](reflector::Peer& p, reflector::ConnId id) { ASSERT_TRUE(p.SendFrame(id, kMsgDowngrade, versionWire(2))); },
         "2.0"},
        {"the reflector issues a certificate", v3(),
         [](reflector::Peer& p, reflector::ConnId id) {
             auto issued = p.Snapshot().issued;
             ASSERT_FALSE(issued.empty());
             Bytes body;
             appendString(body, issued.back());
             ASSERT_TRUE(p.SendFrame(id, kMsgCertificate, body));
         },
         "3.0"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        startPeer();
        startStation(c.cfg);
        ASSERT_TRUE(connected()) << st().detail;
        const auto id = openConn();
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(joined(*peer, c.cfg.callsign));  // the talker goes to the talk group's stations
        peer->SendTalkerStart(91, "Q0ZZZ");
        ASSERT_TRUE(eventually([&] { return st().talker == "Q0ZZZ"; }));
        ASSERT_TRUE(ts->advanceAndSettle(2s));
        const size_t before = entries(ts->logText()).size();

        c.end(*peer, id);
        ASSERT_TRUE(eventually([&] { return entries(ts->logText()).size() >= before + 3; }, 10s)) << ts->logText();
        ASSERT_TRUE(connected()) << st().detail;
        EXPECT_EQ(st().protocol, c.protocolAfter);
        EXPECT_EQ(st().talker, "");
        auto log = entries(ts->logText());
        std::vector<std::string> tail(log.begin() + long(before) - 1, log.end());
        EXPECT_EQ(tail,
                  (std::vector<std::string>{"connected", "Q0ZZZ talked for 2 seconds.", "disconnected", "connected"}));
        stopAll();
        std::error_code ec;
        std::filesystem::remove_all(tmp.path / "a", ec);
    }
}
