// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// A station on a fake clock built from a configuration file in a scratch directory, with
// helpers that report to it what a session would (through its SessionHost side), a
// stand-in decoder for received voice, and a voice link aimed at a loopback receiver
// for the microphone path.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "internal/net/net.hpp"
#include "station/recorder.hpp"
#include "station/session.hpp"
#include "station/station.hpp"
#include "station/tests/config_test_util.hpp"
#include "station/tests/good_form.hpp"

namespace station::testing {

// A complete, valid configuration file.
inline std::string configText(const std::string& logFile = "", bool logging = false,
                              const std::string& certificateDir = "certs") {
    return "{\"host\":\"127.0.0.1\",\"port\":5300,\"callsign\":\"Q0XYZ\",\"authKey\":\"k\",\"talkGroup\":91,"
           "\"protocol\":\"v2\",\"certificateDir\":\"" +
           certificateDir + "\",\"enableLogging\":" + (logging ? "true" : "false") + ",\"logFile\":\"" +
           (logFile.empty() ? "/tmp/unused.log" : logFile) + "\"}\n";
}

// Polls pred (in real time, every millisecond) until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Whether op publishes a change: a Wait that is already waiting when op runs is woken
// (bounded: 200 ms when nothing is published).
inline bool publishes(Station& s, const std::function<void()>& op) {
    std::stop_source stop;
    std::latch waiting(1);
    bool first = true;
    auto woke = std::async(std::launch::async, [&] {
        return s
            .Wait(stop.get_token(),
                  [&](const State&) {
                      if (!std::exchange(first, false)) return true;
                      waiting.count_down();
                      return false;
                  })
            .has_value();
    });
    // pred runs under the station's lock, which the Wait keeps until it waits.
    waiting.wait();
    op();
    if (woke.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) stop.request_stop();
    return woke.get();
}

// Runs the station's supervisor on a thread of its own against the settings' reflector,
// which refuses (nothing listens on its loopback port). Once this returns the supervisor
// pauses after the refused dial, and the fake clock stands still: only a new connection
// asked for (a Save that changed the connection) ends the pause.
inline std::jthread runPaused(const std::shared_ptr<Station>& s) {
    std::jthread run([s](std::stop_token t) { (void)s->Run(t); });
    EXPECT_TRUE(s->WaitLoopIdle(0));
    EXPECT_EQ(s->State().detail, kUnreachable) << "the settings' reflector did not refuse";
    return run;
}

// Whether the paused supervisor (runPaused) takes a turn once op ran: a new connection
// asked for ends its pause; anything else leaves it paused (bounded: 200 ms).
inline bool endsThePause(Station& s, const std::function<void()>& op) {
    const uint64_t turns = s.LoopTurns();
    op();
    return s.WaitLoopIdle(turns, std::chrono::milliseconds(200));
}

inline void setZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

class StationTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.file("home");
        ::mkdir(home.c_str(), 0755);
        ::setenv("HOME", home.c_str(), 1);
        setZone("UTC");
        path = dir.file("station.json");
        logPath = dir.file("activity.log");
        clock = std::make_shared<FakeClock>();
    }

    // Builds the station from `text` (no file when nullopt).
    std::shared_ptr<Station> make(const std::optional<std::string>& text) {
        if (text) testutil::writeFile(path, *text, 0600);
        log = std::make_shared<ActivityLog>(clock);
        recorder = std::make_shared<Recorder>(*clock);
        playback = std::make_shared<Playback>(*clock);
        auto r = Station::Create(path, {.clock = clock, .log = log, .recorder = recorder, .playback = playback});
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
        return r ? *r : nullptr;
    }
    std::shared_ptr<Station> makeConfigured() { return make(configText()); }
    std::shared_ptr<Station> makeLogging() { return make(configText(logPath, true)); }

    // What the session reports on a completed login.
    static void connect(Station& s, const std::string& proto = "2.0") { s.connected(proto); }
    // The log file once the latest station's log has written what it queued.
    std::string logText() const {
        if (log) {
            EXPECT_TRUE(log->WaitWritten());
        }
        return testutil::readFile(logPath);
    }

    testutil::TempDir dir;
    std::string home, path, logPath;
    std::shared_ptr<FakeClock> clock;
    // The parts of the latest station make() built, which the tests reach through their
    // own interfaces: the log's writer, the recordings' writer, what the speakers play.
    std::shared_ptr<ActivityLog> log;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<Playback> playback;
};

