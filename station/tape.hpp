// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// A fixed ring of 16 kHz samples cut into segments, one per over: what the speakers
// played of the latest received overs (for replay and recording), or what the
// microphone gave of the station's own over (for recording). The memory is taken once
// at construction, so appending never allocates and may run in a sound callback. The
// newest samples overwrite the oldest; a segment whose start was overwritten keeps its
// newer part. Not thread-safe: the station guards its tapes with its playback lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace station {

class Tape {
public:
    // A segment's samples are at absolute positions [begin, end) of the tape.
    struct Segment {
        uint64_t id = 0;
        uint64_t begin = 0;
        uint64_t end = 0;
        bool open = false;  // still taking samples
    };
    // What Read found: how many samples it copied, where the next read goes on, and
    // whether the segment is finished (closed and read to its end) or gone altogether.
    struct Chunk {
        size_t copied = 0;
        uint64_t next = 0;
        bool finished = false;
        bool gone = false;
    };

    // capacity samples in all, at most maxSegments segments (the oldest go first).
    Tape(size_t capacity, size_t maxSegments);

    // Starts segment id (closing the open one). Allocates nothing once maxSegments
    // segments were made.
    void Begin(uint64_t id);
    // Appends to the open segment; nothing when none is open. Never allocates.
    void Append(std::span<const int16_t> samples);
    // Closes the open segment, if any.
    void Close();
    bool Open() const { return !segs_.empty() && segs_.back().open; }

    // The segment id with its start clipped to what is still held; nullopt when gone.
    std::optional<Segment> Find(uint64_t id) const;
    // Copies samples of segment id from absolute position `from` on (moved up to the
    // oldest sample held) into out.
    Chunk Read(uint64_t id, uint64_t from, std::span<int16_t> out) const;

    size_t capacity() const { return cap_; }

private:
    uint64_t oldest() const { return written_ > cap_ ? written_ - cap_ : 0; }

    std::unique_ptr<int16_t[]> buf_;
    size_t cap_;
    size_t maxSegs_;
    uint64_t written_ = 0;       // samples appended since the start
    std::vector<Segment> segs_;  // oldest first; capacity reserved for maxSegments
};

}  // namespace station
