// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Voice relay between stations of a talk group (plain v2 and sealed v3 side by side),
// talker announcements, flush, the over time-out, echo and the injection calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tools/reflector/tests/client.hpp"

namespace {

using namespace reflector;
using namespace rtest;

// Big-endian read without a bounds check: the caller must know that at + 1 lies inside b. The
// bytes 0x01 0x02 give 0x0102, which is 258.
uint16_t u16at(const Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// The payload of a frame that must have come (an empty marker when it did not).
Bytes payloadOf(const std::optional<Frame>& f) { return f ? f->payload : Bytes{0xee, 0xee}; }
Bytes bytesOf(const std::optional<Bytes>& d) { return d ? *d : Bytes{0xee, 0xee}; }

// A logged-in v2 station in a talk group with a bound voice socket.
struct V2Station {
    TcpClient tcp;
    UdpClient udp;
    uint16_t id = 0;
    uint16_t seq = 0;
    V2Station(Peer& peer, const std::string& callsign, uint32_t tg) : tcp(peer.port()), udp(peer.port()) {
        id = loginV2(tcp, callsign);
        tcp.Send(kMsgSelectTalkGroup, Build().u32(tg).b);
        Send(kUDPHeartbeat);
        peer.WaitFor(
            [&](const Record& r) {
                for (const auto& s : r.logins())
                    if (s.clientID == id) return s.udpRegistered && s.talkGroup == tg;
                return false;
            },
            2s);
    }
    void Send(uint16_t type, const Bytes& payload = {}) { udp.Send(plainDatagram(type, id, seq++, payload)); }
};

// A v3 station with a client certificate, registered and in a talk group.
struct V3Station {
    TcpClient tcp;
    UdpClient udp;
    uint16_t id = 0;
    // Send uses and raises this, so no two datagrams sent through it share a counter under the
    // fixed key and prefix.
    uint32_t counter = 1;
    Bytes prefix{1, 1, 2, 3, 5, 8};
    Bytes key = Bytes(16, 0x33);
    // Goes through the v3 login in protocol order. An id of 0 afterwards means that a step failed,
    // which the tests catch with ASSERT_TRUE on the id. The client certificate comes from
    // testAuthority(), so the peer has to run with the same CA or it would refuse the handshake.
    V3Station(Peer& peer, const std::string& callsign, uint32_t tg) : tcp(peer.port()), udp(peer.port()) {
        KeyAndCSR kc = makeCSR(callsign);
        std::string cert = *testAuthority().Issue(kc.csrPEM, callsign);
        tcp.Send(kMsgVersion, Build().u16(3).u16(0).b);
        tcp.Expect(kMsgCAInfo);
        tcp.Send(kMsgCAReady);
        tcp.Expect(kMsgStartEncryption);
        if (!tcp.StartTLS(peer.authority().bundlePEM(), "localhost", cert, kc.keyPEM).empty()) return;
        tcp.Expect(kMsgChallenge);
        tcp.Send(kMsgChallengeAnswer, Build().str(callsign).blob(Bytes(20, 0)).b);
        tcp.Expect(kMsgLoginOK);
        auto si = tcp.Expect(kMsgServerInfo);
        if (!si) return;
        Parse p(si->payload);
        p.u16();
        id = p.u16();
        // The identity hands the prefix and key to the peer over TLS. The registration below is
        // built from them, so it has to wait for kMsgUDPReady; if no answer to it comes, the id
        // goes back to 0.
        tcp.Send(kMsgIdentity, Build().blob(prefix).blob(key).str("{}").b);
        tcp.Expect(kMsgUDPReady);
        udp.Send(registration(key, prefix, id));
        if (!udp.Recv()) id = 0;
        tcp.Send(kMsgSelectTalkGroup, Build().u32(tg).b);
        peer.WaitFor(
            [&](const Record& r) {
                for (const auto& s : r.logins())
                    if (s.clientID == id) return s.talkGroup == tg;
                return false;
            },
            2s);
    }
    void Send(uint16_t type, const Bytes& payload = {}) {
        udp.Send(sealedDatagram(key, prefix, id, counter++, type, payload));
    }
    std::optional<Opened> Recv(Ms timeout = 2000ms) {
        auto d = udp.Recv(timeout);
        if (!d) return std::nullopt;
        return openFromReflector(key, prefix, *d);
    }
};

class Voice : public ::testing::Test {
protected:
    void SetUp() override {
        Options o = baseOptions();
        o.tcpHeartbeat = 0ms;
        o.kUDPHeartbeat = 0ms;
        o.overTimeout = 200ms;
        o.echoTalkGroup = 9990;
        peer = std::make_unique<Peer>(o);
        ASSERT_TRUE(peer->Start());
    }
    std::unique_ptr<Peer> peer;
};

// Voice from A to B under the given conditions: the sequence numbers B receives, in
// the order they came, for 60 frames sent 2 ms apart.
std::vector<uint16_t> relayedSeqs(std::chrono::microseconds jitter, double loss, uint64_t seed) {
    Options o = baseOptions();
    o.tcpHeartbeat = 0ms;
    o.kUDPHeartbeat = 0ms;
    o.jitter = jitter;
    o.loss = loss;
    o.seed = seed;
    Peer peer(o);
    if (!peer.Start()) return {};
    V2Station a(peer, "A1AAA", 100), b(peer, "B1BBB", 100);
    for (uint8_t i = 0; i < 60; ++i) {
        a.Send(kUDPVoice, voicePayload({0xfc, i}));
        std::this_thread::sleep_for(2ms);
    }
    std::vector<uint16_t> got;
    while (auto d = b.udp.Recv(std::chrono::duration_cast<std::chrono::milliseconds>(jitter) + 300ms))
        got.push_back(u16at(*d, 4));
    return got;
}

TEST(VoiceConditions, JitterReordersLossDropsAndTheSeedRepeats) {
    // Clean: all of them, in order.
    std::vector<uint16_t> inOrder(60);
    for (uint16_t i = 0; i < 60; ++i) inOrder[i] = i;
    EXPECT_EQ(relayedSeqs(0ms, 0, 1), inOrder);

    // 30 ms of jitter over 2 ms spacing: every frame comes, many overtaken.
    auto jittered = relayedSeqs(30ms, 0, 7);
    // Sorting a copy separates two questions: equal to 0..59 means each frame came exactly once,
    // while the unsorted list still shows the order of arrival.
    auto sorted = jittered;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, inOrder);
    size_t overtaken = 0;
    // Counts the places where a number is lower than the one before it: 0, 3, 1, 2 has one, at 3
    // to 1.
    for (size_t i = 1; i < jittered.size(); ++i) overtaken += jittered[i] < jittered[i - 1];
    EXPECT_GE(overtaken, 10u);

    // A third lost: the same ones again with the same seed, others with another.
    auto lossy = relayedSeqs(0ms, 0.33, 11);
    EXPECT_GE(lossy.size(), 25u);
    EXPECT_LE(lossy.size(), 55u);
    EXPECT_TRUE(std::is_sorted(lossy.begin(), lossy.end()));
    EXPECT_EQ(relayedSeqs(0ms, 0.33, 11), lossy);
    EXPECT_NE(relayedSeqs(0ms, 0.33, 12), lossy);
}

TEST_F(Voice, RelayedToTheGroupRestampedPerStation) {
    V2Station a(*peer, "A1AAA", 100), b(*peer, "B1BBB", 100), far(*peer, "F1FFF", 200);
    V3Station c(*peer, "C1CCC", 100);
    ASSERT_TRUE(a.id && b.id && c.id && far.id);

    std::vector<Bytes> voice;
    for (uint8_t i = 0; i < 3; ++i) voice.push_back(voicePayload({0xfc, i, uint8_t(i * 7)}));
    for (const auto& v : voice) a.Send(kUDPVoice, v);

    Bytes talker = Build().u32(100).str("A1AAA").b;
    auto bs = b.tcp.Expect(kMsgTalkerStart);
    auto cs = c.tcp.Expect(kMsgTalkerStart);
    ASSERT_TRUE(bs && cs);
    EXPECT_EQ(bs->payload, talker);
    EXPECT_EQ(cs->payload, talker);
    for (size_t i = 0; i < voice.size(); ++i) {
        SCOPED_TRACE(i);
        auto d = b.udp.Recv();
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, plainDatagram(kUDPVoice, b.id, uint16_t(i), voice[i]));  // B's ID, B's sequence
        auto o = c.Recv();
        ASSERT_TRUE(o);
        EXPECT_EQ(o->type, kUDPVoice);
        EXPECT_EQ(o->payload, voice[i]);
        EXPECT_EQ(o->counter, i + 1);  // the registration acknowledgement used 0
    }
    EXPECT_FALSE(far.udp.Recv(100ms));

