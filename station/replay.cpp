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
            return (feed == Recorder::Feed::Own ? ownTape : rxTape).Read(id, from, out);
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
    if (recordNotice == notice) return;
    recordNotice = notice;
    publish();
}

void Station::beginReceivedLocked(const std::string& call, Time now) {
    talkId = ++overSerial;
    {
        locks::MutexLock p(playMu_);
        rxTape.Begin(talkId);
        rxEnding = false;
        if (replayId != 0) stopReplayLocked();  // a new over in the group ends a replay
    }
    if (!cfg.recordDir.empty()) recorder_->Begin(talkId, Recorder::Feed::Received, call, cfg.talkGroup, now);
}

void Station::endReceivedLocked(Time now) {
    {
        locks::MutexLock p(playMu_);
        // What is buffered still plays (and is kept) before the tape closes.
        if (playout.Playing()) {
            rxEnding = true;
        } else {
            rxTape.Close();
        }
    }
    if (!cfg.recordDir.empty()) recorder_->End(talkId, now);
}

void Station::beginOwnLocked(Time now) {
    sendId = ++overSerial;
    {
        locks::MutexLock p(playMu_);
        ownTape.Begin(sendId);
    }
    if (!cfg.recordDir.empty()) recorder_->Begin(sendId, Recorder::Feed::Own, cfg.callsign, cfg.talkGroup, now);
}

void Station::endOwnLocked(Time now) {
    {
        locks::MutexLock p(playMu_);
        ownTape.Close();
    }
    if (!cfg.recordDir.empty()) recorder_->End(sendId, now);
}

bool Station::Replay(std::optional<uint64_t> id) {
    locks::MutexLock l(mu_);
    locks::MutexLock p(playMu_);
    if (replayId != 0 && (!id || *id == replayId)) {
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
        auto s = rxTape.Find(r.id);
        if (s && !s->open && s->end > s->begin) seg = s;
        if (seg || id) break;
    }
    // A live over or the own one comes first; the main view's controls do nothing while
    // the form is open.
    if (!seg || configOpen || transmitting() || roomBusy || playout.Playing()) return replayId != 0;
    replayId = seg->id;
    replayFrom = seg->begin;
    replayPos = seg->begin;
    replayStart = clock_->Now();
    p.unlock();
    publish();
    return true;
}

void Station::stopReplayLocked() { replayId = 0; }

void Station::replayPullLocked(Time now, std::vector<int16_t>& out) {
    auto seg = rxTape.Find(replayId);
    if (!seg) return stopReplayLocked();
    replayPos = std::max(replayPos, seg->begin);
    const uint64_t due = std::min(seg->end, replayFrom + uint64_t(std::max(now - replayStart, Duration{}) / kSampleTime));
    if (due > replayPos) {
        // After a stall only the newest samples are handed out, as for live voice.
        if (due - replayPos > kPlayCap) replayPos = due - kPlayCap;
        const size_t at = out.size();
        out.resize(at + size_t(due - replayPos));
        Tape::Chunk c = rxTape.Read(replayId, replayPos, std::span<int16_t>(out).subspan(at));
        out.resize(at + c.copied);
        replayPos = c.next;
    }
    if (replayPos >= seg->end) stopReplayLocked();
}

}  // namespace station
