// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// On-air details of the station: the last-heard list, the over timers, the peak meters,
// the transmit time-out and the courtesy tones.
#include "station/onair.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "station/station.hpp"

namespace station {

namespace {

constexpr size_t kRate = 16000;
// Tones sit about 22 dB below full scale: audible next to voice, never startling.
constexpr double kToneLevel = 0.08 * 32767;
constexpr size_t kRamp = kRate * 8 / 1000;  // 8 ms fade in and out, so no clicks

struct Note {
    double hz;
    size_t start, length;  // in samples
};

constexpr size_t ms(size_t v) { return kRate * v / 1000; }

constexpr Note kOver[] = {{880, 0, ms(100)}};
constexpr Note kCut[] = {{440, 0, ms(70)}, {440, ms(120), ms(70)}};
constexpr Note kGo[] = {{1320, 0, ms(60)}};

std::span<const Note> notesOf(Tone t) {
    switch (t) {
        case Tone::Over:
            return kOver;
        case Tone::Cut:
            return kCut;
        case Tone::Go:
            return kGo;
        case Tone::None:
            break;
    }
    return {};
}

}  // namespace

int peakOf(std::span<const int16_t> samples) {
    int peak = 0;
    for (int16_t s : samples) peak = std::max(peak, s < 0 ? -static_cast<int>(s) : static_cast<int>(s));
    return std::min(peak, 32767);
}

void Meter::note(std::span<const int16_t> frame, Time now) { notePeak(peakOf(frame), now); }

void Meter::notePeak(int p, Time now) {
    if (p >= peak || now - at >= 100ms) {
        peak = p;
        at = now;
    }
}

int Meter::read(Time now) const { return now - at <= 300ms ? peak : 0; }

size_t toneLength(Tone t) {
    size_t n = 0;
    for (const Note& note : notesOf(t)) n = std::max(n, note.start + note.length);
    return n;
}

int16_t toneSample(Tone t, size_t i) {
    for (const Note& n : notesOf(t)) {
        if (i < n.start || i >= n.start + n.length) continue;
        size_t k = i - n.start;
        size_t edge = std::min(k, n.length - 1 - k);
        double env = edge >= kRamp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) / kRamp);
        double v = kToneLevel * env * std::sin(2 * std::numbers::pi * n.hz * static_cast<double>(k) / kRate);
        return static_cast<int16_t>(std::lround(v));
    }
    return 0;
}

void Tones::mix(std::vector<int16_t>& out) {
    if (kind_ == Tone::None) return;
    size_t len = toneLength(kind_);
    size_t n = std::max(out.size(), std::min(len - pos_, kFrameSamples));
    out.resize(n, 0);
    for (size_t i = 0; i < n && pos_ < len; ++i, ++pos_) {
        int v = out[i] + toneSample(kind_, pos_);
        out[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
    if (pos_ >= len) kind_ = Tone::None;
}

void Station::noteHeardLocked(const std::string& call, Time start, Time end, bool own, uint64_t id) {
    if (heard.size() >= kHeardMax) heard.pop_back();
    heard.insert(heard.begin(), HeardRecord{call, start, end, cfg.talkGroup, own, id});
}

void Station::liveLocked(station::State& s, Time now) {
    s.elapsed = -1;
    if (s.transmitting && sending) {
        s.elapsed = wholeSeconds(now - sendStart);
    } else if (!s.talker.empty() && s.talker == talkCall) {
        s.elapsed = wholeSeconds(now - talkStart);
    }
    // Which overs have their sound kept and which one is replayed, read under the
    // playback lock; the entries are built after it (they allocate).
    std::array<uint64_t, kHeardMax> overs{};  // 0: the own overs, whose sound is not replayed
    for (size_t i = 0; i < heard.size() && i < overs.size(); ++i) overs[i] = heard[i].own ? 0 : heard[i].id;
    std::array<bool, kHeardMax> kept{};
    s.micLevel = s.transmitting || s.configOpen ? mic_.Level(now) : 0;
    const Playback::Shown shown = play_.Show(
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
        s.heard.push_back(HeardEntry{r.callsign, wholeSeconds(now - r.end), wholeSeconds(r.end - r.start), r.own,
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
    if (tone != Tone::None) play_.StartTone(tone);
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
