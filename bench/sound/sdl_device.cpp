// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Candidate sound path for comparison: SDL2's audio (its PipeWire or PulseAudio driver,
// chosen with SDL_AUDIODRIVER), 320-frame buffers, 16 kHz mono asked for.
#include "audio/device.hpp"

#include <SDL2/SDL.h>

#include <memory>

namespace audio {
namespace {

// Runs capture and playback as two SDL audio devices, each calling back on a thread of SDL's with
// a raw pointer to the shared Pipeline. Start opens both devices, sets the converters from the
// rates SDL granted, and only then lets sound flow. The destructor closes the devices before the
// handlers they use are destroyed, and an ID of 0 marks a device that never opened.
struct Pipeline final : Streams::Running {
    ~Pipeline() override {
        if (out) SDL_PauseAudioDevice(out, 1);
        if (in) SDL_PauseAudioDevice(in, 1);
        if (out) SDL_CloseAudioDevice(out);
        if (in) SDL_CloseAudioDevice(in);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    SDL_AudioDeviceID in = 0, out = 0;
    CaptureHandler capture;
    PlaybackHandler playback;
    int inChannels = 1, outChannels = 1;
};

void onCapture(void* u, Uint8* data, int len) {
    auto* p = static_cast<Pipeline*>(u);
    // Bytes to frames: 1920 bytes of 16-bit mono are 960 frames.
    p->capture.handle(std::span<const uint8_t>(data, size_t(len)), size_t(len) / 2 / size_t(p->inChannels));
}

void onPlayback(void* u, Uint8* data, int len) {
    auto* p = static_cast<Pipeline*>(u);
    p->playback.handle(std::span<uint8_t>(data, size_t(len)), size_t(len) / 2 / size_t(p->outChannels));
}

}  // namespace

errors::Result<Streams> Start(Sink sink, Source source, Options opts) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return errors::fail(std::string("initialise audio: ") + SDL_GetError());
    // The pipeline's destructor closes what was opened and quits the subsystem.
    auto p = std::make_unique<Pipeline>();
    p->capture.sink = std::move(sink);
    p->playback.source = std::move(source);
    const int rate = opts.deviceRate > 0 ? opts.deviceRate : 48000;
    SDL_AudioSpec want{}, have{};
    want.freq = rate;
    want.format = AUDIO_S16LSB;
    want.channels = 1;
    want.samples = Uint16(rate / 50);
    want.callback = onCapture;
    want.userdata = p.get();
    p->in = SDL_OpenAudioDevice(nullptr, 1, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (!p->in) return errors::fail(std::string("open capture device: ") + SDL_GetError());
    p->inChannels = have.channels;
    const int inRate = have.freq;
    want.callback = onPlayback;
    p->out = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (!p->out) return errors::fail(std::string("open playback device: ") + SDL_GetError());
    p->outChannels = have.channels;
    p->capture.conv = Converter{inRate, kStationRate, 0, {}};
    p->playback.conv = Converter{kStationRate, have.freq, 0, {}};
    SDL_PauseAudioDevice(p->in, 0);
    SDL_PauseAudioDevice(p->out, 0);
    const Formats formats{inRate, p->inChannels, have.freq, p->outChannels};
    return Streams(formats, std::move(p));
}

}  // namespace audio
