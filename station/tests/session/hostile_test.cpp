// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Sessions against reflectors unlike the friendly default: a busy one with a long
// station list, one that repeats frames, floods the TLS hand-over, skips TLS, or hands
// out client ID 0; and the ends of the datagram counters.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>

#include "internal/net/net.hpp"
#include "internal/opus/opus.hpp"
#include "station/cipher.hpp"
#include "station/session.hpp"
#include "station/tests/session/harness.hpp"

using namespace station;
using namespace testing_session;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

size_t entries(const char* dir) {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

Bytes serverInfo(uint16_t clientID) {
    Bytes b;
    appendU16(b, 0);
    appendU16(b, clientID);
    appendU16(b, 0);  // no stations
    appendU16(b, 1);
    appendString(b, "OPUS");
    return b;
}

struct Hostile : PeerAndStation {
    size_t received(uint16_t type) { return peer->Snapshot().receivedOf(type).size(); }
    // Sends a frame from the peer and waits until the station's loop handled it.
    void peerSends(reflector::ConnId id, uint16_t type, const Bytes& payload) {
        ASSERT_TRUE(ts->afterTurns(1, [&] { ASSERT_TRUE(peer->SendFrame(id, type, payload)); }));
    }
    // Closes the reflector's side and waits for the station to dial again and log in.
    void expectReconnect() {
        size_t before = peer->Snapshot().connections();
        peer->CloseAll();
        ASSERT_TRUE(eventually([&] { return st().connection == kDisconnected; })) << "the session did not end";
        ASSERT_TRUE(ts->clock().BlockUntil(1));
        ts->clock().Advance(2s);
        ASSERT_TRUE(connected()) << st().detail;
        EXPECT_GT(peer->Snapshot().connections(), before);
    }
};

}  // namespace

