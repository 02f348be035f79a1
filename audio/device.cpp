// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The sound devices through the PipeWire server's own client API: one connection with a
// capture stream and a playback stream, whose process callbacks run on the connection's
// data thread. When the server goes away (a restart, a crash) the streams are dropped and
// the connection is retried quietly twice a second; once it is back the streams are made
// again with the same handlers, so the caller only hears a gap.
//
// A registry listener keeps the list of microphones and speakers the server offers. The
// streams are made once that list is complete (a sync round trip), each aimed at its
// chosen device when the server has it and at the default otherwise; a chosen device
// that leaves or comes back makes its stream again, aimed anew.
//
// While there is nothing to play the playback stream is paused, so that neither this
// process nor the server wakes for it: after a second of empty source answers the
// stream is made inactive, and the capture callback, which runs every period anyway,
// asks the source in its place; its first samples go to the playback carry-over and
// wake the stream, which plays them one period later. Both process callbacks run on
// the one data thread of the connection, so the handlers still need no lock.
//
// With a StreamSwitch the station steers both: the capture stream runs only while the
// station wants the microphone, and a resting playback stream is woken by the switch
// when something waits to be played (with the capture paused no callback would ask).
// Nothing of this process or of the server then wakes while nobody talks. The
// switch's event file is watched by the loop thread, which applies both.
//
// Start hands everything to the Streams handle it returns: the handle's end releases
// the streams, the registry, the connection, the retry timer and the loop thread, in
// that order, on the caller's thread. None of it waits for an answer from the server,
// so a server that is gone or stopped does not hold it up.
#include "audio/device.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/locks/mutex.hpp"