    a.Send(kUDPFlush);
    auto flushed = a.udp.Recv();
    ASSERT_TRUE(flushed);
    EXPECT_EQ(u16at(*flushed, 0), kUDPFlushed);
    EXPECT_EQ(u16at(*flushed, 2), a.id);
    auto bstop = b.tcp.Expect(kMsgTalkerStop);
    ASSERT_TRUE(bstop);
    EXPECT_EQ(bstop->payload, talker);
    EXPECT_TRUE(c.tcp.Expect(kMsgTalkerStop));
    Record r = peer->Snapshot();
    for (const auto& s : r.logins())
        if (s.clientID == a.id) {
            EXPECT_TRUE(r.sentOf(kMsgTalkerStart, s.id).empty()) << "the talker hears itself";
        }

    // The sealed station talks; its over ends by the time-out.
    Bytes v3voice = voicePayload({1, 2, 3, 4});
    c.Send(kUDPVoice, v3voice);
    auto ad = a.udp.Recv();
    ASSERT_TRUE(ad);
    EXPECT_EQ(*ad, plainDatagram(kUDPVoice, a.id, 1, v3voice));  // after kUDPFlushed (0)
    auto bd = b.udp.Recv();
    ASSERT_TRUE(bd);
    EXPECT_EQ(*bd, plainDatagram(kUDPVoice, b.id, 3, v3voice));
    EXPECT_EQ(payloadOf(a.tcp.Expect(kMsgTalkerStart)), Build().u32(100).str("C1CCC").b);
    auto t0 = std::chrono::steady_clock::now();
    auto stop = a.tcp.Expect(kMsgTalkerStop);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->payload, Build().u32(100).str("C1CCC").b);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST_F(Voice, BusyGroupAndForeignAddressesAreNotRelayed) {
    V2Station a(*peer, "A1AAA", 100), b(*peer, "B1BBB", 100);
    ASSERT_TRUE(a.id && b.id);
    a.Send(kUDPVoice, voicePayload({1}));
    ASSERT_TRUE(b.udp.Recv());
    b.Send(kUDPVoice, voicePayload({2}));  // A holds the group
    EXPECT_FALSE(a.udp.Recv(150ms));

    UdpClient spoof(peer->port());
    spoof.Send(plainDatagram(kUDPVoice, a.id, 50, voicePayload({3})));  // A's ID, another address
    ASSERT_TRUE(peer->WaitFor([](const Record& r) { return !r.datagrams.back().accepted; }, 1s));
    EXPECT_FALSE(b.udp.Recv(150ms));
}

