// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The sound devices against real virtual devices: a private PipeWire server with a
// null sink "speaker" and a looped-back microphone "mic", started per test by
// tools/soundserver.sh. Tones go in through the microphone and out to the speaker
// and are measured on the other side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/device.hpp"
#include "audio/tests/wav.hpp"
#include "internal/testing/alloc_count.hpp"

extern char** environ;

namespace audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::goertzel;
using testing::rms;
using testing::zeroCrossingFreq;

// A source that plays what make returns.
Source playing(std::function<std::vector<int16_t>()> make) {
    return [make = std::move(make)](std::vector<int16_t>& out) { out = make(); };
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string missingTool() {
    for (const char* tool : {"pipewire", "wireplumber", "pw-cli", "pw-loopback", "pw-play", "pw-record", "pw-metadata",
                             "wpctl", "dbus-daemon"}) {
        if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) return tool;
    }
    return "";
}

// A child process with stdout and stderr in files.
struct child {
    pid_t pid = -1;
    fs::path out, err;

    static child spawn(std::vector<std::string> args, const fs::path& logBase, char** env = environ) {
        child c;
        c.out = logBase.string() + ".out";
        c.err = logBase.string() + ".err";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), env) != 0) c.pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        return c;
    }
    // Exit status, or -1 if it did not end in time (it is then killed).
    int wait(std::chrono::milliseconds limit) {
        if (pid < 0) return -1;
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void interrupt() {
        if (pid > 0) kill(pid, SIGINT);
    }
    ~child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Longest stretch of s whose 100 ms windows are all louder than minRms, without
// its first and last window (fade-in and cut-off).
std::span<const int16_t> steadyPart(std::span<const int16_t> s, double minRms) {
    const size_t w = 1600;
    size_t bestStart = 0, bestLen = 0, start = 0, len = 0;
    for (size_t i = 0; i + w <= s.size(); i += w) {
        if (rms(s.subspan(i, w)) >= minRms) {
            if (len == 0) start = i;
            len += w;
            if (len > bestLen) bestStart = start, bestLen = len;
        } else {
            len = 0;
        }
    }
    if (bestLen < 3 * w) return {};
    return s.subspan(bestStart + w, bestLen - 2 * w);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Checks that all carries at least 1 s of a steady tone of freq and amplitude.
// The route through the sound server's resampler now and then slips a few samples
// under load, which breaks the phase of a long window; so the tone is measured per
// 100 ms window and judged by the median, its loudness by RMS and its pitch by the
// zero crossings, both indifferent to a phase jump.
void expectTone(std::span<const int16_t> all, double freq, double amplitude) {
    const auto part = steadyPart(all, amplitude / std::sqrt(2.0) / 2);
    ASSERT_GE(part.size(), size_t(kStationRate)) << "less than 1 s of steady sound in " << all.size() << " samples";
    std::vector<double> peak, tonal, other, crossing;
    for (size_t i = 0; i + 1600 <= part.size(); i += 1600) {
        const auto w = part.subspan(i, 1600);
        peak.push_back(rms(w) * std::sqrt(2.0));
        tonal.push_back(goertzel(w, kStationRate, freq));
        double o = 0;
        for (double f : {freq / 2, freq * 1.5, freq * 2}) o = std::max(o, goertzel(w, kStationRate, f));
        other.push_back(o);
        crossing.push_back(zeroCrossingFreq(w, kStationRate));
    }
    EXPECT_NEAR(median(peak), amplitude, amplitude * 0.1) << "loudness";
    EXPECT_GT(median(tonal), amplitude * 0.6) << "level at " << freq << " Hz";
    EXPECT_LT(median(other), amplitude * 0.03) << "level at other frequencies";
    EXPECT_NEAR(median(crossing), freq, 2) << "frequency from zero crossings";
}

class soundServer : public ::testing::TestWithParam<int> {
protected:
    fs::path dir;

    void SetUp() override {
        if (const std::string tool = missingTool(); !tool.empty())
            GTEST_SKIP() << tool << " is not installed: the virtual sound devices cannot be made";
        char tmpl[] = "/tmp/orva-sound-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        startServer();
    }
    void TearDown() override {
        if (dir.empty()) return;
        stopServer();
        if (!HasFailure()) fs::remove_all(dir);
    }
    // The server keeps its runtime directory under dir, so a restart reopens the same sockets.
    void startServer() {
        // owner=: the server goes away by itself should this test process crash.
        child start =
            child::spawn({ORVA_SOUNDSERVER, "start", dir.string(), "owner=" + std::to_string(getpid())}, dir / "start");
        ASSERT_EQ(start.wait(20s), 0) << slurp(start.err);
        std::istringstream lines(slurp(start.out));
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("export ")) continue;
            const auto eq = line.find('=');
            ASSERT_NE(eq, std::string::npos) << line;
            setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
        }
        ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    }
    void stopServer() {
        child stop = child::spawn({ORVA_SOUNDSERVER, "stop", dir.string()}, dir / "stop");
        EXPECT_EQ(stop.wait(20s), 0) << slurp(stop.err);
    }
    int deviceRate() const { return GetParam(); }

    // Starts the devices and checks what they were opened with; make gives what the
    // source plays next.
    errors::Result<Streams> start(Sink sink, std::function<std::vector<int16_t>()> make) {
        auto started = Start(std::move(sink), playing(std::move(make)), Options{deviceRate()});
        if (started) {
            const Formats* f = &started->formats();
            RecordProperty("formats", std::to_string(f->captureRate) + "x" + std::to_string(f->captureChannels) +
                                          " / " + std::to_string(f->playbackRate) + "x" +
                                          std::to_string(f->playbackChannels));
            if (deviceRate() == kStationRate) {
                EXPECT_EQ(f->captureRate, kStationRate);
                EXPECT_EQ(f->playbackRate, kStationRate);
            } else {
                // The point of this variant: the converters must run.
                EXPECT_NE(f->captureRate, kStationRate);
                EXPECT_NE(f->playbackRate, kStationRate);
            }
        }
        return started;
    }
};

