// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/tape.hpp"

#include <algorithm>

namespace station {

Tape::Tape(size_t capacity, size_t maxSegments)
    // Left uninitialised: pages are only touched as the ring fills.
    : buf_(std::make_unique_for_overwrite<int16_t[]>(capacity)),
      cap_(capacity),
      maxSegs_(std::max<size_t>(maxSegments, 1)) {
    segs_.reserve(maxSegs_);
}

void Tape::Begin(uint64_t id) {
    Close();
    if (segs_.size() >= maxSegs_) segs_.erase(segs_.begin());
    segs_.push_back(Segment{id, written_, written_, true});
}

void Tape::Append(std::span<const int16_t> samples) {
    if (!Open() || cap_ == 0) return;
    // More than the ring holds: only its newest part stays.
    if (samples.size() > cap_) {
        written_ += samples.size() - cap_;
        samples = samples.last(cap_);
    }
    size_t at = size_t(written_ % cap_);
    size_t first = std::min(samples.size(), cap_ - at);
    std::copy_n(samples.begin(), first, buf_.get() + at);
    std::copy(samples.begin() + ptrdiff_t(first), samples.end(), buf_.get());
    written_ += samples.size();
    segs_.back().end = written_;
    // Segments wholly overwritten are gone.
    const uint64_t low = oldest();
    while (!segs_.empty() && segs_.front().end <= low && !segs_.front().open) segs_.erase(segs_.begin());
}

void Tape::Close() {
    if (Open()) segs_.back().open = false;
}

std::optional<Tape::Segment> Tape::Find(uint64_t id) const {
    for (const Segment& s : segs_) {
        if (s.id != id) continue;
        Segment c = s;
        c.begin = std::max(c.begin, oldest());
        if (c.begin > c.end) c.begin = c.end;
        return c;
    }
    return std::nullopt;
}

Tape::Chunk Tape::Read(uint64_t id, uint64_t from, std::span<int16_t> out) const {
    Chunk c;
    auto seg = Find(id);
    if (!seg) {
        c.gone = true;
        c.next = from;
        return c;
    }
    uint64_t pos = std::clamp(from, seg->begin, seg->end);
    size_t n = size_t(std::min<uint64_t>(out.size(), seg->end - pos));
    for (size_t i = 0; i < n;) {
        size_t at = size_t((pos + i) % cap_);
        size_t run = std::min(n - i, cap_ - at);
        std::copy_n(buf_.get() + at, run, out.begin() + ptrdiff_t(i));
        i += run;
    }
    c.copied = n;
    c.next = pos + n;
    c.finished = !seg->open && c.next == seg->end;
    return c;
}

}  // namespace station
