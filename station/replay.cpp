// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Replay of received overs and their recording: the overs' numbers and tapes, the
// replay's start, pacing and stops, and what the station tells its recorder.
#include <algorithm>

#include "station/recorder.hpp"
#include "station/station.hpp"

namespace station {

namespace {

constexpr Duration kSampleTime = 62500ns;  // one sample at 16 kHz

}  // namespace

void Station::makeRecorder() {
    recorder_ = std::make_unique<Recorder>(
        *clock_,
        [this](Recorder::Feed feed, uint64_t id, uint64_t from, std::span<int16_t> out) {
            locks::MutexLock p(playMu_);
            return (feed == Recorder::Feed::Own ? ownTape_ : rxTape_).Read(id, from, out);
        },
        [this](const std::string& notice, const std::string& logLine) { reportRecording(notice, logLine); });
}

Station::~Station() { recorder_.reset(); }

bool Station::FlushRecorder(std::chrono::milliseconds limit) { return recorder_->Flush(limit); }

void Station::configureRecorderLocked() {
    recordOwn_.store(!cfg.recordDir.empty(), std::memory_order_relaxed);
    recorder_->Configure(cfg.recordDir, cfg.recordMaxMB * 1024 * 1024);
}

void Station::reportRecording(const std::string& notice, const std::string& logLine) {
    locks::MutexLock l(mu_);
    if (!logLine.empty()) writeLog(clock_->Now(), logLine);
    if (recordNotice_ == notice) return;
    recordNotice_ = notice;
    publish();
}

void Station::beginReceivedLocked(const std::string& call, Time now) {
    talkId_ = ++overSerial_;
    {
        locks::MutexLock p(playMu_);
        rxTape_.Begin(talkId_);
        rxEnding_ = false;
        if (replayId_ != 0) stopReplayLocked();  // a new over in the group ends a replay
    }
    if (!cfg.recordDir.empty()) recorder_->Begin(talkId_, Recorder::Feed::Received, call, cfg.talkGroup, now);
}

void Station::endReceivedLocked(Time now) {
    {
        locks::MutexLock p(playMu_);
        // What is buffered still plays (and is kept) before the tape closes.
        if (playout.Playing()) {
            rxEnding_ = true;
        } else {
            rxTape_.Close();
        }
    }
    if (!cfg.recordDir.empty()) recorder_->End(talkId_, now);
}

void Station::beginOwnLocked(Time now) {
    sendId_ = ++overSerial_;
    {
        locks::MutexLock p(playMu_);
        ownTape_.Begin(sendId_);
    }
    if (!cfg.recordDir.empty()) recorder_->Begin(sendId_, Recorder::Feed::Own, cfg.callsign, cfg.talkGroup, now);
}

void Station::endOwnLocked(Time now) {
    {
        locks::MutexLock p(playMu_);
        ownTape_.Close();
    }
    if (!cfg.recordDir.empty()) recorder_->End(sendId_, now);
}

bool Station::Replay(std::optional<uint64_t> id) {
    locks::MutexLock l(mu_);
    locks::MutexLock p(playMu_);
    if (replayId_ != 0 && (!id || *id == replayId_)) {
        stopReplayLocked();
        p.unlock();
        publish();
        return false;
    }
    // The chosen over must be a received one of the list shown (the talk group in force)
    // whose sound is kept and has played out.
    std::optional<Tape::Segment> seg;
    for (const HeardRecord& r : heard) {
        if (r.own || r.group != cfg.talkGroup || (id && r.id != *id)) continue;
        auto s = rxTape_.Find(r.id);
        if (s && !s->open && s->end > s->begin) seg = s;
        if (seg || id) break;
    }
    // A live over or the own one comes first; the main view's controls do nothing while
    // the form is open.
    if (!seg || configOpen || transmitting() || roomBusy || playout.Playing()) return replayId_ != 0;
    replayId_ = seg->id;
    replayFrom_ = seg->begin;
    replayPos_ = seg->begin;
    replayStart_ = clock_->Now();
    p.unlock();
    publish();
    return true;
}

void Station::stopReplayLocked() { replayId_ = 0; }

void Station::replayPullLocked(Time now, std::vector<int16_t>& out) {
    auto seg = rxTape_.Find(replayId_);
    if (!seg) return stopReplayLocked();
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
    if (replayPos_ >= seg->end) stopReplayLocked();
}

}  // namespace station