namespace audio {

// What a Control shares with the running engine. apply is set while the devices run;
// it is called with mu held and takes the audio loop's lock, and the loop thread never
// takes mu, only listMu.
struct Control::State {
    locks::Mutex mu;
    std::string microphone ORVA_GUARDED_BY(mu), speakers ORVA_GUARDED_BY(mu);
    std::function<void(const std::string&, const std::string&)> apply ORVA_GUARDED_BY(mu);
    mutable locks::Mutex listMu;
    DeviceList list ORVA_GUARDED_BY(listMu);
};

Control::Control() : state(std::make_shared<State>()) {}

void Control::setTargets(const std::string& microphone, const std::string& speakers) {
    locks::MutexLock l(state->mu);
    state->microphone = microphone;
    state->speakers = speakers;
    if (state->apply) state->apply(microphone, speakers);
}

std::pair<std::string, std::string> Control::targets() const {
    locks::MutexLock l(state->mu);
    return {state->microphone, state->speakers};
}

DeviceList Control::devices() const {
    locks::MutexLock l(state->listMu);
    return state->list;
}

StreamSwitch::StreamSwitch() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

StreamSwitch::~StreamSwitch() {
    if (fd_ >= 0) ::close(fd_);
}

void StreamSwitch::setCapture(bool on) {
    if (capture_.exchange(on, std::memory_order_seq_cst) != on) ring();
}

void StreamSwitch::wakePlayback() {
    if (resting_.load(std::memory_order_seq_cst) && !wake_.exchange(true, std::memory_order_seq_cst)) ring();
}

void StreamSwitch::ring() {
    const uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

void StreamSwitch::drain() {
    uint64_t n = 0;
    if (fd_ >= 0) (void)!::read(fd_, &n, sizeof n);
}

namespace {

// What a stream made for a device (the chosen one, or the one the client
// configuration's rules name) does about the devices the session manager linked it to.
// The manager may link such a stream to another device first (one it has not yet set
// up when the stream comes, as after a server restart) and then leave it there; so
// until the stream has been linked to its device once, a link to another one makes it
// again, at most kMaxRemakes times. Once it has been linked to its device, a move
// elsewhere is the user's (a desktop's mixer) and stays. linked: the devices of the
// stream's kind it is linked to now; aim: the stream's device (empty: the default,
// which is the manager's to pick).
enum class Relink { None, Settle, Remake };
Relink relinkFor(const std::string& aim, bool settled, int remade, std::span<const std::string> linked) {
    if (aim.empty() || settled) return Relink::None;
    if (std::ranges::find(linked, aim) != linked.end()) return Relink::Settle;
    if (!linked.empty() && remade < kMaxRemakes) return Relink::Remake;
    return Relink::None;
}

using namespace std::chrono_literals;

// How long Start waits for both streams to agree on a format with the server.
constexpr auto negotiateLimit = 5s;
// Pause between attempts to reach a server that went away.
constexpr int64_t retryNs = 500'000'000;
// Pause before a stream linked elsewhere than its chosen device is made again; it
// doubles with each time.
constexpr int64_t relinkAfterNs = 200'000'000;
// Playback buffers of silence (about a second) after which the playback stream is paused.
constexpr int pauseAfterBuffers = 48;
// Samples each of the data thread's buffers holds before it would grow: several
// periods of 1024 frames, stereo.
constexpr size_t kBufferReserve = 8192;

struct Engine;

// Holding an audio loop's lock, as a capability the compiler checks: what the loop
// thread's callbacks and the threads that take the lock share is marked
// ORVA_GUARDED_BY(loopHeld). The loop thread holds the lock while it runs the loop's
// callbacks, which say so with loopHeld.assertHeld(). One capability stands for the
// lock of every engine: each engine's state is only reached through its own loop.
class ORVA_CAPABILITY("audio loop") LoopRole {
public:
    void assertHeld() const ORVA_TSA(assert_capability(this)) {}
};
LoopRole loopHeld;

// Takes an audio loop's lock for its scope.
class ORVA_SCOPED_CAPABILITY LoopLock {
public:
    explicit LoopLock(pw_thread_loop* loop) ORVA_ACQUIRE(loopHeld) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~LoopLock() ORVA_RELEASE() { pw_thread_loop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pw_thread_loop* loop_;
};

// One stream and what the server agreed on for it. rate and channels are written on
// the loop thread and read by the process callback on the data thread. stream is set
// and cleared under the loop lock at times no process callback runs (before the stream
// connects, after it is destroyed), so the data thread reads it without the lock.
struct Side {
    Engine* owner = nullptr;
    bool capture = false;
    pw_stream* stream = nullptr;
    spa_hook hook{};
    std::atomic<int> rate{0}, channels{0};
    std::atomic<bool> failed{false};
    std::string error ORVA_GUARDED_BY(loopHeld);
    // The chosen device (empty = default), the one the stream was made for, and the
    // chosen device's description as last seen.
    std::string want ORVA_GUARDED_BY(loopHeld), linked ORVA_GUARDED_BY(loopHeld),
        wantDescription ORVA_GUARDED_BY(loopHeld);
    // A device the client configuration's stream rules aim the stream at (when none is
    // chosen), and whether the server lacked it when the stream was made: the stream is
    // then made again once it appears, as the server does not move it there by itself.
    std::string ruleTarget ORVA_GUARDED_BY(loopHeld);
    bool ruleTargetMissing ORVA_GUARDED_BY(loopHeld) = false;
    // Whether the stream made for a device (the chosen one, or the rules') has been
    // linked to it, and how often it was made again because it was linked elsewhere
    // first (relinkFor).
    bool settled ORVA_GUARDED_BY(loopHeld) = false;
    int remade ORVA_GUARDED_BY(loopHeld) = 0;
};

// A microphone or speakers node of the server.
struct Node {
    uint32_t id = 0;
    bool source = false;
    std::string name, description, serial;
};

// The device a side's stream is made for: the chosen one, else the one the client
// configuration's rules name, when the server had it as the stream was made. Empty:
// the default, which is the session manager's to pick.
const std::string& aimOf(const Side& s) ORVA_REQUIRES(loopHeld) {
    return !s.linked.empty() || s.ruleTargetMissing ? s.linked : s.ruleTarget;
}

// A link of the server's graph, between two nodes.
struct Link {
    uint32_t id = 0, out = 0, in = 0;
};

void release(Engine& e);

// Owned by the Streams handle: destroying it releases everything.
struct Engine final : Streams::Running {
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() override { release(*this); }

    // Made before the loop thread starts and released after it stopped.
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    spa_source* retry = nullptr;
    spa_source* wake = nullptr;                  // applies playbackActive on the loop thread
    spa_source* relink = nullptr;                // looks at the streams' links (checkLinks)
    spa_source* relinkTimer = nullptr;           // makes a stream linked elsewhere again
    std::shared_ptr<StreamSwitch> streamSwitch;  // may be null
    spa_source* switched = nullptr;              // the switch's event file on the loop thread
    int wantRate = kStationRate;
    std::shared_ptr<Control::State> control;
    std::function<void(const std::string&)> onNotice;

    pw_core* core ORVA_GUARDED_BY(loopHeld) = nullptr;
    spa_hook coreHook{};
    bool reconnecting ORVA_GUARDED_BY(loopHeld) = false;
    Side in, out;
    // The registry, its sync round trip and the nodes it announced.
    pw_registry* registry ORVA_GUARDED_BY(loopHeld) = nullptr;
    spa_hook registryHook{};
    int syncSeq ORVA_GUARDED_BY(loopHeld) = -1;
    bool synced ORVA_GUARDED_BY(loopHeld) = false;
    std::vector<Node> nodes ORVA_GUARDED_BY(loopHeld);
    std::vector<Link> links ORVA_GUARDED_BY(loopHeld);
    std::string notice ORVA_GUARDED_BY(loopHeld);
    // Whether the playback stream should run; written on the data thread.
    std::atomic<bool> playbackActive{true};

    // Data thread only.
    CaptureHandler capture;
    PlaybackHandler playback;
    Source source;
    bool sourceGave = false;  // the last source answer held samples
    int silentBuffers = 0;
};

std::string errnoText(int e) { return std::strerror(e < 0 ? -e : e); }

// The converter follows the format the server agreed on (a stream made again after a
// reconnection may get another one).
void follow(Converter& c, int deviceRate, bool fromDevice) {
    const int rate = deviceRate > 0 ? deviceRate : kStationRate;
    const int from = fromDevice ? rate : kStationRate, to = fromDevice ? kStationRate : rate;
    if (c.from == from && c.to == to) return;
    c.from = from;
    c.to = to;
    c.pos = 0;
    c.buf.clear();  // keeps its memory
}

void setPlayback(Engine& e, bool active) {
    e.silentBuffers = 0;
    e.playbackActive.store(active, std::memory_order_seq_cst);
    if (e.streamSwitch) e.streamSwitch->setResting(!active);
    pw_loop_signal_event(pw_thread_loop_get_loop(e.loop), e.wake);
}

// While playback is paused: the source's first samples wake it.
void pollSource(Engine& e) {
    if (e.playbackActive.load(std::memory_order_relaxed) || !e.source) return;
    std::vector<int16_t>& got = e.playback.got;
    e.source(got);
    if (got.empty()) return;
    follow(e.playback.conv, e.out.rate.load(std::memory_order_relaxed), false);
    e.playback.conv.ConvertInto(got, e.playback.pending);
    setPlayback(e, true);
}

void onCaptureProcess(void* data) {
    auto* s = static_cast<Side*>(data);
    Engine& e = *s->owner;
    pollSource(e);
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data && d.chunk) {
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        const int channels = std::max(s->channels.load(std::memory_order_relaxed), 1);
        follow(e.capture.conv, s->rate.load(std::memory_order_relaxed), true);
        e.capture.handle(std::span(static_cast<const uint8_t*>(d.data) + offset, size), size / (2 * size_t(channels)));
    }
    pw_stream_queue_buffer(s->stream, b);
}

void onPlaybackProcess(void* data) {
    auto* s = static_cast<Side*>(data);
    Engine& e = *s->owner;
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data && d.chunk) {
        const int channels = std::max(s->channels.load(std::memory_order_relaxed), 1);
        const uint32_t stride = 2 * uint32_t(channels);
        uint64_t frames = d.maxsize / stride;
        if (b->requested) frames = std::min<uint64_t>(frames, b->requested);
        follow(e.playback.conv, s->rate.load(std::memory_order_relaxed), false);
        e.playback.handle(std::span(static_cast<uint8_t*>(d.data), size_t(frames) * stride), size_t(frames));
        d.chunk->offset = 0;
        d.chunk->stride = int32_t(stride);
        d.chunk->size = uint32_t(frames) * stride;
    }
    pw_stream_queue_buffer(s->stream, b);
    if (e.sourceGave || !e.playback.pending.empty()) {
        e.silentBuffers = 0;
    } else if (++e.silentBuffers >= pauseAfterBuffers && e.playbackActive.load(std::memory_order_relaxed)) {
        setPlayback(e, false);
        // What came just before the switch was marked resting would wake nothing: ask once more.
        if (e.streamSwitch) pollSource(e);
    }
}

// Loop thread: makes the playback stream follow playbackActive.
void onWake(void* data, uint64_t) {
    auto* e = static_cast<Engine*>(data);
    if (e->out.stream) pw_stream_set_active(e->out.stream, e->playbackActive.load(std::memory_order_acquire));
}

// Loop thread: the capture stream follows the switch.
void applyCapture(Engine& e) ORVA_REQUIRES(loopHeld) {
    if (e.streamSwitch && e.in.stream) pw_stream_set_active(e.in.stream, e.streamSwitch->capture());
}

// Loop thread: the switch changed. A wake runs a resting playback stream, whose first
// period asks the source.
void onSwitched(void* data, int, uint32_t) {
    loopHeld.assertHeld();
    auto* e = static_cast<Engine*>(data);
    e->streamSwitch->drain();
    applyCapture(*e);
    if (e->streamSwitch->takeWake() && !e->playbackActive.load(std::memory_order_seq_cst)) {
        e->playbackActive.store(true, std::memory_order_seq_cst);
        e->streamSwitch->setResting(false);
        if (e->out.stream) pw_stream_set_active(e->out.stream, true);
    }
}

void scheduleRetry(Engine& e, int64_t ns) ORVA_REQUIRES(loopHeld);

// A stream or the connection failed: everything is made again from the loop's timer
// (a stream must not be destroyed inside its own callback).
void lost(Engine& e) ORVA_REQUIRES(loopHeld) {
    if (e.reconnecting) return;
    e.reconnecting = true;
    scheduleRetry(e, 1);
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* s = static_cast<Side*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0) return;
    s->channels.store(int(info.channels), std::memory_order_relaxed);
    s->rate.store(int(info.rate), std::memory_order_release);
    pw_thread_loop_signal(s->owner->loop, false);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    loopHeld.assertHeld();
    auto* s = static_cast<Side*>(data);
    // A capture stream made again (a reconnection, another device) starts running:
    // it follows the switch from then on.
    if (s->capture && state == PW_STREAM_STATE_STREAMING && s->owner->streamSwitch &&
        !s->owner->streamSwitch->capture())
        applyCapture(*s->owner);
    // The stream's node is known from here on: links announced before are looked at
    // again (outside this callback, as that may make the stream again).
    if ((state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) && !s->settled && !aimOf(*s).empty() &&
        s->owner->relink)
        pw_loop_signal_event(pw_thread_loop_get_loop(s->owner->loop), s->owner->relink);
    if (state != PW_STREAM_STATE_ERROR) return;
    s->error = error ? error : "stream error";
    s->failed.store(true, std::memory_order_release);
    pw_thread_loop_signal(s->owner->loop, false);
    lost(*s->owner);
}

void retarget(Engine& e) ORVA_REQUIRES(loopHeld);

void onCoreDone(void* data, uint32_t id, int seq) {
    loopHeld.assertHeld();
    auto* e = static_cast<Engine*>(data);
    if (id != PW_ID_CORE || seq != e->syncSeq || e->synced) return;
    e->synced = true;
    retarget(*e);
}

void onCoreError(void* data, uint32_t id, int, int res, const char*) {
    loopHeld.assertHeld();
    auto* e = static_cast<Engine*>(data);
    // A broken pipe on the core is the server going away.
    if (id == PW_ID_CORE && res == -EPIPE) lost(*e);
}

// Both streams share the state and format handlers; only their process differs.
pw_stream_events streamEvents(void (*process)(void*)) {
    pw_stream_events ev{};
    ev.version = PW_VERSION_STREAM_EVENTS;
    ev.state_changed = onStateChanged;
    ev.param_changed = onParamChanged;
    ev.process = process;
    return ev;
}

const pw_stream_events captureEvents = streamEvents(onCaptureProcess);
const pw_stream_events playbackEvents = streamEvents(onPlaybackProcess);

const pw_core_events coreEvents = [] {
    pw_core_events ev{};
    ev.version = PW_VERSION_CORE_EVENTS;
    ev.error = onCoreError;
    ev.done = onCoreDone;
    return ev;
}();

struct Node;
const Node* findNode(const Engine& e, bool source, const std::string& name) ORVA_REQUIRES(loopHeld);

// Makes and connects one stream: 16-bit mono at wantRate, or whatever the server
// offers when wantRate is 0. The period asked for is 1024 frames of the server's usual
// 48 kHz graph (21 ms): the server rounds periods down to a power of two, so asking for
// 20 ms (960 frames) would run the graph, and both streams, every 10.7 ms. (Measured:
// a 512-frame playback period takes about 15 ms off mouth-to-ear but costs the server
// about 2.5 % of a core more while voice plays.) target names the device to link to
// (empty = the default). Loop lock held.
errors::Status openSide(Engine& e, Side& s, const std::string& target) ORVA_REQUIRES(loopHeld) {
    s.linked = target;
    s.settled = false;
    s.rate.store(0);
    s.channels.store(0);
    s.failed.store(false);
    s.error.clear();
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, s.capture ? "Capture" : "Playback",
                          PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_NODE_LATENCY, "1024/48000", nullptr);
    if (!target.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
    s.stream = pw_stream_new(e.core, s.capture ? "orvalink capture" : "orvalink playback", props);
    if (!s.stream) return errors::fail("make the stream: " + errnoText(errno));
    s.ruleTarget.clear();
    s.ruleTargetMissing = false;
    if (target.empty()) {
        const char* t = pw_properties_get(pw_stream_get_properties(s.stream), PW_KEY_TARGET_OBJECT);
        if (t && *t) {
            s.ruleTarget = t;
            s.ruleTargetMissing = findNode(e, s.capture, s.ruleTarget) == nullptr;
        }
    }
    pw_stream_add_listener(s.stream, &s.hook, s.capture ? &captureEvents : &playbackEvents, &s);

    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    if (e.wantRate > 0) {
        info.rate = uint32_t(e.wantRate);
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    }
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    const auto flags =
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (int r = pw_stream_connect(s.stream, s.capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags,
                                  params, 1);
        r < 0)
        return errors::fail("connect the stream: " + errnoText(r));
    return {};
}

// Loop lock held.
void closeSide(Side& s) ORVA_REQUIRES(loopHeld) {
    if (!s.stream) return;
    pw_stream_disconnect(s.stream);
    spa_hook_remove(&s.hook);
    pw_stream_destroy(s.stream);
    s.stream = nullptr;
}

// Loop lock held. Playback goes first, as in every release.
void closeSides(Engine& e) ORVA_REQUIRES(loopHeld) {
    for (Side* s : {&e.out, &e.in}) {
        if (!s->stream) continue;
        pw_stream_disconnect(s->stream);
    }
    for (Side* s : {&e.out, &e.in}) {
        if (!s->stream) continue;
        spa_hook_remove(&s->hook);
        pw_stream_destroy(s->stream);
        s->stream = nullptr;
    }
}

void publishList(Engine& e) ORVA_REQUIRES(loopHeld);

void closeCore(Engine& e) ORVA_REQUIRES(loopHeld) {
    closeSides(e);
    if (e.registry) {
        spa_hook_remove(&e.registryHook);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(e.registry));
        e.registry = nullptr;
    }
    e.synced = false;
    e.nodes.clear();
    e.links.clear();
    publishList(e);
    if (!e.core) return;
    spa_hook_remove(&e.coreHook);
    pw_core_disconnect(e.core);
    e.core = nullptr;
}