TEST_F(Hostile, BusyV2ReflectorIsJoinedHoweverItsFramesArrive) {
    std::vector<std::string> stations;
    for (int i = 0; i < 40; ++i) {
        char call[16];
        std::snprintf(call, sizeof call, "Q%dBUSY%02d", i % 10, i);
        stations.emplace_back(call);
    }
    struct Case {
        const char* name;
        reflector::Pacing pacing;
    } cases[] = {
        {"separate writes", reflector::Pacing::Separate},
        {"one segment", reflector::Pacing::OneSegment},
        {"300 ms apart", reflector::Pacing::Gap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = quietPeer();
        o.stations = stations;
        o.loginPacing = c.pacing;
        o.loginGap = 300ms;
        startPeer(o);
        startStation();
        ASSERT_TRUE(connected()) << st().detail;
        // The peer notes a frame once its write returned, which can be after the station
        // has read it.
        ASSERT_TRUE(peer->WaitFor([](const reflector::Record& r) { return !r.sentOf(kMsgServerInfo).empty(); }, 2s));
        auto rec = peer->Snapshot();
        EXPECT_EQ(rec.connections(), 1u);
        ASSERT_EQ(rec.sentOf(kMsgServerInfo).size(), 1u);
        EXPECT_GT(rec.sentOf(kMsgServerInfo)[0].payload.size(), 300u);
        stopAll();
    }
}

// A repeated kMsgServerInfo (and, on v3, kMsgUDPReady) once the voice path is up is
// ignored: no second identity or key, no second voice socket or reader, and the session
// still ends cleanly.
TEST_F(Hostile, RepeatedServerInfoIsIgnoredOnceTheVoicePathIsUp) {
    for (bool v3 : {false, true}) {
        SCOPED_TRACE(v3 ? "v3" : "v2");
        auto o = quietPeer();
        o.repeatServerInfo = 2;
        startPeer(o);
        startStation(v3 ? Hostile::v3() : StationConfig{});
        ASSERT_TRUE(connected()) << st().detail;
        ASSERT_TRUE(joined(*peer, "Q0ABC"));
        EXPECT_EQ(received(kMsgIdentity), 1u);

        size_t fds = entries("/proc/self/fd"), tasks = entries("/proc/self/task");
        auto id = openConn();
        uint16_t cid = peer->Snapshot().session(id)->clientID;
        for (int i = 0; i < 3; ++i) {
            peerSends(id, kMsgServerInfo, serverInfo(cid));
            if (v3) peerSends(id, kMsgUDPReady, {});
        }
        EXPECT_LE(entries("/proc/self/fd"), fds);
        EXPECT_LE(entries("/proc/self/task"), tasks);
        EXPECT_EQ(received(kMsgIdentity), 1u);
        EXPECT_EQ(st().connection, kConnected);
        // The voice path is the one set up first: the station's voice still reaches the
        // reflector under the first identity's key.
        ts->st().HoldButton();
        ts->st().WriteMicrophone(std::vector<int16_t>(320, 1000));
        EXPECT_TRUE(peer->WaitFor(
            [&](const reflector::Record& r) {
                for (auto& d : r.datagrams)
                    if (d.conn == id && d.accepted && d.type == 101) return true;
                return false;
            },
            2s));
        ts->st().ReleaseButton();
        expectReconnect();
        stopAll();
        std::error_code ec;
        fs::remove_all(tmp.path / "a", ec);
    }
}

// Frames in clear right after kMsgStartEncryption fill the frame queue while the session
// waits for the hand-over; at the deadline the session still ends.
TEST_F(Hostile, FloodAfterStartEncryptionEndsAtTheTlsDeadline) {
    auto o = quietPeer();
    o.framesAfterStartEncryption.assign(12, {kMsgHeartbeat, {}});
    startPeer(o);
    startStation(v3());
    ASSERT_TRUE(peer->WaitFor([](const reflector::Record& r) { return !r.sentOf(kMsgStartEncryption).empty(); }, 5s));
    // The hand-over either fails at once on the frames in clear or waits for its deadline
    // (then the session's timer and the hand-over's are pending).
    ASSERT_TRUE(eventually([&] { return st().connection == kDisconnected || ts->clock().Pending() >= 2; }));
    if (st().connection != kDisconnected) ts->clock().Advance(15s);
    ASSERT_TRUE(eventually([&] { return st().connection == kDisconnected; })) << st().detail;
    EXPECT_EQ(st().detail, "TLS handshake failed");
}

// Before the TLS hand-over a v3 station takes no login step: a peer that skips it (or
// anyone on the path) gets no challenge answer, no CSR, no identity with the voice key,
// and cannot plant a certificate. Heartbeats and the reflector's error keep their meaning.
TEST_F(Hostile, V3LoginStepsInClearAreAProtocolError) {
    Bytes challenge;
    appendBlob(challenge, Bytes(20, 0x42));
    Bytes cert;
    appendString(cert, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    Bytes denied;
    appendString(denied, "Access denied");
    using reflector::Injection;
    using reflector::LoginPoint;
    struct Case {
        const char* name;
        std::vector<Injection> instead;  // of kMsgStartEncryption
        std::string detail;
    } cases[] = {
        {"challenge", {{LoginPoint::StartEncryption, kMsgChallenge, challenge, true}}, "Protocol error"},
        {"login accepted", {{LoginPoint::StartEncryption, kMsgLoginOK, {}, true}}, "Protocol error"},
        {"login accepted and server info",
         {{LoginPoint::StartEncryption, kMsgLoginOK, {}, true},
          {LoginPoint::StartEncryption, kMsgServerInfo, serverInfo(7), true}},
         "Protocol error"},
        {"certificate request", {{LoginPoint::StartEncryption, kMsgCSRRequest, {}, true}}, "Protocol error"},
        {"certificate", {{LoginPoint::StartEncryption, kMsgCertificate, cert, true}}, "Protocol error"},
        {"reflector error", {{LoginPoint::StartEncryption, kMsgReflectorError, denied, true}}, "Access denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = quietPeer();
        o.injections = c.instead;
        startPeer(o);
        startStation(v3());
        ASSERT_TRUE(eventually([&] { return st().detail == c.detail; })) << st().detail;
        EXPECT_EQ(st().connection, kDisconnected);
        auto rec = peer->Snapshot();
        for (uint16_t t : {kMsgChallengeAnswer, kMsgCSR, kMsgIdentity}) EXPECT_TRUE(rec.receivedOf(t).empty()) << t;
        EXPECT_FALSE(fs::exists(certs() / "cert.pem"));
        stopAll();
        std::error_code ec;
        fs::remove_all(tmp.path / "a", ec);
    }
}

// Frames read in clear stay frames in clear when the hand-over that follows succeeds.
TEST_F(Hostile, V3FramesInClearAfterStartEncryptionDoNotCountAsInsideTls) {
    Bytes cert;
    appendString(cert, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    auto o = quietPeer();
    o.framesAfterStartEncryption = {{kMsgLoginOK, {}}, {kMsgCertificate, cert}};
    startPeer(o);
    startStation(v3());
    // The reader takes the frames in clear before the hand-over (the usual order), or
    // they reach the handshake and spoil it.
    ASSERT_TRUE(eventually([&] { return st().detail == "Protocol error" || st().detail == "TLS handshake failed"; }))
        << st().detail;
    EXPECT_EQ(st().connection, kDisconnected);
    EXPECT_FALSE(fs::exists(certs() / "cert.pem"));
}

// Client ID 0 would give the station the reflector's IVs under the same key.
TEST_F(Hostile, V3ClientIDZeroIsRefused) {
    auto o = quietPeer();
    o.clientID = 0;
    startPeer(o);
    startStation(v3());
    ASSERT_TRUE(eventually([&] { return st().detail == "Protocol error"; }, 10s)) << st().detail;
    EXPECT_EQ(st().connection, kDisconnected);
    EXPECT_TRUE(peer->Snapshot().receivedOf(kMsgIdentity).empty());
}

// A new login brings a new datagram key (the transmit counter starts again under it; the
// end of the counters is in the voice link's own test).
TEST_F(Hostile, V3EachLoginHasItsOwnVoiceKey) {
    startPeer();
    startStation(v3());
    ASSERT_TRUE(connected()) << st().detail;
    ASSERT_TRUE(joined(*peer, "Q0ABC"));
    const VoiceKeys first = voiceKeys(*peer);
    ASSERT_EQ(first.key.size(), 16u);
    expectReconnect();
    ASSERT_TRUE(joined(*peer, "Q0ABC"));
    const VoiceKeys second = voiceKeys(*peer);
    ASSERT_EQ(second.key.size(), 16u);
    EXPECT_NE(second.key, first.key);
    // The new session's voice starts at counter 1.
    peer->ClearRecord();
    ts->st().HoldButton();
    ts->st().WriteMicrophone(std::vector<int16_t>(320, 1000));
    ASSERT_TRUE(peer->WaitFor(
        [](const reflector::Record& r) {
            for (auto& d : r.datagrams)
                if (d.accepted && d.type == 101) return true;
            return false;
        },
        2s));
    for (auto& d : peer->Snapshot().datagrams) {
        if (!d.accepted || d.type != 101) continue;
        uint32_t c = uint32_t(d.raw[0]) << 24 | uint32_t(d.raw[1]) << 16 | uint32_t(d.raw[2]) << 8 | d.raw[3];
        EXPECT_EQ(c, 1u);
        break;
    }
    ts->st().ReleaseButton();
}

// After the last receive counter nothing opens again: replay stays closed.
TEST_F(Hostile, V3ReceiveCounterDoesNotWrap) {
    startPeer();
    startStation(v3());
    ASSERT_TRUE(connected()) << st().detail;
    auto id = openConn();
    Bytes voice;
    appendU16(voice, 101);
    appendBlob(voice, *opus::Encoder::Create()->Encode(std::vector<int16_t>(320, 1000)));
    const VoiceKeys keys = voiceKeys(*peer);
    ASSERT_EQ(keys.key.size(), 16u);
    auto make = [&](uint32_t counter) {
        return *sealDatagram(keys.key, keys.prefix, 0, counter, counterAAD(counter), voice);
    };
    auto deliver = [&](const Bytes& d) {
        ASSERT_TRUE(ts->afterTurns(1, [&] { ASSERT_TRUE(peer->SendDatagram(id, d)); }));
    };
    // Voice that counts makes the room busy: a press then is refused.
    auto counted = [&] {
        ts->st().HoldButton();
        bool busy = st().busy;
        ts->st().ReleaseButton();
        return busy;
    };
    // Three seconds after the last voice the room is free again.
    auto quiet = [&] { ASSERT_TRUE(ts->advanceAndSettle(3s + 1ms)); };
    deliver(make(0xFFFFFFFF));
    ASSERT_TRUE(counted());
    quiet();
    ASSERT_FALSE(counted());
    for (uint32_t old : {0u, 1u, 5u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        deliver(make(old));
        EXPECT_FALSE(counted()) << old;
    }
}

// A resolver that does not answer until the test ends.
struct SilentResolver : Hostile {
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool called = false, open = false;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    void SetUp() override {
        net::setResolver([g = gate](const std::string&, const std::string&) -> errors::Result<std::vector<net::Addr>> {
            std::unique_lock l(g->mu);
            g->called = true;
            g->cv.notify_all();
            g->cv.wait(l, [&] { return g->open; });
            return errors::fail("no answer");
        });
    }
    void TearDown() override {
        stopAll();
        {
            std::lock_guard l(gate->mu);
            gate->open = true;
            gate->cv.notify_all();
        }
        net::setResolver(nullptr);
    }
    bool resolving() {
        std::unique_lock l(gate->mu);
        return gate->cv.wait_for(l, 5s, [&] { return gate->called; });
    }
    void startByName() {
        startPeer();
        StationConfig c;
        c.host = "reflector.test";
        startStation(c);
        ASSERT_TRUE(resolving());
        ASSERT_TRUE(ts->clock().BlockUntil(1));  // the dial's time limit
    }
};

TEST_F(SilentResolver, TheDialTimeLimitCoversResolving) {
    startByName();
    ASSERT_EQ(st().connection, kConnecting);
    ts->clock().Advance(5s);
    ASSERT_TRUE(eventually([&] { return st().connection == kDisconnected; })) << st().detail;
    // The pause before the next attempt is running.
    EXPECT_TRUE(ts->clock().BlockUntil(1));
}

TEST_F(SilentResolver, StoppingDoesNotWaitForTheResolver) {
    startByName();
    auto stopped = std::async(std::launch::async, [&] { ts->Stop(); });
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

TEST_F(SilentResolver, SavingAnotherHostRedialsWithoutWaitingForTheResolver) {
    startByName();
    auto form = ts->st().Config().form;
    form.host = "127.0.0.1";
    ASSERT_TRUE(ts->st().Save(form));
    // No clock movement: the new attempt does not wait for the resolver or the pause.
    ASSERT_TRUE(connected()) << st().detail;
    EXPECT_EQ(peer->Snapshot().connections(), 1u);
}
