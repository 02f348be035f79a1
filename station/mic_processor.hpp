// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// What the microphone's voice goes through between the gain and the encoder: a
// high-pass that removes DC and low rumble, then the speech preprocessor of libspeexdsp
// for noise suppression and automatic gain control toward kTargetDBFS, then (with noise
// suppression) a SpeechGate that lowers what is left of the noise between words. No
// frame is ever dropped: every frame goes on to the encoder.
// One instance is used by one thread at a time; it works on 20 ms frames at 16 kHz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct SpeexPreprocessState_;

namespace station {

// Which stages run (the configuration's autoGain and noiseSuppression).
struct MicSettings {
    bool autoGain = true;
    bool noiseSuppression = true;
    bool operator==(const MicSettings&) const = default;
};

// A second-order Butterworth high-pass (direct form I on floats).
class HighPass {
public:
    HighPass(double cutoffHz, double sampleRate);
    float step(float x);
    void reset();

private:
    float b0_, b1_, b2_, a1_, a2_;
    float x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// A downward expander for the pauses between words. The gain control lifts the noise
// the suppression leaves with the speech, so between words it is turned down by at most
// kFloorDB. Speech is told from noise per frame on the preprocessor's spectrum: bands
// well above a noise estimate of the gate's own, which learns from the first frames and
// then from the bands that look like noise. The spectrum covers the frame
// being output and the next input frame, so the gate opens with the frame a word starts
// in (within 5 ms) and closes only after it: it falls to the floor over the frame after
// one held frame without speech.
class SpeechGate {
public:
    static constexpr double kFloorDB = -15.0;

    // Takes the power spectrum of this frame's analysis (bins 0..Nyquist) and scales the
    // frame, ramping from the last frame's gain to this one's.
    void Process(std::span<const int32_t> psd, std::span<int16_t> frame);
    void Reset();
    double GainDB() const { return gainDB_; }

private:
    std::vector<float> noise_;  // per bin, in the units of the spectrum
    int learnt_ = 0;            // frames averaged into the first noise estimate
    int hold_ = 0;              // frames the gate stays open after the speech
    double gainDB_ = 0;
    float lastGain_ = 1;
};

class MicProcessor {
public:
    // The speech level the gain control aims at: the RMS of active speech, in dB below
    // full scale. It leaves about 18 dB above it for the peaks of speech, so the
    // encoder gets a full signal that does not clip.
    static constexpr double kTargetDBFS = -20.0;
    // The floor of the noise suppression (the most it takes off noise), and the most the
    // gain control adds.
    static constexpr int kNoiseSuppressDB = -30;
    static constexpr int kMaxGainDB = 24;
    // How fast the gain control may turn down, in dB per second (its default is 40): a
    // gain that follows a louder word sooner keeps the envelope of the speech better.
    static constexpr int kMaxDecreaseDBPerS = 60;
    static constexpr double kHighPassHz = 80.0;

    explicit MicProcessor(MicSettings s = {});
    ~MicProcessor();
    MicProcessor(const MicProcessor&) = delete;
    MicProcessor& operator=(const MicProcessor&) = delete;

    // Processes one frame of kFrameSamples samples in place; any other size is left as
    // it is. Allocates only on the first frame and after Configure changed the stages
    // or Reset.
    void Process(std::span<int16_t> frame);
    // New settings apply from the next frame. A change of stages starts the
    // preprocessor afresh (its noise estimate and gain), unchanged settings keep it.
    void Configure(MicSettings s);
    MicSettings settings() const { return settings_; }
    // How far the output lags the input: the preprocessor works one frame behind.
    size_t LatencySamples() const;
    // Forgets what was learnt of the noise and the level.
    void Reset();
    // The gain control's current gain in dB (0 when it is off).
    double GainDB();

private:
    void ensure();
    void release();

    MicSettings settings_;
    SpeexPreprocessState_* pre_ = nullptr;
    bool fresh_ = true;  // pre_ must be made for settings_
    HighPass hp_;
    SpeechGate gate_;
    std::vector<int32_t> psd_;  // the preprocessor's spectrum, for the gate
};

}  // namespace station
