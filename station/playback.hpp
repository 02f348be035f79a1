// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// What the speakers play and what is kept of it: the playout buffer and the session's
// decoder, the courtesy tones, the receive meter, the speaker volume, the tapes of the
// last received overs and of the own one, and the replay of a received over. The
// playback callback takes it through Take; the station tells it what happened (voice,
// the ends of overs, tones, a replay asked for) and reads what the window shows.
//
// One leaf lock guards it all, over memory work only: nothing is logged, written or
// sent under it and no other lock is taken while it is held. Callers may hold
// Station::mu_ (the order is Station::mu_, then this lock). The microphone path shares
// it (leaf()) for its meter, so that the capture callback, which also appends to the
// own tape here, takes no second lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/locks/mutex.hpp"
#include "station/clock.hpp"
#include "station/config.hpp"
#include "station/hear_yourself.hpp"
#include "station/playout.hpp"
#include "station/tape.hpp"
#include "station/tones.hpp"

namespace station {

// Finished overs kept: the last-heard list, and the received overs' tape.
inline constexpr size_t kHeardMax = 10;

class Playback {
public:
    // Received sound kept for replay: at most this many samples (5 minutes).
    static constexpr size_t kReplaySamples = 16000 * 300;
    // The own over's samples waiting for the recorder.
    static constexpr size_t kOwnTapeSamples = 16000 * 30;
    // What one Take hands out is capped; older samples are dropped first (10 s of audio).
    static constexpr size_t kPlayCap = 16000 * 10;
    // What Take's buffer holds before it grows (a quarter of a second).
    static constexpr size_t kPlayReserve = 4096;

    // The clock paces the playout and the replay.
    explicit Playback(Clock& clock) : clock_(clock) {}
    // The clock it runs on.
    const Clock& clock() const { return clock_; }

    // ---- the playback callback ----
    // Replaces out's contents with what the speakers play next, reusing its memory:
    // the playout (not while the station transmits), a replay, the microphone test's
    // playback (`test`, mixed in before the tones), the tones, at the speaker volume.
    // What it plays of an over goes on the received tape. Allocates nothing once out
    // has grown to a period.
    void Take(std::vector<int16_t>& out, bool transmitting, HearYourself& test) ORVA_EXCLUDES(mu_);

    // The speaker volume in percent (published with the settings).
    void SetVolume(int64_t percent) { volume_.store(percent, std::memory_order_relaxed); }

    // ---- the session's voice ----
    // The session's decoder: set when its voice starts; the end drops it with what waits
    // to be played and closes the received tape.
    void StartVoice(std::unique_ptr<Renderer> decoder) ORVA_EXCLUDES(mu_);
    void EndVoice() ORVA_EXCLUDES(mu_);
    // Queues one Opus packet for its turn; live voice ends a replay. Refused (false)
    // without a decoder, and when it is behind the acceptance window while nothing plays.
    bool Put(uint32_t raw, int bits, std::span<const uint8_t> packet, Time arrival, bool behind) ORVA_EXCLUDES(mu_);
    // The talker stopped: what is buffered plays out.
    void EndOver() ORVA_EXCLUDES(mu_);
    // Drops what waits to be played (the station transmits).
    void ClearPlayout() ORVA_EXCLUDES(mu_);
    // The decoder starts afresh (the voice went quiet).
    void ResetDecoder() ORVA_EXCLUDES(mu_);
    // The talk group was left: the playout dropped and the decoder reset.
    void Drop() ORVA_EXCLUDES(mu_);

    // What the playout buffer did so far in this session, and how many frames wait.
    struct Stats {
        Playout::Counts counts;
        size_t buffered = 0;
        bool playing = false;
        Duration delay{};  // added to the fastest arrival
    };
    Stats stats() const ORVA_EXCLUDES(mu_);
    // Whether something waits to be played: a tone, voice, a replay.
    bool Due() const ORVA_EXCLUDES(mu_);
    void StartTone(Tone t) ORVA_EXCLUDES(mu_);

