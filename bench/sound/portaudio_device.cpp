// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "audio/device.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

namespace audio {

namespace {

// PortAudio's initialisation, termination and stream set-up are not thread-safe.
std::mutex paMu;

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
void quietJack(const char*) {}

// ALSA and JACK report every missing card and server on stderr, which would reach
// the user's terminal on a machine without sound. Their handlers are replaced once
// per process. JACK is looked up at run time because PortAudio may be built
// without it; PortAudio itself opens its JACK client without starting a server.
void silenceLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(quietAlsa);
        using setter = void (*)(void (*)(const char*));
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
            if (auto set = reinterpret_cast<setter>(dlsym(RTLD_DEFAULT, name))) set(quietJack);
    });
}

errors::Error paError(std::string_view what, PaError e) {
    std::string text = Pa_GetErrorText(e);
    if (e == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && *host->errorText) text += std::string(" (") + host->errorText + ")";
    }
    return errors::Error::Wrap(what, errors::Error(std::move(text)));
}

struct Pipeline {
    CaptureHandler capture;
    PlaybackHandler playback;
    PaStream* in = nullptr;
    PaStream* out = nullptr;
    int inChannels = 1;
    int outChannels = 1;
};

// The started streams as the handle owns them: released (under paMu) when it goes.
struct RunningStreams final : Streams::Running {
    std::unique_ptr<Pipeline> p;
    explicit RunningStreams(std::unique_ptr<Pipeline> q) : p(std::move(q)) {}
    ~RunningStreams() override {
        std::lock_guard g(paMu);
        Pa_StopStream(p->out);
        Pa_StopStream(p->in);
        Pa_CloseStream(p->out);
        Pa_CloseStream(p->in);
        Pa_Terminate();
    }
};

int onCapture(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
              void* user) {
    auto* p = static_cast<Pipeline*>(user);
    const size_t bytes = input ? size_t(frames) * size_t(p->inChannels) * 2 : 0;
    p->capture.handle(std::span(static_cast<const uint8_t*>(input), bytes), frames);
    return paContinue;
}

int onPlayback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
               void* user) {
    auto* p = static_cast<Pipeline*>(user);
    const size_t bytes = output ? size_t(frames) * size_t(p->outChannels) * 2 : 0;
    p->playback.handle(std::span(static_cast<uint8_t*>(output), bytes), frames);
    return paContinue;
}

struct StreamFormat {
    PaStreamParameters params;
    double rate;
};

// Mono 16-bit at the wanted rate if the device takes it; otherwise the device's
// default rate, then stereo. When nothing is accepted, the plain request is tried
// anyway so that opening reports the device's own error.
StreamFormat chooseFormat(bool input, int wantRate) {
    const PaDeviceIndex dev = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = dev == paNoDevice ? nullptr : Pa_GetDeviceInfo(dev);
    StreamFormat f{{dev, 1, paInt16, 0, nullptr}, double(wantRate)};
    if (!info) {
        if (f.rate <= 0) f.rate = kStationRate;
        return f;
    }
    f.params.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
    const double defaultRate = info->defaultSampleRate > 0 ? info->defaultSampleRate : kStationRate;
    const double want = wantRate > 0 ? double(wantRate) : defaultRate;
    const int maxChannels = input ? info->maxInputChannels : info->maxOutputChannels;
    auto accepts = [&](int channels, double rate) {
        PaStreamParameters p = f.params;
        p.channelCount = channels;
        const PaError e = input ? Pa_IsFormatSupported(&p, nullptr, rate) : Pa_IsFormatSupported(nullptr, &p, rate);
        return e == paFormatIsSupported;
    };
    for (int channels = 1; channels <= 2 && channels <= std::max(maxChannels, 1); ++channels) {
        for (double rate : {want, defaultRate}) {
            if (accepts(channels, rate)) {
                f.params.channelCount = channels;
                f.rate = rate;
                return f;
            }
        }
    }
    f.rate = want;
    return f;
}

// Device buffers of 20 ms. With buffers of whatever size the host offers, the ALSA
// route into PipeWire loses a fifth of the captured samples (measured); buffers of
// one graph period or more arrive complete.
unsigned long bufferFrames(double rate) { return (unsigned long)std::lround(rate / 50); }

int streamRate(PaStream* s) {
    const PaStreamInfo* info = Pa_GetStreamInfo(s);
    const int rate = info ? int(std::lround(info->sampleRate)) : 0;
    return rate > 0 ? rate : kStationRate;
}

}  // namespace

errors::Result<Streams> Start(Sink sink, Source source, Options opts) {
    silenceLibraries();
    std::unique_lock lock(paMu);

    if (PaError e = Pa_Initialize(); e != paNoError) return errors::fail(paError("initialise audio", e));

    auto p = std::make_unique<Pipeline>();
    p->capture.sink = std::move(sink);
    p->playback.source = std::move(source);

    StreamFormat in = chooseFormat(true, opts.deviceRate);
    p->inChannels = in.params.channelCount;
    if (PaError e =
            Pa_OpenStream(&p->in, &in.params, nullptr, in.rate, bufferFrames(in.rate), paNoFlag, onCapture, p.get());
        e != paNoError) {
        Pa_Terminate();
        return errors::fail(paError("open capture device", e));
    }

    StreamFormat out = chooseFormat(false, opts.deviceRate);
    p->outChannels = out.params.channelCount;
    if (PaError e = Pa_OpenStream(&p->out, nullptr, &out.params, out.rate, bufferFrames(out.rate), paNoFlag, onPlayback,
                                  p.get());
        e != paNoError) {
        Pa_CloseStream(p->in);
        Pa_Terminate();
        return errors::fail(paError("open playback device", e));
    }

    Formats formats{streamRate(p->in), p->inChannels, streamRate(p->out), p->outChannels};
    p->capture.conv = Converter{formats.captureRate, kStationRate, 0, {}};
    p->playback.conv = Converter{kStationRate, formats.playbackRate, 0, {}};

    if (PaError e = Pa_StartStream(p->in); e != paNoError) {
        Pa_CloseStream(p->out);
        Pa_CloseStream(p->in);
        Pa_Terminate();
        return errors::fail(paError("start capture device", e));
    }
    if (PaError e = Pa_StartStream(p->out); e != paNoError) {
        Pa_StopStream(p->in);
        Pa_CloseStream(p->out);
        Pa_CloseStream(p->in);
        Pa_Terminate();
        return errors::fail(paError("start playback device", e));
    }

    lock.unlock();
    return Streams(formats, std::make_unique<RunningStreams>(std::move(p)));
}

}  // namespace audio
