// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The station's Opus encoder and decoder, fixed to its audio format: 16 kHz, one
// channel, 16-bit samples, 20 ms frames of 320 samples. A thin owner of libopus states
// that sets the encoder's controls and turns libopus's negative codes into errors.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/errors/error.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace opus {

inline constexpr int kSampleRate = 16000;
inline constexpr int kChannels = 1;
inline constexpr int kFrameSamples = 320;
inline constexpr int kMaxPacket = 4000;
// Loss the encoder prepares its in-band FEC for, in percent. At 20 kbit/s libopus
// leaves the FEC out below about 8 % (measured), so 10 is the lowest round setting.
inline constexpr int kExpectedLossPercent = 10;
// Concealment comes in multiples of 2.5 ms.
inline constexpr size_t kConcealStep = 40;

// Owns one libopus encoder state. Default-constructed, moved-from or closed: none.
// Not safe for concurrent use.
class Encoder {
public:
    Encoder() = default;
    Encoder(Encoder&& o) noexcept;
    Encoder& operator=(Encoder&& o) noexcept;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() { Close(); }

    // Encodes exactly 320 samples into one packet of its exact length (possibly empty).
    errors::Result<std::vector<uint8_t>> Encode(std::span<const int16_t> pcm);
    // Releases the state; harmless when none.
    void Close();

    // A 16 kHz mono encoder (audio application) with the station's controls applied.
    static errors::Result<Encoder> Create();

    explicit operator bool() const { return enc_ != nullptr; }
    // The libopus state, for control queries; nullptr when none.
    OpusEncoder* handle() const { return enc_; }

private:
    explicit Encoder(OpusEncoder* e) : enc_(e) {}
    OpusEncoder* enc_ = nullptr;
};

// Owns one libopus decoder state. Default-constructed, moved-from or closed: none.
// Not safe for concurrent use.
class Decoder {
public:
    Decoder() = default;
    Decoder(Decoder&& o) noexcept;
    Decoder& operator=(Decoder&& o) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() { Close(); }

    // Decodes one packet that must hold exactly 20 ms into 320 samples.
    errors::Result<std::vector<int16_t>> Decode(std::span<const uint8_t> packet);
    // Loss concealment: samples (a multiple of kConcealStep, at most one frame) that
    // continue the decoded signal where a frame is missing.
    errors::Result<std::vector<int16_t>> Conceal(size_t samples);
    // The frame before `next`, from the in-band FEC that `next` carries (concealment
    // when it carries none); `next` itself is decoded afterwards with Decode.
    errors::Result<std::vector<int16_t>> Recover(std::span<const uint8_t> next);
    // The same into out, which allocates nothing: a frame (out holds 320 samples) or
    // out.size() samples of concealment.
    errors::Status DecodeInto(std::span<const uint8_t> packet, std::span<int16_t> out);
    errors::Status ConcealInto(std::span<int16_t> out);
    errors::Status RecoverInto(std::span<const uint8_t> next, std::span<int16_t> out);
    // Resets the decoder's state; nothing when none.
    void Reset();
    // Releases the state; harmless when none.
    void Close();

    // A 16 kHz mono decoder.
    static errors::Result<Decoder> Create();

    explicit operator bool() const { return dec_ != nullptr; }
    OpusDecoder* handle() const { return dec_; }

private:
    explicit Decoder(OpusDecoder* d) : dec_(d) {}
    OpusDecoder* dec_ = nullptr;
};

// Whether packet parses as one Opus packet of exactly 20 ms (what Decode accepts).
bool is20ms(std::span<const uint8_t> packet);

// Applies bit rate 20000, VBR on, signal voice, maximum bandwidth medium band, DTX
// off, in-band FEC on and the expected loss, in that order, stopping at the first refusal. Returns the last code (0 = ok).
int configureEncoder(OpusEncoder* enc);
// OPUS_RESET_STATE on the decoder; libopus's code.
int resetDecoder(OpusDecoder* dec);

}  // namespace opus