// Polls pred until it holds or the limit passes: a wait on what the devices or the
// sound server did, not on time.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

uintmax_t sizeOf(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

TEST_P(soundServer, MicrophoneToneReachesTheSink) {
    const double freq = 440, amplitude = 8000;
    ASSERT_TRUE(testing::writeWav((dir / "tone.wav").string(), kStationRate,
                                  testing::tone(freq, kStationRate, kStationRate * 3 / 2, amplitude)));
    std::mutex mu;
    std::vector<int16_t> captured;
    auto f = start(
        [&](std::span<const int16_t> s) {
            std::lock_guard g(mu);
            captured.insert(captured.end(), s.begin(), s.end());
        },
        [] { return std::vector<int16_t>{}; });
    ASSERT_TRUE(f) << f.error().text();

    child play = child::spawn({"pw-play", "--target", "micfeed", (dir / "tone.wav").string()}, dir / "play");
    EXPECT_EQ(play.wait(10s), 0) << slurp(play.err);
    // The tone's tail is in the server's pipeline still: take 200 ms more.
    size_t atEnd;
    {
        std::lock_guard g(mu);
        atEnd = captured.size();
    }
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard g(mu);
        return captured.size() >= atEnd + kStationRate / 5;
    })) << "capture stopped";
    f->stop();

    std::lock_guard g(mu);
    testing::writeWav((dir / "captured.wav").string(), kStationRate, captured);  // kept when the test fails
    expectTone(captured, freq, amplitude);
}

TEST_P(soundServer, SourceSamplesArePlayedOnTheSpeaker) {
    const double freq = 660, amplitude = 8000;
    const fs::path wav = dir / "speaker.wav";
    child rec = child::spawn({"pw-record", "--target", "speaker", "-P", "{ stream.capture.sink=true }", "--rate",
                              "16000", "--channels", "1", "--format", "s16", wav.string()},
                             dir / "record");
    // The recorder is linked to the speaker once it writes samples (of silence so far).
    ASSERT_TRUE(waitUntil([&] { return sizeOf(wav) > 44 + 3200; })) << slurp(rec.err);
    const uintmax_t before = sizeOf(wav);

    // A source that keeps 60 ms of tone ahead of real time, like the station's queue
    // of received voice.
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<size_t> produced = 0;
    std::atomic<int> asked{0};
    auto f = start([](std::span<const int16_t>) {},
                   [&] {
                       ++asked;
                       const auto us =
                           std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
                       const size_t due = size_t(us.count()) * kStationRate / 1000000 + kStationRate * 60 / 1000;
                       if (due <= produced) return std::vector<int16_t>{};
                       auto s = testing::tone(freq, kStationRate, due - produced, amplitude, produced);
                       produced = due;
                       return s;
                   });
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_TRUE(waitUntil([&] { return produced >= size_t(kStationRate) * 3 / 2; })) << "the source was not asked";
    f->stop();
    // Everything played has reached the recorder's file.
    EXPECT_TRUE(waitUntil([&] { return sizeOf(wav) >= before + 2 * produced; })) << sizeOf(wav);
    rec.interrupt();
    ASSERT_NE(rec.wait(5s), -1) << "pw-record did not stop";  // it exits 1 when interrupted

    EXPECT_GT(asked.load(), 50);
    auto w = testing::readWav(wav.string());
    ASSERT_TRUE(w) << "cannot read " << wav;
    ASSERT_EQ(w->rate, kStationRate);
    ASSERT_EQ(w->channels, 1);
    expectTone(w->samples, freq, amplitude);
}

