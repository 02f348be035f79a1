// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The peer's v2 login and its misbehaviour knobs, checked byte by byte with a raw client.
#include <gtest/gtest.h>

#include "tools/reflector/tests/client.hpp"

namespace {

using namespace reflector;
using namespace rtest;

// Walks one whole v2 login over a raw connection and compares the frames as bytes. The challenge
// and the client ID are the two values the test can't know beforehand, so it reads them from the
// peer's frames and uses them to build what it expects next.
TEST(PeerV2, LoginExchangesExactBytes) {
    Peer peer(baseOptions());
    ASSERT_TRUE(peer.Start());
    TcpClient c(peer.port());
    ASSERT_TRUE(c.ok());

    c.Send(kMsgVersion, Build().u16(2).u16(0).b);
    auto ch = c.Expect(kMsgChallenge);
    ASSERT_TRUE(ch);
    EXPECT_EQ(c.lastLength, 24u);  // type, u16 20, 20 bytes
    ASSERT_EQ(ch->payload.size(), 22u);
    EXPECT_EQ(ch->payload[0], 0);
    EXPECT_EQ(ch->payload[1], 20);
    // The first two payload bytes are the length of the blob, 0 and 20. They are dropped because
    // the HMAC covers the 20 challenge bytes alone.
    Bytes challenge(ch->payload.begin() + 2, ch->payload.end());

    Bytes answer = Build().str("N0CALL").blob(hmacSHA1("secret", challenge)).b;
    c.Send(kMsgChallengeAnswer, answer);
    auto ok = c.Expect(kMsgLoginOK);
    ASSERT_TRUE(ok);
    auto info = c.Expect(kMsgServerInfo);
    ASSERT_TRUE(info);
    Parse p(info->payload);
    EXPECT_EQ(p.u16(), 0);
    uint16_t id = p.u16();
    EXPECT_NE(id, 0);
    // With the ID read out, the whole payload can be rebuilt and compared, which also catches
    // stray bytes at the end. After the ID come two lists, each led by its count: an empty one,
    // then the codecs with the single entry OPUS.
    EXPECT_EQ(info->payload, Build().u16(0).u16(id).u16(0).u16(1).str("OPUS").b);

    Bytes identity = Build().str(R"({"sw":"orvalink","swVer":"1.0.0","projVer":"1.0.0"})").b;
    c.Send(kMsgIdentity, identity);
    c.Send(kMsgSelectTalkGroup, Build().u32(4000).b);
    // No reply is awaited for the identity or the talk group, so the test polls the peer's record
    // until 4000 shows up. Taking the snapshot straight after sending could miss frames still on
    // their way.
    ASSERT_TRUE(peer.WaitFor(
        [](const Record& r) {
            auto l = r.logins();
            return l.size() == 1 && l[0].talkGroup == 4000;
        },
        2s));

    Record r = peer.Snapshot();
    const Session s = r.logins()[0];
    EXPECT_EQ(s.callsign, "N0CALL");
    EXPECT_EQ(s.clientID, id);
    EXPECT_EQ(s.major, 2);
    // Four frames were sent: version, challenge answer, identity and talk group. The count is
    // asserted first because the indexes below depend on it.
    ASSERT_EQ(r.received.size(), 4u);
    EXPECT_EQ(r.received[0].type, kMsgVersion);
    EXPECT_EQ(r.received[1].payload, answer);
    EXPECT_EQ(r.received[2].payload, identity);
    EXPECT_EQ(r.received[3].payload, Build().u32(4000).b);
    EXPECT_EQ(r.sentOf(kMsgChallenge).at(0).payload, ch->payload);
}

TEST(PeerV2, ClientIDsAreUniquePerConnection) {
    Peer peer(baseOptions());
    ASSERT_TRUE(peer.Start());
    TcpClient a(peer.port()), b(peer.port()), c(peer.port());
    // The first two clients share a callsign, so an ID derived from the callsign alone would fail
    // here. The three connections stay open together, which makes the IDs distinct among live
    // clients.
    uint16_t ia = loginV2(a, "N1AAA"), ib = loginV2(b, "N1AAA"), ic = loginV2(c, "N1CCC");
    EXPECT_NE(ia, 0);
    EXPECT_NE(ib, 0);
    EXPECT_NE(ic, 0);
    EXPECT_NE(ia, ib);
    EXPECT_NE(ib, ic);
    EXPECT_NE(ia, ic);
}

// One login attempt. The two key members configure the peer, while usedKey is what the client
// signs with, so a row can make them disagree. The default refusal text lets a row leave out the
// last member.
struct AnswerCase {
    const char* name;
    std::map<std::string, std::string> keys;
    std::optional<std::string> shared;
    std::string callsign, usedKey;
    bool accepted;
    std::string refusalText = "Access denied";
};

TEST(PeerV2, ChallengeAnswerIsCheckedAgainstTheCallsignsKey) {
    const AnswerCase cases[] = {
        {"shared key", {}, "secret", "N0CALL", "secret", true},
        {"per-callsign key", {{"N0CALL", "k1"}}, std::nullopt, "N0CALL", "k1", true},
        {"per-callsign key wins over the shared one", {{"N0CALL", "k1"}}, "secret", "N0CALL", "secret", false},
        {"key differs in case", {}, "secret", "N0CALL", "Secret", false},
        {"callsign without a key", {{"N0CALL", "k1"}}, std::nullopt, "N1XYZ", "k1", false},
        {"long refusal is cut to the 64-byte pre-login limit",
         {},
         "secret",
         "N0CALL",
         "nope",
         false,
         std::string(100, 'x')},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Options o = baseOptions();
        o.authKeys = tc.keys;
        o.authKey = tc.shared;
        o.refusalText = tc.refusalText;
        Peer peer(o);
        ASSERT_TRUE(peer.Start());
        TcpClient c(peer.port());
        c.Send(kMsgVersion, Build().u16(2).u16(0).b);
        auto ch = c.Expect(kMsgChallenge);
        ASSERT_TRUE(ch);
        c.Send(kMsgChallengeAnswer, Build().str(tc.callsign).blob(hmacSHA1(tc.usedKey, Parse(ch->payload).blob())).b);
        auto f = c.Read();
        ASSERT_TRUE(f);
        if (tc.accepted) {
            EXPECT_EQ(f->type, kMsgLoginOK);
            continue;
        }
        ASSERT_EQ(f->type, kMsgReflectorError);
        EXPECT_LE(c.lastLength, 64u);
        std::string text = Parse(f->payload).str();
        EXPECT_EQ(text, tc.refusalText.substr(0, 60));
        EXPECT_TRUE(c.WaitClosed());
        EXPECT_TRUE(peer.Snapshot().logins().empty());
    }
}

// One version offer and the answer it should get. The replies are keyed by major version, and a
// version without an entry gets the peer's ordinary behaviour.
struct VersionCase {
    const char* name;
    std::map<uint16_t, VersionReply> replies;
    uint16_t offered;
    uint16_t wantType;
    Bytes wantPayload;  // empty: not compared
};

TEST(PeerV2, VersionIsAnsweredByTheConfiguredReply) {
    const VersionCase cases[] = {
        {"v2 downgraded to 3.0", {{2, VersionReply::Downgrade(3, 0)}}, 2, kMsgDowngrade, Build().u16(3).u16(0).b},
        {"v3 refused with a text",
         {{3, VersionReply::Error("Unsupported protocol version 3.0. May be at most 2.0.")}},
         3,
         kMsgReflectorError,
         Build().str("Unsupported protocol version 3.0. May be at most 2.0.").b},
        {"a reply for v3 leaves v2 alone", {{3, VersionReply::Downgrade(2, 0)}}, 2, kMsgChallenge, {}},
        {"unknown major",
         {},
         4,
         kMsgReflectorError,
         Build().str("Unsupported protocol version 4.0. May be at most 3.0.").b},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Options o = baseOptions();
        o.versionReplies = tc.replies;
        Peer peer(o);
        ASSERT_TRUE(peer.Start());
        TcpClient c(peer.port());
        c.Send(kMsgVersion, Build().u16(tc.offered).u16(0).b);
        auto f = c.Read();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type, tc.wantType);
        if (!tc.wantPayload.empty()) {
            EXPECT_EQ(f->payload, tc.wantPayload);
        }
    }
}

