// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// On-air details of the station: the last-heard list, the over timers and the transmit
// time-out.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "station/station.hpp"

namespace station {

void Station::noteHeardLocked(const std::string& call, Time start, Time end, bool own, uint64_t id) {
    if (heard.size() >= kHeardMax) heard.pop_back();
    heard.insert(heard.begin(), HeardRecord{call, start, end, cfg.talkGroup, own, id});
}

int Station::micLevelLocked(const station::State& s, Time now) {
    return s.transmitting || s.configOpen ? mic_.Level(now) : 0;
}

Station::LevelsNow Station::Levels() {
    locks::MutexLock l(mu_);
    const Time now = clock_->Now();
    return {micLevelLocked(state, now), play_->Show(now, state.transmitting, {}, {}).rxLevel};
}

namespace {

// How long ago an over ended, counted on the seconds since `phase` (the start of the
// newest over), so that every count of the snapshot changes at the same instants: the
// window answers the page once for all of them. It reads at most a second more than the
// exact time. Past a minute it is given in whole minutes and past an hour in whole
// hours, as the list shows it, so that an old entry changes the snapshot once a minute.
int64_t agoOnPhase(Time phase, Time end, Time now) {
    using std::chrono::floor, std::chrono::seconds;
    const int64_t s = std::max<int64_t>(0, (floor<seconds>(now - phase) - floor<seconds>(end - phase)).count());
    if (s < 60) return s;
    if (s < 3600) return s / 60 * 60;
    return s / 3600 * 3600;
}

}  // namespace

void Station::liveLocked(station::State& s, Time now) {
    s.elapsed = -1;
    std::optional<Time> phase;
    if (s.transmitting && sending) {
        s.elapsed = wholeSeconds(now - sendStart);
        phase = sendStart;
    } else if (!s.talker.empty() && s.talker == talkCall) {
        s.elapsed = wholeSeconds(now - talkStart);
        phase = talkStart;
    }
    if (!phase && !heard.empty()) phase = heard.front().start;
    // Which overs have their sound kept and which one is replayed, read under the
    // playback lock; the entries are built after it (they allocate).
    std::array<uint64_t, kHeardMax> overs{};  // 0: the own overs, whose sound is not replayed
    for (size_t i = 0; i < heard.size() && i < overs.size(); ++i) overs[i] = heard[i].own ? 0 : heard[i].id;
    std::array<bool, kHeardMax> kept{};
    s.micLevel = micLevelLocked(s, now);
    const Playback::Shown shown = play_->Show(
        now, s.transmitting, std::span<const uint64_t>(overs).first(std::min(heard.size(), overs.size())), kept);
    s.rxLevel = shown.rxLevel;
    const uint64_t replaying = shown.replaying;
    switch (hear_.phase()) {
        case HearYourself::Phase::Idle:
            s.micTest.clear();
            break;
        case HearYourself::Phase::Recording:
        case HearYourself::Phase::Processing:
            s.micTest = "recording";
            break;
        case HearYourself::Phase::Playing:
            s.micTest = "playing";
            break;
    }
    s.heard.clear();
    // The list survives a switch; each entry carries the group it was heard in.
    for (size_t i = 0; i < heard.size(); ++i) {
        const HeardRecord& r = heard[i];
        const bool replay = i < kept.size() && kept[i];
        s.heard.push_back(HeardEntry{r.callsign, agoOnPhase(*phase, r.end, now), wholeSeconds(r.end - r.start), r.own,
                                     r.group, replay, replay && replaying == r.id, r.id});
    }
}

void Station::onAirLocked() {
    bool held = pttHeldLocked();
    bool connected = fatal_.empty() && state.connection == kConnected;
    bool busy = held && connected && roomBusy && !configOpen && !txTimedOut;
    bool remote = connected && !remoteTalker.empty();
    state.busy = busy;
    Tone tone = Tone::None;
    if (wasTx && !state.transmitting) {
        if (held) tone = Tone::Cut;  // cut off: a talker, the time-out, the link
    } else if (!wasTx && state.transmitting) {
        if (refusedHeld) tone = Tone::Go;  // the held key got the channel
    } else if (busy && !wasBusy) {
        tone = Tone::Cut;  // a press refused
    } else if (wasRemote && !remote && connected) {
        tone = Tone::Over;
    }
    if (tone != Tone::None) play_->StartTone(tone);
    if (busy) refusedHeld = true;
    if (!held || state.transmitting) refusedHeld = false;
    wasTx = state.transmitting;
    wasBusy = busy;
    wasRemote = remote;
}

std::optional<Time> Station::txDeadline() const {
    if (!sending || !transmitting()) return std::nullopt;
    return sendStart + kTxTimeout;
}

bool Station::checkTxTimeoutLocked(Time now) {
    auto due = txDeadline();
    if (!due || now < *due) return false;
    txTimedOut = true;  // transmitting() is false from here until both keys are up
    endOverLocked();
    publish();
    return true;
}

}  // namespace station