// A stand-in for the session's decoder: the packet {kToc, value (16 bits), peak (16 bits)}
// decodes to a frame of `value` with `peak` at sample kPeakAt; concealment is silence.
inline constexpr uint8_t kToc = 0x08;  // one 20 ms frame
inline constexpr size_t kPeakAt = 160;
class MarkDecoder : public Renderer {
public:
    errors::Status Decode(std::span<const uint8_t> p, std::span<int16_t> out) override {
        if (p.size() < 5) return errors::fail("short");
        std::ranges::fill(out, int16_t(p[1] << 8 | p[2]));
        out[kPeakAt] = int16_t(p[3] << 8 | p[4]);
        return {};
    }
    errors::Status Recover(std::span<const uint8_t>, std::span<int16_t> out) override { return Conceal(out); }
    errors::Status Conceal(std::span<int16_t> out) override {
        std::ranges::fill(out, int16_t(0));
        return {};
    }
};

// The voice payload (length, packet) of a MarkDecoder frame.
inline std::vector<uint8_t> markPayload(int16_t value, int16_t peak) {
    const uint8_t packet[5] = {kToc, uint8_t(uint16_t(value) >> 8), uint8_t(value), uint8_t(uint16_t(peak) >> 8),
                               uint8_t(peak)};
    std::vector<uint8_t> out;
    appendVoicePayload(out, packet);
    return out;
}

// Received voice as a session reports it: frame `pos` of `value` (with `peak` at
// kPeakAt), arrived now.
inline void hear(Station& s, int64_t pos, int16_t value, int16_t peak) {
    s.voice(markPayload(value, peak), uint32_t(pos), 16, s.clock().Now(), false);
}
inline void hear(Station& s, int64_t pos, int16_t value) { hear(s, pos, value, value); }

// A voice link aimed at a loopback receiver, with an encoder: what a session sets up
// before voice can flow. take() and types() first let the link send what the microphone
// queued, as the session's loop does when the station wakes it. Loopback delivery is
// complete when sendto returns, so the receiver reads without waiting.
class VoicePath {
public:
    explicit VoicePath(Station& s, bool encoder = true) : s_(s) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::abort();
        }
        auto tx = net::UdpSocket::Bind(*net::Addr::Parse("127.0.0.1", 0));
        auto enc = opus::Encoder::Create();
        if (!tx || !enc) std::abort();
        link = std::make_unique<VoiceLink>(s.clock(), *tx, *net::Addr::Parse("127.0.0.1", ntohs(a.sin_port)), 7,
                                           encoder ? std::move(*enc) : opus::Encoder{});
    }
    ~VoicePath() { ::close(fd_); }

    // The session loop's work on a microphone wake-up.
    void pump() { link->pump(s_.microphone()); }
    // Every datagram that arrived since the last call.
    std::vector<std::vector<uint8_t>> take() {
        pump();
        std::vector<std::vector<uint8_t>> out;
        for (;;) {
            std::vector<uint8_t> buf(8192);
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) return out;
            buf.resize(static_cast<size_t>(n));
            out.push_back(std::move(buf));
        }
    }
    // The datagram types (first two bytes) that arrived since the last call.
    std::vector<uint16_t> types() {
        std::vector<uint16_t> out;
        for (auto& d : take()) out.push_back(static_cast<uint16_t>(d[0] << 8 | d[1]));
        return out;
    }

    std::unique_ptr<VoiceLink> link;

private:
    Station& s_;
    int fd_ = -1;
};

}  // namespace station::testing
