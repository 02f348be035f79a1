// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The microphone's processing on the fixture of quiet speech over a fan: the level it
// sends, the noise between words, and how well the speech is kept; and the high-pass
// that takes out DC and rumble.
#include "station/mic_processor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <numbers>
#include <random>
#include <vector>

#include "station/tests/mic/mic_fixture.hpp"

namespace station {
namespace {

using mictest::Figures;

const mictest::Fixture& fixture() {
    static const mictest::Fixture f = mictest::loadFixture(ORVA_MIC_FIXTURE);
    return f;
}

Figures unprocessed() { return mictest::measure(fixture(), fixture().noisy); }

// passes > 1: the processor heard the fixture before (an earlier over) and keeps what
// it learnt; the last pass is measured.
Figures processed(MicSettings s, int passes) {
    MicProcessor p(s);
    auto out = mictest::runFrames(
        fixture(), [&](std::span<int16_t> fr) { p.Process(fr); }, passes);
    return mictest::measure(fixture(), out, p.LatencySamples());
}

TEST(MicProcessing, FixtureHasItsLevels) {
    Figures u = unprocessed();
    EXPECT_NEAR(u.speechDBFS, mictest::kSpeechDBFS, 0.5);
    EXPECT_NEAR(u.pauseDBFS, mictest::kSpeechDBFS - mictest::kNoiseBelowDB, 1.0);
}

TEST(MicProcessing, QuietSpeechOverFan) {
    const Figures u = unprocessed();
    for (int passes : {1, 2}) {
        SCOPED_TRACE(passes == 1 ? "first over" : "a later over");
        const Figures f = processed(MicSettings{}, passes);
        EXPECT_NEAR(f.speechDBFS, MicProcessor::kTargetDBFS, 3.0);
        // Although the gain control lifts the speech by 10 dB, the noise between words
        // ends up at least 10 dB under the unprocessed noise.
        EXPECT_LE(f.pauseDBFS, u.pauseDBFS - 10.0);
        // Once the gain has settled the envelope is kept at least as well as unprocessed;
        // in the first over the gain is still rising through the first words, which
        // costs the envelope about 0.0003.
        EXPECT_GE(f.correlation, passes == 1 ? u.correlation - 0.001 : u.correlation);
    }
}

// The gate between words must not cut the speech: the first and last 40 ms of every word
// keep their share of the word.
TEST(MicProcessing, WordEdgesKept) {
    struct Case {
        const char* name;
        MicSettings s;
    } cases[] = {{"both stages", {}}, {"noise suppression only", {false, true}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicProcessor p(c.s);
        auto out = mictest::runFrames(
            fixture(), [&](std::span<int16_t> fr) { p.Process(fr); }, 2);
        const auto words = mictest::wordEdges(fixture(), out, p.LatencySamples());
        ASSERT_GE(words.size(), 10u);
        int softOnsets = 0;
        for (const auto& w : words) {
            SCOPED_TRACE(w.firstFrame);
            EXPECT_GE(w.endingDB, -3.0);
            // A few words begin with a weak sound under the fan, which the suppression
            // itself takes down by up to 10.3 dB; the gate adds nothing to that word and
            // 4 dB to one whose first 20 ms lie 30 dB under it.
            EXPECT_GE(w.onsetDB, -11.0);
            if (w.onsetDB < -3.0) ++softOnsets;
        }
        // Of the 15 words those are at most 5 (4 with both stages); a gate opening a
        // frame late takes most onsets down.
        EXPECT_LE(softOnsets, 5);
    }
}

// Speech with no pause before it, from the first frame of the first over, is not taken
// for the room's noise: the gate between words learns the noise from the first frames.
TEST(MicProcessing, SpeechFromTheFirstFrameIsNotNoise) {
    const mictest::Frames words = mictest::classify(fixture().clean);
    ASSERT_FALSE(words.speech.empty());
    mictest::Fixture speech;
    speech.clean.assign(fixture().clean.begin() + std::ptrdiff_t(words.speech.front() * 320), fixture().clean.end());
    speech.noisy = speech.clean;
    MicProcessor p;
    auto out = mictest::runFrames(speech, [&](std::span<int16_t> fr) { p.Process(fr); });
    // The speech from 1 s to 4 s in, once the gain has risen to the level.
    std::vector<size_t> loud;
    for (size_t i : mictest::classify(speech.clean).speech)
        if (i >= 50 && i < 200) loud.push_back(i);
    ASSERT_FALSE(loud.empty());
    EXPECT_NEAR(mictest::levelDBFS(out, loud), MicProcessor::kTargetDBFS, 4.0);
}

TEST(MicProcessing, NoiseSuppressionAlone) {
    const Figures u = unprocessed();
    const Figures f = processed(MicSettings{.autoGain = false, .noiseSuppression = true}, 2);
    EXPECT_NEAR(f.speechDBFS, u.speechDBFS, 1.0);
    EXPECT_LE(f.pauseDBFS, u.pauseDBFS - 10.0);
    EXPECT_GE(f.correlation, u.correlation);
}

TEST(MicProcessing, AutoGainAlone) {
    const Figures u = unprocessed();
    const Figures f = processed(MicSettings{.autoGain = true, .noiseSuppression = false}, 2);
    EXPECT_NEAR(f.speechDBFS, MicProcessor::kTargetDBFS, 3.0);
    // Without suppression the noise keeps its distance under the speech.
    EXPECT_NEAR(f.speechDBFS - f.pauseDBFS, u.speechDBFS - u.pauseDBFS, 3.0);
}

TEST(MicProcessing, BothOffOnlyHighPassed) {
    MicProcessor p(MicSettings{false, false});
    EXPECT_EQ(p.LatencySamples(), 0u);
    auto out = mictest::runFrames(fixture(), [&](std::span<int16_t> fr) { p.Process(fr); });
    const Figures u = unprocessed();
    const Figures f = mictest::measure(fixture(), out);
    EXPECT_NEAR(f.speechDBFS, u.speechDBFS, 0.5);
    EXPECT_NEAR(f.pauseDBFS, u.pauseDBFS, 1.0);
}

TEST(MicProcessing, SettingsChangeTakesEffect) {
    MicProcessor p;
    p.Configure(MicSettings{false, false});
    std::vector<int16_t> frame(320, 1000);
    p.Process(frame);
    EXPECT_EQ(p.LatencySamples(), 0u);
    EXPECT_EQ(p.GainDB(), 0.0);
    p.Configure(MicSettings{true, true});
    EXPECT_EQ(p.LatencySamples(), 320u);
    // A frame of another size passes untouched.
    std::vector<int16_t> odd(100, 1234);
    p.Process(odd);
    EXPECT_EQ(odd, std::vector<int16_t>(100, 1234));
}

// The gate on spectra of its own: steady noise (each bin's power drawn from an
// exponential distribution around its mean, as a periodogram's is) closes it, a frame
// with speech-like bins opens it, and a noise that becomes 10 dB louder is learnt so the
// gate closes again instead of staying open.
TEST(MicProcessing, GateLearnsTheNoise) {
    SpeechGate gate;
    std::mt19937 rng(7);
    std::exponential_distribution<double> periodogram(1.0);
    std::vector<int32_t> psd(320);
    std::vector<int16_t> frame(320);
    auto run = [&](double mean, double speechShare) {
        for (size_t b = 0; b < psd.size(); ++b) {
            const bool speech = double(b % 100) < speechShare * 100;
            psd[b] = int32_t(mean * periodogram(rng) * (speech ? 100 : 1));
        }
        std::fill(frame.begin(), frame.end(), int16_t(1000));
        gate.Process(psd, frame);
        return gate.GainDB();
    };
    for (int i = 0; i < 50; ++i) run(1e5, 0);
    EXPECT_EQ(run(1e5, 0), SpeechGate::kFloorDB);
    EXPECT_NEAR(frame.back(), 1000 * std::pow(10.0, SpeechGate::kFloorDB / 20), 1.0);
    // Speech opens it at once, fully by 5 ms into the frame.
    EXPECT_EQ(run(1e5, 0.2), 0.0);
    EXPECT_EQ(frame[80], 1000);
    // It holds one frame, then falls to the floor.
    EXPECT_EQ(run(1e5, 0), 0.0);
    EXPECT_EQ(run(1e5, 0), SpeechGate::kFloorDB);
    // The room gets 10 dB louder: open at first, closed again within 4 s.
    EXPECT_EQ(run(1e6, 0), 0.0);
    int frames = 0;
    while (run(1e6, 0) > SpeechGate::kFloorDB && frames < 200) ++frames;
    EXPECT_LT(frames, 200);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(run(1e6, 0), SpeechGate::kFloorDB);
}

// RMS of a tone after the high-pass over its settled second half, against the input's.
double highPassGainDB(double hz, double offset) {
    HighPass hp(MicProcessor::kHighPassHz, 16000);
    const int n = 32000;
    double in = 0, out = 0;
    for (int i = 0; i < n; ++i) {
        const double x = offset + (hz > 0 ? 8000 * std::sin(2 * std::numbers::pi * hz * i / 16000) : 0);
        const double y = hp.step(float(x));
        if (i >= n / 2) {
            in += x * x;
            out += y * y;
        }
    }
    return 10 * std::log10(out / in);
}

TEST(MicProcessing, HighPassTakesOutDCAndRumble) {
    struct Case {
        double hz, offset;
        double lo, hi;  // allowed gain in dB
    };
    const Case cases[] = {
        {0, 3000, -1e9, -60},  // DC
        {20, 0, -1e9, -22},    // rumble, two octaves under the corner
        {40, 0, -1e9, -11},    // an octave under
        {200, 0, -0.5, 0.1},   // voice
        {1000, 0, -0.1, 0.1}, {6000, 0, -0.1, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        const double g = highPassGainDB(c.hz, c.offset);
        EXPECT_GE(g, c.lo);
        EXPECT_LE(g, c.hi);
    }
}

}  // namespace
}  // namespace station
