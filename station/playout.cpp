// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The playout buffer: the schedule of turns, the jitter measure that moves it, and what
// is played for each turn.
#include "station/playout.hpp"

#include <algorithm>
#include <cmath>

namespace station {

namespace {

constexpr Duration kSampleTime = 62500ns;  // one sample at 16 kHz

double rms(std::span<const int16_t> pcm) {
    double sum = 0;
    for (int16_t v : pcm) sum += double(v) * v;
    return pcm.empty() ? 0 : std::sqrt(sum / double(pcm.size()));
}

}  // namespace

Playout::Playout() {
    sorted_.reserve(kHistoryMax);
    // The frames' memory is made here, so that a Put allocates nothing from the first
    // frame on (about 80 KB).
    spare_.reserve(kSpareMax);
    Frames made;
    for (size_t i = 0; i < kSpareMax; ++i) {
        made.emplace(int64_t(i), std::vector<uint8_t>{}).first->second.reserve(kPacketReserve);
        spare_.push_back(made.extract(made.begin()));
    }
}

void Playout::drop(Frames::iterator it) {
    Frames::node_type n = frames_.extract(it);
    if (spare_.size() < kSpareMax) spare_.push_back(std::move(n));
}

int64_t Playout::Unwrap(uint32_t raw, int bits) const {
    if (!seen_) return raw;
    const uint64_t span = uint64_t(1) << bits;
    const uint64_t mask = span - 1;
    const uint64_t ahead = (uint64_t(raw) - uint64_t(last_)) & mask;
    // Half the span counts as ahead: the plain window accepts up to 32768 past the last.
    const int64_t diff = ahead > span / 2 ? int64_t(ahead) - int64_t(span) : int64_t(ahead);
    return last_ + diff;
}

void Playout::start(int64_t pos, Time arrival) {
    live_ = true;
    ending_ = false;
    next_ = pos;
    history_ = 0;
    run_ = 0;
    insert_ = Duration{};
    arrivals_.clear();
    for (auto end = frames_.lower_bound(pos); frames_.begin() != end;) drop(frames_.begin());
    // The first frame of a stream comes anywhere within the jitter, on average in its
    // middle: half the last stream's delay is where the turns start; late frames
    // lengthen it at once and quiet frames shorten it.
    const Duration half = (spread_ / 2 / kStep) * kStep;
    base_ = transit(pos, arrival) + half;
}

void Playout::Put(int64_t pos, std::span<const uint8_t> packet, Time arrival) {
    const bool before = seen_;
    if (!seen_ || pos > last_) last_ = pos;
    seen_ = true;
    if (live_ && pos >= next_ + kAhead) live_ = false;
    if (!live_) {
        if (before && pos < next_) {
            ++counts_.late;
            return;
        }
        start(pos, arrival);
    }
    const bool played = pos < next_ && next_ - pos <= 64 && (history_ >> (next_ - 1 - pos)) & 1;
    if (played || (pos >= next_ && frames_.contains(pos))) {
        ++counts_.duplicate;
        return;
    }
    measure(transit(pos, arrival), arrival, pos < next_);
    if (pos < next_) {
        ++counts_.late;
        return;
    }
    if (spare_.empty()) {
        frames_.emplace(pos, std::vector<uint8_t>(packet.begin(), packet.end()));
        return;
    }
    Frames::node_type n = std::move(spare_.back());
    spare_.pop_back();
    n.key() = pos;
    n.mapped().assign(packet.begin(), packet.end());
    frames_.insert(std::move(n));
}

void Playout::measure(Duration t, Time arrival, bool late) {
    arrivals_.push(arrival.mono, t);
    expire(arrival);
    // Only a frame that missed its turn lengthens the delay: one that comes a little
    // after its turn but before the speakers asked for it did no harm.
    if (!late) return;
    const Duration want = std::min(t, fastest() + kCeiling);
    if (want <= base_) return;
    // Lengthen at once, in whole steps of concealment inserted before the next turn.
    const Duration add = ((want - base_ + kStep - 1ns) / kStep) * kStep;
    base_ += add;
    insert_ += add;
    counts_.inserted += uint64_t(add / kSampleTime);
}

void Playout::expire(Time now) {
    while (!arrivals_.empty() && arrivals_[0].first < now.mono - kWindow) arrivals_.pop();
}

Duration Playout::fastest() const {
    if (arrivals_.empty()) return base_;
    Duration m = arrivals_[0].second;
    for (size_t i = 1; i < arrivals_.size(); ++i) m = std::min(m, arrivals_[i].second);
    return m;
}

Duration Playout::target() const {
    if (arrivals_.empty()) return base_;
    std::vector<Duration>& t = sorted_;
    t.clear();
    for (size_t i = 0; i < arrivals_.size(); ++i) t.push_back(arrivals_[i].second);
    const size_t n = t.size();
    size_t k = size_t(std::ceil(kCover * double(n)));
    k = std::clamp<size_t>(k, 1, n) - 1;
    std::nth_element(t.begin(), t.begin() + std::ptrdiff_t(k), t.end());
    return std::min(t[k], fastest() + kCeiling);
}

Duration Playout::Delay() const { return live_ ? base_ - fastest() : Duration{}; }

void Playout::emit(std::vector<int16_t>& out, const errors::Status& rendered, size_t want) {
    if (rendered) {
        out.insert(out.end(), pcm_.begin(), pcm_.begin() + std::ptrdiff_t(want));
        return;
    }
    out.insert(out.end(), want, 0);
}

void Playout::Pull(Time now, Renderer& r, std::vector<int16_t>& out) {
    if (!live_) return;
    expire(now);
    // A faster arrival than any before moves the ceiling down: what is above it goes,
    // first the delay still to be added, then whole frames.
    for (Duration over = base_ - fastest() - kCeiling; over > Duration{}; over = base_ - fastest() - kCeiling) {
        if (insert_ > Duration{}) {
            const Duration d = std::min(insert_, ((over + kStep - 1ns) / kStep) * kStep);
            insert_ -= d;
            base_ -= d;
            continue;
        }
        if (auto it = frames_.find(next_); it != frames_.end()) {
            (void)r.Decode(it->second, pcm_);  // the decoder still follows the stream
            drop(it);
        }
        advance(false);
        base_ -= kFrame;
        ++counts_.shortened;
    }
    while (live_) {
        const Duration turn = base_ + next_ * kFrame - insert_;
        if (now.mono < turn) return;
        if (insert_ > Duration{}) {
            // Added delay is concealment too, and turns into silence like it.
            const Duration d = std::min(insert_, kFrame);
            const size_t n = size_t(d / kSampleTime);
            if (run_ < kMaxConceal) {
                emit(out, r.Conceal(std::span(pcm_).first(n)), n);
            } else {
                out.insert(out.end(), n, 0);
            }
            if (d == kFrame || insert_ == d) ++run_;
            insert_ -= d;
            continue;
        }
        playSlot(r, out);
    }
}

void Playout::advance(bool own) {
    history_ = history_ << 1 | (own ? 1 : 0);
    ++next_;
}

bool Playout::playSlot(Renderer& r, std::vector<int16_t>& out) {
    if (auto it = frames_.find(next_); it != frames_.end()) {
        auto decoded = r.Decode(it->second, pcm_);
        drop(it);
        if (decoded) {
            run_ = 0;
            advance(true);
            if (base_ - target() >= kFrame && rms(pcm_) < kQuietRMS) {
                // A quiet frame left out: the following turns come 20 ms earlier.
                base_ -= kFrame;
                ++counts_.shortened;
                return true;
            }
            ++counts_.played;
            out.insert(out.end(), pcm_.begin(), pcm_.end());
            return true;
        }
    }
    if (frames_.empty() && (ending_ || run_ >= kMaxConceal)) {
        // The talker is gone: the stream ends here, without more concealment.
        spread_ = std::max(Duration{}, base_ - fastest());
        live_ = false;
        insert_ = Duration{};
        return false;
    }
    if (auto nx = frames_.find(next_ + 1); nx != frames_.end()) {
        if (r.Recover(nx->second, pcm_)) {
            ++counts_.recovered;
            run_ = 0;
            advance(false);
            out.insert(out.end(), pcm_.begin(), pcm_.end());
            return true;
        }
    }
    advance(false);
    if (run_ < kMaxConceal) {
        ++run_;
        ++counts_.concealed;
        emit(out, r.Conceal(pcm_), kFrameSamples);
        return true;
    }
    ++counts_.silent;
    out.insert(out.end(), kFrameSamples, 0);
    return true;
}

void Playout::EndOver() {
    if (live_) ending_ = true;
}

// Everything as new, but the memory kept: the frames' for later ones, the sort's.
void Playout::Clear() {
    while (!frames_.empty()) drop(frames_.begin());
    arrivals_.clear();
    seen_ = live_ = ending_ = false;
    next_ = last_ = 0;
    history_ = 0;
    base_ = insert_ = spread_ = Duration{};
    run_ = 0;
    counts_ = Counts{};
}

}  // namespace station
