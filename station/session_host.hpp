// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// What a session and the station say to each other. The session reports what happens
// on the connection (the login done, talkers, voice, a refusal, why it retries) and asks
// for the settings, the clock and the microphone; the station implements it. The
// session knows the station only through this interface, and tests drive the station
// through it as a session would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/chan/chan.hpp"
#include "internal/errors/error.hpp"
#include "internal/locks/mutex.hpp"
#include "internal/opus/opus.hpp"
#include "station/clock.hpp"
#include "station/config.hpp"
#include "station/mic_feed.hpp"
#include "station/playout.hpp"

namespace station {

// How a session ended, for the supervisor.
enum class SessionOutcome {
    Lost,       // the connection failed or timed out: pause, then dial again
    Fallback,   // the reflector wants the other protocol generation: dial again with it
    Reconnect,  // the login asked for a new connection (a certificate was issued)
    Stopped,    // a fatal refusal: no new dial until a Save mends it
    Canceled,   // the station is stopping
};

struct SessionEnd {
    SessionOutcome outcome = SessionOutcome::Lost;
    // Lost: the technical reason for the activity log's "reason:" line.
    std::string cause;
};

class SessionHost {
public:
    virtual ~SessionHost() = default;

    // ---- what the session needs ----
    virtual Clock& clock() = 0;
    // The running settings (the session reads them when it needs them).
    virtual Loaded Settings() = 0;
    virtual MicFeed& microphone() = 0;
    // When the station next needs the session's loop to call tick (the room's silence,
    // the transmit time-out); nullopt when nothing is due.
    virtual std::optional<Time> nextDue() = 0;
    // The talk group to be in now. It may change during a session: talkGroupChanged then
    // holds a token, and a session that has selected its group selects the new one.
    virtual uint32_t talkGroup() = 0;
    virtual chan::Signal& talkGroupChanged() = 0;

    // ---- what the session reports ----
    // The login is complete (voice can flow): "2.0" or "3.0".
    virtual void connected(const std::string& protocol) = 0;
    // kMsgTalkerStart / kMsgTalkerStop of talk group tg.
    virtual void talker(uint32_t tg, const std::string& callsign, bool start) = 0;
    // What turns the session's voice packets into samples (its Opus decoder); playback
    // is dropped with endVoice.
    virtual void startVoice(std::unique_ptr<Renderer> decoder) = 0;
    virtual void endVoice() = 0;
    // A voice datagram's payload (after its type) at its raw position: `bits` wide (16
    // for a sequence number, 32 for a counter). behind: it was behind the acceptance
    // window (it only goes into the playout buffer, changing nothing else).
    virtual void voice(std::span<const uint8_t> payload, uint32_t raw, int bits, Time arrival, bool behind) = 0;
    // The loop's timer fired (or something else woke it) at now.
    virtual void tick(Time now) = 0;
    // A refusal that stops the station until a Save mends it (logged).
    virtual void fatal(const std::string& text, const std::optional<errors::Error>& cause) = 0;
    // Why the session will end, in the user's words (time-outs are reworded).
    virtual void retryReason(const std::string& reason) = 0;
    // The connection is down, with the technical reason for the log (empty: none);
    // afterDial: it never came up (a failed dial). The supervisor's own reports of a
    // failed dial and a session's end go through SupervisorHost (supervisor.hpp).
    virtual void down(const std::string& cause, bool afterDial) = 0;
    // A line for the activity log.
    virtual void log(const std::string& text) = 0;
};

// The idle point of the connection's loop, the supervisor's and its session's on the
// supervisor's thread: each wake-up that handled something is a turn, and a waiter
// learns when the loop, after a turn, waits with nothing to do (the program's end lets
// an over's end be sent; tests advance the fake clock or send, then wait for it). A
// leaf lock.
class LoopIdle {
public:
    // The loop has nothing to do and waits; Turn: it woke to handle something.
    void Idle() ORVA_EXCLUDES(mu_);
    void Turn() ORVA_EXCLUDES(mu_);
    uint64_t Turns() ORVA_EXCLUDES(mu_);
    // Waits (in real time, at most limit) until more than `seen` turns were taken and
    // the loop waits; false when the limit passed first.
    bool WaitIdle(uint64_t seen, std::chrono::milliseconds limit) ORVA_EXCLUDES(mu_);

private:
    locks::Mutex mu_;
    std::condition_variable_any cv_;
    uint64_t turns_ ORVA_GUARDED_BY(mu_) = 0;
    bool idle_ ORVA_GUARDED_BY(mu_) = false;
};

}  // namespace station
