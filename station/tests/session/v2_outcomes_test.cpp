// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// How v2 sessions end: fallback, fatal stops, protocol errors, configuration changes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "station/session.hpp"
#include "station/tests/session/harness.hpp"

using namespace station;
using namespace testing_session;
using namespace std::chrono_literals;

namespace {

struct Outcome : PeerAndStation {
    void start(reflector::Options o, StationConfig c = {}) {
        startPeer(o);
        startStation(c);
    }
    bool stoppedWith(const std::string& fatal) {
        return eventually([&] { return st().detail == fatal && st().connection == kDisconnected; });
    }
    // No further attempt however long the station waits.
    void expectNoMoreAttempts(size_t connections) {
        for (int i = 0; i < 3; ++i) ts->clock().Advance(5s);
        EXPECT_FALSE(peer->WaitFor([&](const reflector::Record& r) { return r.connections() > connections; }, 300ms));
    }
    std::vector<uint16_t> offeredMajors() {
        std::vector<uint16_t> out;
        for (auto& f : peer->Snapshot().receivedOf(kMsgVersion)) out.push_back(uint16_t(f.payload[1]));
        return out;
    }
};

}  // namespace

// The offer of 2 is answered with 3.0, so the station dials again with 3. That is answered with
// 2.0, the generation already tried, and the station stops instead of alternating for ever.
TEST_F(Outcome, DowngradeFallsBackOnceThenStops) {
    auto o = quietPeer();
    o.versionReplies[2] = reflector::VersionReply::Downgrade(3, 0);
    o.versionReplies[3] = reflector::VersionReply::Downgrade(2, 0);
    start(o);
    ASSERT_TRUE(stoppedWith("Unsupported protocol version 2.0"));
    EXPECT_EQ(offeredMajors(), (std::vector<uint16_t>{2, 3}));
    // The leading space and the newline pin the message as the complete end of a log line, so
    // extra text after it would fail the test.
    EXPECT_NE(ts->logText().find(" Unsupported protocol version 2.0\n"), std::string::npos);
    expectNoMoreAttempts(2);
}

TEST_F(Outcome, DowngradeToAnotherVersionIsFatal) {
    auto o = quietPeer();
    // From 2 the only way over is to exactly 3.0. An answer of 1.5 therefore ends the session
    // after the first offer, with the peer's version in the text.
    o.versionReplies[2] = reflector::VersionReply::Downgrade(1, 5);
    start(o);
    ASSERT_TRUE(stoppedWith("Unsupported protocol version 1.5"));
    EXPECT_EQ(offeredMajors(), (std::vector<uint16_t>{2}));
}

