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

namespace {
// The gate looks at bands of kBandBins bins (100 Hz) from 100 Hz to 7.5 kHz. A band is
// speech-like when its power is kSpeechRatio times the noise estimate's (6 dB). Summing
// four bins steadies a periodogram's spread, so noise alone makes a band speech-like
// about once in 10 000 frames, while a harmonic or a fricative still stands out.
constexpr size_t kBandBins = 4;
constexpr float kSpeechRatio = 4;
// The gate opens with kOpenBands speech-like bands and stays open while there is one.
constexpr int kOpenBands = 2;
constexpr int kHoldBands = 1;
constexpr int kHoldFrames = 1;
constexpr double kReleaseDBPerFrame = 15.0;
constexpr int kLearnFrames = 5;
// Opening takes 5 ms from the start of the frame (the spectrum saw the word coming);
// closing spreads over the whole frame.
constexpr size_t kAttackSamples = 80;
constexpr float kNoiseRate = 0.1f;   // per frame, toward bands that look like noise
constexpr float kNoiseRise = 1.01f;  // per frame elsewhere, so a louder noise is learnt
}  // namespace

void SpeechGate::Reset() {
    noise_.clear();
    learnt_ = 0;
    hold_ = 0;
    gainDB_ = 0;
    lastGain_ = 1;
}

void SpeechGate::Process(std::span<const int32_t> psd, std::span<int16_t> frame) {
    const size_t n = psd.size();
    if (noise_.size() != n) {
        noise_.assign(n, 0);
        learnt_ = 0;
    }
    if (learnt_ < kLearnFrames) {
        ++learnt_;
        for (size_t b = 0; b < n; ++b) noise_[b] += (float(psd[b]) - noise_[b]) / float(learnt_);
    }
    const size_t lo = n * 100 / (kRate / 2), hi = n * 7500 / (kRate / 2);
    int speechBands = 0;
    for (size_t b0 = lo; b0 + kBandBins <= hi; b0 += kBandBins) {
        float power = 0, noise = 0;
        for (size_t b = b0; b < b0 + kBandBins; ++b) {
            power += float(psd[b]);
            noise += noise_[b];
        }
        const bool speech = power > kSpeechRatio * std::max(noise, float(kBandBins));
        if (speech) ++speechBands;
        for (size_t b = b0; b < b0 + kBandBins; ++b) {
            float& e = noise_[b];
            e = std::max(speech ? e * kNoiseRise : e + kNoiseRate * (float(psd[b]) - e), 1.0f);
        }
    }
    if (speechBands >= kOpenBands || (hold_ > 0 && speechBands >= kHoldBands)) {
        hold_ = kHoldFrames;
        gainDB_ = 0;
    } else if (hold_ > 0) {
        --hold_;
        gainDB_ = 0;
    } else {
        gainDB_ = std::max(kFloorDB, gainDB_ - kReleaseDBPerFrame);
    }
    const float gain = float(std::pow(10.0, gainDB_ / 20));
    const size_t ramp = gain > lastGain_ ? std::min(kAttackSamples, frame.size()) : frame.size();
    const float step = (gain - lastGain_) / float(ramp);
    for (size_t i = 0; i < frame.size(); ++i) {
        const float g = i < ramp ? lastGain_ + step * float(i + 1) : gain;
        frame[i] = int16_t(std::clamp(std::lround(float(frame[i]) * g), -32768L, 32767L));
    }
    lastGain_ = gain;
}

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
    gate_.Reset();
    psd_.clear();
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
    int decrease = -kMaxDecreaseDBPerS;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC_DECREMENT, &decrease);
    int off = 0;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    if (settings_.noiseSuppression) {
        int bins = 0;
        speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_GET_PSD_SIZE, &bins);
        psd_.assign(size_t(std::max(bins, 0)), 0);
    }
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
    if (!pre_) return;
    (void)speex_preprocess_run(pre_, frame.data());
    if (!psd_.empty()) {
        speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_GET_PSD, psd_.data());
        gate_.Process(psd_, frame);
    }
}

double MicProcessor::GainDB() {
    ensure();
    if (!pre_ || !settings_.autoGain) return 0;
    int32_t gain = 0;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_GET_AGC_GAIN, &gain);
    return double(gain);
}

}  // namespace station
