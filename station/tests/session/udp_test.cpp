// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The voice channel against an impolite reflector: which plain datagrams the station
// refuses, and the keep-alives and the registration it sends by itself.
#include <gtest/gtest.h>

#include <cmath>

#include "internal/net/net.hpp"
#include "internal/opus/opus.hpp"
#include "station/session.hpp"
#include "station/tests/session/harness.hpp"
#include "station/tests/played.hpp"

using namespace station;
using namespace testing_session;
using namespace std::chrono_literals;
using reflector::kUDPHeartbeat;

namespace {

Bytes opusFrame() {
    auto enc = opus::Encoder::Create();
    std::vector<int16_t> pcm(320);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(6000 * std::sin(2 * M_PI * 500 * double(i) / 16000));
    return *enc->Encode(pcm);
}

uint32_t be32(const Bytes& b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }

// A reflector that answers every heartbeat, so that only the voice channel's rules end
// or keep a session.
struct Udp : PeerAndStation {
    reflector::ConnId conn() { return peer->Snapshot().sessions.back().id; }
    // Datagrams of one type the reflector accepted from the station.
    std::vector<reflector::DatagramEvent> fromStation(uint16_t type) {
        std::vector<reflector::DatagramEvent> out;
        for (auto& d : peer->Snapshot().datagrams)
            if (d.accepted && d.type == type) out.push_back(d);
        return out;
    }
    bool countIs(uint16_t type, size_t n) {
        return peer->WaitFor(
            [&](const reflector::Record& r) {
                size_t k = 0;
                for (auto& d : r.datagrams) k += d.accepted && d.type == type;
                return k == n;
            },
            5s);
    }
    bool countExceeds(uint16_t type, size_t n) {
        return peer->WaitFor(
            [&](const reflector::Record& r) {
                size_t k = 0;
                for (auto& d : r.datagrams) k += d.accepted && d.type == type;
                return k > n;
            },
            200ms);
    }
    // Advances onto a heartbeat deadline and waits until the reflector's answer was handled
    // (the loop re-arms after its timer and again after the answer; nothing else may arrive).
    void heartbeatAnswered(Duration d) {
        ASSERT_TRUE(ts->afterTurns(2, [&] { ts->clock().Advance(d); }));
    }
};

enum class From { Reflector, OtherPort, OtherAddress };

struct Datagram {
    uint16_t seq;
    From from = From::Reflector;
    uint16_t idDelta = 0;  // added to the station's client ID
    int lengthDelta = 0;   // added to the voice length field
    size_t trailing = 0;   // bytes after the Opus packet
    // Played before the next is sent: a jump of the window restarts the playout buffer,
    // which drops a frame still waiting for its turn.
    bool played = false;
};
constexpr Datagram playedFirst(uint16_t seq) { return {seq, From::Reflector, 0, 0, 0, true}; }

}  // namespace

TEST_F(Udp, PlainDatagramsTheStationRefuses) {
    struct Case {
        const char* name;
        std::vector<Datagram> sent;
        size_t heard;  // voice frames that must reach playback
        // The last datagram's sequence number: accepted after what the station must do, and
        // chosen so that a datagram wrongly taken shows as a frame too many or a lost last one.
        uint16_t next;
    } cases[] = {
        {"in order", {{0}, {1}}, 2, 2},
        {"a gap is fine", {{7}}, 1, 8},
        {"repeated", {{5}, {5}}, 1, 6},
        {"behind the window", {{5}, {4}}, 1, 6},
        {"at the far edge of the window", {{32767}}, 1, 32768},
        {"past the far edge", {{32768}}, 0, 0},
        {"the window wraps after 65535", {playedFirst(32767), playedFirst(65535), {0}}, 3, 1},
        {"65535 is behind once wrapped", {playedFirst(32767), playedFirst(65535), {0}, {65535}}, 3, 1},
        {"another client ID", {{0, From::Reflector, 1}}, 0, 1},
        {"another port of the reflector's address", {{0, From::OtherPort}}, 0, 1},
        {"another address with the reflector's port", {{0, From::OtherAddress}}, 0, 1},
        {"length field beyond the bytes present", {{0, From::Reflector, 0, 1}}, 0, 1},
        {"bytes after the packet are ignored", {{0, From::Reflector, 0, 0, 3}}, 1, 1},
    };
    const Bytes pkt = opusFrame();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startPeer();
        startStation();
        ASSERT_TRUE(connected());
        ASSERT_TRUE(peer->WaitFor([](const reflector::Record& r) { return !r.datagrams.empty(); }, 5s));
        auto rec = peer->Snapshot();
        uint16_t id = rec.sessions.back().clientID;
        reflector::ConnId cid = rec.sessions.back().id;
        auto stationAt = [&]() -> net::Addr {
            for (auto& d : rec.datagrams)
                if (d.conn == cid) {
                    auto colon = d.from.rfind(':');
                    return *net::Addr::Parse(d.from.substr(0, colon), uint16_t(std::stoi(d.from.substr(colon + 1))));
                }
            ADD_FAILURE() << "no datagram from the station";
            return {};
        };
        net::Addr station = stationAt();
        auto otherPort = net::UdpSocket::Bind(*net::Addr::Parse("127.0.0.1", 0));
        auto otherAddress = net::UdpSocket::Bind(*net::Addr::Parse("127.0.0.2", peer->port()));
        ASSERT_TRUE(otherPort && otherAddress);

        auto voice = [&](const Datagram& d) {
            Bytes b;
            appendU16(b, 101);
            appendU16(b, uint16_t(id + d.idDelta));
            appendU16(b, d.seq);
            appendU16(b, uint16_t(int(pkt.size()) + d.lengthDelta));
            b.insert(b.end(), pkt.begin(), pkt.end());
            b.insert(b.end(), d.trailing, 0xEE);
            return b;
        };
        auto arrived = [&] {
            auto p = ts->playback->stats();
            return p.buffered + p.counts.played + p.counts.recovered + p.counts.late + p.counts.duplicate;
        };
        for (const auto& d : c.sent) {
            Bytes b = voice(d);
            const size_t before = arrived();
            errors::Status sent = d.from == From::Reflector   ? peer->SendDatagram(cid, b)
                                  : d.from == From::OtherPort ? (*otherPort)->SendTo(b, station)
                                                              : (*otherAddress)->SendTo(b, station);
            ASSERT_TRUE(sent);
            if (d.played) {
                ASSERT_TRUE(eventually([&] { return arrived() > before; }, 3s));
                played(ts->st());
                ts->clock().Advance(station::Playout::kFrame);
            }
        }
        // A last, proper datagram: once it is in the playout buffer, everything before it
        // was handled. Then the frames are played at their turns on the fake clock.
        ASSERT_TRUE(peer->SendDatagram(cid, voice({c.next})));
        auto heard = [&] {
            auto p = ts->playback->stats();
            return size_t(p.counts.played + p.counts.recovered);
        };
        EXPECT_TRUE(eventually(
            [&] {
                auto p = ts->playback->stats();
                return p.buffered + p.counts.played + p.counts.recovered >= c.heard + 1;
            },
            3s));
        for (size_t i = 0; i < c.heard + 4; ++i) {
            played(ts->st());
            ts->clock().Advance(station::Playout::kFrame);
        }
        played(ts->st());
        EXPECT_EQ(heard(), c.heard + 1);
        stopAll();
    }
}

