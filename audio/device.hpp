// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The two sound devices of the station: the default microphone and the default
// speakers, opened as separate streams that exchange 16 kHz mono 16-bit samples
// with the station. A linear-interpolation rate converter and a channel adapter sit
// between each device and the station when the device works in another format.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/errors/error.hpp"

namespace audio {

// Sample rate and channel count of the station's own audio format.
inline constexpr int kStationRate = 16000;

// Linear-interpolation sample-rate converter for one direction of one device.
// A converter with from or to 0, or from == to, passes samples through.
struct Converter {
    int from = 0;              // input rate in Hz
    int to = 0;                // output rate in Hz
    double pos = 0;            // read position in input samples, relative to buf[0]
    std::vector<int16_t> buf;  // input samples not yet consumed

    bool passThrough() const { return from == 0 || to == 0 || from == to; }
    // Converts the next block of the input stream; positions whose right-hand
    // neighbour has not arrived yet wait for the next call.
    std::vector<int16_t> Convert(std::span<const int16_t> in);
    // Same as Convert, appending the result to out (lets callers reuse a buffer).
    void ConvertInto(std::span<const int16_t> in, std::vector<int16_t>& out);
};

// Channels of a device buffer of the given size: bytes / frames / 2, at least 1.
int channelCount(size_t bytes, size_t frames);
// Little-endian 16-bit samples of a byte buffer (a trailing odd byte is ignored).
// The out forms of this and downmix replace out's contents, reusing its memory.
std::vector<int16_t> bytesToS16(std::span<const uint8_t> bytes);
void bytesToS16(std::span<const uint8_t> bytes, std::vector<int16_t>& out);
// Average of each frame of interleaved samples (summed wide, divided with
// truncation toward zero); a trailing partial frame is dropped.
std::vector<int16_t> downmix(std::span<const int16_t> samples, int channels);
void downmix(std::span<const int16_t> samples, int channels, std::vector<int16_t>& out);
// Writes mono samples little-endian into every channel of each frame of out;
// frames past the end of mono are silence.
void writeS16(std::span<uint8_t> out, std::span<const int16_t> mono, int channels);

using Sink = std::function<void(std::span<const int16_t>)>;
// Replaces out's contents with the samples to play next (none: nothing to play). The
// caller keeps out between calls, so a source that reuses its memory allocates nothing.
using Source = std::function<void(std::vector<int16_t>& out)>;

// Capture side: device buffer -> mono -> station rate -> sink. Its buffers are kept
// between calls so that a steady stream allocates nothing.
struct CaptureHandler {
    Converter conv;
    Sink sink;
    std::vector<int16_t> samples, mono, converted;

    // One device buffer of frames frames (interleaved little-endian samples).
    void handle(std::span<const uint8_t> in, size_t frames);
};

// Playback side: source -> device rate -> device buffer, with converted samples
// that did not fit kept in pending for the next buffer. got is the source's buffer.
struct PlaybackHandler {
    Converter conv;
    Source source;
    std::vector<int16_t> got, pending;

    // Fills one device buffer of frames frames.
    void handle(std::span<uint8_t> out, size_t frames);
};

// What the devices were opened with.
struct Formats {
    int captureRate = 0, captureChannels = 0;
    int playbackRate = 0, playbackChannels = 0;
};

// A device the sound server offers: the name it is chosen by, and the description the
// desktop shows for it.
struct DeviceInfo {
    std::string name, description;
    bool operator==(const DeviceInfo&) const = default;
};

struct DeviceList {
    std::vector<DeviceInfo> microphones, speakers;  // each sorted by description, then name
};

// Steers running devices from any thread: which device each stream uses, and what the
// server offers. A chosen device that goes away is replaced by the default until it
// comes back; onNotice (Options) tells about both. Before Start and after the release
// setTargets only records the choice and devices() is empty.
class Control {
public:
    Control();
    // Empty names mean the default devices.
    void setTargets(const std::string& microphone, const std::string& speakers);
    // The chosen microphone and speakers.
    std::pair<std::string, std::string> targets() const;
    DeviceList devices() const;
    // Implementation detail shared with the engine.
    struct State;
    std::shared_ptr<State> state;
};

// How often a stream made for a chosen device is made again when the session manager
// linked it to another device before it ever reached the chosen one (device.cpp).
constexpr int kMaxRemakes = 3;

// Steers the running streams from the station's side: whether the capture stream runs,
// and a wake for a resting playback stream when something waits to be played. Both
// calls take no lock and make at most one system call (a write to the switch's own
// event file, only when something changes), so they may be called from any thread,
// under the caller's locks, before Start and after the release.
class StreamSwitch {
public:
    StreamSwitch();
    ~StreamSwitch();
    StreamSwitch(const StreamSwitch&) = delete;
    StreamSwitch& operator=(const StreamSwitch&) = delete;