// The sound server's objects as pw-dump lists them (an empty array when it cannot).
nlohmann::json serverDump(const fs::path& dir) {
    const fs::path out = dir / "dump.json";
    std::system(("pw-dump > " + out.string() + " 2>/dev/null").c_str());
    auto dump = nlohmann::json::parse(slurp(out), nullptr, false);
    return dump.is_array() ? dump : nlohmann::json::array();
}

nlohmann::json propsOf(const nlohmann::json& o) {
    return o.contains("info") ? o["info"].value("props", nlohmann::json::object()) : nlohmann::json::object();
}

// The ids of this process's connections to the server.
std::vector<int> ourClients(const nlohmann::json& dump) {
    std::vector<int> clients;
    for (const auto& o : dump)
        if (o.value("type", "") == "PipeWire:Interface:Client" &&
            propsOf(o).value("application.process.id", 0) == int(getpid()))
            clients.push_back(o.value("id", -1));
    return clients;
}

// This process's threads and open files.
struct processUse {
    size_t threads = 0, files = 0;
    bool operator==(const processUse&) const = default;
};

processUse inUse() {
    auto count = [](const char* dir) {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
        return n;
    };
    return {count("/proc/self/task"), count("/proc/self/fd")};
}

std::ostream& operator<<(std::ostream& o, const processUse& u) {
    return o << u.threads << " threads, " << u.files << " files";
}

// Once the handle is stopped nothing is called any more, the audio threads and the
// connection are gone, and the devices can be opened again.
TEST_P(soundServer, StopReleasesAndDevicesOpenAgain) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const processUse before = inUse();
        std::atomic<int> sinkCalls{0}, sourceCalls{0};
        auto f = start([&](std::span<const int16_t>) { ++sinkCalls; },
                       [&] {
                           ++sourceCalls;
                           return std::vector<int16_t>{};
                       });
        ASSERT_TRUE(f) << f.error().text();
        EXPECT_TRUE(waitUntil([&] { return sinkCalls > 0 && sourceCalls > 0; }));
        EXPECT_EQ(ourClients(serverDump(dir)).size(), 1u);
        EXPECT_NE(inUse(), before) << "the running devices use no thread or file";
        f->stop();
        EXPECT_FALSE(f->running());
        const int s = sinkCalls, p = sourceCalls;
        // The files are closed when stop returns; a joined thread leaves the process's
        // list a moment later, and the server notices the closed connection by itself.
        // The first round may leave what a process makes only once (a sanitizer's thread).
        if (round > 0) {
            EXPECT_EQ(inUse().files, before.files);
            EXPECT_TRUE(waitUntil([&] { return inUse() == before; }, 2s)) << inUse() << ", before " << before;
        }
        EXPECT_TRUE(waitUntil([&] { return ourClients(serverDump(dir)).empty(); })) << "the connection is still there";
        // Nothing may come after the release: watch for a while (a bounded interval, since
        // there is no event for "nothing happened").
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(sinkCalls.load(), s);
        EXPECT_EQ(sourceCalls.load(), p);
    }
}

// The program's own view: the probe runs, stops, and the sound libraries say nothing.
TEST_P(soundServer, ProbeRunsAndLibrariesStayQuiet) {
    child probe = child::spawn({ORVA_AUDIO_PROBE, "300", deviceRate() == 0 ? "native" : "station"}, dir / "probe");
    EXPECT_EQ(probe.wait(10s), 0) << slurp(probe.out);
    EXPECT_EQ(slurp(probe.err), "");
    EXPECT_TRUE(slurp(probe.out).starts_with("capture ")) << slurp(probe.out);
}

// A source that keeps 60 ms of tone ahead of real time, like the station's queue of
// received voice.
// With a limit it stops after that many samples.
struct toneSource {
    double freq, amplitude;
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    size_t produced = 0;
    size_t limit = SIZE_MAX;

    std::vector<int16_t> operator()() {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        const size_t due = std::min(limit, size_t(us.count()) * kStationRate / 1000000 + kStationRate * 60 / 1000);
        if (due <= produced) return {};
        auto s = testing::tone(freq, kStationRate, due - produced, amplitude, produced);
        produced = due;
        return s;
    }
};

// Everything the process writes to stderr while it lives, kept in a file.
struct stderrCapture {
    int saved = -1;
    fs::path file;
    explicit stderrCapture(fs::path f) : file(std::move(f)) {
        std::fflush(stderr);
        saved = dup(2);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
    }
    std::string end() {
        if (saved >= 0) {
            std::fflush(stderr);
            dup2(saved, 2);
            close(saved);
            saved = -1;
        }
        return slurp(file);
    }
    ~stderrCapture() { end(); }
};

