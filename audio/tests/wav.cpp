// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "audio/tests/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace audio::testing {
namespace {

void put16(std::string& b, uint16_t v) {
    b.push_back(char(v & 0xff));
    b.push_back(char(v >> 8));
}
void put32(std::string& b, uint32_t v) {
    put16(b, uint16_t(v & 0xffff));
    put16(b, uint16_t(v >> 16));
}
uint32_t get32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t get16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

}  // namespace

bool writeWav(const std::string& path, int rate, std::span<const int16_t> mono) {
    std::string b = "RIFF";
    // Counts everything after this field: 4 for "WAVE", 24 for the format chunk, 8 for the data
    // header. Ten samples give 56, in a 64-byte file.
    put32(b, uint32_t(36 + mono.size() * 2));
    b += "WAVEfmt ";
    put32(b, 16);
    put16(b, 1);  // PCM
    put16(b, 1);
    put32(b, uint32_t(rate));
    put32(b, uint32_t(rate * 2));
    put16(b, 2);
    put16(b, 16);
    b += "data";
    put32(b, uint32_t(mono.size() * 2));
    for (int16_t s : mono) put16(b, uint16_t(s));
    std::ofstream f(path, std::ios::binary);
    f.write(b.data(), std::streamsize(b.size()));
    return bool(f);
}

// Walks the chunks, skipping unknown ones, and stops at the first data chunk. Multichannel samples
// stay interleaved. An unreadable file yields an empty string and so nullopt.
std::optional<wav> readWav(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
    wav w;
    int bits = 0;
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        size_t len = get32(b, at + 4);
        const size_t body = at + 8;
        if (id == "fmt " && body + 16 <= b.size()) {
            w.channels = get16(b, body + 2);
            w.rate = int(get32(b, body + 4));
            bits = get16(b, body + 14);
        } else if (id == "data") {
            // bits is still 0 if no format chunk came first, so that order is refused too.
            if (bits != 16 || w.channels < 1) return std::nullopt;
            // A zero or overlong length means the rest of the file: body 44 in 144 bytes gives 100
            // bytes, 50 samples.
            if (len == 0 || body + len > b.size()) len = b.size() - body;
            w.samples.resize(len / 2);
            for (size_t i = 0; i < w.samples.size(); ++i) w.samples[i] = int16_t(get16(b, body + 2 * i));
            return w;
        }
        // Chunks are padded to even length, so a 5-byte body advances by 6.
        at = body + len + (len & 1);
    }
    return std::nullopt;
}

// first offsets the phase, so consecutive blocks join without a jump.
std::vector<int16_t> tone(double freq, int rate, size_t n, double amplitude, size_t first) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * freq * double(first + i) / rate)));
    return s;
}

double rms(std::span<const int16_t> s) {
    if (s.empty()) return 0;
    double sum = 0;
    for (int16_t v : s) sum += double(v) * v;
    return std::sqrt(sum / double(s.size()));
}

double goertzel(std::span<const int16_t> s, int rate, double freq) {
    if (s.empty()) return 0;
    const double w = 2 * std::numbers::pi * freq / rate;
    const double k = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int16_t v : s) {
        const double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    // Scaled so that a sine at freq over whole cycles returns its peak amplitude; rounding can
    // push power just below zero, which sqrt would turn into NaN.
    return 2 * std::sqrt(std::max(power, 0.0)) / double(s.size());
}

double zeroCrossingFreq(std::span<const int16_t> s, int rate) {
    size_t firstRise = 0, lastRise = 0, rises = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (rises == 0) firstRise = i;
            lastRise = i;
            ++rises;
        }
    }
    if (rises < 2) return 0;
    // Rises at 10, 58 and 106 span two periods: 2 * 48000 / 96 = 1000 Hz.
    return double(rises - 1) * rate / double(lastRise - firstRise);
}

}  // namespace audio::testing
