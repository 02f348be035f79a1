// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Cost of one device callback of the capture and playback handlers: a 48 kHz device
// (so the rate converter runs) and a 16 kHz one (pass-through), mono and stereo,
// for typical buffer sizes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/device.hpp"

namespace {

std::vector<uint8_t> deviceBuffer(size_t frames, int channels) {
    std::vector<uint8_t> b(frames * size_t(channels) * 2);
    for (size_t i = 0; i < frames * size_t(channels); ++i) {
        const auto v = uint16_t(int16_t(std::lround(12000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 48000))));
        b[2 * i] = uint8_t(v & 0xff);
        b[2 * i + 1] = uint8_t(v >> 8);
    }
    return b;
}

// Args: device rate, frames per buffer, channels.
void BM_Capture(benchmark::State& state) {
    const int rate = int(state.range(0));
    const auto frames = size_t(state.range(1));
    const int channels = int(state.range(2));
    audio::CaptureHandler h;
    h.conv = audio::Converter{rate, audio::kStationRate, 0, {}};
    size_t got = 0;
    h.sink = [&](std::span<const int16_t> s) { got += s.size(); };
    const std::vector<uint8_t> in = deviceBuffer(frames, channels);
    for (auto _ : state) {
        h.handle(in, frames);
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * frames));
}

// The source delivers exactly what one buffer needs on average, as a fresh vector
// each time (as the station's playback queue does).
void BM_Playback(benchmark::State& state) {
    const int rate = int(state.range(0));
    const auto frames = size_t(state.range(1));
    const int channels = int(state.range(2));
    audio::PlaybackHandler h;
    h.conv = audio::Converter{audio::kStationRate, rate, 0, {}};
    const std::vector<int16_t> voice = [] {
        std::vector<int16_t> v(4096);
        for (size_t i = 0; i < v.size(); ++i) v[i] = int16_t(std::lround(8000 * std::sin(double(i) * 0.17)));
        return v;
    }();
    uint64_t calls = 0;
    h.source = [&](std::vector<int16_t>& got) {
        const uint64_t a = calls * frames * audio::kStationRate / uint64_t(rate);
        ++calls;
        const uint64_t b = calls * frames * audio::kStationRate / uint64_t(rate);
        got.assign(voice.begin(), voice.begin() + std::ptrdiff_t(b - a));
    };
    std::vector<uint8_t> out(frames * size_t(channels) * 2);
    for (auto _ : state) {
        h.handle(out, frames);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * frames));
    state.counters["pending"] = double(h.pending.size());
}

void deviceArgs(benchmark::internal::Benchmark* b) {
    for (int frames : {480, 1024}) {
        b->Args({48000, frames, 1});
        b->Args({48000, frames, 2});
    }
    b->Args({16000, 320, 1});
}

BENCHMARK(BM_Capture)->Apply(deviceArgs);
BENCHMARK(BM_Playback)->Apply(deviceArgs);

}  // namespace

BENCHMARK_MAIN();
