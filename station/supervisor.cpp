// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The connection supervisor: dial, session, outcome, and the pause before dialling again.
#include "station/supervisor.hpp"

#include "internal/net/net.hpp"
#include "station/session.hpp"

namespace station {

using errors::Result;
using errors::Status;

namespace {

// Dials with the station's clock bounding the attempt and the context cancelling it.
Result<std::shared_ptr<net::TcpConn>> dialStation(std::stop_token ctx, Clock& clock, Duration limit,
                                                  const std::string& host, int64_t port, net::DialCanceller& cancel) {
    auto timer = clock.NewTimer(limit);
    auto sub = timer->C().Subscribe([&cancel] { cancel.Cancel(net::errTimeout()); });
    // A timer that fired before the subscription notified nobody.
    if (timer->C().Closed()) cancel.Cancel(net::errTimeout());
    std::stop_callback onStop(ctx, [&cancel] { cancel.Cancel(errContextCanceled()); });
    auto c = net::dialTCP(dialAddress(host, port), cancel);
    timer->Stop();
    return c;
}

}  // namespace

Supervisor::Supervisor(SupervisorHost& host, SessionHost& sessions, Clock& clock)
    : host_(host), sessions_(sessions), clock_(clock) {}

void Supervisor::Reconnect() {
    locks::MutexLock l(mu_);
    ++epoch_;
    kick_ = true;
    if (cancelDial_) cancelDial_();
    if (conn_) conn_->Close();
    apply_.Put();
}

uint64_t Supervisor::Reconnects() {
    locks::MutexLock l(mu_);
    return epoch_;
}

std::optional<Supervisor::Dial> Supervisor::beginDial(bool& superseded) {
    superseded = false;
    uint64_t e = 0;
    {
        locks::MutexLock l(mu_);
        e = epoch_;
    }
    // The epoch is read before the settings, so a Reconnect between the two is seen below
    // and the dial is made again with what it brought.
    auto target = host_.dialing();
    if (!target) return std::nullopt;
    Dial d{std::move(*target), e, std::make_shared<net::DialCanceller>()};
    locks::MutexLock l(mu_);
    if (epoch_ != e) {
        superseded = true;
        return std::nullopt;
    }
    // A Reconnect that reaches the loop here (the station was idle, or stopped by a fatal
    // condition a Save has ended) is spent on this dial, its signal with it.
    if (kick_) apply_.TryTake();
    kick_ = false;
    cancelDial_ = [c = d.canceller] { c->Cancel(errContextCanceled()); };
    return d;
}

bool Supervisor::takeKick() {
    locks::MutexLock l(mu_);
    if (!kick_) return false;
    kick_ = false;
    apply_.TryTake();
    return true;
}

void LoopIdle::Idle() {
    {
        locks::MutexLock l(mu_);
        idle_ = true;
    }
    cv_.notify_all();
}

void LoopIdle::Turn() {
    locks::MutexLock l(mu_);
    idle_ = false;
    ++turns_;
}

uint64_t LoopIdle::Turns() {
    locks::MutexLock l(mu_);
    return turns_;
}

bool LoopIdle::WaitIdle(uint64_t seen, std::chrono::milliseconds limit) {
    locks::MutexLock l(mu_);
    return cv_.wait_for(mu_, limit, [&] {
        mu_.assertHeld();
        return turns_ > seen && idle_;
    });
}

bool Supervisor::wait(std::stop_token ctx, Duration d) {
    auto timer = clock_.NewTimer(d);
    chan::Waker wk;
    auto s1 = apply_.Subscribe(wk);
    auto s2 = timer->C().Subscribe(wk);
    std::stop_callback onStop(ctx, [&] { wk.Notify(); });
    bool stopped = false, idled = false;
    wk.WaitUntil([&] {
        if (ctx.stop_requested()) return stopped = true;
        if (apply_.TryTake() || timer->C().Closed()) return true;
        if (!idled) loop_.Idle();
        idled = true;
        return false;
    });
    loop_.Turn();
    timer->Stop();
    return !stopped;
}

SessionEnd Supervisor::runSession(std::stop_token ctx, std::shared_ptr<net::TcpConn> c, uint16_t major,
                                  const Dial& dial) {
    {
        locks::MutexLock l(mu_);
        if (epoch_ != dial.epoch) return SessionEnd{SessionOutcome::Reconnect, {}};
        conn_ = c;
    }
    SessionEnd end;
    {
        Session session(sessions_, loop_, c, major, major == dial.target.major);
        end = session.run(ctx);
    }
    locks::MutexLock l(mu_);
    if (conn_ == c) conn_.reset();
    return end;
}

Status Supervisor::Run(std::stop_token ctx) {
    bool fallback = false;
    uint16_t major = 2;
    for (;;) {
        if (ctx.stop_requested()) return {};

        bool superseded = false;
        auto dial = beginDial(superseded);
        if (superseded) {
            apply_.TryTake();
            fallback = false;
            continue;
        }
        if (!dial) {
            loop_.Idle();
            bool woke = host_.waitChange(ctx);
            loop_.Turn();
            if (!woke) return {};
            continue;
        }
        // A fallback holds until a session of the other generation has run.
        if (!fallback) major = dial->target.major;

        // The dial waits for the network or its time limit: an idle point too.
        loop_.Idle();
        auto dialed = dialStation(ctx, clock_, kDialTimeout, dial->target.host, dial->target.port, *dial->canceller);
        loop_.Turn();
        {
            locks::MutexLock l(mu_);
            cancelDial_ = nullptr;
            superseded = epoch_ != dial->epoch;
        }
        if (superseded) {
            // A Save changed the connection while dialling: dial again with its settings.
            if (dialed) (*dialed)->Close();
            apply_.TryTake();
            fallback = false;
            continue;
        }
        if (!dialed) {
            if (ctx.stop_requested()) return {};
            host_.unreachable(dialed.error().text());
            if (!wait(ctx, kPause)) return {};
            continue;
        }

        SessionEnd end = runSession(ctx, *dialed, major, *dial);
        (*dialed)->Close();
        if (end.outcome == SessionOutcome::Canceled || ctx.stop_requested()) return {};

        bool pause = false;
        fallback = false;
        const bool kicked = takeKick();
        if (kicked || end.outcome == SessionOutcome::Fallback || end.outcome == SessionOutcome::Reconnect) {
            host_.redialing();
            if (end.outcome == SessionOutcome::Fallback) {
                major = otherMajor(major);
                fallback = true;
            }
        } else {
            // A lost session pauses; a refusal or a fatal stop waits at the next dial
            // until a Save ends it.
            pause = host_.ended(end) && end.outcome != SessionOutcome::Stopped;
        }
        if (pause && !wait(ctx, kPause)) return {};
    }
}

}  // namespace station