// The nodes as the Control lists them.
void publishList(Engine& e) ORVA_REQUIRES(loopHeld) {
    if (!e.control) return;
    DeviceList list;
    for (const Node& n : e.nodes) (n.source ? list.microphones : list.speakers).push_back({n.name, n.description});
    // Names are unique, so equal descriptions still come in one order.
    for (auto* v : {&list.microphones, &list.speakers})
        std::sort(v->begin(), v->end(), [](const DeviceInfo& a, const DeviceInfo& b) {
            return std::tie(a.description, a.name) < std::tie(b.description, b.name);
        });
    locks::MutexLock l(e.control->listMu);
    e.control->list = std::move(list);
}

const Node* findNode(const Engine& e, bool source, const std::string& name) ORVA_REQUIRES(loopHeld) {
    for (const Node& n : e.nodes)
        if (n.source == source && n.name == name) return &n;
    return nullptr;
}

// Makes the side's stream again, aimed at aim (empty: the default). After a failure it
// says so, starts over from the connection and returns false. Loop lock held.
bool remake(Engine& e, Side& s, const std::string& aim) ORVA_REQUIRES(loopHeld) {
    closeSide(s);
    if (!s.capture) {
        e.playbackActive.store(true, std::memory_order_release);
        if (e.streamSwitch) e.streamSwitch->setResting(false);
    }
    if (auto st = openSide(e, s, aim); !st) {
        s.error = errors::Error::Wrap(s.capture ? "open capture device" : "open playback device", st.error()).text();
        s.failed.store(true, std::memory_order_release);
        pw_thread_loop_signal(e.loop, false);
        lost(e);
        return false;
    }
    return true;
}