// The sound server restarts under running devices, as a desktop's does on an update or
// a crash: the devices come back by themselves, quietly, in both directions, and still
// stop promptly.
TEST_P(soundServer, DevicesComeBackAfterTheServerRestarts) {
    const double micFreq = 440, speakerFreq = 660, amplitude = 8000;
    ASSERT_TRUE(testing::writeWav((dir / "tone.wav").string(), kStationRate,
                                  testing::tone(micFreq, kStationRate, kStationRate * 3 / 2, amplitude)));
    std::mutex mu;
    std::vector<int16_t> captured;
    std::atomic<size_t> blocks{0};
    toneSource tone{speakerFreq, amplitude};
    auto f = start(
        [&](std::span<const int16_t> s) {
            std::lock_guard g(mu);
            captured.insert(captured.end(), s.begin(), s.end());
            ++blocks;
        },
        std::ref(tone));
    ASSERT_TRUE(f) << f.error().text();
    auto waitForBlocks = [&](size_t more) {
        const size_t from = blocks;
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (blocks < from + more && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        return blocks >= from + more;
    };
    ASSERT_TRUE(waitForBlocks(5)) << "no capture before the restart";

    stderrCapture quiet(dir / "stderr-during-restart");
    stopServer();
    std::this_thread::sleep_for(1500ms);  // a few reconnection attempts fail meanwhile
    startServer();
    ASSERT_TRUE(waitForBlocks(25)) << "capture did not come back after the restart";
    EXPECT_EQ(quiet.end(), "") << "the devices spoke while the server was away";

    {
        std::lock_guard g(mu);
        captured.clear();
    }
    const fs::path wav = dir / "speaker.wav";
    child rec = child::spawn({"pw-record", "--target", "speaker", "-P", "{ stream.capture.sink=true }", "--rate",
                              "16000", "--channels", "1", "--format", "s16", wav.string()},
                             dir / "record");
    child play = child::spawn({"pw-play", "--target", "micfeed", (dir / "tone.wav").string()}, dir / "play");
    EXPECT_EQ(play.wait(10s), 0) << slurp(play.err);
    std::this_thread::sleep_for(200ms);
    rec.interrupt();
    ASSERT_NE(rec.wait(5s), -1) << "pw-record did not stop";

    const auto asked = std::chrono::steady_clock::now();
    f->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the release was slow";

    {
        std::lock_guard g(mu);
        testing::writeWav((dir / "captured.wav").string(), kStationRate, captured);
        SCOPED_TRACE("microphone after the restart");
        expectTone(captured, micFreq, amplitude);
    }
    auto w = testing::readWav(wav.string());
    ASSERT_TRUE(w) << "cannot read " << wav;
    SCOPED_TRACE("speaker after the restart");
    expectTone(w->samples, speakerFreq, amplitude);
}

// State of this process's playback (or capture) stream as the server reports it
// ("running", "idle", ...), or "" when it is not found.
std::string playbackState(const fs::path& dir, const std::string& category = "Playback") {
    const auto dump = serverDump(dir);
    const std::vector<int> clients = ourClients(dump);
    for (const auto& o : dump) {
        const auto p = propsOf(o);
        if (o.value("type", "") == "PipeWire:Interface:Node" && p.value("media.category", "") == category &&
            std::find(clients.begin(), clients.end(), p.value("client.id", -2)) != clients.end())
            return o["info"].value("state", "");
    }
    return "";
}

// Ten-millisecond windows of s louder than a quarter of amplitude, in samples.
size_t voicedSamples(std::span<const int16_t> s, double amplitude) {
    size_t n = 0;
    for (size_t i = 0; i + 160 <= s.size(); i += 160)
        if (rms(s.subspan(i, 160)) > amplitude / 4) n += 160;
    return n;
}

// With nothing to play the playback stream rests; the first voice wakes it and is
// played whole, from its first sample.
TEST_P(soundServer, PlaybackRestsWhileSilentAndWakesForVoice) {
    const double freq = 660, amplitude = 8000;
    std::atomic<bool> voice{false};
    toneSource tone{freq, amplitude};
    tone.limit = kStationRate * 6 / 5;  // 1.2 s
    auto f = start([](std::span<const int16_t>) {},
                   [&] {
                       if (!voice.load()) return std::vector<int16_t>{};
                       return tone();
                   });
    ASSERT_TRUE(f) << f.error().text();
    auto waitState = [&](const std::string& want) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        std::string got;
        while ((got = playbackState(dir)) != want && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
        return got;
    };
    EXPECT_EQ(waitState("idle"), "idle") << "playback kept running with nothing to play";

    const fs::path wav = dir / "speaker.wav";
    child rec = child::spawn({"pw-record", "--target", "speaker", "-P", "{ stream.capture.sink=true }", "--rate",
                              "16000", "--channels", "1", "--format", "s16", wav.string()},
                             dir / "record");
    std::this_thread::sleep_for(300ms);  // let the recorder link to the speaker
    tone.t0 = std::chrono::steady_clock::now();
    voice = true;
    EXPECT_EQ(waitState("running"), "running") << "voice did not wake the playback";
    std::this_thread::sleep_for(1700ms);  // the whole tone and some silence after it
    rec.interrupt();
    ASSERT_NE(rec.wait(5s), -1) << "pw-record did not stop";
    f->stop();

    auto w = testing::readWav(wav.string());
    ASSERT_TRUE(w) << "cannot read " << wav;
    expectTone(w->samples, freq, amplitude);
    EXPECT_NEAR(double(voicedSamples(w->samples, amplitude)), double(tone.limit), kStationRate * 0.03)
        << "samples of the tone were lost or repeated";
}

// The process callbacks run on the sound server's real-time thread: once the devices
// run, nothing on that thread allocates, while voice plays, while the playback rests
// (the capture callback asks the source in its place) and when voice wakes it again.
// The sink and source here allocate nothing themselves; they turn the counting on for
// the thread they run on.
TEST_P(soundServer, TheDataThreadAllocatesNothing) {
    std::atomic<bool> armed{false}, voice{true};
    std::atomic<size_t> sinkCalls{0}, sourceCalls{0};
    const std::vector<int16_t> tone = testing::tone(660, kStationRate, kStationRate, 8000);
    size_t at = 0;  // data thread only
    auto f = Start(
        [&](std::span<const int16_t>) {
            testing_support::CountAllocations(armed.load());
            ++sinkCalls;
        },
        [&](std::vector<int16_t>& out) {
            testing_support::CountAllocations(armed.load());
            ++sourceCalls;
            out.clear();
            if (!voice.load()) return;
            // A period's worth of tone, as the station's playout hands it out.
            const size_t n = 341;
            if (at + n > tone.size()) at = 0;
            out.assign(tone.begin() + std::ptrdiff_t(at), tone.begin() + std::ptrdiff_t(at + n));
            at += n;
        },
        Options{deviceRate()});
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(waitUntil([&] { return sinkCalls > 5 && sourceCalls > 5; })) << "the streams do not run";
    const uint64_t before = testing_support::Allocations();
    armed = true;
    std::this_thread::sleep_for(1s);  // voice plays
    voice = false;
    EXPECT_TRUE(waitUntil([&] { return playbackState(dir) == "idle"; })) << "the playback did not rest";
    std::this_thread::sleep_for(500ms);  // resting: the capture callback asks the source
    voice = true;
    EXPECT_TRUE(waitUntil([&] { return playbackState(dir) == "running"; })) << "voice did not wake the playback";
    std::this_thread::sleep_for(500ms);
    armed = false;
    const size_t calls = sinkCalls;
    ASSERT_TRUE(waitUntil([&] { return sinkCalls > calls + 1; }));  // the data thread stopped counting
    EXPECT_EQ(testing_support::Allocations() - before, 0u) << "the data thread allocated";
    f->stop();
}

// With a switch the capture stream runs only while it is on, and a resting playback
// stream is woken by the switch (the paused capture asks the source no more).
TEST_P(soundServer, TheSwitchPausesTheCaptureAndWakesThePlayback) {
    auto sw = std::make_shared<StreamSwitch>();
    sw->setCapture(false);
    std::atomic<size_t> sinkCalls{0};
    std::atomic<bool> voice{false};
    std::atomic<size_t> played{0};
    toneSource tone{660, 8000};
    tone.limit = kStationRate / 2;
    Options opts{deviceRate()};
    opts.streamSwitch = sw;
    auto f = Start([&](std::span<const int16_t>) { ++sinkCalls; }, playing([&] {
                       if (!voice.load()) return std::vector<int16_t>{};
                       auto s = tone();
                       played += s.size();
                       return s;
                   }),
                   std::move(opts));
    ASSERT_TRUE(f) << f.error().text();
    auto waitState = [&](const std::string& category, const std::string& want) {
        std::string got;
        waitUntil([&] { return (got = playbackState(dir, category)) == want; });
        return got;
    };
    EXPECT_EQ(waitState("Playback", "idle"), "idle") << "playback kept running with nothing to play";
    EXPECT_NE(playbackState(dir, "Capture"), "running") << "the capture runs while switched off";
    size_t calls = sinkCalls;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sinkCalls.load(), calls) << "the capture ran while switched off";

    sw->setCapture(true);
    EXPECT_TRUE(waitUntil([&] { return sinkCalls > calls + 2; })) << "the capture did not resume";
    EXPECT_EQ(waitState("Capture", "running"), "running");
    sw->setCapture(false);
    EXPECT_NE(waitState("Capture", "idle"), "running") << "the capture did not pause again";

    voice = true;
    sw->wakePlayback();
    EXPECT_EQ(waitState("Playback", "running"), "running") << "the wake did not run the playback";
    EXPECT_TRUE(waitUntil([&] { return played >= tone.limit; })) << "the source was not played";
    f->stop();
}

