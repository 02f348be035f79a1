// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Rules of seconds at their boundaries: each one holds still 1 ms before its deadline,
// with the station's loop given the chance to act, and acts at the deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "station/session.hpp"
#include "station/tests/session/harness.hpp"

using namespace station;
using namespace testing_session;
using namespace std::chrono_literals;

namespace {

// A loopback listener whose accept queue is full, so that a further connect hangs (its
// SYN is dropped) until the dialer gives up.
struct HangingListener {
    int listener = -1, filler = -1;
    uint16_t port = 0;
    HangingListener() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 0) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        filler = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) port = 0;
        // The queue is full only once the filler's handshake has reached it.
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) port = 0;
    }
    ~HangingListener() {
        if (filler >= 0) ::close(filler);
        if (listener >= 0) ::close(listener);
    }
};

struct Timing : PeerAndStation {
    bool settle(Duration d) { return ts->advanceAndSettle(d); }
    size_t received(uint16_t type) { return peer->Snapshot().receivedOf(type).size(); }
};

}  // namespace

TEST_F(Timing, DialGivesUpAfterFiveSecondsAndDialsAgainAfterTwo) {
    HangingListener hang;
    ASSERT_NE(hang.port, 0);
    StationConfig c;
    ts = std::make_unique<TestStation>(tmp.path / "a", hang.port, c);
    ts->Start();
    // The dial's timer is the only one while the connect hangs; it may fire before the
    // dial has started waiting.
    ASSERT_TRUE(ts->clock().BlockUntil(1));
    ASSERT_EQ(st().connection, kConnecting);

    ASSERT_TRUE(settle(4999ms));
    EXPECT_EQ(st().connection, kConnecting);
    ASSERT_TRUE(settle(1ms));
    ASSERT_TRUE(eventually([&] { return st().connection == kDisconnected; }));

    // The pause: the next attempt starts 2 s after the failed one, not earlier.
    ASSERT_TRUE(ts->clock().BlockUntil(1));
    ASSERT_TRUE(settle(1999ms));
    EXPECT_EQ(st().connection, kDisconnected);
    ASSERT_TRUE(settle(1ms));
    EXPECT_TRUE(eventually([&] { return st().connection == kConnecting; }));
}

TEST_F(Timing, PauseAfterALostSessionIsTwoSeconds) {
    startPeer();
    startStation();
    ASSERT_TRUE(connected());
    peer->CloseAll();
    ASSERT_TRUE(eventually([&] { return st().connection == kDisconnected; }));
    ASSERT_TRUE(ts->clock().BlockUntil(1));
    ASSERT_TRUE(settle(1999ms));
    EXPECT_EQ(peer->Snapshot().connections(), 1u);
    EXPECT_EQ(st().connection, kDisconnected);
    ASSERT_TRUE(settle(1ms));
    EXPECT_TRUE(peer->WaitFor([](const reflector::Record& r) { return r.connections() == 2; }, 5s));
}

TEST_F(Timing, HeartbeatGoesOutTenSecondsAfterTheLastFrameSent) {
    startPeer();
    startStation();
    ASSERT_TRUE(connected());
    ASSERT_TRUE(settle(9999ms));
    EXPECT_FALSE(peer->WaitFor([](const reflector::Record& r) { return !r.receivedOf(kMsgHeartbeat).empty(); }, 100ms));
    ASSERT_TRUE(settle(1ms));
    EXPECT_TRUE(peer->WaitFor([](const reflector::Record& r) { return r.receivedOf(kMsgHeartbeat).size() == 1; }, 5s));
}

// Each settle below ends exactly on one deadline, so that one timer fires per step.
TEST_F(Timing, EveryReceivedFrameRestartsTheFifteenSecondWindow) {
    startPeer();
    startStation();
    ASSERT_TRUE(connected());
    ASSERT_TRUE(settle(10s));  // heartbeat, not answered
    ASSERT_TRUE(ts->afterTurns(
        1, [&] { ASSERT_TRUE(peer->SendFrame(peer->Snapshot().sessions.back().id, kMsgHeartbeat, {})); }));
    ASSERT_TRUE(settle(5s));  // the voice keep-alive
    ASSERT_TRUE(settle(5s));  // the next heartbeat
    ASSERT_TRUE(settle(4999ms));
    EXPECT_EQ(st().connection, kConnected);
    ASSERT_TRUE(settle(1ms));
    EXPECT_TRUE(eventually([&] { return st().connection == kDisconnected; }));
    EXPECT_EQ(st().detail, kNoAnswer);
    EXPECT_NE(ts->logText().find(" reason: tcp receive timeout\n"), std::string::npos) << ts->logText();
}

// The TLS hand-over has the 15 s of the frame that asked for it: a handshake the
// reflector takes up 1 ms before then goes through, one it takes up at the deadline is
// abandoned.
TEST_F(Timing, TheTlsHandOverHasFifteenSecondsFromTheFrameThatAsksForIt) {
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false, open = false;
    };
    struct Case {
        Duration held;
        bool through;
    } cases[] = {{15s - 1ms, true}, {15s, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.held).count()) + " ms");
        auto gate = std::make_shared<Gate>();
        auto o = quietPeer();
        o.beforeHandshake = [gate] {
            std::unique_lock l(gate->mu);
            gate->entered = true;
            gate->cv.notify_all();
            gate->cv.wait_for(l, 10s, [&] { return gate->open; });
        };
        startPeer(o);
        startStation(v3());
        {
            std::unique_lock l(gate->mu);
            ASSERT_TRUE(gate->cv.wait_for(l, 5s, [&] { return gate->entered; }));
        }
        // The session's timer and the hand-over's.
        ASSERT_TRUE(ts->clock().BlockUntil(2));
        ts->clock().Advance(c.held);
        if (!c.through) {
            EXPECT_TRUE(eventually([&] { return st().detail == "TLS handshake failed"; })) << st().detail;
        }
        {
            std::lock_guard l(gate->mu);
            gate->open = true;
            gate->cv.notify_all();
        }
        const bool answered =
            peer->WaitFor([](const reflector::Record& r) { return !r.receivedOf(kMsgChallengeAnswer).empty(); },
                          c.through ? 5s : 300ms);
        EXPECT_EQ(answered, c.through);
        if (!c.through) {
            EXPECT_NE(ts->logText().find("tls timeout"), std::string::npos) << ts->logText();
        }
        stopAll();
        std::error_code ec;
        std::filesystem::remove_all(tmp.path / "a", ec);
    }
}
