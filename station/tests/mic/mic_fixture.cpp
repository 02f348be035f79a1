// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/tests/mic/mic_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace station::mictest {

namespace {
constexpr size_t kFrame = 320;

std::vector<int16_t> readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) bytes.clear();
    if (bytes.empty()) {
        std::fprintf(stderr, "mic fixture: cannot read %s\n", path.c_str());
        std::abort();
    }
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = int16_t(uint16_t(uint8_t(bytes[2 * i])) | uint16_t(uint8_t(bytes[2 * i + 1])) << 8);
    }
    return s;
}

double rmsOf(std::span<const double> x) {
    double e = 0;
    for (double v : x) e += v * v;
    return x.empty() ? 0 : std::sqrt(e / double(x.size()));
}

double frameRMS(std::span<const int16_t> pcm, size_t frame) {
    double e = 0;
    for (size_t i = frame * kFrame; i < (frame + 1) * kFrame; ++i) e += double(pcm[i]) * pcm[i];
    return std::sqrt(e / kFrame);
}

double dbfs(double rms) { return 20 * std::log10(std::max(rms, 1e-3) / 32768.0); }

}  // namespace

Frames classify(std::span<const int16_t> clean) {
    const size_t n = clean.size() / kFrame;
    std::vector<double> rms(n);
    double top = 0;
    for (size_t i = 0; i < n; ++i) top = std::max(top, rms[i] = frameRMS(clean, i));
    Frames fr;
    std::vector<bool> quiet(n);
    for (size_t i = 0; i < n; ++i) {
        if (rms[i] >= top * 0.1) fr.speech.push_back(i);  // within 20 dB
        quiet[i] = rms[i] < top * 0.001;                  // 60 dB below
    }
    for (size_t i = 2; i + 2 < n; ++i) {
        if (quiet[i - 2] && quiet[i - 1] && quiet[i] && quiet[i + 1] && quiet[i + 2]) fr.pause.push_back(i);
    }
    return fr;
}

Fixture loadFixture(const std::string& dir) {
    std::vector<int16_t> speech = readRaw(dir + "/speech.raw");
    std::vector<int16_t> fan = readRaw(dir + "/fan.raw");
    const size_t n = std::min(speech.size(), fan.size()) / kFrame * kFrame;
    speech.resize(n);
    fan.resize(n);
    Frames fr = classify(speech);
    // Scale the speech to its level, then the fan to its level under the speech.
    const double speechGain = std::pow(10.0, kSpeechDBFS / 20) / std::pow(10.0, levelDBFS(speech, fr.speech) / 20);
    double fanE = 0;
    for (int16_t v : fan) fanE += double(v) * v;
    const double fanDB = dbfs(std::sqrt(fanE / double(n)));
    const double fanGain = std::pow(10.0, (kSpeechDBFS - kNoiseBelowDB - fanDB) / 20);
    Fixture f;
    f.clean.resize(n);
    f.noisy.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double s = speech[i] * speechGain;
        f.clean[i] = int16_t(std::lround(s));
        f.noisy[i] = int16_t(std::clamp(std::lround(s + fan[i] * fanGain), -32768L, 32767L));
    }
    return f;
}

double levelDBFS(std::span<const int16_t> pcm, std::span<const size_t> frames) {
    double e = 0;
    for (size_t fi : frames) {
        for (size_t i = fi * kFrame; i < (fi + 1) * kFrame; ++i) e += double(pcm[i]) * pcm[i];
    }
    return frames.empty() ? -200 : dbfs(std::sqrt(e / double(frames.size() * kFrame)));
}

double envelopeCorrelation(std::span<const int16_t> a, std::span<const int16_t> b) {
    const size_t n = std::min(a.size(), b.size()) / kFrame;
    std::vector<double> x(n), y(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = frameRMS(a, i);
        y[i] = frameRMS(b, i);
    }
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= double(n);
    my /= double(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] -= mx;
        y[i] -= my;
    }
    double xy = 0;
    for (size_t i = 0; i < n; ++i) xy += x[i] * y[i];
    const double d = rmsOf(x) * rmsOf(y) * double(n);
    return d == 0 ? 0 : xy / d;
}

Figures measure(const Fixture& f, std::span<const int16_t> out, size_t latency) {
    // Compare input and output frames that hold the same sound; the frames missing at
    // the end are pauses or speech alike and are left out.
    out = out.subspan(std::min(latency, out.size()));
    std::span<const int16_t> clean = std::span(f.clean).first(out.size() / kFrame * kFrame);
    Frames fr = classify(clean);
    return Figures{levelDBFS(out, fr.speech), levelDBFS(out, fr.pause), envelopeCorrelation(out, clean)};
}

std::vector<WordEdges> wordEdges(const Fixture& f, std::span<const int16_t> out, size_t latency) {
    out = out.subspan(std::min(latency, out.size()));
    const size_t n = std::min(out.size(), f.clean.size()) / kFrame;
    std::vector<double> clean(n), got(n);
    double top = 0;
    for (size_t i = 0; i < n; ++i) {
        clean[i] = std::pow(frameRMS(f.clean, i), 2);
        got[i] = std::pow(frameRMS(out, i), 2);
        top = std::max(top, clean[i]);
    }
    // The speech has digital silence between words: sound is anything within 60 dB of
    // the loudest frame.
    auto sound = [&](size_t i) { return clean[i] >= top * 1e-6; };
    std::vector<WordEdges> words;
    for (size_t i = 0; i < n;) {
        if (!sound(i)) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && sound(j)) ++j;
        if (j - i >= 4) {
            double cw = 0, gw = 0;
            for (size_t k = i; k < j; ++k) {
                cw += clean[k];
                gw += got[k];
            }
            auto share = [&](size_t a) {
                return 10 * std::log10(((got[a] + got[a + 1]) / gw) / ((clean[a] + clean[a + 1]) / cw));
            };
            words.push_back(WordEdges{i, share(i), share(j - 2)});
        }
        i = j;
    }
    return words;
}

std::vector<int16_t> runFrames(const Fixture& f, const std::function<void(std::span<int16_t>)>& frame, int passes) {
    std::vector<int16_t> out;
    for (int p = 0; p < passes; ++p) {
        out = f.noisy;
        for (size_t off = 0; off + kFrame <= out.size(); off += kFrame) frame(std::span(out).subspan(off, kFrame));
    }
    return out;
}

}  // namespace station::mictest
