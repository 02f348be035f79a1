// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Opens the sound devices the way the station does, runs them for a while and releases
// them. Exit status 0 when that worked, 1 when Start failed. Usage: audio_probe [ms [native]];
// "native" opens the devices at their own default rate. Everything it says goes to stdout, so
// that anything on stderr came from the sound libraries.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "audio/device.hpp"

int main(int argc, char** argv) {
    const int ms = argc > 1 ? std::atoi(argv[1]) : 200;
    std::atomic<size_t> captured{0};
    std::atomic<size_t> asked{0};
    audio::Options opts;
    if (argc > 2 && std::string_view(argv[2]) == "native") opts.deviceRate = 0;
    auto started = audio::Start([&](std::span<const int16_t> s) { captured += s.size(); },
                                [&](std::vector<int16_t>& out) {
                                    ++asked;
                                    out.clear();
                                },
                                std::move(opts));
    if (!started) {
        std::printf("could not open the audio device: %s\n", started.error().what());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const audio::Formats f = started->formats();
    started->stop();
    std::printf("capture %d Hz x%d, playback %d Hz x%d, captured %zu samples, source asked %zu times\n", f.captureRate,
                f.captureChannels, f.playbackRate, f.playbackChannels, captured.load(), asked.load());
    return 0;
}