// One fault. The first function changes the options before the peer is built from them; the second
// runs once the client has sent its version, and judges what arrives.
struct KnobCase {
    const char* name;
    std::function<void(Options&)> set;
    std::function<void(TcpClient&)> check;
};

TEST(PeerV2, MisbehaviourKnobs) {
    auto answer = [](TcpClient& c) {
        auto ch = c.Expect(kMsgChallenge);
        ASSERT_TRUE(ch);
        c.Send(kMsgChallengeAnswer, Build().str("N0CALL").blob(hmacSHA1("secret", Parse(ch->payload).blob())).b);
    };
    const KnobCase cases[] = {
        {"silent after the version: not even heartbeats",
         [](Options& o) {
             o.silentAfterVersion = true;
             o.tcpHeartbeat = 20ms;
         },
         [](TcpClient& c) { EXPECT_FALSE(c.Read(150ms, true)); }},
        {"no server info after the login", [](Options& o) { o.sendServerInfo = false; },
         [&](TcpClient& c) {
             answer(c);
             EXPECT_TRUE(c.Expect(kMsgLoginOK));
             EXPECT_FALSE(c.Read(150ms));
         }},
        {"codec list without OPUS",
         [](Options& o) {
             o.codecs = {"opus", "PCM"};
         },
         [&](TcpClient& c) {
             answer(c);
             ASSERT_TRUE(c.Expect(kMsgLoginOK));
             auto info = c.Expect(kMsgServerInfo);
             ASSERT_TRUE(info);
             Parse p(info->payload);
             p.u16(), p.u16(), p.strList();
             EXPECT_EQ(p.strList(), (std::vector<std::string>{"opus", "PCM"}));
         }},
        {"a short challenge instead of the real one",
         [](Options& o) {
             o.injections = {{LoginPoint::Challenge, kMsgChallenge, Build().blob(Bytes(19, 7)).b, true}};
         },
         [](TcpClient& c) {
             auto ch = c.Expect(kMsgChallenge);
             ASSERT_TRUE(ch);
             EXPECT_EQ(ch->payload, Build().blob(Bytes(19, 7)).b);
             EXPECT_FALSE(c.Read(150ms));
         }},
        {"server info before the login is accepted, then the login goes on",
         [](Options& o) {
             o.injections = {{LoginPoint::LoginOK, kMsgServerInfo, Build().u16(0).u16(9).b, false}};
         },
         [&](TcpClient& c) {
             answer(c);
             auto early = c.Read();
             ASSERT_TRUE(early);
             EXPECT_EQ(early->type, kMsgServerInfo);
             EXPECT_EQ(early->payload, Build().u16(0).u16(9).b);
             EXPECT_TRUE(c.Expect(kMsgLoginOK));
             EXPECT_TRUE(c.Expect(kMsgServerInfo));
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Options o = baseOptions();
        o.tcpHeartbeat = 0ms;
        tc.set(o);
        Peer peer(o);
        ASSERT_TRUE(peer.Start());
        TcpClient c(peer.port());
        c.Send(kMsgVersion, Build().u16(2).u16(0).b);
        tc.check(c);
    }
}

TEST(PeerV2, HeartbeatsKeepBothPathsAliveAndCanBeSwitchedOff) {
    Options o = baseOptions();
    o.tcpHeartbeat = 50ms;
    o.kUDPHeartbeat = 50ms;
    Peer peer(o);
    ASSERT_TRUE(peer.Start());
    TcpClient c(peer.port());
    uint16_t id = loginV2(c, "N0CALL");
    ASSERT_NE(id, 0);
    auto hb = c.Read(1000ms, true);
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->type, kMsgHeartbeat);
    EXPECT_TRUE(hb->payload.empty());

    // The first plain datagram fixes the station's address; keep-alives follow with its
    // client ID and the peer's own sequence numbers.
    UdpClient u(peer.port());
    u.Send(plainDatagram(kUDPHeartbeat, id, 0));
    auto d1 = u.RecvPlain(kUDPHeartbeat, 1000ms);
    auto d2 = u.RecvPlain(kUDPHeartbeat, 1000ms);
    ASSERT_TRUE(d1 && d2);
    EXPECT_EQ(*d1, plainDatagram(kUDPHeartbeat, id, 0));
    EXPECT_EQ(*d2, plainDatagram(kUDPHeartbeat, id, 1));

    Options off = baseOptions();
    off.tcpHeartbeat = 0ms;
    off.kUDPHeartbeat = 0ms;
    Peer quiet(off);
    ASSERT_TRUE(quiet.Start());
    TcpClient q(quiet.port());
    uint16_t qid = loginV2(q, "N0CALL");
    ASSERT_NE(qid, 0);
    UdpClient qu(quiet.port());
    qu.Send(plainDatagram(kUDPHeartbeat, qid, 0));
    EXPECT_FALSE(q.Read(150ms, true));
    EXPECT_FALSE(qu.Recv(100ms));
}

TEST(PeerV2, HookSeesFramesFirstAndCanAnswer) {
    Options o = baseOptions();
    // The mutex and the string are shared with the hook, which refers to them directly. They are
    // declared before the peer and so are destroyed after it, which keeps those references valid
    // for as long as the peer exists.
    std::mutex mu;
    std::string seen;
    o.onFrame = [&](Conn& c, uint16_t type, const Bytes&) {
        // Returning false passes the frame on to the peer's normal handling. The login frames need
        // this, or the login further down could not complete.
        if (type != kMsgSelectTalkGroup) return false;
        {
            std::lock_guard l(mu);
            // For this client the pieces join to "N0CALL/2/1": callsign, major version, and 1
            // because the client ID is not zero.
            seen = c.callsign() + "/" + std::to_string(c.major()) + "/" + std::to_string(c.clientID() != 0);
        }
        (void)c.Send(102, Build().str("hooked").b);
        return true;
    };
    Peer peer(o);
    ASSERT_TRUE(peer.Start());
    TcpClient c(peer.port());
    ASSERT_NE(loginV2(c, "N0CALL"), 0);
    c.Send(kMsgSelectTalkGroup, Build().u32(7).b);
    auto f = c.Expect(102);
    ASSERT_TRUE(f);
    EXPECT_EQ(Parse(f->payload).str(), "hooked");
    {
        std::lock_guard l(mu);
        EXPECT_EQ(seen, "N0CALL/2/1");
    }
    EXPECT_EQ(peer.Snapshot().logins().at(0).talkGroup, 0u);  // handled by the hook alone
}

TEST(PeerV2, RestartsOnTheSamePortWithTheSameCA) {
    Options o = baseOptions();
    o.authority.reset();  // generated at the first Start, kept by the peer
    Peer peer(o);
    ASSERT_TRUE(peer.Start());
    // Port and bundle are noted while the first run is up, to be compared after the restart.
    uint16_t port = peer.port();
    std::string bundle = peer.authority().bundlePEM();
    {
        TcpClient c(port);
        ASSERT_NE(loginV2(c, "N0CALL"), 0);
        // The connection is closed and seen to be closed before the peer stops, so the restart
        // begins without the old client.
        peer.CloseAll();
        EXPECT_TRUE(c.WaitClosed());
        peer.Stop();
    }
    ASSERT_TRUE(peer.Start());
    EXPECT_EQ(peer.port(), port);
    EXPECT_EQ(peer.authority().bundlePEM(), bundle);
    TcpClient c(port);
    EXPECT_NE(loginV2(c, "N0CALL"), 0);
    // One connection before the restart and one after it: the record carries on across Stop and
    // Start.
    EXPECT_EQ(peer.Snapshot().connections(), 2u);
}

TEST(PeerV2, ListensOnIPv6) {
    Options o = baseOptions();
    o.listenAddress = "::1";
    Peer peer(o);
    auto st = peer.Start();
    if (!st) GTEST_SKIP() << "no IPv6 loopback: " << st.error().text();
    TcpClient c(peer.port(), "::1");
    uint16_t id = loginV2(c, "N0CALL");
    ASSERT_NE(id, 0);
    UdpClient u(peer.port(), "::1");
    u.Send(plainDatagram(kUDPHeartbeat, id, 0));
    ASSERT_TRUE(peer.WaitFor([](const Record& r) { return !r.datagrams.empty() && r.datagrams[0].accepted; }, 2s));
    EXPECT_EQ(peer.Snapshot().datagrams[0].from.rfind("[::1]:", 0), 0u);
}

}  // namespace