    // Runs or pauses the capture stream (it starts running). A capture resumed runs
    // from the server's next period.
    void setCapture(bool on);
    // Something waits to be played: a resting playback stream runs again and asks the
    // source at once. Free when the stream runs.
    void wakePlayback();

    // The engine's side.
    int fd() const { return fd_; }
    bool capture() const { return capture_.load(std::memory_order_seq_cst); }
    // Whether a wake came since the playback stream rests, cleared.
    bool takeWake() { return wake_.exchange(false, std::memory_order_seq_cst); }
    // The playback stream rests (true) or runs (false).
    void setResting(bool resting) { resting_.store(resting, std::memory_order_seq_cst); }
    // Empties the event file.
    void drain();

private:
    void ring();
    std::atomic<bool> capture_{true}, resting_{false}, wake_{false};
    int fd_ = -1;
};

struct Options {
    // Rate asked of both devices; 0 asks for each device's default rate (so the
    // converters run). The station uses the default.
    int deviceRate = kStationRate;
    // Device choice and the device list; without one the defaults are used.
    std::shared_ptr<Control> control;
    // Called on the audio thread when a chosen device is missing (the text says which,
    // and that the default is used) or is back (an empty text). Must not call back into
    // the Control.
    std::function<void(const std::string&)> onNotice;
    // Pauses and wakes the streams (StreamSwitch); without one the capture always runs
    // and the capture callback asks the source while the playback rests.
    std::shared_ptr<StreamSwitch> streamSwitch;
};

// The running devices, owned. Destroying the handle, or stop(), stops both streams, the
// device watch and the reconnection, closes the connection to the sound server, and
// returns once all of it is released: neither the sink nor the source nor onNotice is
// called after that. Releasing waits for nothing from the server, so it is prompt also
// when the server is gone or does not answer. Not to be ended from inside the sink, the
// source or onNotice (it waits for them). Move-only; a moved-from or stopped handle
// owns nothing, and assigning to a handle releases what it held first.
class Streams {
public:
    // What an implementation of the devices leaves running; its destructor stops and
    // releases everything before it returns.
    struct Running {
        virtual ~Running() = default;
    };

    Streams() = default;
    Streams(Formats formats, std::unique_ptr<Running> running) : formats_(formats), running_(std::move(running)) {}
    Streams(Streams&&) noexcept = default;
    Streams& operator=(Streams&&) noexcept = default;
    ~Streams() = default;

    void stop() { running_.reset(); }
    bool running() const { return running_ != nullptr; }
    // What the devices were opened with.
    const Formats& formats() const { return formats_; }

private:
    Formats formats_;
    std::unique_ptr<Running> running_;
};

// Opens and starts the default capture and playback devices of the sound server (mono
// 16-bit at deviceRate; when the server works in another format the converters take
// over). sink receives every non-empty block of captured samples and source is asked
// once per playback buffer, both on the one audio thread; while the source has had
// nothing for about a second the playback device rests and the source is asked once
// per capture buffer instead, its first samples waking the playback. If the sound
// server goes away the devices are reopened quietly once it is back. They run until
// the returned handle is destroyed. A failure leaves nothing open.
errors::Result<Streams> Start(Sink sink, Source source, Options opts = {});

}  // namespace audio
