// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "internal/opus/opus.hpp"

#include <opus.h>

#include <array>
#include <string>
#include <utility>

namespace opus {

// Stops at the first setting that libopus refuses and returns its negative code. With variable bit
// rate the 20000 bit/s is an average: a 20 ms frame comes to about 50 bytes, single packets to
// more or less.
int configureEncoder(OpusEncoder* enc) {
    int rc = opus_encoder_ctl(enc, OPUS_SET_BITRATE(20000));
    if (rc < 0) return rc;
    rc = opus_encoder_ctl(enc, OPUS_SET_VBR(1));
    if (rc < 0) return rc;
    rc = opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    if (rc < 0) return rc;
    rc = opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_MEDIUMBAND));
    if (rc < 0) return rc;
    // With DTX off, silence is still sent as regular packets, so a gap at the listener is not
    // mistaken for a pause.
    rc = opus_encoder_ctl(enc, OPUS_SET_DTX(0));
    if (rc < 0) return rc;
    // In-band FEC: each packet also carries a coarse copy of the previous frame, which
    // a listener decodes when that frame was lost. Opus only adds it when told to
    // expect losses.
    rc = opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    if (rc < 0) return rc;
    return opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(kExpectedLossPercent));
}

// Clears the signal history but keeps the decoder allocated with its rate and channels.
int resetDecoder(OpusDecoder* dec) { return opus_decoder_ctl(dec, OPUS_RESET_STATE); }

Encoder::Encoder(Encoder&& o) noexcept : enc_(std::exchange(o.enc_, nullptr)) {}

Encoder& Encoder::operator=(Encoder&& o) noexcept {
    // Without this test a self-move would destroy the state and leave the handle empty.
    if (this != &o) {
        Close();
        enc_ = std::exchange(o.enc_, nullptr);
    }
    return *this;
}

void Encoder::Close() {
    if (enc_ == nullptr) return;
    // The handle is cleared as the state is destroyed, so a second Close or a later destructor
    // call finds null.
    opus_encoder_destroy(std::exchange(enc_, nullptr));
}

errors::Result<std::vector<uint8_t>> Encoder::Encode(std::span<const int16_t> pcm) {
    if (pcm.size() != kFrameSamples) return errors::fail("opus frame is " + std::to_string(pcm.size()) + " samples");
    // Encoding through a closed encoder would dereference nothing; refuse it instead.
    if (enc_ == nullptr) return errors::fail("opus encoder is closed");
    std::array<unsigned char, kMaxPacket> buf;
    const opus_int32 n = opus_encode(enc_, pcm.data(), kFrameSamples, buf.data(), kMaxPacket);
    if (n < 0) return errors::fail("opus encode " + std::to_string(n));
    return std::vector<uint8_t>(buf.begin(), buf.begin() + n);
}

errors::Result<Encoder> Encoder::Create() {
    int err = OPUS_OK;
    OpusEncoder* e = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &err);
    if (err < 0 || e == nullptr) {
        if (e != nullptr) opus_encoder_destroy(e);
        return errors::fail("opus encoder " + std::to_string(err));
    }
    const int rc = configureEncoder(e);
    if (rc < 0) {
        opus_encoder_destroy(e);
        return errors::fail("opus encoder setup " + std::to_string(rc));
    }
    return Encoder(e);
}

Decoder::Decoder(Decoder&& o) noexcept : dec_(std::exchange(o.dec_, nullptr)) {}

Decoder& Decoder::operator=(Decoder&& o) noexcept {
    if (this != &o) {
        Close();
        dec_ = std::exchange(o.dec_, nullptr);
    }
    return *this;
}

void Decoder::Close() {
    if (dec_ == nullptr) return;
    opus_decoder_destroy(std::exchange(dec_, nullptr));
}

void Decoder::Reset() {
    if (dec_ == nullptr) return;
    resetDecoder(dec_);
}

errors::Status Decoder::DecodeInto(std::span<const uint8_t> packet, std::span<int16_t> out) {
    if (packet.empty()) return errors::fail("empty opus packet");
    if (dec_ == nullptr) return errors::fail("opus decoder is closed");
    if (out.size() != kFrameSamples) return errors::fail("opus decode into " + std::to_string(out.size()) + " samples");
    const int n =
        opus_decode(dec_, packet.data(), static_cast<opus_int32>(packet.size()), out.data(), kFrameSamples, 0);
    if (n < 0) return errors::fail("opus decode " + std::to_string(n));
    if (n != kFrameSamples) return errors::fail("opus decode returned " + std::to_string(n) + " samples");
    return {};
}

errors::Status Decoder::ConcealInto(std::span<int16_t> out) {
    if (dec_ == nullptr) return errors::fail("opus decoder is closed");
    const size_t samples = out.size();
    if (samples == 0 || samples > kFrameSamples || samples % kConcealStep != 0)
        return errors::fail("opus concealment of " + std::to_string(samples) + " samples");
    const int n = opus_decode(dec_, nullptr, 0, out.data(), static_cast<int>(samples), 0);
    if (n < 0) return errors::fail("opus decode " + std::to_string(n));
    if (size_t(n) != samples) return errors::fail("opus concealment returned " + std::to_string(n) + " samples");
    return {};
}

errors::Status Decoder::RecoverInto(std::span<const uint8_t> next, std::span<int16_t> out) {
    if (next.empty()) return errors::fail("empty opus packet");
    if (dec_ == nullptr) return errors::fail("opus decoder is closed");
    if (out.size() != kFrameSamples) return errors::fail("opus decode into " + std::to_string(out.size()) + " samples");
    const int n = opus_decode(dec_, next.data(), static_cast<opus_int32>(next.size()), out.data(), kFrameSamples, 1);
    if (n < 0) return errors::fail("opus decode " + std::to_string(n));
    if (n != kFrameSamples) return errors::fail("opus decode returned " + std::to_string(n) + " samples");
    return {};
}

errors::Result<std::vector<int16_t>> Decoder::Decode(std::span<const uint8_t> packet) {
    std::vector<int16_t> pcm(kFrameSamples);
    if (auto s = DecodeInto(packet, pcm); !s) return std::unexpected(s.error());
    return pcm;
}

errors::Result<std::vector<int16_t>> Decoder::Conceal(size_t samples) {
    if (dec_ == nullptr) return errors::fail("opus decoder is closed");
    if (samples == 0 || samples > kFrameSamples || samples % kConcealStep != 0)
        return errors::fail("opus concealment of " + std::to_string(samples) + " samples");
    std::vector<int16_t> pcm(samples);
    const int n = opus_decode(dec_, nullptr, 0, pcm.data(), static_cast<int>(samples), 0);
    if (n < 0) return errors::fail("opus decode " + std::to_string(n));
    pcm.resize(static_cast<size_t>(n));
    return pcm;
}

errors::Result<std::vector<int16_t>> Decoder::Recover(std::span<const uint8_t> next) {
    std::vector<int16_t> pcm(kFrameSamples);
    if (auto s = RecoverInto(next, pcm); !s) return std::unexpected(s.error());
    return pcm;
}

bool is20ms(std::span<const uint8_t> packet) {
    if (packet.empty()) return false;
    return opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), kSampleRate) ==
           kFrameSamples;
}

errors::Result<Decoder> Decoder::Create() {
    int err = OPUS_OK;
    OpusDecoder* d = opus_decoder_create(kSampleRate, kChannels, &err);
    if (err < 0 || d == nullptr) {
        if (d != nullptr) opus_decoder_destroy(d);
        return errors::fail("opus decoder " + std::to_string(err));
    }
    return Decoder(d);
}

}  // namespace opus