TEST_F(Voice, EchoGroupPlaysAnOverBackToItsSender) {
    V2Station e(*peer, "E1EEE", 9990), other(*peer, "O1OOO", 9990);
    ASSERT_TRUE(e.id && other.id);
    std::vector<Bytes> voice;
    for (uint8_t i = 0; i < 5; ++i) voice.push_back(voicePayload({i, 0x55}));
    for (const auto& v : voice) e.Send(kUDPVoice, v);
    e.Send(kUDPFlush);
    ASSERT_TRUE(e.udp.RecvPlain(kUDPFlushed));
    auto start = e.tcp.Expect(kMsgTalkerStart);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->payload, Build().u32(9990).str("E1EEE").b);
    std::vector<std::chrono::steady_clock::time_point> at;
    for (size_t i = 0; i < voice.size(); ++i) {
        auto d = e.udp.Recv();
        ASSERT_TRUE(d);
        at.push_back(std::chrono::steady_clock::now());
        EXPECT_EQ(Bytes(d->begin() + 6, d->end()), voice[i]);
        EXPECT_EQ(u16at(*d, 2), e.id);
    }
    EXPECT_GE(at.back() - at.front(), 60ms);  // 4 gaps of 20 ms, loosely
    EXPECT_TRUE(e.tcp.Expect(kMsgTalkerStop));
    EXPECT_FALSE(other.udp.Recv(100ms));  // the echo is private
}

TEST_F(Voice, InjectionReachesEveryStationOfTheGroup) {
    V2Station a(*peer, "A1AAA", 100);
    V3Station c(*peer, "C1CCC", 100);
    ASSERT_TRUE(a.id && c.id);
    Bytes opus{0x78, 0x01, 0x02};
    peer->SendVoice(100, opus, "N9INJ");
    Bytes talker = Build().u32(100).str("N9INJ").b;
    EXPECT_EQ(payloadOf(a.tcp.Expect(kMsgTalkerStart)), talker);
    EXPECT_EQ(payloadOf(c.tcp.Expect(kMsgTalkerStart)), talker);
    EXPECT_EQ(bytesOf(a.udp.Recv()), plainDatagram(kUDPVoice, a.id, 0, voicePayload(opus)));
    auto o = c.Recv();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->payload, voicePayload(opus));
    peer->SendVoice(100, opus, "N9INJ");  // same over: no second announcement
    ASSERT_TRUE(a.udp.Recv());
    ASSERT_TRUE(c.Recv());
    peer->EndOver(100);
    auto stop = a.tcp.Read();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->type, kMsgTalkerStop);
    EXPECT_EQ(stop->payload, talker);
    EXPECT_EQ(payloadOf(c.tcp.Expect(kMsgTalkerStop)), talker);

    peer->SendTalkerStart(100, "X1XXX");
    EXPECT_EQ(payloadOf(c.tcp.Expect(kMsgTalkerStart)), Build().u32(100).str("X1XXX").b);

    ConnId aConn = 0, cConn = 0;
    for (const auto& s : peer->Snapshot().logins()) (s.clientID == a.id ? aConn : cConn) = s.id;
    ASSERT_TRUE(peer->SendDatagram(aConn, {9, 9, 9}));
    EXPECT_EQ(bytesOf(a.udp.Recv()), (Bytes{9, 9, 9}));
    ASSERT_TRUE(peer->SendUDP(cConn, kUDPHeartbeat, {}));
    auto hb = c.Recv();
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->type, kUDPHeartbeat);
    ASSERT_TRUE(peer->SendFrame(cConn, kMsgTalkerStop, talker));
    EXPECT_EQ(payloadOf(c.tcp.Expect(kMsgTalkerStop)), talker);
    EXPECT_FALSE(peer->SendFrame(999999, kMsgHeartbeat, {}));
}

