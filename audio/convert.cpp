// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "audio/device.hpp"

#include <algorithm>
#include <cmath>

namespace audio {

void Converter::ConvertInto(std::span<const int16_t> in, std::vector<int16_t>& out) {
    if (passThrough()) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    buf.insert(buf.end(), in.begin(), in.end());
    const double step = double(from) / double(to);
    const size_t n = buf.size();
    while (pos + 1 < double(n)) {
        const auto i = size_t(pos);
        const double f = pos - double(i);
        const double v = double(buf[i]) * (1 - f) + double(buf[i + 1]) * f;
        out.push_back(int16_t(std::round(v)));  // std::round: halves away from zero
        pos += step;
    }
    const auto d = size_t(pos);
    if (d > 0 && d <= n) {
        buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(d));
        pos -= double(d);
    }
}

std::vector<int16_t> Converter::Convert(std::span<const int16_t> in) {
    std::vector<int16_t> out;
    if (!passThrough()) out.reserve(size_t(double(in.size()) * to / from) + 2);
    ConvertInto(in, out);
    return out;
}

// 1920 bytes in 480 frames is 4 bytes a frame, so 2 channels.
int channelCount(size_t bytes, size_t frames) {
    if (frames == 0) return 1;
    const size_t c = bytes / frames / 2;
    return c < 1 ? 1 : int(c);
}

void bytesToS16(std::span<const uint8_t> bytes, std::vector<int16_t>& out) {
    out.resize(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = int16_t(uint16_t(bytes[2 * i]) | uint16_t(bytes[2 * i + 1]) << 8);
}

std::vector<int16_t> bytesToS16(std::span<const uint8_t> bytes) {
    std::vector<int16_t> out;
    bytesToS16(bytes, out);
    return out;
}

void downmix(std::span<const int16_t> samples, int channels, std::vector<int16_t>& out) {
    const size_t c = size_t(std::max(channels, 1));
    out.resize(samples.size() / c);
    for (size_t i = 0; i < out.size(); ++i) {
        int64_t sum = 0;
        for (size_t k = 0; k < c; ++k) sum += samples[i * c + k];
        out[i] = int16_t(sum / int64_t(c));  // integer division truncates toward zero
    }
}

std::vector<int16_t> downmix(std::span<const int16_t> samples, int channels) {
    std::vector<int16_t> out;
    downmix(samples, channels, out);
    return out;
}

void writeS16(std::span<uint8_t> out, std::span<const int16_t> mono, int channels) {
    const size_t c = size_t(std::max(channels, 1));
    const size_t frames = out.size() / (2 * c);
    for (size_t i = 0; i < frames; ++i) {
        // Frames beyond the mono input are filled with silence.
        const auto s = uint16_t(i < mono.size() ? mono[i] : 0);
        uint8_t* p = out.data() + i * c * 2;
        for (size_t k = 0; k < c; ++k) {
            p[2 * k] = uint8_t(s & 0xff);
            p[2 * k + 1] = uint8_t(s >> 8);
        }
    }
}

void CaptureHandler::handle(std::span<const uint8_t> in, size_t frames) {
    if (in.empty()) return;
    const int c = channelCount(in.size(), frames);
    bytesToS16(in, samples);
    std::span<const int16_t> m = samples;
    if (c >= 2) {
        downmix(samples, c, mono);
        m = mono;
    }
    if (!conv.passThrough()) {
        converted.clear();
        conv.ConvertInto(m, converted);
        m = converted;
    }
    if (!m.empty() && sink) sink(m);
}

void PlaybackHandler::handle(std::span<uint8_t> out, size_t frames) {
    if (out.empty()) return;
    const int c = channelCount(out.size(), frames);
    if (source) {
        source(got);
        conv.ConvertInto(got, pending);
    }
    const size_t now = std::min(frames, pending.size());
    writeS16(out, std::span(pending.data(), now), c);
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(now));
}

}  // namespace audio