const Node* findNodeById(const Engine& e, uint32_t id) ORVA_REQUIRES(loopHeld) {
    for (const Node& n : e.nodes)
        if (n.id == id) return &n;
    return nullptr;
}

// Looks at the links of each stream made for a device, the chosen one or the one the
// client configuration's rules name, and settles it or makes it again (relinkFor). A
// stream is made again only when the timer comes (act), a while after it was found
// linked elsewhere: the session manager links a new stream at once, so a stream made
// again at once would meet the device still not set up. Loop lock held; not from a
// stream's own callback.
void checkLinks(Engine& e, bool act) ORVA_REQUIRES(loopHeld) {
    if (!e.synced) return;
    std::vector<std::string> linked;
    for (Side* s : {&e.in, &e.out}) {
        const std::string& aim = aimOf(*s);
        if (!s->stream || aim.empty() || s->settled) continue;
        const uint32_t self = pw_stream_get_node_id(s->stream);
        if (self == SPA_ID_INVALID) continue;
        linked.clear();
        for (const Link& l : e.links) {
            if ((s->capture ? l.in : l.out) != self) continue;
            // Only devices of the stream's kind count: not a recorder that taps it.
            const Node* n = findNodeById(e, s->capture ? l.out : l.in);
            // Rules may name a device by its serial.
            if (n && n->source == s->capture) linked.push_back(n->serial == aim ? aim : n->name);
        }
        switch (relinkFor(aim, s->settled, s->remade, linked)) {
            case Relink::None:
                break;
            case Relink::Settle:
                s->settled = true;
                break;
            case Relink::Remake:
                if (!act) {
                    // 0.2 s, then 0.4 s, then 0.8 s.
                    const int64_t ns = relinkAfterNs << s->remade;
                    timespec t{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
                    pw_loop_update_timer(pw_thread_loop_get_loop(e.loop), e.relinkTimer, &t, nullptr, false);
                    break;
                }
                ++s->remade;
                if (!remake(e, *s, s->linked)) return;  // the rules apply again to a stream made for the default
                break;
        }
    }
}

void onRelink(void* data, uint64_t) {
    loopHeld.assertHeld();
    checkLinks(*static_cast<Engine*>(data), false);
}

void onRelinkTimer(void* data, uint64_t) {
    loopHeld.assertHeld();
    checkLinks(*static_cast<Engine*>(data), true);
}

// Aims each stream at its chosen device when the server has it, else at the default,
// making a stream again where that changed (or making it, once the node list is
// complete), and tells about chosen devices that are missing. Loop lock held.
void retarget(Engine& e) ORVA_REQUIRES(loopHeld) {
    if (!e.synced) return;
    std::string notice;
    for (Side* s : {&e.in, &e.out}) {
        const Node* n = s->want.empty() ? nullptr : findNode(e, s->capture, s->want);
        if (n) s->wantDescription = n->description;
        const std::string aim = n ? s->want : std::string();
        const bool ruleTargetBack = aim.empty() && s->ruleTargetMissing && findNode(e, s->capture, s->ruleTarget);
        if (!s->stream || s->linked != aim || ruleTargetBack) {
            s->remade = 0;
            if (!remake(e, *s, aim)) return;
        }
        if (!s->want.empty() && !n) {
            if (!notice.empty()) notice += "; ";
            notice += std::string(s->capture ? "Microphone" : "Speakers") + " \"" +
                      (s->wantDescription.empty() ? s->want : s->wantDescription) + "\"" +
                      (s->capture ? " is" : " are") + " not there, using the default";
        }
    }
    if (notice != e.notice) {
        e.notice = notice;
        if (e.onNotice) e.onNotice(notice);
    }
}

void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    loopHeld.assertHeld();
    auto* e = static_cast<Engine*>(data);
    if (!props) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        const char* out = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
        const char* in = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
        if (!out || !in) return;
        e->links.push_back({id, uint32_t(std::strtoul(out, nullptr, 10)), uint32_t(std::strtoul(in, nullptr, 10))});
        checkLinks(*e, false);
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    const char* cls = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    if (!cls || !name) return;
    const std::string_view c(cls);
    const bool source = c.starts_with("Audio/Source");
    if (!source && !c.starts_with("Audio/Sink")) return;
    const char* desc = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    if (!desc) desc = spa_dict_lookup(props, PW_KEY_NODE_NICK);
    const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
    e->nodes.push_back({id, source, name, desc ? desc : name, serial ? serial : ""});
    publishList(*e);
    retarget(*e);
}