// A station that selects another talk group is in it at once: nothing of the old group
// reaches it any more (the rest of its echo, voice the jitter still holds) and an over
// in progress in the new group is announced to it.
ConnId connOf(const Peer& peer, uint16_t clientID) {
    for (const auto& s : peer.Snapshot().logins())
        if (s.clientID == clientID) return s.id;
    return 0;
}

size_t voiceSentTo(const Record& r, ConnId id) {
    size_t n = 0;
    for (const auto& d : r.sentDatagrams) n += d.conn == id && d.type == kUDPVoice;
    return n;
}

TEST_F(Voice, ReselectionStopsTheOldGroupsEchoAtOnce) {
    peer->Configure([](Options& o) { o.echoSpacing = 30ms; });
    V2Station e(*peer, "E1EEE", 9990);
    ASSERT_TRUE(e.id);
    for (uint8_t i = 0; i < 20; ++i) e.Send(kUDPVoice, voicePayload({i, 0x55}));
    e.Send(kUDPFlush);
    ASSERT_TRUE(e.udp.RecvPlain(kUDPFlushed));
    ASSERT_TRUE(e.udp.RecvPlain(kUDPVoice)) << "the echo plays";
    const ConnId id = connOf(*peer, e.id);
    e.tcp.Send(kMsgSelectTalkGroup, Build().u32(100).b);
    size_t sent = 0;
    ASSERT_TRUE(peer->WaitFor(
        [&](const Record& r) {
            sent = voiceSentTo(r, id);
            auto s = r.session(id);
            return s && s->talkGroup == 100;
        },
        2s));
    ASSERT_LT(sent, 20u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(voiceSentTo(peer->Snapshot(), id), sent) << "echo of the old group after the switch";
}

TEST_F(Voice, ReselectionDropsVoiceTheJitterHolds) {
    peer->Configure([](Options& o) {
        o.jitter = 400ms;
        o.seed = 3;
    });
    V2Station a(*peer, "A1AAA", 100), b(*peer, "B1BBB", 100);
    ASSERT_TRUE(a.id && b.id);
    for (uint8_t i = 0; i < 5; ++i) a.Send(kUDPVoice, voicePayload({i}));
    ASSERT_TRUE(b.tcp.Expect(kMsgTalkerStart));
    b.tcp.Send(kMsgSelectTalkGroup, Build().u32(200).b);
    const ConnId id = connOf(*peer, b.id);
    size_t sent = 0;
    ASSERT_TRUE(peer->WaitFor(
        [&](const Record& r) {
            sent = voiceSentTo(r, id);
            auto s = r.session(id);
            return s && s->talkGroup == 200;
        },
        2s));
    ASSERT_LT(sent, 5u) << "the jitter let everything through before the switch";
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(voiceSentTo(peer->Snapshot(), id), sent) << "held voice of the old group after the switch";
}

TEST_F(Voice, ReselectionAnnouncesTheOverInProgress) {
    peer->Configure([](Options& o) { o.overTimeout = 5s; });
    V2Station a(*peer, "A1AAA", 100), b(*peer, "B1BBB", 200);
    ASSERT_TRUE(a.id && b.id);
    a.Send(kUDPVoice, voicePayload({1}));
    ASSERT_TRUE(peer->WaitFor(
        [](const Record& r) {
            for (const auto& d : r.datagrams)
                if (d.accepted && d.type == kUDPVoice) return true;
            return false;
        },
        1s));
    b.tcp.Send(kMsgSelectTalkGroup, Build().u32(100).b);
    EXPECT_EQ(payloadOf(b.tcp.Expect(kMsgTalkerStart, 500ms)), Build().u32(100).str("A1AAA").b);
    a.Send(kUDPVoice, voicePayload({2}));
    auto d = b.udp.Recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(Bytes(d->begin() + 6, d->end()), voicePayload({2}));
    // Selecting the group it is in announces nothing again.
    b.tcp.Send(kMsgSelectTalkGroup, Build().u32(100).b);
    EXPECT_FALSE(b.tcp.Expect(kMsgTalkerStart, 150ms));
}

}  // namespace
