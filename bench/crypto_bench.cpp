// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Cost of the voice path's per-frame work: sealing and opening one voice datagram and
// Opus encoding and decoding one 20 ms frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "internal/opus/opus.hpp"
#include "station/cipher.hpp"

namespace {

// Sealing and opening must use the same key and prefix, or the tag check fails.
const std::vector<uint8_t> kKey(16, 0x5A);
const std::vector<uint8_t> kPrefix = {1, 2, 3, 4, 5, 6};
// A 60-byte sealed datagram: 4 bytes counter, 8 bytes tag, 48 bytes ciphertext.
constexpr size_t kPlaintext = 60 - 4 - 8;

void BM_SealDatagram(benchmark::State& state) {
    std::vector<uint8_t> plaintext(kPlaintext, 0x42);
    uint32_t counter = 1;
    for (auto _ : state) {
        // The counter advances so that no two seals share one under the same key. The associated
        // data is derived from it inside the loop, so that cost is part of the figure.
        auto d = station::sealDatagram(kKey, kPrefix, 0x1234, counter, station::counterAAD(counter), plaintext);
        benchmark::DoNotOptimize(d);
        ++counter;
    }
}
BENCHMARK(BM_SealDatagram);

void BM_OpenDatagram(benchmark::State& state) {
    std::vector<uint8_t> plaintext(kPlaintext, 0x42);
    const uint32_t counter = 7;
    const auto aad = station::counterAAD(counter);
    // Sealed once outside the loop. The 0 and the counter must match those given to openDatagram.
    auto d = station::sealDatagram(kKey, kPrefix, 0, counter, aad, plaintext);
    if (!d) {
        state.SkipWithError(d.error().what());
        return;
    }
    std::span<const uint8_t> s(*d);
    for (auto _ : state) {
        // The 60 bytes split into counter 0-3, tag 4-11 and ciphertext 12-59. The spans point into
        // d, which must outlive the loop.
        auto p = station::openDatagram(kKey, kPrefix, 0, counter, s.first(4), s.subspan(4, 8), s.subspan(12));
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_OpenDatagram);

std::vector<int16_t> voiceFrame(int offset) {
    std::vector<int16_t> pcm(opus::kFrameSamples);
    for (int i = 0; i < opus::kFrameSamples; ++i) {
        const double t = double(i + offset) / opus::kSampleRate;
        pcm[size_t(i)] =
            int16_t(6000 * std::sin(2 * std::numbers::pi * 220 * t) + 2000 * std::sin(2 * std::numbers::pi * 1250 * t));
    }
    return pcm;
}

void BM_OpusEncode(benchmark::State& state) {
    // Created once and kept for all iterations, because an Opus encoder carries state from frame
    // to frame and its set-up is not part of the per-frame cost.
    auto enc = opus::Encoder::Create();
    if (!enc) {
        state.SkipWithError(enc.error().what());
        return;
    }
    const auto pcm = voiceFrame(0);
    for (auto _ : state) {
        auto pkt = enc->Encode(pcm);
        benchmark::DoNotOptimize(pkt);
    }
}
BENCHMARK(BM_OpusEncode);

void BM_OpusDecode(benchmark::State& state) {
    auto enc = opus::Encoder::Create();
    auto dec = opus::Decoder::Create();
    if (!enc || !dec) {
        state.SkipWithError("codec setup failed");
        return;
    }
    // One packet is encoded before timing starts and decoded repeatedly, so only the decoder is
    // measured.
    auto pkt = enc->Encode(voiceFrame(0));
    if (!pkt) {
        state.SkipWithError(pkt.error().what());
        return;
    }
    for (auto _ : state) {
        auto pcm = dec->Decode(*pkt);
        benchmark::DoNotOptimize(pcm);
    }
}
BENCHMARK(BM_OpusDecode);

}  // namespace

BENCHMARK_MAIN();