void onGlobalRemove(void* data, uint32_t id) {
    loopHeld.assertHeld();
    auto* e = static_cast<Engine*>(data);
    if (std::erase_if(e->links, [id](const Link& l) { return l.id == id; }) > 0) return;
    if (std::erase_if(e->nodes, [id](const Node& n) { return n.id == id; }) == 0) return;
    publishList(*e);
    retarget(*e);
}

const pw_registry_events registryEvents = [] {
    pw_registry_events ev{};
    ev.version = PW_VERSION_REGISTRY_EVENTS;
    ev.global = onGlobal;
    ev.global_remove = onGlobalRemove;
    return ev;
}();

// Connects to the server and asks for its node list; the streams are made (playback
// running) once the list is complete. Loop lock held.
errors::Status openAll(Engine& e) ORVA_REQUIRES(loopHeld) {
    e.playbackActive.store(true, std::memory_order_release);
    if (e.streamSwitch) e.streamSwitch->setResting(false);
    e.core = pw_context_connect(e.context, nullptr, 0);
    if (!e.core) return errors::fail("connect to the sound server: " + errnoText(errno));
    pw_core_add_listener(e.core, &e.coreHook, &coreEvents, &e);
    e.registry = pw_core_get_registry(e.core, PW_VERSION_REGISTRY, 0);
    if (!e.registry) return errors::fail("list the sound devices: " + errnoText(errno));
    pw_registry_add_listener(e.registry, &e.registryHook, &registryEvents, &e);
    e.synced = false;
    e.syncSeq = pw_core_sync(e.core, PW_ID_CORE, 0);
    return {};
}

