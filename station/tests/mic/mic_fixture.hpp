// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The microphone fixture shared by the processing tests and the benchmark: quiet speech
// over fan noise, and the figures measured on what comes out, frame by 20 ms frame
// against the clean speech.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace station::mictest {

// Levels of the mixed fixture.
inline constexpr double kSpeechDBFS = -30.0;   // RMS of the frames with speech
inline constexpr double kNoiseBelowDB = 15.0;  // the fan's RMS under the speech's

struct Fixture {
    std::vector<int16_t> clean;  // the speech alone, at kSpeechDBFS
    std::vector<int16_t> noisy;  // the speech with the fan, what the microphone gives
};

// Reads speech.raw and fan.raw from dir (make_fixture.sh) and mixes them at the levels
// above. Fails the calling test (or aborts a benchmark) when the files are missing.
Fixture loadFixture(const std::string& dir);

// The frames (indices of 20 ms frames) where the clean speech is within 20 dB of its
// loudest frame, and the frames of pauses: clean frames far below the speech whose two
// neighbours on each side are also pauses.
struct Frames {
    std::vector<size_t> speech;
    std::vector<size_t> pause;
};
Frames classify(std::span<const int16_t> clean);

// RMS in dB below full scale over the given frames.
double levelDBFS(std::span<const int16_t> pcm, std::span<const size_t> frames);
// Pearson correlation of the 20 ms RMS envelopes of a and b (over their common length).
double envelopeCorrelation(std::span<const int16_t> a, std::span<const int16_t> b);

// The figures of one path over the fixture.
struct Figures {
    double speechDBFS = 0;   // level of the speech frames
    double pauseDBFS = 0;    // level between words
    double correlation = 0;  // envelope against the clean speech
};
// `latency`: samples by which out lags the input (the processing's delay).
Figures measure(const Fixture& f, std::span<const int16_t> out, size_t latency = 0);

// How well the edges of each word came through: the energy of its first and its last 40 ms
// as a share of the whole word's, in dB against the same share in the clean speech. A gain
// that is constant over the word leaves both at 0; a gate that opens late or closes early
// shows as a negative figure. Words are the runs of at least 80 ms of clean sound.
struct WordEdges {
    size_t firstFrame = 0;
    double onsetDB = 0;
    double endingDB = 0;
};
std::vector<WordEdges> wordEdges(const Fixture& f, std::span<const int16_t> out, size_t latency = 0);

// Runs `frame` over the noisy input 20 ms at a time (in place), `passes` times through,
// and returns the output of the last pass: earlier passes stand for the overs before,
// through which the processing kept what it learnt.
std::vector<int16_t> runFrames(const Fixture& f, const std::function<void(std::span<int16_t>)>& frame, int passes = 1);

}  // namespace station::mictest
