// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// "Hear yourself": records 5 s of the microphone, then plays it back through the gain,
// the processing and the codec (encode, then decode) that the voice sent goes through,
// so the user hears what others will hear. The sound callbacks only copy samples and
// move the phase (Record, Play: no lock; Play grows the playback callback's block like
// the tones do); the processing runs on a worker thread of its own, which waits on the
// phase, between the recording and the playback. Start and Stop come from one thread
// at a time (the station calls them under its lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "station/clock.hpp"
#include "station/mic_processor.hpp"

namespace station {

struct HearYourselfSettings {
    int64_t micGain = 100;  // percent
    MicSettings mic;
};

class HearYourself {
public:
    static constexpr size_t kSamples = 5 * 16000;  // 5 s at 16 kHz
    enum class Phase { Idle, Recording, Processing, Playing };

    HearYourself();
    ~HearYourself();
    HearYourself(const HearYourself&) = delete;
    HearYourself& operator=(const HearYourself&) = delete;

    // Stops any earlier run and starts recording.
    void Start(HearYourselfSettings s);
    // Ends the run wherever it is (the playback stops at once); harmless when idle.
    void Stop();
    Phase phase() const { return phase_.load(std::memory_order_acquire); }

    // Capture callback: takes the raw samples (before the gain) while recording.
    void Record(std::span<const int16_t> raw);
    // Playback callback: mixes into out the samples of the playback due by now, adding
    // silence at its end where out is shorter.
    void Play(Time now, std::vector<int16_t>& out);

private:
    void process(std::stop_token stop);

    std::vector<int16_t> rec_;   // written by the capture callback while Recording
    std::vector<int16_t> play_;  // written by the worker before Playing, then read by Play
    std::atomic<size_t> recFill_{0};
    std::atomic<size_t> playLen_{0};
    std::atomic<Phase> phase_{Phase::Idle};
    std::atomic<uint64_t> run_{0};   // counts the runs, so Play starts each one at 0
    HearYourselfSettings settings_;  // set by Start before the worker starts

    std::jthread worker_;

    // Playback-callback state.
    uint64_t playRun_ = 0;
    size_t playPos_ = 0;
    Time playStart_{};
};

}  // namespace station