    // ---- the tapes ----
    // A received over begins (closing the tape of the one before; it ends a replay) or
    // its talker stopped (the tape closes once what is buffered has played).
    void BeginReceived(uint64_t id) ORVA_EXCLUDES(mu_);
    void EndReceived() ORVA_EXCLUDES(mu_);
    // The own over: whether its samples are kept (for the recorder), its start and end,
    // and the capture callback's samples (preallocated: no allocation).
    void KeepOwn(bool keep) { keepOwn_.store(keep, std::memory_order_relaxed); }
    void BeginOwn(uint64_t id) ORVA_EXCLUDES(mu_);
    void EndOwn() ORVA_EXCLUDES(mu_);
    void AppendOwn(std::span<const int16_t> samples) ORVA_EXCLUDES(mu_);
    // Copies from a tape (the recorder).
    Tape::Chunk ReadReceived(uint64_t id, uint64_t from, std::span<int16_t> out) const ORVA_EXCLUDES(mu_);
    Tape::Chunk ReadOwn(uint64_t id, uint64_t from, std::span<int16_t> out) const ORVA_EXCLUDES(mu_);

    // ---- replay ----
    // While a replay plays, a request with no over or with the one playing stops it.
    // Otherwise the first of `overs` (received overs, newest first) whose sound is kept
    // and has played out starts, unless `refused` (the station transmits, someone
    // talks, the form is open) or live voice plays. `changed` tells whether a replay
    // started or stopped.
    struct ReplayAnswer {
        bool playing = false;
        bool changed = false;
    };
    ReplayAnswer Replay(std::optional<uint64_t> id, std::span<const uint64_t> overs, bool refused) ORVA_EXCLUDES(mu_);
    void StopReplay() ORVA_EXCLUDES(mu_);

    // ---- what the window shows ----
    // The receive meter as of now (0 while the station transmits), and for each over of
    // the last-heard list (0: none kept, the own ones) whether its sound is kept; the
    // over being replayed (0: none).
    struct Shown {
        int rxLevel = 0;
        uint64_t replaying = 0;
    };
    Shown Show(Time now, bool transmitting, std::span<const uint64_t> overs, std::span<bool> kept) const
        ORVA_EXCLUDES(mu_);

    // The leaf lock, lent to the microphone path for its meter.
    locks::Mutex& leaf() ORVA_RETURN_CAPABILITY(mu_) { return mu_; }

private:
    // Appends what the playout buffer has due by now to out, at most kPlayCap samples
    // (the newest).
    void pullLocked(Time now, std::vector<int16_t>& out) ORVA_REQUIRES(mu_);
    // Appends the replay's samples due by now; ends it at the over's end.
    void replayPullLocked(Time now, std::vector<int16_t>& out) ORVA_REQUIRES(mu_);

    Clock& clock_;
    std::atomic<int64_t> volume_{kDefaultLevel};
    std::atomic<bool> keepOwn_{false};

    mutable locks::Mutex mu_;
    Playout playout_ ORVA_GUARDED_BY(mu_);                // received voice waiting for its turn
    std::unique_ptr<Renderer> dec_ ORVA_GUARDED_BY(mu_);  // the session's decoder
    Tones tones_ ORVA_GUARDED_BY(mu_);
    Meter rxMeter_ ORVA_GUARDED_BY(mu_);
    // What the speakers played of the latest received overs and what the microphone
    // gave of the own over, and the replay playing (0: none) from tape position
    // replayPos_, paced from replayStart_.
    Tape rxTape_ ORVA_GUARDED_BY(mu_){kReplaySamples, kHeardMax};
    Tape ownTape_ ORVA_GUARDED_BY(mu_){kOwnTapeSamples, 2};
    bool rxEnding_ ORVA_GUARDED_BY(mu_) = false;  // the talker stopped; its tape closes once played out
    uint64_t replayId_ ORVA_GUARDED_BY(mu_) = 0;
    uint64_t replayFrom_ ORVA_GUARDED_BY(mu_) = 0;
    uint64_t replayPos_ ORVA_GUARDED_BY(mu_) = 0;
    Time replayStart_ ORVA_GUARDED_BY(mu_);
};

}  // namespace station
