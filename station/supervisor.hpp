// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The connection supervisor: dials the reflector, runs one Session per connection and
// acts on how it ended (fall back to the other generation, dial again at once, pause,
// or wait for the station to change). It owns the dial, the running session's
// connection, the reconnect epoch, the fallback and the pause; what follows for the
// station (the snapshot, the log, the retry reason) it reports through SupervisorHost,
// and the station applies that to its own state under its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/chan/chan.hpp"
#include "internal/errors/error.hpp"
#include "internal/locks/mutex.hpp"
#include "station/clock.hpp"
#include "station/session_host.hpp"

namespace net {
class TcpConn;
class DialCanceller;
}  // namespace net

namespace station {

// Where a dial goes: the reflector and the protocol generation the settings name.
struct DialTarget {
    std::string host;
    int64_t port = 0;
    uint16_t major = 2;
};

// What the supervisor asks of the station and tells it. Every call takes the station's
// lock itself; the supervisor holds none of its own while it calls.
class SupervisorHost {
public:
    virtual ~SupervisorHost() = default;

    // A dial begins: the station shows "Connecting" and forgets the last session's
    // retry reason. nullopt while it is not to connect (not configured, or stopped by a
    // fatal condition): the supervisor then waits for a change.
    virtual std::optional<DialTarget> dialing() = 0;
    // Waits until the station's state changed (a Save, a fatal stop ended); false when
    // ctx ended first.
    virtual bool waitChange(std::stop_token ctx) = 0;

    // The dial failed (not superseded by a Save, not stopped), with the network's reason.
    virtual void unreachable(const std::string& cause) = 0;
    // The session ended and the supervisor dials again at once: a protocol fallback, a
    // new connection the login asked for, or a Save's. A connected session is down, its
    // talker and the room closed.
    virtual void redialing() = 0;
    // The session ended otherwise: lost (end.cause: the technical reason) or stopped by
    // a refusal it reported. Returns false while a fatal condition stops the station (no
    // pause: the supervisor waits for a change at its next dial).
    virtual bool ended(const SessionEnd& end) = 0;
};

class Supervisor {
public:
    // The sessions it runs talk to `sessions`; every wait and timer goes through `clock`.
    Supervisor(SupervisorHost& host, SessionHost& sessions, Clock& clock);
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Dials and runs sessions until ctx is stopped; always returns no error. Runs on one
    // thread (the supervisor's), which also runs each session.
    errors::Status Run(std::stop_token ctx) ORVA_EXCLUDES(mu_);

    // A new connection is wanted (a Save changed the connection settings): the dial in
    // progress is cancelled, the running session's connection closed, the pause ended.
    // Any thread; the station calls it under its own lock (mu_ is taken after it).
    void Reconnect() ORVA_EXCLUDES(mu_);
    // How many new connections were asked for so far.
    uint64_t Reconnects() ORVA_EXCLUDES(mu_);

    // The idle point of its loop and its session's (LoopIdle): the turns taken so far,
    // and a wait until more than `seen` were taken and the loop waits with nothing to do.
    uint64_t LoopTurns() { return loop_.Turns(); }
    bool WaitLoopIdle(uint64_t seen, std::chrono::milliseconds limit) { return loop_.WaitIdle(seen, limit); }

private:
    // How long the supervisor waits before dialling again after a failed dial or a lost
    // session, and the limit of one dial.
    static constexpr Duration kPause = std::chrono::seconds(2);
    static constexpr Duration kDialTimeout = std::chrono::seconds(5);

    struct Dial {
        DialTarget target;
        uint64_t epoch = 0;
        std::shared_ptr<net::DialCanceller> canceller;
    };

    // Asks the station for a dial at the present epoch, spending a pending Reconnect on
    // it; nullopt when the station is not to connect, or a Reconnect came meanwhile
    // (superseded is then set).
    std::optional<Dial> beginDial(bool& superseded) ORVA_EXCLUDES(mu_);
    // Runs one session on c unless a Reconnect came since the dial.
    SessionEnd runSession(std::stop_token ctx, std::shared_ptr<net::TcpConn> c, uint16_t major, const Dial& dial)
        ORVA_EXCLUDES(mu_);
    // Takes a pending Reconnect; true when there was one.
    bool takeKick() ORVA_EXCLUDES(mu_);
    // The pause: d on the clock, ended early by a Reconnect; false when ctx ended.
    bool wait(std::stop_token ctx, Duration d);

    SupervisorHost& host_;
    SessionHost& sessions_;
    Clock& clock_;

    // mu_ is a leaf under the station's lock: nothing is called back while it is held
    // but the dial's canceller and the connection's Close.
    locks::Mutex mu_;
    uint64_t epoch_ ORVA_GUARDED_BY(mu_) = 0;  // Reconnects asked for
    bool kick_ ORVA_GUARDED_BY(mu_) = false;   // one is pending for the loop
    // The running session's connection, closed by a Reconnect.
    std::shared_ptr<net::TcpConn> conn_ ORVA_GUARDED_BY(mu_);
    std::function<void()> cancelDial_ ORVA_GUARDED_BY(mu_);
    chan::Signal apply_;  // a Reconnect ends the pause (own lock)
    LoopIdle loop_;       // the loop's idle point (own leaf lock)
};

}  // namespace station
