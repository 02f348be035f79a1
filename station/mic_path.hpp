// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The microphone's way through the station: the capture callback's samples get the
// gain, feed the microphone meter, go into the ring to the session (mic_feed.hpp) and,
// while the station records, onto the own over's tape. While the configuration form is
// open and the station does not transmit, only the meter and the microphone test see
// them. The station publishes what it reads (whether it transmits, the gain, the
// processing stages) under its own lock; the callback reads atomics.
//
// The meter is guarded by the playback's leaf lock (Playback::leaf), not a lock of its
// own: the capture callback also appends to the own tape under that lock, and a
// second lock there would be one more that the real-time thread can wait for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/locks/mutex.hpp"
#include "station/clock.hpp"
#include "station/config.hpp"
#include "station/hear_yourself.hpp"
#include "station/mic_feed.hpp"
#include "station/tones.hpp"
#include "station/playback.hpp"

namespace station {

class MicPath {
public:
    MicPath(Clock& clock, HearYourself& test, Playback& playback);

    // ---- the capture callback ----
    // Takes no lock but the playback's leaf lock (once per 20 ms frame for the meter,
    // once for the own tape while recording), and allocates nothing once its buffer
    // has grown to a period; its only system call is the session's bell.
    void Write(std::span<const int16_t> samples) ORVA_EXCLUDES(leaf_);

    // ---- what the station publishes (under its lock) ----
    // Whether the station transmits: the session sends the ring while it does.
    void SetOn(bool on) { feed_.on.store(on, std::memory_order_release); }
    bool On() const { return feed_.on.load(std::memory_order_acquire); }
    // The over ended: the session sends the rest of the microphone and the end of voice.
    void EndOver();
    // The gain in percent, applied where the samples enter the station.
    void SetGain(int64_t percent) { gain_.store(percent, std::memory_order_relaxed); }
    // The processing stages before the encoder; NewDevice when the microphone changed
    // (the processing learns it afresh).
    void SetProcessing(bool autoGain, bool noiseSuppression);
    void NewDevice() { feed_.device.fetch_add(1, std::memory_order_relaxed); }
    // The form is open: the meter and the microphone test run without an over.
    void SetMonitor(bool on) { monitor_.store(on, std::memory_order_release); }

    // The meter as of now (0 ... 32767).
    int Level(Time now) const ORVA_EXCLUDES(leaf_);

    // The ring to the session and what it reads with it (SessionHost::microphone).
    MicFeed& feed() { return feed_; }

private:
    Clock& clock_;
    HearYourself& test_;  // its own synchronisation (atomics)
    Playback& playback_;  // the own tape
    locks::Mutex& leaf_;  // the playback's leaf lock

    MicFeed feed_;  // lock-free; see mic_feed.hpp
    std::atomic<int64_t> gain_{kDefaultLevel};
    std::atomic<bool> monitor_{false};
    Meter meter_ ORVA_GUARDED_BY(leaf_);
    // Capture-callback state, touched only by the thread that calls Write.
    std::vector<int16_t> gained_;  // the samples after the gain
    size_t meterFill_ = 0;         // samples of the frame being metered
    int meterPeak_ = 0;
};

}  // namespace station