INSTANTIATE_TEST_SUITE_P(Rates, soundServer, ::testing::Values(kStationRate, 0),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param == 0 ? std::string("DeviceDefaultRate") : std::string("Station16k");
                         });

// The handle's own rules, at one rate.
class ownedStreams : public soundServer {
protected:
    // The server process itself: the second one the script starts.
    pid_t serverPid() {
        std::istringstream pids(slurp(dir / "pids"));
        pid_t bus = -1, server = -1;
        pids >> bus >> server;
        return server;
    }
};

// Counts a sink's calls and notes any that comes after its devices were released.
struct sinkCalls {
    std::atomic<int> calls{0};
    std::atomic<bool> released{false}, late{false};
    Sink sink() {
        return [this](std::span<const int16_t>) {
            if (released) late = true;
            ++calls;
        };
    }
    // Waits for more calls than seen now.
    bool more(int n) {
        const int from = calls;
        return waitUntil([&] { return calls >= from + n; });
    }
};

std::vector<int16_t> nothing() { return {}; }

// A moved-from handle owns nothing: stopping or replacing it touches no device, while
// the handle it moved to keeps the devices running. Assigning a handle over a running
// one releases that one first.
TEST_P(ownedStreams, MovedFromHandlesAreHarmless) {
    sinkCalls a, b;
    auto first = start(a.sink(), nothing);
    ASSERT_TRUE(first) << first.error().text();
    Streams held = std::move(*first);
    EXPECT_FALSE(first->running());
    EXPECT_TRUE(held.running());
    first->stop();
    *first = Streams();
    EXPECT_TRUE(a.more(5)) << "the devices stopped with the moved-from handle";

    auto second = start(b.sink(), nothing);
    ASSERT_TRUE(second) << second.error().text();
    held = std::move(*second);
    a.released = true;
    EXPECT_TRUE(b.more(10));
    EXPECT_FALSE(a.late) << "the devices assigned over kept running";
    EXPECT_TRUE(waitUntil([&] { return ourClients(serverDump(dir)).size() == 1; }));

    { Streams last = std::move(held); }
    EXPECT_FALSE(held.running());
    held.stop();
    EXPECT_TRUE(waitUntil([&] { return ourClients(serverDump(dir)).empty(); })) << "the connection is still there";
}

