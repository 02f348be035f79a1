// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/mic_processor.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "station/protocol.hpp"

namespace station {

namespace {
constexpr int kRate = 16000;
constexpr double kLoudnessOverRMSDB = 15.5;
static_assert(kFrameSamples == 320);
}  // namespace

HighPass::HighPass(double cutoffHz, double sampleRate) {
    // Bilinear-transform biquad with Q = 1/sqrt(2).
    const double w = 2 * std::numbers::pi * cutoffHz / sampleRate;
    const double q = 1 / std::numbers::sqrt2;
    const double alpha = std::sin(w) / (2 * q);
    const double c = std::cos(w);
    const double a0 = 1 + alpha;
    b0_ = float((1 + c) / 2 / a0);
    b1_ = float(-(1 + c) / a0);
    b2_ = b0_;
    a1_ = float(-2 * c / a0);
    a2_ = float((1 - alpha) / a0);
}

float HighPass::step(float x) {
    const float y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
}

void HighPass::reset() { x1_ = x2_ = y1_ = y2_ = 0; }

MicProcessor::MicProcessor(MicSettings s) : settings_(s), hp_(kHighPassHz, kRate) {}

MicProcessor::~MicProcessor() { release(); }

void MicProcessor::release() {
    if (pre_) speex_preprocess_state_destroy(pre_);
    pre_ = nullptr;
}

void MicProcessor::Configure(MicSettings s) {
    if (s == settings_) return;
    settings_ = s;
    fresh_ = true;
}

void MicProcessor::Reset() {
    fresh_ = true;
    hp_.reset();
}

void MicProcessor::ensure() {
    if (!fresh_) return;
    fresh_ = false;
    release();
    if (!settings_.autoGain && !settings_.noiseSuppression) return;
    pre_ = speex_preprocess_state_init(int(kFrameSamples), kRate);
    if (!pre_) return;  // out of memory: the voice goes on unprocessed
    int on = settings_.noiseSuppression ? 1 : 0;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    int suppress = kNoiseSuppressDB;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
    int agc = settings_.autoGain ? 1 : 0;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC, &agc);
    // The gain control's level is on its own loudness scale, which weights the spectrum
    // and the peaks: on speech it reads kLoudnessOverRMSDB above the RMS (measured).
    float level = float(32768.0 * std::pow(10.0, (kTargetDBFS + kLoudnessOverRMSDB) / 20));
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
    int maxGain = kMaxGainDB;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &maxGain);
    int off = 0;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
}

size_t MicProcessor::LatencySamples() const {
    return settings_.autoGain || settings_.noiseSuppression ? kFrameSamples : 0;
}

void MicProcessor::Process(std::span<int16_t> frame) {
    if (frame.size() != kFrameSamples) return;
    ensure();
    for (size_t i = 0; i < kFrameSamples; ++i) {
        const float y = hp_.step(float(frame[i]));
        frame[i] = int16_t(std::clamp(std::lround(y), -32768L, 32767L));
    }
    // The return value is the voice detector's verdict, which is off and never gates.
    if (pre_) (void)speex_preprocess_run(pre_, frame.data());
}

double MicProcessor::GainDB() {
    ensure();
    if (!pre_ || !settings_.autoGain) return 0;
    int32_t gain = 0;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_GET_AGC_GAIN, &gain);
    return double(gain);
}

}  // namespace station
