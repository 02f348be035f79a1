// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Cost that the window's meters and courtesy tones add to the audio path: one peak per
// 20 ms frame on both paths, and one tone mixed into a playback block; and what keeping
// the played sound for replay and recording adds: one block appended to a tape. Compare
// with the per-frame figures of voice_bench (an Opus encode or decode is tens of
// microseconds).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "station/tones.hpp"
#include "station/station.hpp"
#include "station/tape.hpp"

namespace {

std::vector<int16_t> voiceFrame() {
    std::vector<int16_t> f(320);
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = int16_t(std::lround(9000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 16000)));
    return f;
}

void BM_MeterFrame(benchmark::State& state) {
    const auto frame = voiceFrame();
    station::Meter m;
    station::Time t;
    for (auto _ : state) {
        t = t + std::chrono::milliseconds(20);
        m.note(frame, t);
        benchmark::DoNotOptimize(m.peak);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_MeterFrame);

// One playback block of 320 samples with a tone sounding (restarted when it ends).
void BM_ToneMixBlock(benchmark::State& state) {
    const auto frame = voiceFrame();
    station::Tones tones;
    for (auto _ : state) {
        if (tones.playing() == station::Tone::None) tones.start(station::Tone::Cut);
        std::vector<int16_t> out = frame;
        tones.mix(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ToneMixBlock);

// One 320-sample block appended to the 5-minute tape of received sound, as the playback
// callback does for every block it plays (the ring wraps during the run).
void BM_TapeAppendBlock(benchmark::State& state) {
    const auto frame = voiceFrame();
    station::Tape tape(station::Playback::kReplaySamples, station::kHeardMax);
    tape.Begin(1);
    for (auto _ : state) {
        tape.Append(frame);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TapeAppendBlock);

}  // namespace

BENCHMARK_MAIN();
