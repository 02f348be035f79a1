// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Candidate sound path for comparison: the PulseAudio client API (threaded main loop),
// 20 ms capture fragments and 20 ms playback requests, 16 kHz mono asked for.
#include "audio/device.hpp"

#include <pulse/pulseaudio.h>

#include <memory>
#include <string>

namespace audio {
namespace {

// Opens a capture and a playback stream on a PulseAudio server and returns them as one running
// object. Start blocks its caller until the context and then each stream is ready; sound then
// moves on the main loop's own thread, where onRead and onWrite pass bytes to the two handlers.
// The callbacks reach the shared Pipeline through a raw pointer, and Start and release hold the
// loop's lock while they touch streams. release undoes a failed Start as well as a finished one.
struct Pipeline;
void release(Pipeline& p);

struct Pipeline final : Streams::Running {
    ~Pipeline() override { release(*this); }
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* in = nullptr;
    pa_stream* out = nullptr;
    CaptureHandler capture;
    PlaybackHandler playback;
    std::vector<uint8_t> block;
    size_t frameBytes = 2;
};

// Runs on the loop thread at each context state change and wakes the thread waiting in Start; 0
// means the loop does not pause for the woken thread.
void signalLoop(pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<Pipeline*>(u)->loop, 0); }
void signalStream(pa_stream*, void* u) { pa_threaded_mainloop_signal(static_cast<Pipeline*>(u)->loop, 0); }

void onRead(pa_stream* s, size_t, void* u) {
    auto* p = static_cast<Pipeline*>(u);
    const void* data = nullptr;
    size_t n = 0;
    // An empty buffer gives n == 0 and must not be dropped. A hole gives null data with n > 0:
    // nothing is handed on, but the drop is still needed to move past it.
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0 && n > 0) {
        if (data) p->capture.handle(std::span(static_cast<const uint8_t*>(data), n), n / 2);
        pa_stream_drop(s);
    }
}

void onWrite(pa_stream* s, size_t nbytes, void* u) {
    auto* p = static_cast<Pipeline*>(u);
    const size_t period = 320 * 2;
    while (nbytes >= period) {
        p->block.assign(period, 0);
        p->playback.handle(p->block, period / 2);
        // Without a free callback PulseAudio copies the data, so block can be refilled on the next
        // pass.
        pa_stream_write(s, p->block.data(), period, nullptr, 0, PA_SEEK_RELATIVE);
        nbytes -= period;
    }
}

errors::Error fail(Pipeline& p, std::string_view what) {
    return errors::Error::Wrap(what, errors::Error(pa_strerror(pa_context_errno(p.context))));
}

void release(Pipeline& p) {
    // A null loop marks a pipeline already released, which makes the destructor harmless after
    // bail.
    if (!p.loop) return;
    pa_threaded_mainloop_lock(p.loop);
    for (pa_stream* s : {p.out, p.in}) {
        if (!s) continue;
        pa_stream_disconnect(s);
        pa_stream_unref(s);
    }
    p.in = p.out = nullptr;
    if (p.context) {
        pa_context_disconnect(p.context);
        pa_context_unref(p.context);
        p.context = nullptr;
    }
    pa_threaded_mainloop_unlock(p.loop);
    // Stopping joins the loop thread, which may need the lock to finish, so the lock must be given
    // up first.
    pa_threaded_mainloop_stop(p.loop);
    pa_threaded_mainloop_free(p.loop);
    p.loop = nullptr;
}

bool waitReady(Pipeline& p, pa_stream* s) {
    for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_READY) return true;
        if (!PA_STREAM_IS_GOOD(st)) return false;
        // The wait gives up the lock while asleep, so the state callback can run. One signal
        // serves the context and both streams, hence the state is read again after every wake.
        pa_threaded_mainloop_wait(p.loop);
    }
}

}  // namespace

errors::Result<Streams> Start(Sink sink, Source source, Options opts) {
    auto p = std::make_unique<Pipeline>();
    p->capture.sink = std::move(sink);
    p->playback.source = std::move(source);
    p->loop = pa_threaded_mainloop_new();
    p->context = pa_context_new(pa_threaded_mainloop_get_api(p->loop), "orvalink");
    pa_context_set_state_callback(p->context, signalLoop, p.get());
    pa_threaded_mainloop_start(p->loop);
    pa_threaded_mainloop_lock(p->loop);
    auto bail = [&](std::string_view what) {
        errors::Error e = fail(*p, what);
        pa_threaded_mainloop_unlock(p->loop);
        release(*p);
        return errors::fail(e);
    };
    if (pa_context_connect(p->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return bail("connect");
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(p->context);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) return bail("connect");
        pa_threaded_mainloop_wait(p->loop);
    }
    const int rate = opts.deviceRate > 0 ? opts.deviceRate : 48000;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(rate), 1};
    const uint32_t period = uint32_t(rate / 50 * 2);
    p->in = pa_stream_new(p->context, "orvalink capture", &spec, nullptr);
    pa_stream_set_state_callback(p->in, signalStream, p.get());
    pa_stream_set_read_callback(p->in, onRead, p.get());
    pa_buffer_attr rec{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), period};
    if (pa_stream_connect_record(p->in, nullptr, &rec, PA_STREAM_ADJUST_LATENCY) < 0 || !waitReady(*p, p->in))
        return bail("open capture device");
    p->out = pa_stream_new(p->context, "orvalink playback", &spec, nullptr);
    pa_stream_set_state_callback(p->out, signalStream, p.get());
    pa_stream_set_write_callback(p->out, onWrite, p.get());
    pa_buffer_attr play{uint32_t(-1), 2 * period, uint32_t(-1), period, uint32_t(-1)};
    if (pa_stream_connect_playback(p->out, nullptr, &play, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0 ||
        !waitReady(*p, p->out))
        return bail("open playback device");
    p->capture.conv = Converter{rate, kStationRate, 0, {}};
    p->playback.conv = Converter{kStationRate, rate, 0, {}};
    pa_threaded_mainloop_unlock(p->loop);

    return Streams(Formats{rate, 1, rate, 1}, std::move(p));
}

}  // namespace audio
