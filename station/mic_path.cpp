// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The capture callback's side: gain, meter, the ring to the session, the own tape.
#include "station/mic_path.hpp"

#include <algorithm>

namespace station {

MicPath::MicPath(Clock& clock, HearYourself& test, Playback& playback)
    : clock_(clock), test_(test), playback_(playback), leaf_(playback.leaf()) {
    gained_.reserve(Playback::kPlayReserve);  // a capture period's samples, so the gain allocates nothing
}

void MicPath::EndOver() {
    feed_.on.store(false, std::memory_order_release);
    feed_.overEnds.fetch_add(1, std::memory_order_acq_rel);
    feed_.ready.Put();
}

void MicPath::SetProcessing(bool autoGain, bool noiseSuppression) {
    feed_.autoGain.store(autoGain, std::memory_order_relaxed);
    feed_.noiseSuppression.store(noiseSuppression, std::memory_order_relaxed);
}

int MicPath::Level(Time now) const {
    locks::MutexLock p(leaf_);
    return meter_.read(now);
}

void MicPath::Write(std::span<const int16_t> raw) {
    const bool on = feed_.on.load(std::memory_order_acquire);
    if (!on && !monitor_.load(std::memory_order_acquire)) {
        meterFill_ = 0;
        meterPeak_ = 0;
        return;
    }
    if (!on) test_.Record(raw);
    // The gain applies where the samples enter the station, so everything after it
    // (the level shown, the voice sent) sees the same samples.
    std::span<const int16_t> samples = raw;
    if (int64_t gain = gain_.load(std::memory_order_relaxed); gain != kDefaultLevel) {
        applyLevel(raw, gain, gained_);
        samples = gained_;
    }
    // The meter takes one peak per 20 ms frame, as the frames are sent.
    Time now = clock_.Now();
    std::span<const int16_t> rest = samples;
    while (!rest.empty()) {
        size_t n = std::min(rest.size(), kFrameSamples - meterFill_);
        meterPeak_ = std::max(meterPeak_, peakOf(rest.first(n)));
        meterFill_ += n;
        rest = rest.subspan(n);
        if (meterFill_ < kFrameSamples) break;
        {
            locks::MutexLock p(leaf_);
            meter_.notePeak(meterPeak_, now);
        }
        meterFill_ = 0;
        meterPeak_ = 0;
    }
    if (!on) return;  // the form's meter only
    playback_.AppendOwn(samples);
    (void)feed_.ring.push(samples);  // a full ring drops the block
    if (feed_.ring.size() >= kFrameSamples) feed_.ready.Put();
}

}  // namespace station
