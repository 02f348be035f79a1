// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The connection supervisor: dials the reflector, runs one Session per connection and
// acts on how it ended (fall back to the other generation, dial again at once, pause,
// or wait for a Save).
#include "internal/net/net.hpp"
#include "station/session.hpp"
#include "station/station.hpp"

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

namespace {

constexpr Duration kPause = 2s;
constexpr Duration kDialTimeout = 5s;

// Dials with the station's clock bounding the attempt and the context cancelling it.
Result<std::shared_ptr<net::TcpConn>> dialStation(std::stop_token ctx, Clock& clock, const std::string& host,
                                                  int64_t port, net::DialCanceller& cancel) {
    auto timer = clock.NewTimer(kDialTimeout);
    auto sub = timer->C().Subscribe([&cancel] { cancel.Cancel(net::errTimeout()); });
    // A timer that fired before the subscription notified nobody.
    if (timer->C().Closed()) cancel.Cancel(net::errTimeout());
    std::stop_callback onStop(ctx, [&cancel] { cancel.Cancel(errContextCanceled()); });
    auto c = net::dialTCP(dialAddress(host, port), cancel);
    timer->Stop();
    return c;
}

}  // namespace

struct Station::Dial {
    std::string host;
    int64_t port = 0;
    uint64_t epoch = 0;
    std::shared_ptr<net::DialCanceller> canceller;
};

uint16_t Station::configuredMajor() {
    locks::MutexLock l(mu_);
    return cfg.protocolMajor == 3 ? 3 : 2;
}

std::optional<Station::Dial> Station::beginDial() {
    locks::MutexLock l(mu_);
    if (!fatal_.empty() || !loaded) return std::nullopt;
    // A kick that reaches the loop here (the station was idle, or stopped by a fatal
    // condition a Save has ended) is spent on this dial, its signal with it.
    if (kick) apply.TryTake();
    kick = false;
    reasonSet = false;
    state.connection = kConnecting;
    publish();
    Dial d{cfg.host, cfg.port, epoch, std::make_shared<net::DialCanceller>()};
    cancelDial = [c = d.canceller] { c->Cancel(errContextCanceled()); };
    return d;
}

bool Station::wait(std::stop_token ctx, Duration d) {
    auto timer = clock_->NewTimer(d);
    chan::Waker wk;
    auto s1 = apply.Subscribe(wk);
    auto s2 = timer->C().Subscribe(wk);
    std::stop_callback onStop(ctx, [&] { wk.Notify(); });
    bool stopped = false, idled = false;
    wk.WaitUntil([&] {
        if (ctx.stop_requested()) return stopped = true;
        if (apply.TryTake() || timer->C().Closed()) return true;
        if (!idled) idle();
        idled = true;
        return false;
    });
    turn();
    timer->Stop();
    return !stopped;
}

SessionEnd Station::runSession(std::stop_token ctx, std::shared_ptr<net::TcpConn> c, uint16_t major, uint64_t e) {
    {
        locks::MutexLock l(mu_);
        conn = c;
        if (epoch != e) return SessionEnd{SessionOutcome::Reconnect, {}};
    }
    SessionEnd end;
    {
        Session session(*this, c, major, major == configuredMajor());
        end = session.run(ctx);
    }
    locks::MutexLock l(mu_);
    if (conn == c) conn.reset();
    return end;
}

Status Station::Run(std::stop_token ctx) {
    struct CloseLog {
        Station* s;
        ~CloseLog() { s->Close(); }
    } closeLog{this};

    bool fallback = false;
    uint16_t major = 2;
    for (;;) {
        if (ctx.stop_requested()) return {};
        // A fallback holds until a session of the other generation has run.
        if (!fallback) major = configuredMajor();

        auto dial = beginDial();
        if (!dial) {
            idle();
            bool woke = waitWake(ctx);
            turn();
            if (!woke) return {};
            continue;
        }
        // The dial waits for the network or its time limit: an idle point too.
        idle();
        auto dialed = dialStation(ctx, *clock_, dial->host, dial->port, *dial->canceller);
        turn();
        bool superseded;
        {
            locks::MutexLock l(mu_);
            cancelDial = nullptr;
            superseded = epoch != dial->epoch;
            if (!superseded && !dialed && !ctx.stop_requested()) {
                retryReason_ = kUnreachable;
                downCause = "reflector unreachable: " + dialed.error().text();
                noteDownLocked(clock_->Now(), true);
            }
        }
        if (superseded) {
            // A Save changed the connection while dialling: dial again with its settings.
            if (dialed) (*dialed)->Close();
            apply.TryTake();
            fallback = false;
            continue;
        }
        if (!dialed) {
            if (ctx.stop_requested() || !wait(ctx, kPause)) return {};
            continue;
        }

        SessionEnd end = runSession(ctx, *dialed, major, dial->epoch);
        (*dialed)->Close();
        if (end.outcome == SessionOutcome::Canceled || ctx.stop_requested()) return {};

        bool pause;
        fallback = false;
        {
            locks::MutexLock l(mu_);
            bool kicked = kick;
            if (kick) {
                kick = false;
                apply.TryTake();
                if (up) noteDownLocked(clock_->Now(), false);
            }
            if (end.outcome == SessionOutcome::Fallback || end.outcome == SessionOutcome::Reconnect || kicked) {
                // A connected session that ends here is down like any other: its talker
                // and its own over are closed and "disconnected" is logged.
                if (up) noteDownLocked(clock_->Now(), false);
                closeTalkerLocked(clock_->Now());
                roomBusy = false;
                remoteTalker.clear();
                pause = false;
                if (end.outcome == SessionOutcome::Fallback) {
                    major = otherMajor(major);
                    fallback = true;
                }
            } else if (!fatal_.empty()) {
                // The loop waits at its top until a Save ends the stop.
                publish();
                pause = false;
            } else {
                if (!reasonSet) retryReason_ = kConnectionLost;
                downCause = end.cause;
                noteDownLocked(clock_->Now(), false);
                pause = end.outcome != SessionOutcome::Stopped;
            }
        }
        if (pause && !wait(ctx, kPause)) return {};
    }
}

}  // namespace station
