// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Test helpers for sound files and tones: a minimal 16-bit PCM WAV writer and
// reader, sine generation, and level and single-frequency measurements.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace audio::testing {

struct wav {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved
};

bool writeWav(const std::string& path, int rate, std::span<const int16_t> mono);
// 16-bit PCM only; a data chunk with a missing or oversized length (a recorder that
// was interrupted) is read to the end of the file.
std::optional<wav> readWav(const std::string& path);

// amplitude * sin(2 pi f t), starting at sample index first.
std::vector<int16_t> tone(double freq, int rate, size_t n, double amplitude, size_t first = 0);
double rms(std::span<const int16_t> s);
// Amplitude of the freq component of s (Goertzel), in sample units.
double goertzel(std::span<const int16_t> s, int rate, double freq);
// Frequency estimated from the rising zero crossings of s.
double zeroCrossingFreq(std::span<const int16_t> s, int rate);

}  // namespace audio::testing