TEST_F(Outcome, ReflectorErrorTexts) {
    struct Case {
        std::string v2text;
        std::vector<uint16_t> majors;
        std::string fatal;
    } cases[] = {
        {"Unsupported protocol version 2.0. Must be at least 3.0.", {2, 3}, "v3 refused"},
        {"Unsupported protocol version 2.0. Must be at least 3.1.",
         {2},
         "Unsupported protocol version 2.0. Must be at least 3.1."},
        {"Callsign is banned", {2}, "Callsign is banned"},
        // What the reflector says is shown and logged in a safe form.
        {"Banned\n2020-01-01T00:00:00Z forged\x1b]0;t\x07", {2}, "Banned\\n2020-01-01T00:00:00Z forged\\x1b]0;t\\x07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v2text);
        auto o = quietPeer();
        o.versionReplies[2] = reflector::VersionReply::Error(c.v2text);
        o.versionReplies[3] = reflector::VersionReply::Error("v3 refused");
        start(o);
        ASSERT_TRUE(stoppedWith(c.fatal)) << st().detail;
        EXPECT_EQ(offeredMajors(), c.majors);
        EXPECT_NE(ts->logText().find(" " + c.fatal + "\n"), std::string::npos);
        stopAll();
    }
}

TEST_F(Outcome, MissingOpusIsFatalAndLogged) {
    auto o = quietPeer();
    // Lower-case "opus" doesn't count as OPUS: the codec name is compared with its case.
    o.codecs = {"PCM", "opus"};
    start(o);
    ASSERT_TRUE(stoppedWith("The reflector did not offer OPUS."));
    EXPECT_NE(ts->logText().find(" The reflector did not offer OPUS.\n"), std::string::npos);
    expectNoMoreAttempts(1);
}

TEST_F(Outcome, ProtocolErrorsEndTheSessionAndAreShownWhileDisconnected) {
    struct Case {
        const char* name;
        reflector::Injection inj;
    } cases[] = {
        {"server info before login", {reflector::LoginPoint::LoginOK, kMsgServerInfo, {0, 0, 0, 1, 0, 0, 0, 0}, true}},
        {"malformed info 112 after login", {reflector::LoginPoint::ServerInfo, 112, {0, 2, 1, 2, 3}, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = quietPeer();
        o.injections = {c.inj};
        start(o);
        ASSERT_TRUE(eventually([&] { return st().detail == "Protocol error"; })) << st().detail;
        EXPECT_EQ(st().connection, kDisconnected);
        // An ordinary error: a new attempt follows the 2-second pause.
        ASSERT_TRUE(eventually([&] { return ts->clock().Pending() >= 1; }));
        ts->clock().Advance(2s);
        EXPECT_TRUE(peer->WaitFor([](const reflector::Record& r) { return r.connections() >= 2; }, 2s));
        stopAll();
    }
}

TEST_F(Outcome, LoginWithoutServerInfoTimesOutAfterSixtySeconds) {
    auto o = answeringPeer();
    o.sendServerInfo = false;
    start(o);
    ASSERT_TRUE(peer->WaitFor([](const reflector::Record& r) { return !r.sentOf(kMsgLoginOK).empty(); }, 2s));
    // The loop's turns so far: the challenge, the login.
    ASSERT_TRUE(ts->st().WaitLoopIdle(1));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(ts->afterTurns(2, [&] { ts->clock().Advance(10s); }));
        EXPECT_EQ(st().connection, kConnecting);
    }
    ts->clock().Advance(10s);
    ASSERT_TRUE(eventually([&] { return st().detail == kNoAnswer; })) << st().detail;
    EXPECT_NE(ts->logText().find(" reason: udp receive timeout\n"), std::string::npos) << ts->logText();
}

// A changed connection setting logs in again, with a new talk group saved beside it.
TEST_F(Outcome, ChangedCallsignWhileConnectedRedialsAtOnce) {
    start(quietPeer());
    ASSERT_TRUE(eventually([&] { return st().connection == kConnected; }));
    auto form = ts->st().Config().form;
    form.callsign = "Q0NEW";
    form.talkGroup = 4242;
    ASSERT_TRUE(ts->st().Save(form));
    // No clock movement: the new attempt does not wait for the pause.
    ASSERT_TRUE(peer->WaitFor(
        [](const reflector::Record& r) {
            for (auto& f : r.receivedOf(kMsgSelectTalkGroup))
                if (f.payload == Bytes{0, 0, 0x10, 0x92}) return true;
            return false;
        },
        3s));
    EXPECT_TRUE(eventually([&] { return st().connection == kConnected && st().talkGroup == 4242; }));
    EXPECT_EQ(peer->Snapshot().connections(), 2u);
}

TEST_F(Outcome, ChangedLogPathAloneKeepsTheConnection) {
    start(quietPeer());
    ASSERT_TRUE(eventually([&] { return st().connection == kConnected; }));
    auto form = ts->st().Config().form;
    form.logFile = (tmp.path / "other.log").string();
    ASSERT_TRUE(ts->st().Save(form));
    EXPECT_FALSE(peer->WaitFor([](const reflector::Record& r) { return r.connections() > 1; }, 300ms));
    EXPECT_EQ(st().connection, kConnected);
}

TEST_F(Outcome, ConfigurationChangeDuringThePauseRedialsAtOnce) {
    auto o = quietPeer();
    o.silentAfterVersion = true;
    start(o);
    // Once the version is offered and the loop waits, the dial's timer is gone and the
    // loop's is armed.
    ASSERT_TRUE(peer->WaitFor([](const reflector::Record& r) { return !r.receivedOf(kMsgVersion).empty(); }, 2s));
    ASSERT_TRUE(ts->settled());
    ts->clock().Advance(10s);
    ts->clock().Advance(5s);
    ASSERT_TRUE(eventually([&] { return st().detail == kNoAnswer; }));
    auto form = ts->st().Config().form;
    form.callsign = "Q0XYZ";
    ASSERT_TRUE(ts->st().Save(form));
    // The pause ends through the apply signal, without the clock moving.
    EXPECT_TRUE(peer->WaitFor([](const reflector::Record& r) { return r.connections() == 2; }, 2s));
}

TEST_F(Outcome, RefusedLoginConnectsAgainOnceTheRightKeyIsSaved) {
    StationConfig c;
    c.authKey = "wrong";
    start(quietPeer(), c);
    ASSERT_TRUE(stoppedWith("Access denied")) << st().detail;
    // A Save that changes nothing the login depends on leaves the station stopped.
    auto form = ts->st().Config().form;
    form.logFile = (tmp.path / "other.log").string();
    ASSERT_TRUE(ts->st().Save(form));
    expectNoMoreAttempts(1);
    EXPECT_EQ(st().detail, "Access denied");

    // The form still carries the log path saved above, so this Save differs from the last one in
    // the key alone.
    form.authKey = "secret";
    ASSERT_TRUE(ts->st().Save(form));
    ASSERT_TRUE(connected()) << st().detail;
    EXPECT_EQ(peer->Snapshot().connections(), 2u);
}

// The kick of the Save that ended the stop is spent on the dial it causes: a failed
// dial is followed by the whole pause, not by a second dial at once.
TEST_F(Outcome, DialAfterARefusalIsFollowedByThePause) {
    StationConfig c;
    c.authKey = "wrong";
    start(quietPeer(), c);
    ASSERT_TRUE(stoppedWith("Access denied")) << st().detail;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, and getsockname reads back which one it was.
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);  // nothing listens there: the dial is refused at once

    auto form = ts->st().Config().form;
    form.authKey = "secret";
    form.port = ntohs(a.sin_port);
    // Read before Save, because the dial may create its timer as soon as Save has run.
    uint64_t before = ts->clock().Created();
    ASSERT_TRUE(ts->st().Save(form));
    ASSERT_TRUE(eventually([&] { return st().detail != "Access denied" && ts->clock().Pending() >= 1; }));
    // One timer for the dial, one for the pause; a second dial would add two more.
    EXPECT_FALSE(eventually([&] { return ts->clock().Created() > before + 2; }, 300ms));
    // The wait above only rules out a third timer; this also fails if the dial or the pause
    // created none.
    EXPECT_EQ(ts->clock().Created(), before + 2);
}