void onRetry(void* data, uint64_t) {
    loopHeld.assertHeld();
    auto* e = static_cast<Engine*>(data);
    closeCore(*e);
    // No stream runs now, so the data thread's state can be touched here. Voice that
    // arrived while the server was away is dropped: it would only play late.
    if (e->source) e->source(e->playback.got);
    e->playback.got.clear();
    e->playback.pending.clear();
    if (openAll(*e)) {
        e->reconnecting = false;
        return;
    }
    // The server is still away: try again later, without a word.
    closeCore(*e);
    scheduleRetry(*e, retryNs);
}

void scheduleRetry(Engine& e, int64_t ns) ORVA_REQUIRES(loopHeld) {
    timespec t{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    pw_loop_update_timer(pw_thread_loop_get_loop(e.loop), e.retry, &t, nullptr, false);
}

// Releases everything in order: playback stream, capture stream, connection, loop.
void release(Engine& e) {
    if (e.control) {
        locks::MutexLock l(e.control->mu);
        e.control->apply = nullptr;
    }
    if (e.loop) {
        {
            LoopLock l(e.loop);
            closeCore(e);
            for (spa_source** src : {&e.retry, &e.wake, &e.relink, &e.relinkTimer, &e.switched}) {
                if (*src) pw_loop_destroy_source(pw_thread_loop_get_loop(e.loop), *src);
                *src = nullptr;
            }
        }
        pw_thread_loop_stop(e.loop);
    }
    if (e.context) pw_context_destroy(e.context);
    e.context = nullptr;
    if (e.loop) pw_thread_loop_destroy(e.loop);
    e.loop = nullptr;
}

// Waits, loop lock held, until both streams have a format or one failed.
errors::Status negotiate(Engine& e) ORVA_REQUIRES(loopHeld) {
    const auto end = std::chrono::steady_clock::now() + negotiateLimit;
    for (;;) {
        for (Side* s : {&e.in, &e.out}) {
            if (s->failed.load(std::memory_order_acquire))
                return errors::fail(errors::Error::Wrap(s->capture ? "open capture device" : "open playback device",
                                                        errors::Error(s->error)));
        }
        if (e.in.rate.load(std::memory_order_acquire) > 0 && e.out.rate.load(std::memory_order_acquire) > 0) return {};
        if (std::chrono::steady_clock::now() >= end)
            return errors::fail(e.in.rate.load() > 0 ? "open playback device: no format agreed with the sound server"
                                                     : "open capture device: no format agreed with the sound server");
        pw_thread_loop_timed_wait(e.loop, 1);
    }
}

}  // namespace

