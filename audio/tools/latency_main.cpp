// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Measures the round trip source -> playback device -> sound server -> capture
// device -> sink. It starts a private sound server whose speaker is looped back
// into the microphone, plays a short click every half second and times when each
// click comes back. Usage: audio_latency [clicks [native] [pulse]]; "native" opens the
// devices at their default rate so that the rate converters run, "pulse" also serves
// the PulseAudio client API (for the sound paths compared under bench/).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/device.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Runs the sound-server script; returns its output, or nothing on failure.
bool soundServer(const std::string& args, std::string& out) {
    FILE* p = popen((std::string(ORVA_SOUNDSERVER " ") + args).c_str(), "r");
    if (!p) return false;
    std::array<char, 256> buf{};
    while (fgets(buf.data(), int(buf.size()), p)) out += buf.data();
    return pclose(p) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int clicks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    bool native = false, pulse = false;
    for (int i = 2; i < argc; ++i) {
        native = native || std::string_view(argv[i]) == "native";
        pulse = pulse || std::string_view(argv[i]) == "pulse";
    }

    char tmpl[] = "/tmp/orva-latency-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    const std::string dir = tmpl;
    std::string env;
    if (!soundServer("start " + dir + " loop " + (pulse ? "pulse " : "") + "owner=" + std::to_string(getpid()), env)) {
        std::fprintf(stderr, "cannot start the sound server (logs in %s)\n", dir.c_str());
        return 2;
    }
    for (size_t at = 0; at < env.size();) {
        const size_t end = env.find('\n', at);
        const std::string line = env.substr(at, end - at);
        at = end == std::string::npos ? env.size() : end + 1;
        const size_t eq = line.find('=');
        if (line.starts_with("export ") && eq != std::string::npos)
            setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
    }

    // Click: 5 ms of 1 kHz at half scale, every half second. The source hands out as
    // many samples as real time has advanced (plus 10 ms), whatever the device's period.
    std::vector<int16_t> click(80, 0);
    for (size_t i = 0; i < click.size(); ++i)
        click[i] =
            int16_t(std::lround(16000 * std::sin(2 * std::numbers::pi * 1000 * double(i) / audio::kStationRate)));
    const auto t0 = clock_type::now();
    size_t produced = 0, nextClick = audio::kStationRate / 2;

    std::mutex mu;
    std::deque<clock_type::time_point> sent;
    std::vector<double> trips;      // milliseconds
    clock_type::time_point deaf{};  // ignore the tail of the last click until then
    std::promise<void> enough;

    audio::Options opts;
    if (native) opts.deviceRate = 0;
    auto streams = audio::Start(
        [&](std::span<const int16_t> s) {
            const auto now = clock_type::now();
            std::lock_guard g(mu);
            if (now < deaf) return;
            for (size_t k = 0; k < s.size(); ++k) {
                if (std::abs(int(s[k])) < 4000) continue;
                // The onset arrived (size - k) samples before the end of this block.
                const auto onset = now - std::chrono::microseconds((s.size() - k) * 1000000 / audio::kStationRate);
                deaf = now + std::chrono::milliseconds(200);
                while (!sent.empty() && onset - sent.front() > std::chrono::milliseconds(400))
                    sent.pop_front();  // lost
                if (sent.empty()) return;
                trips.push_back(std::chrono::duration<double, std::milli>(onset - sent.front()).count());
                sent.pop_front();
                if (int(trips.size()) == clicks) enough.set_value();
                return;
            }
        },
        [&](std::vector<int16_t>& out) {
            const auto now = clock_type::now();
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - t0).count();
            const size_t due = size_t(us) * audio::kStationRate / 1000000 + audio::kStationRate / 100;
            out.assign(due > produced ? due - produced : 0, 0);
            std::lock_guard g(mu);
            if (produced + out.size() > nextClick && int(trips.size() + sent.size()) < clicks) {
                // The click starts at the beginning of this block: it leaves now.
                std::copy_n(click.begin(), std::min(click.size(), out.size()), out.begin());
                sent.push_back(now);
                nextClick += audio::kStationRate / 2;
            }
            produced += out.size();
        },
        std::move(opts));
    int status = 0;
    if (!streams) {
        std::fprintf(stderr, "could not open the audio device: %s\n", streams.error().what());
        status = 1;
    } else {
        auto done = enough.get_future();
        if (done.wait_for(std::chrono::seconds(clicks + 10)) != std::future_status::ready) {
            std::fprintf(stderr, "clicks did not come back\n");
            status = 1;
        }
        const audio::Formats formats = streams->formats();
        streams->stop();
        std::lock_guard g(mu);
        std::vector<double> t = trips;
        std::sort(t.begin(), t.end());
        if (!t.empty())
            std::printf(
                "devices %d Hz x%d in, %d Hz x%d out; round trip over %zu clicks: min %.1f ms, median %.1f ms, "
                "max %.1f ms\n",
                formats.captureRate, formats.captureChannels, formats.playbackRate, formats.playbackChannels, t.size(),
                t.front(), t[t.size() / 2], t.back());
    }
    std::string ignored;
    soundServer("stop " + dir, ignored);
    if (status == 0) std::filesystem::remove_all(dir);
    return status;
}
