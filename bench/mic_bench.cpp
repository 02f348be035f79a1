// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The microphone's processing beside the Opus encoder it feeds: CPU per 20 ms frame of
// each, and first the processing's figures on the fixture of quiet speech over a fan
// (speech level, noise between words, envelope kept, the words' first and last 40 ms),
// unprocessed next to processed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "internal/opus/opus.hpp"
#include "station/mic_processor.hpp"
#include "station/tests/mic/mic_fixture.hpp"

namespace {

using station::MicProcessor;
using station::MicSettings;
namespace mictest = station::mictest;

const mictest::Fixture& fixture() {
    static const mictest::Fixture f = mictest::loadFixture(ORVA_MIC_FIXTURE);
    return f;
}

void printFigures() {
    const mictest::Fixture& f = fixture();
    const mictest::Figures raw = mictest::measure(f, f.noisy);
    std::printf("microphone fixture: speech %.1f dBFS, fan %.0f dB under it, %.1f s (target %.1f dBFS)\n",
                mictest::kSpeechDBFS, mictest::kNoiseBelowDB, double(f.noisy.size()) / 16000,
                MicProcessor::kTargetDBFS);
    std::printf("%-34s %8s %8s %10s %12s %11s %13s %13s\n", "path", "speech", "pauses", "pause drop", "vs speech",
                "envelope r", "onsets -3 dB", "worst ending");
    auto row = [&](const char* name, const mictest::Figures& x, std::span<const int16_t> out, size_t latency) {
        // The words whose first 40 ms came out more than 3 dB short (and the worst of
        // them), and the worst of the words' last 40 ms.
        int soft = 0;
        double worstOnset = 0, worstEnding = 0;
        for (const auto& w : mictest::wordEdges(f, out, latency)) {
            if (w.onsetDB < -3) ++soft;
            worstOnset = std::min(worstOnset, w.onsetDB);
            worstEnding = std::min(worstEnding, w.endingDB);
        }
        std::printf("%-34s %8.1f %8.1f %10.1f %12.1f %11.4f %5d (%5.1f) %13.1f\n", name, x.speechDBFS, x.pauseDBFS,
                    raw.pauseDBFS - x.pauseDBFS, (x.speechDBFS - x.pauseDBFS) - (raw.speechDBFS - raw.pauseDBFS),
                    x.correlation, soft, worstOnset, worstEnding);
    };
    row("unprocessed", raw, f.noisy, 0);
    struct {
        const char* name;
        MicSettings s;
        int passes;
    } paths[] = {
        {"processed, first over", {}, 1},
        {"processed, a later over", {}, 2},
        {"noise suppression only", {false, true}, 2},
        {"automatic gain only", {true, false}, 2},
    };
    for (auto& p : paths) {
        MicProcessor proc(p.s);
        auto out = mictest::runFrames(
            f, [&](std::span<int16_t> fr) { proc.Process(fr); }, p.passes);
        row(p.name, mictest::measure(f, out, proc.LatencySamples()), out, proc.LatencySamples());
    }
    std::printf(
        "(dBFS RMS; pause drop: against the unprocessed pauses; vs speech: the same, relative to the "
        "speech level;\n onsets, endings: the first and last 40 ms of the %zu words against the clean speech at "
        "the word's level)\n\n",
        mictest::wordEdges(f, f.clean).size());
}

// One 20 ms frame of the fixture after another, round and round.
struct Frames {
    size_t next = 0;
    std::span<const int16_t> take() {
        const auto& n = fixture().noisy;
        if (next + 320 > n.size()) next = 0;
        auto f = std::span(n).subspan(next, 320);
        next += 320;
        return f;
    }
};

void BM_MicProcessing(benchmark::State& state) {
    MicProcessor proc(MicSettings{state.range(0) != 0, state.range(1) != 0});
    Frames frames;
    std::vector<int16_t> frame(320);
    for (auto _ : state) {
        auto in = frames.take();
        std::copy(in.begin(), in.end(), frame.begin());
        proc.Process(frame);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetLabel("per 20 ms frame");
}
BENCHMARK(BM_MicProcessing)->ArgNames({"agc", "ns"})->Args({1, 1})->Args({0, 1})->Args({1, 0})->Args({0, 0});

void BM_OpusEncode(benchmark::State& state) {
    auto enc = opus::Encoder::Create();
    if (!enc) {
        state.SkipWithError("no encoder");
        return;
    }
    Frames frames;
    for (auto _ : state) {
        auto packet = enc->Encode(frames.take());
        benchmark::DoNotOptimize(packet);
    }
    state.SetLabel("per 20 ms frame");
}
BENCHMARK(BM_OpusEncode);

}  // namespace

int main(int argc, char** argv) {
    printFigures();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
