// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Replay of received overs and their recording: the overs' numbers, which over a replay
// asks for, and what the station tells its recorder (the tapes and the replay's pacing
// are the Playback's).
#include <array>

#include "station/recorder.hpp"
#include "station/station.hpp"

namespace station {

void Station::attachRecorder() {
    recorder_->Attach(
        [this](Recorder::Feed feed, uint64_t id, uint64_t from, std::span<int16_t> out) {
            return feed == Recorder::Feed::Own ? play_->ReadOwn(id, from, out) : play_->ReadReceived(id, from, out);
        },
        [this](const std::string& notice, const std::string& logLine) { reportRecording(notice, logLine); });
}

Station::~Station() {
    // The parts a caller keeps may outlive the station: neither calls back into it after
    // this. The recorder finishes its open files first (with what the tapes hold).
    recorder_->Detach();
    log_->OnFailure(nullptr);
}

void Station::configureRecorderLocked() {
    play_->KeepOwn(!cfg.recordDir.empty());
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
    play_->BeginReceived(talkId_);
    if (!cfg.recordDir.empty()) recorder_->Begin(talkId_, Recorder::Feed::Received, call, cfg.talkGroup, now);
}

void Station::endReceivedLocked(Time now) {
    play_->EndReceived();
    if (!cfg.recordDir.empty()) recorder_->End(talkId_, now);
}

void Station::beginOwnLocked(Time now) {
    sendId_ = ++overSerial_;
    play_->BeginOwn(sendId_);
    if (!cfg.recordDir.empty()) recorder_->Begin(sendId_, Recorder::Feed::Own, cfg.callsign, cfg.talkGroup, now);
}

void Station::endOwnLocked(Time now) {
    play_->EndOwn();
    if (!cfg.recordDir.empty()) recorder_->End(sendId_, now);
}

bool Station::Replay(std::optional<uint64_t> id) {
    locks::MutexLock l(mu_);
    // The chosen over must be a received one of the list shown (the talk group in force);
    // an over asked for by number is that entry alone.
    std::array<uint64_t, kHeardMax> overs{};
    size_t n = 0;
    for (const HeardRecord& r : heard) {
        if (r.own || r.group != cfg.talkGroup || (id && r.id != *id)) continue;
        if (n < overs.size()) overs[n++] = r.id;
        if (id) break;
    }
    // A live over or the own one comes first; the main view's controls do nothing while
    // the form is open.
    const bool refused = configOpen || transmitting() || roomBusy;
    const auto answer = play_->Replay(id, std::span<const uint64_t>(overs).first(n), refused);
    if (answer.changed) publish();
    return answer.playing;
}

}  // namespace station