// Releasing waits for nothing from the server: it is prompt with the server stopped
// (it answers nothing) and with the server gone.
TEST_P(ownedStreams, ReleaseDoesNotWaitForTheServer) {
    const struct {
        const char* name;
        bool freeze;  // stopped with SIGSTOP; otherwise ended
    } cases[] = {{"server frozen", true}, {"server gone", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sinkCalls calls;
        auto f = start(calls.sink(), nothing);
        ASSERT_TRUE(f) << f.error().text();
        ASSERT_TRUE(calls.more(5));
        const pid_t server = serverPid();
        ASSERT_GT(server, 0);
        if (c.freeze) {
            ASSERT_EQ(kill(server, SIGSTOP), 0);
        } else {
            stopServer();
        }
        auto released = std::async(std::launch::async, [&] { f->stop(); });
        const bool prompt = released.wait_for(5s) == std::future_status::ready;
        if (c.freeze) kill(server, SIGCONT);
        released.wait();
        EXPECT_TRUE(prompt) << "the release waited for the server";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ownedStreams, ::testing::Values(kStationRate),
                         [](const ::testing::TestParamInfo<int>&) { return std::string("Station16k"); });

// Without a sound server there are no devices: Start fails, and neither ALSA nor
// JACK prints anything on the way.
TEST(NoSoundServer, StartFailsQuietly) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/snd", ec))
        if (e.path().filename().string().starts_with("pcm"))
            GTEST_SKIP() << "this machine has a sound card, so devices exist without a server";

    char tmpl[] = "/tmp/orva-nosound-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto dropped = {"XDG_RUNTIME_DIR=", "PIPEWIRE_", "PULSE_", "DBUS_SESSION_BUS_ADDRESS=", "JACK_"};
        if (std::none_of(dropped.begin(), dropped.end(), [&](const char* d) { return kv.starts_with(d); }))
            env.push_back(kv);
    }
    env.push_back("XDG_RUNTIME_DIR=" + dir.string());
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);

    child probe = child::spawn({ORVA_AUDIO_PROBE, "100"}, dir / "probe", envp.data());
    EXPECT_EQ(probe.wait(20s), 1) << slurp(probe.out);
    EXPECT_TRUE(slurp(probe.out).starts_with("could not open the audio device: ")) << slurp(probe.out);
    EXPECT_EQ(slurp(probe.err), "");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace audio

