// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/tones.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "station/protocol.hpp"

namespace station {

namespace {

constexpr size_t kRate = 16000;
// Tones sit about 22 dB below full scale: audible next to voice, never startling.
constexpr double kToneLevel = 0.08 * 32767;
constexpr size_t kRamp = kRate * 8 / 1000;  // 8 ms fade in and out, so no clicks

struct Note {
    double hz;
    size_t start, length;  // in samples
};

constexpr size_t ms(size_t v) { return kRate * v / 1000; }

constexpr Note kOver[] = {{880, 0, ms(100)}};
constexpr Note kCut[] = {{440, 0, ms(70)}, {440, ms(120), ms(70)}};
constexpr Note kGo[] = {{1320, 0, ms(60)}};

std::span<const Note> notesOf(Tone t) {
    switch (t) {
        case Tone::Over:
            return kOver;
        case Tone::Cut:
            return kCut;
        case Tone::Go:
            return kGo;
        case Tone::None:
            break;
    }
    return {};
}

}  // namespace

int peakOf(std::span<const int16_t> samples) {
    int peak = 0;
    for (int16_t s : samples) peak = std::max(peak, s < 0 ? -static_cast<int>(s) : static_cast<int>(s));
    return std::min(peak, 32767);
}

void Meter::note(std::span<const int16_t> frame, Time now) { notePeak(peakOf(frame), now); }

void Meter::notePeak(int p, Time now) {
    if (p >= peak || now - at >= 100ms) {
        peak = p;
        at = now;
    }
}

int Meter::read(Time now) const { return now - at <= 300ms ? peak : 0; }

size_t toneLength(Tone t) {
    size_t n = 0;
    for (const Note& note : notesOf(t)) n = std::max(n, note.start + note.length);
    return n;
}

int16_t toneSample(Tone t, size_t i) {
    for (const Note& n : notesOf(t)) {
        if (i < n.start || i >= n.start + n.length) continue;
        size_t k = i - n.start;
        size_t edge = std::min(k, n.length - 1 - k);
        double env = edge >= kRamp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) / kRamp);
        double v = kToneLevel * env * std::sin(2 * std::numbers::pi * n.hz * static_cast<double>(k) / kRate);
        return static_cast<int16_t>(std::lround(v));
    }
    return 0;
}

void Tones::mix(std::vector<int16_t>& out) {
    if (kind_ == Tone::None) return;
    size_t len = toneLength(kind_);
    size_t n = std::max(out.size(), std::min(len - pos_, kFrameSamples));
    out.resize(n, 0);
    for (size_t i = 0; i < n && pos_ < len; ++i, ++pos_) {
        int v = out[i] + toneSample(kind_, pos_);
        out[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
    if (pos_ >= len) kind_ = Tone::None;
}

void applyLevel(std::span<const int16_t> in, int64_t percent, std::vector<int16_t>& out) {
    out.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const int64_t v = int64_t(in[i]) * percent / 100;
        out[i] = int16_t(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
    }
}

}  // namespace station
