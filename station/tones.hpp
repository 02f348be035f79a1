// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// What the station measures and does to the sound beyond the voice: the level controls'
// gain, the peak meters of the microphone and of what the speakers play, and the short
// generated courtesy tones that the playback mixes in. The Playback (playback.hpp) holds the tones and the
// receive meter, the MicPath (mic_path.hpp) the microphone meter, under one leaf lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "station/clock.hpp"

namespace station {

// The largest magnitude in the samples (0 ... 32767).
int peakOf(std::span<const int16_t> samples);

// A peak meter fed one 20 ms frame at a time. It holds the highest frame for 100 ms, so
// a reader polling every 100 ms sees the loudest recent frame, and reads 0 once no frame
// has come for 300 ms.
struct Meter {
    int peak = 0;
    Time at;
    void note(std::span<const int16_t> frame, Time now);
    void notePeak(int peak, Time now);
    int read(Time now) const;
};

enum class Tone {
    None,
    Over,  // a remote over ended: one soft high note
    Cut,   // the own over was cut off or a press was refused: two low notes
    Go,    // a held key got the channel: one short bright note
};

// Length of a tone in samples at 16 kHz, and its i-th sample.
size_t toneLength(Tone t);
int16_t toneSample(Tone t, size_t i);

// The tone being played. A new tone replaces the one playing.
class Tones {
public:
    void start(Tone t) {
        kind_ = t;
        pos_ = 0;
    }
    Tone playing() const { return kind_; }
    // Adds the tone to the samples going to the speakers: over all of them, and when
    // fewer than one frame's worth are there, over one frame of silence, so the tone
    // keeps its pace while nothing else is played.
    void mix(std::vector<int16_t>& out);

private:
    Tone kind_ = Tone::None;
    size_t pos_ = 0;
};

// Scales samples by percent/100, saturating at the 16-bit limits; out's contents are
// replaced (its memory reused).
void applyLevel(std::span<const int16_t> in, int64_t percent, std::vector<int16_t>& out);

}  // namespace station