TEST_F(Udp, PlainKeepAliveFifteenSecondsAfterTheLastDatagramSent) {
    startPeer(answeringPeer());
    startStation();
    ASSERT_TRUE(connected());
    ASSERT_TRUE(countIs(kUDPHeartbeat, 1));  // the one that opened the channel
    heartbeatAnswered(10s);
    ASSERT_TRUE(ts->advanceAndSettle(4999ms));
    EXPECT_FALSE(countExceeds(kUDPHeartbeat, 1));
    ASSERT_TRUE(ts->advanceAndSettle(1ms));
    ASSERT_TRUE(countIs(kUDPHeartbeat, 2));
    auto hb = fromStation(kUDPHeartbeat);
    EXPECT_EQ(hb[1].raw.size(), 6u);
    EXPECT_TRUE(hb[1].payload.empty());
}

TEST_F(Udp, SealedKeepAliveAfterFifteenSeconds) {
    startPeer(answeringPeer());
    PeerAndStation::startStation(StationConfig{.protocol = "v3"});
    ASSERT_TRUE(connected()) << st().detail;
    heartbeatAnswered(10s);
    auto sealedHeartbeats = [](const reflector::Record& r) {
        size_t n = 0;
        for (auto& d : r.datagrams)
            n += d.accepted && d.type == kUDPHeartbeat && d.raw.size() != 16;  // not the registration
        return n;
    };
    ASSERT_TRUE(ts->advanceAndSettle(4999ms));
    EXPECT_FALSE(peer->WaitFor([&](const reflector::Record& r) { return sealedHeartbeats(r) > 0; }, 200ms));
    ASSERT_TRUE(ts->advanceAndSettle(1ms));
    ASSERT_TRUE(peer->WaitFor([&](const reflector::Record& r) { return sealedHeartbeats(r) == 1; }, 5s));
    auto hb = fromStation(kUDPHeartbeat).back();
    EXPECT_TRUE(hb.sealed);
    EXPECT_EQ(hb.raw.size(), 14u);  // counter, tag, sealed type
    EXPECT_EQ(be32(hb.raw), 1u);    // the first data datagram of the session
    EXPECT_EQ(st().connection, kConnected);
}

TEST_F(Udp, UnansweredRegistrationIsSentAgainEveryFifteenSeconds) {
    auto o = answeringPeer();
    o.ackRegistration = false;
    startPeer(o);
    PeerAndStation::startStation(StationConfig{.protocol = "v3"});
    auto registrations = [&] {
        std::vector<Bytes> out;
        for (auto& d : peer->Snapshot().datagrams)
            if (d.raw.size() == 16 && be32(d.raw) == 0) out.push_back(d.raw);
        return out;
    };
    auto moreThanOne = [](const reflector::Record& r) {
        size_t n = 0;
        for (auto& d : r.datagrams) n += d.raw.size() == 16 && be32(d.raw) == 0;
        return n > 1;
    };
    ASSERT_TRUE(eventually([&] { return registrations().size() == 1; }, 10s)) << st().detail;
    // The loop has handled the frame that asked for the registration and waits again.
    ASSERT_TRUE(ts->settled());
    heartbeatAnswered(10s);
    ASSERT_TRUE(ts->advanceAndSettle(4999ms));
    EXPECT_FALSE(peer->WaitFor(moreThanOne, 200ms));
    ASSERT_TRUE(ts->advanceAndSettle(1ms));
    ASSERT_TRUE(eventually([&] { return registrations().size() == 2; }));
    auto r = registrations();
    EXPECT_EQ(r[1], r[0]);  // the same datagram: counter 0, the same client ID
    EXPECT_EQ(st().connection, kConnecting);
    // And again 15 s later, between the heartbeats.
    heartbeatAnswered(5s);
    heartbeatAnswered(10s);
    EXPECT_TRUE(eventually([&] { return registrations().size() == 3; }));
}
