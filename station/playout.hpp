// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The playout buffer between the voice channel and the speakers. Received frames are
// put in order by their position (sequence number or counter) and handed out on a
// schedule: each frame has its turn, a frame missing at its turn is recovered from the
// next packet's in-band FEC or concealed, and one that comes after its turn is dropped.
// The schedule moves later at once by as much as a frame missed its turn, and earlier
// again (a quiet frame left out) once nearly all arrivals of the last seconds would make
// it with less; so the added delay is zero on a clean network and never above the
// ceiling.
// The buffer reads no clock: callers pass the arrival and pull times; it is not
// thread-safe (the station guards it with its playback lock).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "internal/errors/error.hpp"
#include "station/protocol.hpp"
#include "station/clock.hpp"

namespace station {

// Turns packets into samples for the buffer: the session's Opus decoder in the station,
// a stand-in with recognisable samples in tests. Calls come in playing order, on the
// playback callback's thread, and write into the buffer's own memory: a call fills all
// of out or fails.
class Renderer {
public:
    virtual ~Renderer() = default;
    // The frame a packet holds (out: 320 samples).
    virtual errors::Status Decode(std::span<const uint8_t> packet, std::span<int16_t> out) = 0;
    // The frame before `next`, from the FEC that `next` carries (out: 320 samples).
    virtual errors::Status Recover(std::span<const uint8_t> next, std::span<int16_t> out) = 0;
    // Concealment of out.size() samples (a multiple of 40, at most 320).
    virtual errors::Status Conceal(std::span<int16_t> out) = 0;
    // Forgets the decoder's state (after a silence).
    virtual void Reset() {}
};

class Playout {
public:
    static constexpr Duration kFrame = 20ms;
    // Delay is added in steps of 2.5 ms of concealment.
    static constexpr size_t kStepSamples = 40;
    static constexpr Duration kStep = 2500us;
    // The added delay never goes above this.
    static constexpr Duration kCeiling = 200ms;
    // Consecutive frames concealed before a missing talker turns into silence.
    static constexpr int kMaxConceal = 3;
    // Arrivals the jitter is measured over.
    static constexpr Duration kWindow = 2s;
    // At most this many arrivals are measured (the oldest go first): a flood of copies
    // within the window cannot make the measure's scans grow without bound.
    static constexpr size_t kHistoryMax = 512;
    // Share of the measured arrivals that the delay lets come in time.
    static constexpr double kCover = 0.97;
    // A frame this far ahead of the one due starts the stream afresh.
    static constexpr int64_t kAhead = 50;
    // Each frame's memory is reserved for a packet this long: the largest an Opus frame
    // can be.
    static constexpr size_t kPacketReserve = 1275;
    // A decoded frame whose RMS is below this may be dropped to shorten the delay.
    static constexpr double kQuietRMS = 300;

    // What happened to the frames so far (since the last Clear).
    struct Counts {
        uint64_t played = 0;     // decoded at their turn
        uint64_t recovered = 0;  // missing at their turn, taken from the next packet's FEC
        uint64_t concealed = 0;  // missing at their turn, concealed
        uint64_t silent = 0;     // missing at their turn after kMaxConceal concealed ones
        uint64_t late = 0;       // came after their turn (dropped)
        uint64_t duplicate = 0;  // already buffered or played (dropped)
        uint64_t shortened = 0;  // quiet frames dropped to shorten the delay
        uint64_t inserted = 0;   // samples of concealment added to lengthen the delay
        bool operator==(const Counts&) const = default;
    };

    Playout();

    // A voice frame at position pos (unwrapped: see Unwrap), arrived at `arrival`. The
    // packet is copied into memory of a frame played earlier when there is one.
    void Put(int64_t pos, std::span<const uint8_t> packet, Time arrival);
    // Appends to out everything whose turn came by `now`.
    void Pull(Time now, Renderer& r, std::vector<int16_t>& out);
    // The talker stopped: what is buffered still plays, but nothing is concealed after it.
    void EndOver();
    // Forgets every frame and the measured jitter (end of a session, or while the local
    // user transmits).
    void Clear();

    // The position nearest to the last one seen whose low `bits` bits are `raw`.
    int64_t Unwrap(uint32_t raw, int bits) const;

    // Delay added to the fastest measured arrival (zero when no stream plays).
    Duration Delay() const;
    bool Playing() const { return live_; }
    size_t Buffered() const { return frames_.size(); }
    // Arrivals in the jitter measure.
    size_t Measured() const { return arrivals_.size(); }
    const Counts& counts() const { return counts_; }

private:
    using Frames = std::map<int64_t, std::vector<uint8_t>>;

    // The (arrival, transit) pairs of the stream, oldest first, in fixed memory: a full
    // ring gives up its oldest.
    class Arrivals {
    public:
        bool empty() const { return size_ == 0; }
        size_t size() const { return size_; }
        const std::pair<Duration, Duration>& operator[](size_t i) const { return at_[(head_ + i) % kHistoryMax]; }
        void push(Duration arrival, Duration transit) {
            if (size_ == kHistoryMax) pop();
            at_[(head_ + size_++) % kHistoryMax] = {arrival, transit};
        }
        void pop() {
            head_ = (head_ + 1) % kHistoryMax;
            --size_;
        }
        void clear() { head_ = size_ = 0; }

    private:
        std::array<std::pair<Duration, Duration>, kHistoryMax> at_{};
        size_t head_ = 0, size_ = 0;
    };

    Duration transit(int64_t pos, Time arrival) const { return arrival.mono - pos * kFrame; }
    void start(int64_t pos, Time arrival);
    void measure(Duration transit, Time arrival, bool late);
    void expire(Time now);
    Duration target() const;
    Duration fastest() const;
    // Appends the first `want` samples of pcm_ when `rendered` holds, silence otherwise.
    void emit(std::vector<int16_t>& out, const errors::Status& rendered, size_t want);
    bool playSlot(Renderer& r, std::vector<int16_t>& out);
    // Moves to the next turn; own: this one played its own packet.
    void advance(bool own);
    // Takes a frame out, keeping its memory for a later Put: the playback's pull gives
    // nothing back to the allocator.
    void drop(Frames::iterator it);

    Frames frames_;
    std::vector<Frames::node_type> spare_;  // frames' memory not in use, up to kSpareMax
    Arrivals arrivals_;
    bool seen_ = false;     // a position was seen since the last Clear
    bool live_ = false;     // a stream is playing
    bool ending_ = false;   // the talker stopped
    int64_t next_ = 0;      // position of the next turn
    int64_t last_ = 0;      // last position seen (for Unwrap)
    uint64_t history_ = 0;  // bit i: the turn of next_ - 1 - i played its own packet
    Duration base_{};       // the turn of position p is at base_ + p * kFrame (monotonic)
    Duration insert_{};     // concealment still to add before the next turn
    Duration spread_{};     // added delay when the last stream ended
    int run_ = 0;           // consecutive frames concealed
    Counts counts_;
    // Scratch memory of the playback thread, kept so that a pull allocates nothing: the
    // frame being rendered and the transits sorted for the target.
    std::array<int16_t, kFrameSamples> pcm_{};
    // (reserved for as many as are measured).
    mutable std::vector<Duration> sorted_;
    // Frames' memory kept (more than can be buffered ahead of the turn).
    static constexpr size_t kSpareMax = 64;
    static_assert(kSpareMax >= size_t(kAhead));
};

}  // namespace station
