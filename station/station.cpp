// The station record: construction, the snapshot and its derivation, push-to-talk, and
// the microphone and playback queues between the sound device and the voice channel.
#include "station/station.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>

#include "station/session.hpp"

namespace station {

namespace {

static_assert(kFrameSamples == opus::FrameSamples);

// The session's decoder as the playout buffer's renderer.
class DecoderRenderer : public Renderer {
public:
    explicit DecoderRenderer(opus::Decoder& d) : d_(d) {}
    errors::Result<std::vector<int16_t>> Decode(std::span<const uint8_t> packet) override { return d_.Decode(packet); }
    errors::Result<std::vector<int16_t>> Recover(std::span<const uint8_t> next) override { return d_.Recover(next); }
    errors::Result<std::vector<int16_t>> Conceal(size_t samples) override { return d_.Conceal(samples); }

private:
    opus::Decoder& d_;
};

}  // namespace

errors::Result<std::shared_ptr<Station>> New(const std::string& path, std::shared_ptr<Clock> clock) {
    // Read the time zone once before any task formats a log time.
    static std::once_flag tzOnce;
    std::call_once(tzOnce, [] { ::tzset(); });
    auto r = loadConfig(path);
    if (!r) return std::unexpected(r.error());
    LoadResult& res = *r;

    // An unusable file may still name a callsign and talk group worth showing.
    std::string showCall = res.cfg.callsign;
    int64_t showGroup = res.cfg.talkGroup;
    if (!res.ok && showCall.empty()) {
        showCall = res.form.Callsign;
        showGroup = res.form.TalkGroup;
    }

    auto st = std::make_shared<Station>();
    std::lock_guard l(st->mu);
    st->cfg = res.cfg;
    st->clock_ = clock ? std::move(clock) : wallClock();
    st->path = path;
    st->loaded = res.ok;
    st->configOpen = !res.ok;
    st->configErr = res.ok ? std::string() : res.message;
    st->form = res.form;
    st->logPath = res.cfg.logPath;
    st->logNotice = res.cfg.logNotice;
    st->fatal = res.cfg.certFatal;
    if (!st->fatal.empty()) st->fatalKind = Station::FatalKind::Certificate;

    st->state.Connection = kDisconnected;
    st->state.Detail = res.message.empty() ? "Idle" : res.message;
    st->state.Callsign = showCall;
    st->state.TalkGroup = showGroup;
    st->state.NeedsConfig = !res.ok;
    st->state.ConfigOpen = !res.ok;

    if (res.ok && res.cfg.enableLogging) st->openLog();
    // A log that cannot be opened is noticed, below the fatal text.
    if (st->fatal.empty() && !st->logNotice.empty()) st->state.Detail = st->logNotice;
    return st;
}

station::State Station::State() {
    std::lock_guard l(mu);
    station::State s = state;
    liveLocked(s, clock_->Now());
    return s;
}

errors::Result<station::State> Station::Wait(std::stop_token ctx,
                                             const std::function<bool(const station::State&)>& pred) {
    std::unique_lock l(mu);
    for (;;) {
        if (pred(state)) {
            station::State s = state;
            liveLocked(s, clock_->Now());
            return s;
        }
        l.unlock();
        if (!waitWake(ctx)) return std::unexpected(errContextCanceled());
        l.lock();
    }
}

bool Station::waitWake(std::stop_token ctx) {
    chan::Waker w;
    auto sub = wake.Subscribe(w);
    std::stop_callback onStop(ctx, [&w] { w.Notify(); });
    bool stopped = false;
    w.WaitUntil([&] {
        if (ctx.stop_requested()) return stopped = true;
        return wake.TryTake();
    });
    return !stopped;
}

void Station::HoldButton() { setButton(true); }
void Station::ReleaseButton() { setButton(false); }
void Station::HoldSpace() { setSpace(true); }
void Station::ReleaseSpace() { setSpace(false); }

void Station::setButton(bool held) {
    std::lock_guard l(mu);
    bool was = transmitting();
    buttonHeld = held;
    afterHold(was);
}

void Station::PressKey() {
    std::lock_guard l(mu);
    // While the form is open the press is dropped, not kept for when it closes.
    if (configOpen) return;
    bool was = transmitting();
    keyHeld = cfg.pttToggle ? !keyHeld : true;
    afterHold(was);
}

void Station::ReleaseKey() {
    std::lock_guard l(mu);
    if (cfg.pttToggle) return;
    bool was = transmitting();
    keyHeld = false;
    afterHold(was);
}

void Station::SetDeviceNotice(const std::string& text) {
    std::lock_guard l(mu);
    deviceNotice = text;
    publish();
}

void Station::SetKeyNotice(const std::string& text) {
    std::lock_guard l(mu);
    keyNotice = text;
    publish();
}

Loaded Station::Settings() {
    std::lock_guard l(mu);
    return cfg;
}

void Station::setSpace(bool held) {
    std::lock_guard l(mu);
    bool was = transmitting();
    spaceHeld = held;
    afterHold(was);
}

void Station::afterHold(bool was) {
    if (was && !transmitting()) endTransmit();
    if (!buttonHeld && !spaceHeld && !keyHeld) {
        openBlocked.clear();
        txTimedOut = false;
    }
    publish();
}

bool Station::transmitting() const {
    return !configOpen && fatal.empty() && state.Connection == kConnected && !roomBusy && !txTimedOut &&
           (buttonHeld || spaceHeld || keyHeld);
}

void Station::publish() {
    noteTransmitLocked();
    // Plain assignments: in the steady state the strings keep their capacity, so this
    // allocates nothing.
    state.Callsign = cfg.callsign;
    state.TalkGroup = cfg.talkGroup;
    state.NeedsConfig = !loaded;
    state.ConfigOpen = configOpen;
    if (!fatal.empty()) {
        state.Connection = kDisconnected;
        state.Detail = fatal;
        state.Talker.clear();
        state.Transmitting = false;
        state.Protocol.clear();
    } else {
        state.Transmitting = transmitting();
        if (state.Transmitting) {
            state.Talker = cfg.callsign;
            play.clear();
            if (playout.Playing() || playout.Buffered() > 0) playout.Clear();
        } else {
            state.Talker = remoteTalker;
        }
        const std::string& notice = !deviceNotice.empty() ? deviceNotice
                                    : !keyNotice.empty()    ? keyNotice
                                    : !logNotice.empty()    ? logNotice
                                                            : cfg.prefNotice;
        bool showNotice = state.Talker.empty() && !notice.empty();
        if (state.Connection == kConnected) {
            state.Protocol = protocol;
            retryReason.clear();
            if (txTimedOut) {
                state.Detail = kTimeoutNotice;
            } else {
                state.Detail = showNotice ? notice : "Idle";
            }
        } else {
            state.Protocol.clear();
            if (!retryReason.empty()) {
                state.Detail = retryReason;
            } else {
                state.Detail = showNotice ? notice : "Idle";
            }
        }
    }
    if (configOpen && !configErr.empty()) {
        state.Detail = configErr;
    } else if (!openBlocked.empty()) {
        state.Detail = openBlocked;
    }
    onAirLocked();
    wake.Put();
}

void Station::Fail(const std::string& text) { stopFatal(text, std::nullopt, false, FatalKind::Device); }

void applyLevel(std::span<const int16_t> in, int64_t percent, std::vector<int16_t>& out) {
    out.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const int64_t v = int64_t(in[i]) * percent / 100;
        out[i] = int16_t(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
    }
}

void Station::WriteMicrophone(std::span<const int16_t> raw) {
    std::lock_guard l(mu);
    // The gain applies where the samples enter the station, so everything after it
    // (the level shown, the voice sent) sees the same samples.
    std::span<const int16_t> samples = raw;
    if (cfg.micGain != kDefaultLevel) {
        applyLevel(raw, cfg.micGain, gained);
        samples = gained;
    }
    if (!transmitting() || !enc || !udp) {
        mic.clear();
        return;
    }
    mic.insert(mic.end(), samples.begin(), samples.end());
    Time now = clock_->Now();
    size_t off = 0;
    std::vector<uint8_t> payload;
    while (mic.size() - off >= kFrameSamples) {
        std::span<const int16_t> frame(mic.data() + off, kFrameSamples);
        off += kFrameSamples;
        micMeter.note(frame, now);
        auto packet = enc.Encode(frame);
        if (!packet) continue;  // an encoder failure drops this frame only
        payload.clear();
        appendVoicePayload(payload, *packet);
        (void)sendUDP(UdpType::Voice, payload);  // send errors are ignored
    }
    mic.erase(mic.begin(), mic.begin() + static_cast<ptrdiff_t>(off));
}

std::vector<int16_t> Station::TakePlayback() {
    std::lock_guard l(mu);
    std::vector<int16_t> out;
    if (transmitting()) {
        play.clear();
    } else {
        pullPlayLocked();
        out = std::exchange(play, {});
    }
    if (!out.empty()) {
        Time now = clock_->Now();
        for (size_t off = 0; off < out.size(); off += kFrameSamples) {
            rxMeter.note(std::span<const int16_t>(out).subspan(off, std::min(kFrameSamples, out.size() - off)), now);
        }
    }
    tones.mix(out);  // courtesy tones sound also while transmitting
    if (cfg.speakerVolume != kDefaultLevel) applyLevel(out, cfg.speakerVolume, out);
    return out;
}

errors::Result<std::vector<int16_t>> Station::WaitPlayback(std::stop_token ctx, size_t n) {
    std::unique_lock l(mu);
    for (pullPlayLocked(); play.size() < n; pullPlayLocked()) {
        l.unlock();
        if (!waitWake(ctx)) return std::unexpected(errContextCanceled());
        l.lock();
    }
    std::vector<int16_t> out(play.begin(), play.begin() + static_cast<ptrdiff_t>(n));
    play.erase(play.begin(), play.begin() + static_cast<ptrdiff_t>(n));
    return out;
}

void Station::pullPlayLocked() {
    if (!dec || !playout.Playing()) return;
    DecoderRenderer r(dec);
    std::vector<int16_t> due;
    playout.Pull(clock_->Now(), r, due);
    if (!due.empty()) appendPlayLocked(due);
}

void Station::appendPlayLocked(std::span<const int16_t> samples) {
    if (samples.size() >= kPlayCap) {
        play.assign(samples.end() - static_cast<ptrdiff_t>(kPlayCap), samples.end());
        return;
    }
    size_t total = play.size() + samples.size();
    if (total > kPlayCap) play.erase(play.begin(), play.begin() + static_cast<ptrdiff_t>(total - kPlayCap));
    play.insert(play.end(), samples.begin(), samples.end());
}

}  // namespace station
