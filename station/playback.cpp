// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The playback: the playback callback's block, the session's voice into the playout
// buffer, the tapes, the replay's start, pacing and stops, and what the window reads.
#include "station/playback.hpp"

#include <algorithm>
#include <climits>

namespace station {

namespace {

constexpr Duration kSampleTime = 62500ns;  // one sample at 16 kHz

}  // namespace

void Playback::Take(std::vector<int16_t>& out, bool tx, HearYourself& test) {
    out.clear();
    if (out.capacity() < kPlayReserve) out.reserve(kPlayReserve);
    const int64_t volume = volume_.load(std::memory_order_relaxed);
    Time now = clock_.Now();
    locks::MutexLock p(mu_);
    if (!tx) pullLocked(now, out);
    if (replayId_ != 0) {
        // A live over, or the station's own, ends the replay at once.
        if (tx || !out.empty() || playout_.Playing()) {
            replayId_ = 0;
        } else {
            replayPullLocked(now, out);
        }
    }
    for (size_t off = 0; off < out.size(); off += kFrameSamples) {
        rxMeter_.note(std::span<const int16_t>(out).subspan(off, std::min(kFrameSamples, out.size() - off)), now);
    }
    test.Play(now, out);  // its own synchronisation (atomics)
    tones_.mix(out);      // courtesy tones sound also while transmitting
    if (volume != kDefaultLevel) applyLevel(out, volume, out);
}

void Playback::pullLocked(Time now, std::vector<int16_t>& out) {
    if (dec_ && playout_.Playing()) {
        const size_t before = out.size();
        playout_.Pull(now, *dec_, out);
        if (out.size() > kPlayCap) out.erase(out.begin(), out.end() - static_cast<ptrdiff_t>(kPlayCap));
        // What the speakers get of the over is kept for replay and recording.
        rxTape_.Append(std::span<const int16_t>(out).subspan(std::min(before, out.size())));
    }
    if (rxEnding_ && !playout_.Playing()) {
        rxTape_.Close();
        rxEnding_ = false;
    }
}

void Playback::StartVoice(std::unique_ptr<Renderer> d) {
    locks::MutexLock p(mu_);
    dec_ = std::move(d);
}

void Playback::EndVoice() {
    locks::MutexLock p(mu_);
    dec_.reset();
    playout_.Clear();
    rxTape_.Close();
    rxEnding_ = false;
}

bool Playback::Put(uint32_t raw, int bits, std::span<const uint8_t> packet, Time arrival, bool behind) {
    locks::MutexLock p(mu_);
    if (!dec_ || (behind && !playout_.Playing())) return false;
    playout_.Put(playout_.Unwrap(raw, bits), packet, arrival);
    replayId_ = 0;  // live voice comes first
    return true;
}

void Playback::EndOver() {
    locks::MutexLock p(mu_);
    playout_.EndOver();
}

void Playback::ClearPlayout() {
    locks::MutexLock p(mu_);
    if (playout_.Playing() || playout_.Buffered() > 0) playout_.Clear();
}

void Playback::ResetDecoder() {
    locks::MutexLock p(mu_);
    if (dec_) dec_->Reset();
}

void Playback::Drop() {
    locks::MutexLock p(mu_);
    playout_.Clear();
    if (dec_) dec_->Reset();
}

Playback::Stats Playback::stats() const {
    locks::MutexLock p(mu_);
    return Stats{playout_.counts(), playout_.Buffered(), playout_.Playing(), playout_.Delay()};
}

bool Playback::Due() const {
    locks::MutexLock p(mu_);
    // A replay too: nothing else polls a resting playback while the microphone rests.
    return tones_.playing() != Tone::None || playout_.Buffered() > 0 || replayId_ != 0;
}

void Playback::StartTone(Tone t) {
    locks::MutexLock p(mu_);
    tones_.start(t);
}

void Playback::BeginReceived(uint64_t id) {
    locks::MutexLock p(mu_);
    rxTape_.Begin(id);
    rxEnding_ = false;
    replayId_ = 0;  // a new over in the group ends a replay
}

void Playback::EndReceived() {
    locks::MutexLock p(mu_);
    // What is buffered still plays (and is kept) before the tape closes.
    if (playout_.Playing()) {
        rxEnding_ = true;
    } else {
        rxTape_.Close();
    }
}

void Playback::BeginOwn(uint64_t id) {
    locks::MutexLock p(mu_);
    ownTape_.Begin(id);
}

void Playback::EndOwn() {
    locks::MutexLock p(mu_);
    ownTape_.Close();
}

void Playback::AppendOwn(std::span<const int16_t> samples) {
    if (!keepOwn_.load(std::memory_order_relaxed)) return;
    locks::MutexLock p(mu_);
    ownTape_.Append(samples);  // preallocated: no allocation here
}

Tape::Chunk Playback::ReadReceived(uint64_t id, uint64_t from, std::span<int16_t> out) const {
    locks::MutexLock p(mu_);
    return rxTape_.Read(id, from, out);
}

Tape::Chunk Playback::ReadOwn(uint64_t id, uint64_t from, std::span<int16_t> out) const {
    locks::MutexLock p(mu_);
    return ownTape_.Read(id, from, out);
}

Playback::ReplayAnswer Playback::Replay(std::optional<uint64_t> id, std::span<const uint64_t> overs, bool refused) {
    locks::MutexLock p(mu_);
    if (replayId_ != 0 && (!id || *id == replayId_)) {
        replayId_ = 0;
        return {false, true};
    }
    std::optional<Tape::Segment> seg;
    for (uint64_t over : overs) {
        auto s = rxTape_.Find(over);
        if (s && !s->open && s->end > s->begin) {
            seg = s;
            break;
        }
    }
    if (!seg || refused || playout_.Playing()) return {replayId_ != 0, false};
    replayId_ = seg->id;
    replayFrom_ = seg->begin;
    replayPos_ = seg->begin;
    replayStart_ = clock_.Now();
    return {true, true};
}

void Playback::StopReplay() {
    locks::MutexLock p(mu_);
    replayId_ = 0;
}

void Playback::replayPullLocked(Time now, std::vector<int16_t>& out) {
    auto seg = rxTape_.Find(replayId_);
    if (!seg) {
        replayId_ = 0;
        return;
    }
    replayPos_ = std::max(replayPos_, seg->begin);
    const uint64_t due =
        std::min(seg->end, replayFrom_ + uint64_t(std::max(now - replayStart_, Duration{}) / kSampleTime));
    if (due > replayPos_) {
        // After a stall only the newest samples are handed out, as for live voice.
        if (due - replayPos_ > kPlayCap) replayPos_ = due - kPlayCap;
        const size_t at = out.size();
        out.resize(at + size_t(due - replayPos_));
        Tape::Chunk c = rxTape_.Read(replayId_, replayPos_, std::span<int16_t>(out).subspan(at));
        out.resize(at + c.copied);
        replayPos_ = c.next;
    }
    if (replayPos_ >= seg->end) replayId_ = 0;
}

Playback::Shown Playback::Show(Time now, bool tx, std::span<const uint64_t> overs, std::span<bool> kept) const {
    locks::MutexLock p(mu_);
    for (size_t i = 0; i < overs.size() && i < kept.size(); ++i) {
        auto seg = overs[i] == 0 ? std::nullopt : rxTape_.Find(overs[i]);
        kept[i] = seg && seg->end > seg->begin;
    }
    return Shown{tx ? 0 : rxMeter_.read(now), replayId_};
}

}  // namespace station
