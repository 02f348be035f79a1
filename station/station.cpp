// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The station record: construction, the snapshot and its derivation, push-to-talk, what
// sessions report, and the sound callbacks' entries into the playback and the microphone
// path.
#include "station/station.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "internal/net/net.hpp"
#include "station/safe_text.hpp"
#include "station/recorder.hpp"
#include "station/session.hpp"

namespace station {

namespace {

// Metering and playback step through audio in this frame size while the decoder has its own
// constant; were they to differ, the frame boundaries would drift apart.
static_assert(kFrameSamples == opus::kFrameSamples);

// The Opus packet of a voice payload, or nothing. Packets are decoded at their turn, so
// one the decoder would refuse is dropped here already.
std::optional<std::span<const uint8_t>> voicePacket(std::span<const uint8_t> payload) {
    auto packet = parseVoicePayload(payload);
    if (!packet || !opus::is20ms(*packet)) return std::nullopt;
    return packet;
}

}  // namespace

Station::Station(std::string path, StationParts parts)
    : clock_(parts.clock ? std::move(parts.clock) : wallClock()),
      store_(std::move(path)),
      supervisor_(*this, *this, *clock_),
      play_(parts.playback ? std::move(parts.playback) : std::make_shared<station::Playback>(*clock_)),
      mic_(*clock_, hear_, *play_),
      log_(parts.log ? std::move(parts.log) : std::make_shared<ActivityLog>(clock_)),
      recorder_(parts.recorder ? std::move(parts.recorder) : std::make_shared<Recorder>(*clock_)) {
    log_->OnFailure([this] { logFailed(); });
    attachRecorder();
}

errors::Result<std::shared_ptr<Station>> Station::Create(const std::string& path, StationParts parts) {
    // Read the time zone once before any task formats a log time.
    static std::once_flag tzOnce;
    std::call_once(tzOnce, [] { ::tzset(); });
    auto st = std::make_shared<Station>(path, std::move(parts));
    // A part on another clock would time its seconds apart from the station's.
    const Clock* c = st->clock_.get();
    for (auto [part, name] : {std::pair{&st->play_->clock(), "playback"},
                              {&st->recorder_->clock(), "recorder"},
                              {&st->log_->clock(), "activity log"}})
        if (part != c) return errors::fail(std::string("the station's ") + name + " runs on another clock");
    auto r = st->store_.Load();
    if (!r) return std::unexpected(r.error());
    LoadResult& res = *r;

    // An unusable file may still name a callsign and talk group worth showing.
    std::string showCall = res.cfg.callsign;
    int64_t showGroup = res.cfg.talkGroup;
    if (!res.ok && showCall.empty()) {
        showCall = res.form.callsign;
        showGroup = res.form.talkGroup;
    }

    // The file is opened before anything can wait for the station.
    std::optional<errors::Result<LogFile>> logFile;
    if (res.ok && res.cfg.enableLogging) logFile = LogFile::Open(res.cfg.logPath);

    locks::MutexLock l(st->mu_);
    st->cfg = res.cfg;
    st->mic_.SetGain(res.cfg.micGain);
    st->play_->SetVolume(res.cfg.speakerVolume);
    st->loaded = res.ok;
    st->configOpen = !res.ok;
    st->configErr = res.ok ? std::string() : res.message;
    st->form = res.form;
    st->logPath = res.cfg.logPath;
    st->logNotice = res.cfg.logNotice;
    st->fatal_ = res.cfg.certFatal;
    if (!st->fatal_.empty()) st->fatalKind = Station::FatalKind::Certificate;

    st->state.connection = kDisconnected;
    st->state.detail = res.message.empty() ? "Idle" : res.message;
    st->state.callsign = showCall;
    st->state.talkGroup = showGroup;
    st->state.needsConfig = !res.ok;
    st->state.configOpen = !res.ok;
    st->publishMicLocked();

    if (res.ok) st->recentGroups_ = {res.cfg.talkGroup};
    if (logFile) st->useLogLocked(std::move(*logFile));
    if (res.ok) st->configureRecorderLocked();
    // A log that cannot be opened is noticed, below the fatal text.
    if (st->fatal_.empty() && !st->logNotice.empty()) st->state.detail = st->logNotice;
    return st;
}

station::State Station::State() {
    locks::MutexLock l(mu_);
    station::State s = state;
    liveLocked(s, clock_->Now());
    return s;
}

errors::Result<station::State> Station::Wait(std::stop_token ctx,
                                             const std::function<bool(const station::State&)>& pred) {
    locks::MutexLock l(mu_);
    uint64_t seen = changes_;
    while (!pred(state)) {
        // pred is asked again only after a change, not on a spurious wake-up.
        const bool changed = changedCv_.wait(mu_, ctx, [&] {
            mu_.assertHeld();
            return changes_ != seen;
        });
        if (!changed || ctx.stop_requested()) return std::unexpected(errContextCanceled());
        seen = changes_;
    }
    station::State s = state;
    liveLocked(s, clock_->Now());
    return s;
}

void Station::HoldButton() { setButton(true); }
void Station::ReleaseButton() { setButton(false); }
void Station::HoldSpace() { setSpace(true); }
void Station::ReleaseSpace() { setSpace(false); }

void Station::setButton(bool held) {
    locks::MutexLock l(mu_);
    // Taken before the field changes: afterHold compares it with the new state to find the moment
    // a transmission ends.
    bool was = transmitting();
    buttonHeld = held;
    afterHold(was);
}

void Station::setSpace(bool held) {
    locks::MutexLock l(mu_);
    bool was = transmitting();
    spaceHeld = held;
    afterHold(was);
}

void Station::PressKey() {
    locks::MutexLock l(mu_);
    // While the form is open the press is dropped, not kept for when it closes.
    if (configOpen) return;
    bool was = transmitting();
    // In toggle mode the first press switches on and the second off; in held mode a repeated
    // key-down simply leaves it on.
    keyHeld = cfg.pttToggle ? !keyHeld : true;
    afterHold(was);
}

// Unlike PressKey this is not blocked by an open form, so a key held when the form opened can
// still be let go.
void Station::ReleaseKey() {
    locks::MutexLock l(mu_);
    if (cfg.pttToggle) return;
    bool was = transmitting();
    keyHeld = false;
    afterHold(was);
}

bool Station::ReleaseAll() {
    locks::MutexLock l(mu_);
    bool was = transmitting();
    buttonHeld = spaceHeld = keyHeld = false;
    afterHold(was);
    return was;
}

void Station::SetDeviceNotice(const std::string& text) {
    locks::MutexLock l(mu_);
    deviceNotice = text;
    publish();
}

void Station::SetKeyNotice(const std::string& text) {
    locks::MutexLock l(mu_);
    keyNotice = text;
    publish();
}

Loaded Station::Settings() {
    locks::MutexLock l(mu_);
    return cfg;
}

void Station::afterHold(bool was) {
    if (was && !transmitting()) endOverLocked();
    if (pttHeldLocked()) play_->StopReplay();  // push-to-talk ends a replay
    if (!pttHeldLocked()) {
        openBlocked.clear();
        txTimedOut = false;
    }
    publish();
}

bool Station::transmitting() const {
    return !configOpen && fatal_.empty() && state.connection == kConnected && !roomBusy && !txTimedOut &&
           pttHeldLocked();
}

void Station::publish() {
    noteTransmitLocked();
    // Plain assignments: in the steady state the strings keep their capacity, so this
    // allocates nothing.
    state.callsign = cfg.callsign;
    state.talkGroup = cfg.talkGroup;
    state.talkGroupName.clear();
    for (const Favorite& f : cfg.favorites) {
        if (f.talkGroup == cfg.talkGroup) state.talkGroupName = f.name;
    }
    if (state.favorites != cfg.favorites) state.favorites = cfg.favorites;
    if (state.recent != recentGroups_) state.recent = recentGroups_;
    state.pttHeld = pttHeldLocked();
    state.needsConfig = !loaded;
    state.configOpen = configOpen;
    if (!fatal_.empty()) {
        state.connection = kDisconnected;
        state.detail = fatal_;
        state.talker.clear();
        state.transmitting = false;
        state.protocol.clear();
    } else {
        state.transmitting = transmitting();
        if (state.transmitting) {
            state.talker = cfg.callsign;
            play_->ClearPlayout();
        } else if (remoteTalker.empty()) {
            state.talker.clear();
        } else {
            state.talker = remoteShown;
        }
        const std::string& notice = !groupNotice_.empty()    ? groupNotice_
                                    : !deviceNotice.empty()  ? deviceNotice
                                    : !keyNotice.empty()     ? keyNotice
                                    : !logNotice.empty()     ? logNotice
                                    : !recordNotice_.empty() ? recordNotice_
                                                             : cfg.prefNotice;
        bool showNotice = state.talker.empty() && !notice.empty();
        if (state.connection == kConnected) {
            state.protocol = protocol;
            retryReason_.clear();
            if (txTimedOut) {
                state.detail = kTimeoutNotice;
            } else {
                state.detail = showNotice ? notice : "Idle";
            }
        } else {
            state.protocol.clear();
            if (!retryReason_.empty()) {
                state.detail = retryReason_;
            } else {
                state.detail = showNotice ? notice : "Idle";
            }
        }
    }
    if (configOpen && !configErr.empty()) {
        state.detail = configErr;
    } else if (!openBlocked.empty()) {
        state.detail = openBlocked;
    }
    // What the sound callbacks read.
    const bool tx = transmitting();
    mic_.SetOn(tx);
    mic_.SetGain(cfg.micGain);
    play_->SetVolume(cfg.speakerVolume);
    publishMicLocked();
    onAirLocked();
    steerSoundLocked();
    ++published_;
    publishedCv_.notify_all();
    // Waiters look only at changes: a voice frame publishes and mostly changes nothing.
    if (state != waitersSaw_) {
        waitersSaw_ = state;
        ++changes_;
        changedCv_.notify_all();
    }
}

void Station::publishMicLocked() {
    mic_.SetProcessing(cfg.autoGain, cfg.noiseSuppression);
    if (cfg.inputDevice != processedDevice_) {
        processedDevice_ = cfg.inputDevice;
        mic_.NewDevice();
    }
    mic_.SetMonitor(configOpen);
    if (!configOpen) hear_.Stop();
}

// The microphone runs while push-to-talk is held (also on a busy channel, so the over
// starts at once) and while the form is open, for its meter and its microphone test.
bool Station::captureWantedLocked() const { return pttHeldLocked() || configOpen; }

void Station::steerSoundLocked() {
    if (steering_.capture) {
        const bool want = captureWantedLocked();
        if (want != captureTold_) steering_.capture(want);
        captureTold_ = want;
    }
    if (steering_.playbackDue && play_->Due()) steering_.playbackDue();
}

void Station::SteerSound(SoundSteering steering) {
    locks::MutexLock l(mu_);
    steering_ = std::move(steering);
    captureTold_ = captureWantedLocked();
    if (steering_.capture) steering_.capture(captureTold_);
    steerSoundLocked();
}

void Station::Fail(const std::string& text) { stopFatal(text, std::nullopt, false, FatalKind::Device); }

// ---------------------------------------------------------------- what sessions report

void Station::connected(const std::string& proto) {
    locks::MutexLock l(mu_);
    protocol = proto;
    state.connection = kConnected;
    up = true;
    outage = false;
    noteTransmitLocked();  // a key already held opens its span now
    writeLog(clock_->Now(), "connected");
    publish();
}

void Station::talker(uint32_t tg, const std::string& call, bool start) {
    locks::MutexLock l(mu_);
    if (tg != cfg.talkGroup) return;
    Time now = clock_->Now();
    if (!start) {
        play_->EndOver();
        closeTalkerLocked(now);
        remoteTalker.clear();
        roomBusy = false;
        publish();
        return;
    }
    if (call == cfg.callsign) return;
    bool was = transmitting();
    closeTalkerLocked(now);
    // The room follows the callsign as received; the window, the last-heard list and the
    // log get its safe form.
    remoteTalker = call;
    remoteShown = safeText(call, kShownCallsign);
    roomBusy = true;
    talkCall = remoteShown;
    talkStart = now;
    beginReceivedLocked(call, now);
    if (was) endOverLocked();
    publish();
}

void Station::startVoice(std::unique_ptr<Renderer> d) { play_->StartVoice(std::move(d)); }

void Station::endVoice() {
    locks::MutexLock l(mu_);
    audioHeard = false;
    play_->EndVoice();
}

void Station::voice(std::span<const uint8_t> payload, uint32_t raw, int bits, Time arrival, bool behind) {
    auto packet = voicePacket(payload);
    if (!packet) return;
    locks::MutexLock l(mu_);
    if (transmitting()) return;
    if (!play_->Put(raw, bits, *packet, arrival, behind)) return;
    // Voice behind the acceptance window changes nothing else (not the receive deadline
    // or the talker state).
    if (behind) return;
    roomBusy = true;
    audioHeard = true;
    lastAudio = arrival;
    publish();
}

// Gives the earlier of the silence deadline and the transmit time-out, or nothing when neither
// runs.
std::optional<Time> Station::nextDue() {
    locks::MutexLock l(mu_);
    std::optional<Time> due;
    // The extra nanosecond matches the strict comparison in tick: with audio last heard at 10 s, a
    // wake-up at exactly 13 s would find nothing to do and the deadline would still stand.
    if (audioHeard) due = lastAudio + 3s + 1ns;
    if (auto tx = txDeadline(); tx && (!due || *tx < *due)) due = tx;
    return due;
}

void Station::tick(Time now) {
    locks::MutexLock l(mu_);
    checkTxTimeoutLocked(now);
    if (audioHeard && now > lastAudio + 3s) {
        play_->ResetDecoder();
        roomBusy = false;
        audioHeard = false;
        publish();
    }
}

void Station::fatal(const std::string& text, const std::optional<errors::Error>& cause) {
    stopFatal(text, cause, true, FatalKind::Session);
}

// Does not publish, so the text appears with the next publish made while not connected.
void Station::retryReason(const std::string& reason) {
    locks::MutexLock l(mu_);
    // Time-outs are worded for the user; the internal text goes to the activity log.
    retryReason_ = reason == "tcp receive timeout" || reason == "udp receive timeout" ? kNoAnswer : reason;
    reasonSet = true;
}

void Station::down(const std::string& cause, bool afterDial) {
    locks::MutexLock l(mu_);
    downCause = cause;
    noteDownLocked(clock_->Now(), afterDial);
}

void Station::log(const std::string& text) {
    locks::MutexLock l(mu_);
    writeLog(clock_->Now(), text);
}

// ---------------------------------------------------------------- the supervisor

errors::Status Station::Run(std::stop_token ctx) {
    struct CloseLog {
        ActivityLog& log;
        ~CloseLog() { log.Close(); }
    } closeLog{*log_};
    return supervisor_.Run(ctx);
}

std::optional<DialTarget> Station::dialing() {
    locks::MutexLock l(mu_);
    if (!fatal_.empty() || !loaded) return std::nullopt;
    reasonSet = false;
    state.connection = kConnecting;
    publish();
    return DialTarget{cfg.host, cfg.port, uint16_t(cfg.protocolMajor == 3 ? 3 : 2)};
}

bool Station::waitChange(std::stop_token ctx) {
    locks::MutexLock l(mu_);
    const bool changed = publishedCv_.wait(mu_, ctx, [&] {
        mu_.assertHeld();
        return published_ != supervisorSeen_;
    });
    if (!changed || ctx.stop_requested()) return false;
    supervisorSeen_ = published_;
    return true;
}

void Station::unreachable(const std::string& cause) {
    locks::MutexLock l(mu_);
    retryReason_ = kUnreachable;
    downCause = "reflector unreachable: " + cause;
    noteDownLocked(clock_->Now(), true);
}

void Station::redialing() {
    // A connected session that ends here is down like any other: its talker and its own
    // over are closed and "disconnected" is logged.
    locks::MutexLock l(mu_);
    const Time now = clock_->Now();
    if (up) noteDownLocked(now, false);
    closeTalkerLocked(now);
    roomBusy = false;
    remoteTalker.clear();
}

bool Station::ended(const SessionEnd& end) {
    locks::MutexLock l(mu_);
    if (!fatal_.empty()) {
        publish();
        return false;
    }
    if (!reasonSet) retryReason_ = kConnectionLost;
    downCause = end.cause;
    noteDownLocked(clock_->Now(), false);
    return true;
}

// ---------------------------------------------------------------- sound callbacks

bool Station::ToggleHearYourself(const ConfigForm& f) {
    locks::MutexLock l(mu_);
    if (hear_.phase() != HearYourself::Phase::Idle || !configOpen) {
        hear_.Stop();
        return false;
    }
    const int64_t gain = std::clamp<int64_t>(f.micGain, 0, kMaxLevel);
    hear_.Start(HearYourselfSettings{gain, MicSettings{f.autoGain, f.noiseSuppression}});
    return true;
}

void Station::WriteMicrophone(std::span<const int16_t> raw) { mic_.Write(raw); }

void Station::TakePlayback(std::vector<int16_t>& out) { play_->Take(out, mic_.On(), hear_); }

}  // namespace station