errors::Result<Streams> Start(Sink sink, Source source, Options opts) {
    pw_init(nullptr, nullptr);
    // From here on every way out releases what was made (the Engine's destructor).
    auto e = std::make_unique<Engine>();
    e->wantRate = opts.deviceRate;
    e->in.owner = e->out.owner = e.get();
    e->in.capture = true;
    e->capture.sink = std::move(sink);
    e->source = std::move(source);
    e->playback.source = [raw = e.get()](std::vector<int16_t>& got) {
        if (raw->source) {
            raw->source(got);
        } else {
            got.clear();
        }
        raw->sourceGave = !got.empty();
    };
    // The data thread's buffers hold a few periods before they would grow.
    for (auto* v : {&e->capture.samples, &e->capture.mono, &e->capture.converted, &e->capture.conv.buf,
                    &e->playback.got, &e->playback.pending, &e->playback.conv.buf})
        v->reserve(kBufferReserve);

    e->loop = pw_thread_loop_new("orvalink-audio", nullptr);
    if (!e->loop) return errors::fail("initialise audio: " + errnoText(errno));
    e->context = pw_context_new(pw_thread_loop_get_loop(e->loop), nullptr, 0);
    if (!e->context) return errors::fail("initialise audio: " + errnoText(errno));
    e->retry = pw_loop_add_timer(pw_thread_loop_get_loop(e->loop), onRetry, e.get());
    e->wake = pw_loop_add_event(pw_thread_loop_get_loop(e->loop), onWake, e.get());
    e->relink = pw_loop_add_event(pw_thread_loop_get_loop(e->loop), onRelink, e.get());
    e->relinkTimer = pw_loop_add_timer(pw_thread_loop_get_loop(e->loop), onRelinkTimer, e.get());
    if (opts.streamSwitch && opts.streamSwitch->fd() >= 0) {
        e->streamSwitch = std::move(opts.streamSwitch);
        e->switched = pw_loop_add_io(pw_thread_loop_get_loop(e->loop), e->streamSwitch->fd(), SPA_IO_IN, false,
                                     onSwitched, e.get());
    }
    if (pw_thread_loop_start(e->loop) < 0) return errors::fail("initialise audio: cannot start the audio thread");

    e->onNotice = std::move(opts.onNotice);
    if (opts.control) {
        e->control = opts.control->state;
        locks::MutexLock l(e->control->mu);
        LoopLock loop(e->loop);
        e->in.want = e->control->microphone;
        e->out.want = e->control->speakers;
        e->control->apply = [raw = e.get()](const std::string& mic, const std::string& spk) {
            LoopLock l(raw->loop);
            raw->in.want = mic;
            raw->out.want = spk;
            retarget(*raw);
        };
    }

    Formats formats;
    {
        LoopLock l(e->loop);
        errors::Status opened = openAll(*e);
        if (opened) opened = negotiate(*e);
        if (!opened) return std::unexpected(opened.error());
        applyCapture(*e);
        formats = {e->in.rate.load(), std::max(e->in.channels.load(), 1), e->out.rate.load(),
                   std::max(e->out.channels.load(), 1)};
    }
    return Streams(formats, std::move(e));
}

}  // namespace audio
