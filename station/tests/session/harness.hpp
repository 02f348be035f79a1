// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Test fixture for sessions: a reflector peer on loopback and stations built from a
// configuration file in a temporary directory, each on its own fake clock, with
// their supervisor running on a thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "station/recorder.hpp"
#include "station/station.hpp"
#include "tools/reflector/peer.hpp"

namespace testing_session {

struct StationConfig {
    std::string callsign = "Q0ABC";
    std::string authKey = "secret";
    int64_t talkGroup = 91;
    std::string protocol = "v2";
    bool logging = true;
    std::string host = "127.0.0.1";
};

// A station with its own fake clock, configuration directory and running supervisor.
class TestStation {
public:
    TestStation(const std::filesystem::path& dir, uint16_t port, const StationConfig& c);
    ~TestStation();
    void Start();
    void Stop();

    station::Station& st() { return *station; }
    station::FakeClock& clock() { return *fake; }
    // Advances the clock and, when that fired a timer, waits until the station's loop
    // took a turn and waits again: whatever the firing made the station do is then done.
    // False on time-out.
    bool advanceAndSettle(station::Duration d);
    // Does `act`, then waits until the loop took n turns and waits again (a frame or a
    // datagram sent, say, and the answers it brings).
    bool afterTurns(int n, const std::function<void()>& act);
    // The loop waits with nothing to do.
    bool settled() { return station->WaitLoopIdle(0); }
    std::string logText() const;
    // Waits until `frames` voice frames arrived, then plays them: takes the playback
    // queue and moves the fake clock on by one frame at a time. Empty when they did not
    // all arrive within the limit.
    std::vector<int16_t> hear(size_t frames, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    std::filesystem::path dir;
    std::filesystem::path configPath;
    std::filesystem::path logPath;
    std::shared_ptr<station::FakeClock> fake;
    // The parts the station joins that the tests reach: the log's writer, the
    // recordings' writer and what the speakers play.
    std::shared_ptr<station::ActivityLog> log;
    std::shared_ptr<station::Recorder> recorder;
    std::shared_ptr<station::Playback> playback;
    std::shared_ptr<station::Station> station;
    std::jthread runner;
};

// Polls pred (in real time, every millisecond) until it holds or the limit passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// A fresh temporary directory, removed with the object.
struct TempDir {
    TempDir();
    ~TempDir();
    std::filesystem::path path;
};

reflector::Options quietPeer();
// A quiet peer that answers every station heartbeat, so only the voice socket's
// silence can end the session.
reflector::Options answeringPeer();

// Waits until the reflector has the station in the talk group and knows its voice address.
bool joined(reflector::Peer& peer, const std::string& callsign, uint32_t tg = 91);

// The datagram key and IV prefix a v3 station sent in its latest kMsgIdentity (empty when
// none came yet): what the reflector seals the station's voice with.
struct VoiceKeys {
    station::Bytes prefix, key;
};
VoiceKeys voiceKeys(const reflector::Peer& peer);

// A reflector peer and one station in a scratch directory, stopped after each test.
struct PeerAndStation : ::testing::Test {
    TempDir tmp;
    std::unique_ptr<reflector::Peer> peer;
    std::unique_ptr<TestStation> ts;

    void startPeer(reflector::Options o = quietPeer()) {
        peer = std::make_unique<reflector::Peer>(o);
        ASSERT_TRUE(peer->Start());
    }
    void startStation(StationConfig c = {}) {
        ts = std::make_unique<TestStation>(tmp.path / "a", peer->port(), c);
        ts->Start();
    }
    // Stops both, so a table-driven test can start again with other settings.
    void stopAll() {
        if (ts) ts->Stop();
        if (peer) peer->Stop();
        ts.reset();
        peer.reset();
    }
    void TearDown() override { stopAll(); }
    station::State st() { return ts->st().State(); }
    static StationConfig v3() {
        StationConfig c;
        c.protocol = "v3";
        return c;
    }
    // The certificate directory of the station started by startStation.
    std::filesystem::path certs() { return tmp.path / "a" / "certs"; }
    // The peer's open, logged-in connection (0 when there is none).
    // The open, logged-in connection whose voice address the peer knows, once the peer's
    // record shows it (it can trail what the station has already seen); 0 when none
    // shows within 5 s.
    reflector::ConnId openConn() {
        reflector::ConnId id = 0;
        peer->WaitFor(
            [&](const reflector::Record& r) {
                for (auto& s : r.sessions)
                    if (s.open && s.loggedIn && s.udpRegistered) id = s.id;
                return id != 0;
            },
            std::chrono::milliseconds(5000));
        return id;
    }
    // "Connected", and the loop waits after the step that got there, so a test can
    // count its next turns.
    bool connected(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        return eventually([&] { return st().connection == station::kConnected; }, limit) && ts->settled();
    }
};

}  // namespace testing_session
