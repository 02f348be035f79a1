// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/tests/session/harness.hpp"
#include "station/tests/played.hpp"

#include <fstream>
#include <random>
#include <sstream>

namespace testing_session {

TempDir::TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("orvalink-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form is used because a failed removal must not throw out of a destructor.
    std::filesystem::remove_all(path, ec);
}

TestStation::TestStation(const std::filesystem::path& d, uint16_t port, const StationConfig& c) : dir(d) {
    std::filesystem::create_directories(dir);
    configPath = dir / "station.json";
    logPath = dir / "activity.log";
    std::ofstream f(configPath);
    f << R"({"host":")" << c.host << R"(","port":)" << port << R"(,"callsign":")" << c.callsign << R"(","authKey":")"
      << c.authKey << R"(","talkGroup":)" << c.talkGroup << R"(,"protocol":")" << c.protocol
      << R"(","certificateDir":"certs","enableLogging":)" << (c.logging ? "true" : "false") << R"(,"logFile":")"
      << logPath.string() << "\"}\n";
    f.close();
    fake = std::make_shared<station::FakeClock>();
    log = std::make_shared<station::ActivityLog>(fake);
    recorder = std::make_shared<station::Recorder>(*fake);
    playback = std::make_shared<station::Playback>(*fake);
    auto s = station::Station::Create(configPath.string(),
                                      {.clock = fake, .log = log, .recorder = recorder, .playback = playback});
    if (!s) throw std::runtime_error("station: " + s.error().text());
    station = *s;
}

TestStation::~TestStation() { Stop(); }

void TestStation::Start() {
    // The thread holds its own shared pointer, so the station lives as long as Run does.
    runner = std::jthread([s = station](std::stop_token t) { (void)s->Run(t); });
}

void TestStation::Stop() {
    // Makes a second call harmless: the destructor calls Stop again after a test already has.
    if (runner.joinable()) {
        runner.request_stop();
        runner.join();
    }
}

bool TestStation::advanceAndSettle(station::Duration d) {
    // Read before the clock moves, because the loop may take its turn before Advance returns; a
    // later reading would wait for a turn that is already past.
    auto turns = station->LoopTurns();
    if (fake->Advance(d) == 0) return true;  // nothing fired
    return station->WaitLoopIdle(turns);
}

bool TestStation::afterTurns(int n, const std::function<void()>& act) {
    auto turns = station->LoopTurns();
    act();
    // WaitLoopIdle wants a turn beyond the number given: with turns at 10 and n = 3 it gets 12 and
    // is satisfied by the 13th. n has to be at least 1.
    return station->WaitLoopIdle(turns + uint64_t(n) - 1);
}

std::string TestStation::logText() const {
    // What the log queued so far is in the file first.
    EXPECT_TRUE(log->WaitWritten());
    std::ifstream f(logPath);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<int16_t> TestStation::hear(size_t frames, std::chrono::milliseconds limit) {
    auto arrived = [&] {
        auto p = playback->stats();
        return p.buffered + p.counts.played + p.counts.recovered + p.counts.late + p.counts.duplicate >= frames;
    };
    if (!eventually(arrived, limit)) return {};
    std::vector<int16_t> heard;
    for (size_t i = 0; i <= frames + station::Playout::kMaxConceal; ++i) {
        auto got = played(*station);
        heard.insert(heard.end(), got.begin(), got.end());
        if (heard.size() >= frames * station::kFrameSamples) break;
        fake->Advance(station::Playout::kFrame);
    }
    return heard;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last try, for a condition that came true during the final sleep or a limit of zero.
    return pred();
}

bool joined(reflector::Peer& peer, const std::string& callsign, uint32_t tg) {
    return peer.WaitFor(
        [&](const reflector::Record& r) {
            // All conditions have to hold for one session, so a closed earlier login with the same
            // callsign does not count.
            for (auto& s : r.sessions)
                if (s.callsign == callsign && s.open && s.talkGroup == tg && s.udpRegistered) return true;
            return false;
        },
        std::chrono::milliseconds(5000));
}

VoiceKeys voiceKeys(const reflector::Peer& peer) {
    auto ids = peer.Snapshot().receivedOf(station::kMsgIdentity);
    if (ids.empty()) return {};
    std::span<const uint8_t> in(ids.back().payload);
    auto prefix = station::parseBlob(in);
    auto key = station::parseBlob(in);
    if (!prefix || !key) return {};
    return VoiceKeys{*prefix, *key};
}

reflector::Options quietPeer() {
    reflector::Options o;
    o.authKey = "secret";
    o.tcpHeartbeat = std::chrono::milliseconds(0);
    o.kUDPHeartbeat = std::chrono::milliseconds(0);
    // One CA for the whole test program: generating RSA keys per peer is slow.
    static const reflector::Authority shared = *reflector::Authority::Generate();
    o.authority = shared;
    return o;
}

reflector::Options answeringPeer() {
    auto o = quietPeer();
    o.onFrame = [](reflector::Conn& c, uint16_t type, const reflector::Bytes&) {
        if (type == station::kMsgHeartbeat) (void)c.Send(station::kMsgHeartbeat, {});
        return false;
    };
    return o;
}

}  // namespace testing_session
