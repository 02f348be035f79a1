// Candidate sound path for comparison: SDL2's audio (its PipeWire or PulseAudio driver,
// chosen with SDL_AUDIODRIVER), 320-frame buffers, 16 kHz mono asked for.
#include "audio/device.hpp"

#include <SDL2/SDL.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace audio {
namespace {

struct Pipeline {
    SDL_AudioDeviceID in = 0, out = 0;
    captureHandler capture;
    playbackHandler playback;
    int inChannels = 1, outChannels = 1;
};

void onCapture(void* u, Uint8* data, int len) {
    auto* p = static_cast<Pipeline*>(u);
    p->capture.handle(std::span<const uint8_t>(data, size_t(len)), size_t(len) / 2 / size_t(p->inChannels));
}

void onPlayback(void* u, Uint8* data, int len) {
    auto* p = static_cast<Pipeline*>(u);
    p->playback.handle(std::span<uint8_t>(data, size_t(len)), size_t(len) / 2 / size_t(p->outChannels));
}

}  // namespace

errors::Result<Formats> Start(std::stop_token ctx, Sink sink, Source source, Options opts) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return errors::Fail(std::string("initialise audio: ") + SDL_GetError());
    auto p = std::make_shared<Pipeline>();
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
    if (!p->in) return errors::Fail(std::string("open capture device: ") + SDL_GetError());
    p->inChannels = have.channels;
    const int inRate = have.freq;
    want.callback = onPlayback;
    p->out = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (!p->out) {
        SDL_CloseAudioDevice(p->in);
        return errors::Fail(std::string("open playback device: ") + SDL_GetError());
    }
    p->outChannels = have.channels;
    p->capture.conv = converter{inRate, stationRate, 0, {}};
    p->playback.conv = converter{stationRate, have.freq, 0, {}};
    SDL_PauseAudioDevice(p->in, 0);
    SDL_PauseAudioDevice(p->out, 0);
    std::thread([p, ctx, onReleased = std::move(opts.onReleased)]() mutable {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock wait(m);
        cv.wait(wait, ctx, [] { return false; });
        SDL_PauseAudioDevice(p->out, 1);
        SDL_PauseAudioDevice(p->in, 1);
        SDL_CloseAudioDevice(p->out);
        SDL_CloseAudioDevice(p->in);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        p.reset();
        if (onReleased) onReleased();
    }).detach();
    return Formats{inRate, p->inChannels, have.freq, p->outChannels};
}

}  // namespace audio