namespace audio {
namespace {

// What this process's streams are linked to, from `pw-link -l`: the nodes its capture
// stream reads from and the nodes its playback stream writes to.
struct links {
    std::vector<std::string> capture, playback;
};

links ourLinks(const fs::path& dir) {
    child list = child::spawn({"pw-link", "-l"}, dir / "links");
    links out;
    if (list.wait(5s) != 0) return out;
    const std::string self = program_invocation_short_name;
    std::istringstream lines(slurp(list.out));
    std::string node;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(" ")) {
            node = line.substr(0, line.find(':'));
            continue;
        }
        const auto arrow = line.find("|-> ");
        const auto back = line.find("|<- ");
        if (arrow != std::string::npos && line.compare(arrow + 4, self.size() + 1, self + ":") == 0)
            out.capture.push_back(node);
        if (back != std::string::npos && line.compare(back + 4, self.size() + 1, self + ":") == 0)
            out.playback.push_back(node);
    }
    return out;
}

class chosenDevices : public soundServer {
protected:
    // A virtual device of the server, made and removed like a USB headset plugged in and out.
    void plug(const std::string& name, const std::string& description, const std::string& cls,
              const std::string& extra = "") {
        child make = child::spawn(
            {"pw-cli", "create-node", "adapter",
             "{ factory.name=support.null-audio-sink node.name=" + name + " node.description=\"" + description +
                 "\" media.class=" + cls + " object.linger=true audio.position=[MONO] " + extra + " }"},
            dir / ("plug-" + name));
        ASSERT_EQ(make.wait(10s), 0) << slurp(make.err);
    }
    void unplug(const std::string& name) {
        child gone = child::spawn({"pw-cli", "destroy", name}, dir / ("unplug-" + name));
        ASSERT_EQ(gone.wait(10s), 0) << slurp(gone.err);
    }
    // Waits until pred holds (bounded); true when it did.
    static bool eventually(const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    bool linkedTo(const std::string& mic, const std::string& speakers) {
        const links l = ourLinks(dir);
        return l.capture == std::vector<std::string>{mic} && l.playback == std::vector<std::string>{speakers};
    }
    // This process's playback streams the server has now, as (node id, serial): a stream
    // made again has a new serial.
    std::vector<std::pair<std::string, std::string>> ourPlayback() {
        child list = child::spawn({"pw-cli", "ls", "Node"}, dir / "nodes");
        std::vector<std::pair<std::string, std::string>> out;
        if (list.wait(5s) != 0) return out;
        const std::string self = program_invocation_short_name;
        std::istringstream lines(slurp(list.out));
        std::string id, serial, name, cls;
        auto flush = [&] {
            if (name == self && cls == "Stream/Output/Audio") out.emplace_back(id, serial);
            id = serial = name = cls = "";
        };
        auto value = [](const std::string& line) {
            const auto q = line.find('"');
            return q == std::string::npos ? std::string() : line.substr(q + 1, line.rfind('"') - q - 1);
        };
        for (std::string line; std::getline(lines, line);) {
            if (const auto at = line.find("id "); at != std::string::npos && line.find("type ") != std::string::npos) {
                flush();
                id = line.substr(at + 3, line.find(',') - at - 3);
            } else if (line.find("object.serial = ") != std::string::npos) {
                serial = value(line);
            } else if (line.find("node.name = ") != std::string::npos) {
                name = value(line);
            } else if (line.find("media.class = ") != std::string::npos) {
                cls = value(line);
            }
        }
        flush();
        return out;
    }
};

// The chosen devices are used; one that is unplugged falls back to the default with a
// notice, and is used again, without a notice, once it is plugged back in; choosing the
// defaults while running moves both streams back. The list follows the server.
TEST_P(chosenDevices, FollowPlugsAndChoices) {
    plug("headset", "USB headset", "Audio/Sink");
    plug("usbmic", "USB microphone", "Audio/Source/Virtual");
    auto control = std::make_shared<Control>();
    control->setTargets("usbmic", "headset");
    std::mutex mu;
    std::vector<std::string> notices;
    auto lastNotice = [&] {
        std::lock_guard g(mu);
        return notices.empty() ? std::string("(none)") : notices.back();
    };
    Options opts{deviceRate(), control, [&](const std::string& n) {
                     std::lock_guard g(mu);
                     notices.push_back(n);
                 }};
    auto f = Start([](std::span<const int16_t>) {}, [](std::vector<int16_t>& out) { out.clear(); }, std::move(opts));
    ASSERT_TRUE(f) << f.error().text();

    EXPECT_TRUE(eventually([&] { return linkedTo("usbmic", "headset"); }))
        << "capture " << ::testing::PrintToString(ourLinks(dir).capture) << ", playback "
        << ::testing::PrintToString(ourLinks(dir).playback);
    const DeviceList all = control->devices();
    EXPECT_EQ(all.microphones, (std::vector<DeviceInfo>{{"usbmic", "USB microphone"}, {"mic", "mic"}}));
    EXPECT_EQ(all.speakers,
              (std::vector<DeviceInfo>{{"headset", "USB headset"}, {"micfeed", "micfeed"}, {"speaker", "speaker"}}));
    EXPECT_EQ(lastNotice(), "(none)");

    unplug("headset");
    EXPECT_TRUE(eventually([&] { return lastNotice() == "Speakers \"USB headset\" are not there, using the default"; }))
        << lastNotice();
    EXPECT_TRUE(eventually([&] { return linkedTo("usbmic", "speaker"); }));
    EXPECT_EQ(control->devices().speakers.size(), 2u);

    plug("headset", "USB headset", "Audio/Sink");
    EXPECT_TRUE(eventually([&] { return lastNotice().empty(); })) << lastNotice();
    EXPECT_TRUE(eventually([&] { return linkedTo("usbmic", "headset"); }));

    control->setTargets("", "");
    EXPECT_TRUE(eventually([&] { return linkedTo("mic", "speaker"); }));

    f->stop();
    // After the release a choice is only recorded.
    control->setTargets("usbmic", "");
    EXPECT_TRUE(control->devices().microphones.empty());
}

// The session manager links a stream made for a device it has not set up to the
// default (here a device it never sets up: it makes nothing of a node marked as an
// endpoint), and leaves it there. The stream is made again, a few times, and then left
// where the manager put it: whether the device is the one chosen in the station or the
// one the client configuration's rules name.
TEST_P(chosenDevices, AStreamLinkedElsewhereFirstIsMadeAgainAFewTimes) {
    plug("headset", "USB headset", "Audio/Sink", "wireplumber.is-endpoint=true");
    for (const bool byRule : {false, true}) {
        SCOPED_TRACE(byRule ? "named by the client configuration's rules" : "chosen");
        auto control = std::make_shared<Control>();
        const fs::path conf = dir / "config" / "pipewire" / "client.conf.d";
        if (byRule) {
            fs::create_directories(conf);
            std::ofstream(conf / "speakers.conf")
                << "stream.rules = [ { matches = [ { media.category = \"Playback\" } ] "
                   "actions = { update-props = { target.object = \"headset\" } } } ]\n";
            setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        } else {
            control->setTargets("", "headset");
        }
        auto f = Start([](std::span<const int16_t>) {}, [](std::vector<int16_t>& out) { out.clear(); },
                       Options{deviceRate(), control, nullptr});
        unsetenv("XDG_CONFIG_HOME");
        ASSERT_TRUE(f) << f.error().text();

        // The pauses before each new stream add up to 1.4 s; the manager links each one.
        std::set<std::string> serials;
        auto look = [&] {
            for (const auto& [id, serial] : ourPlayback()) serials.insert(serial);
            return serials.size();
        };
        for (const auto end = std::chrono::steady_clock::now() + 15s;
             look() < size_t(1 + kMaxRemakes) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(serials.size(), size_t(1 + kMaxRemakes)) << ::testing::PrintToString(serials);
        // Then no more: twice the longest pause.
        for (const auto end = std::chrono::steady_clock::now() + 1600ms; std::chrono::steady_clock::now() < end;) {
            look();
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(serials.size(), size_t(1 + kMaxRemakes)) << ::testing::PrintToString(serials);
        EXPECT_TRUE(eventually([&] { return linkedTo("mic", "speaker"); }))
            << ::testing::PrintToString(ourLinks(dir).playback);
        f->stop();
    }
}

// Once the stream has been linked to its chosen device, a move elsewhere (a desktop's
// mixer: the session manager's metadata) is the user's, and the stream stays there.
TEST_P(chosenDevices, AMoveAfterTheChosenDeviceWasLinkedStays) {
    plug("headset", "USB headset", "Audio/Sink");
    auto control = std::make_shared<Control>();
    control->setTargets("", "headset");
    // The playback runs (the manager moves only a stream whose link is running).
    auto f = Start([](std::span<const int16_t>) {}, [](std::vector<int16_t>& out) { out.assign(256, 100); },
                   Options{deviceRate(), control, nullptr});
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(eventually([&] { return linkedTo("mic", "headset"); }))
        << ::testing::PrintToString(ourLinks(dir).playback);
    const auto before = ourPlayback();
    ASSERT_EQ(before.size(), 1u);

    child move = child::spawn({"pw-metadata", before.front().first, "target.object", "speaker"}, dir / "move");
    ASSERT_EQ(move.wait(10s), 0) << slurp(move.err);
    EXPECT_TRUE(eventually([&] { return linkedTo("mic", "speaker"); }))
        << ::testing::PrintToString(ourLinks(dir).playback);
    // Longer than the first pause before a stream linked elsewhere is made again.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(linkedTo("mic", "speaker")) << ::testing::PrintToString(ourLinks(dir).playback);
    EXPECT_EQ(ourPlayback(), before);
}

INSTANTIATE_TEST_SUITE_P(Rates, chosenDevices, ::testing::Values(kStationRate),
                         [](const ::testing::TestParamInfo<int>&) { return std::string("Station16k"); });

}  // namespace
}  // namespace audio
