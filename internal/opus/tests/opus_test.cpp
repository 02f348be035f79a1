// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "internal/opus/opus.hpp"

#include <opus.h>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

// A 440 Hz sine at amplitude 8000, about a quarter of the 16-bit range. The offset is counted in
// samples and moves the phase, so frame f made with offset f * 320 starts exactly where frame f -
// 1 stopped.
std::vector<int16_t> tone(int samples, int offset = 0) {
    std::vector<int16_t> pcm(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        pcm[static_cast<size_t>(i)] =
            static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440.0 * (i + offset) / opus::kSampleRate));
    }
    return pcm;
}

// A packet of another duration, made by a plain libopus encoder.
std::vector<uint8_t> rawPacket(int samples) {
    int err = 0;
    OpusEncoder* e = opus_encoder_create(opus::kSampleRate, 1, OPUS_APPLICATION_AUDIO, &err);
    EXPECT_EQ(err, OPUS_OK);
    std::vector<uint8_t> buf(4000);
    auto pcm = tone(samples);
    const int n = opus_encode(e, pcm.data(), samples, buf.data(), static_cast<opus_int32>(buf.size()));
    opus_encoder_destroy(e);
    EXPECT_GT(n, 0);
    // A failed encode returns a negative code; clamping it to 0 gives an empty packet instead of a
    // huge size after the cast. The expectation above has then already marked the test as failed.
    buf.resize(static_cast<size_t>(std::max(n, 0)));
    return buf;
}

TEST(Encoder, ControlsReadBack) {
    auto enc = opus::Encoder::Create();
    ASSERT_TRUE(enc) << enc.error().text();
    OpusEncoder* h = enc->handle();
    ASSERT_NE(h, nullptr);
    struct Want {
        const char* name;
        int request;
        opus_int32 value;
    };
    for (const Want& w : {Want{"bitrate", OPUS_GET_BITRATE_REQUEST, 20000}, Want{"vbr", OPUS_GET_VBR_REQUEST, 1},
                          Want{"signal", OPUS_GET_SIGNAL_REQUEST, OPUS_SIGNAL_VOICE},
                          Want{"max bandwidth", OPUS_GET_MAX_BANDWIDTH_REQUEST, OPUS_BANDWIDTH_MEDIUMBAND},
                          Want{"dtx", OPUS_GET_DTX_REQUEST, 0}, Want{"inband fec", OPUS_GET_INBAND_FEC_REQUEST, 1},
                          Want{"expected loss", OPUS_GET_PACKET_LOSS_PERC_REQUEST, opus::kExpectedLossPercent},
                          Want{"sample rate", OPUS_GET_SAMPLE_RATE_REQUEST, 16000},
                          Want{"application", OPUS_GET_APPLICATION_REQUEST, OPUS_APPLICATION_AUDIO}}) {
        // Starts at -1, which no row expects, so a query that reports success without storing a
        // value still fails the comparison.
        opus_int32 got = -1;
        ASSERT_EQ(opus_encoder_ctl(h, w.request, &got), OPUS_OK) << w.name;
        EXPECT_EQ(got, w.value) << w.name;
    }
}

TEST(Encoder, RefusesOtherFrameSizes) {
    auto enc = opus::Encoder::Create();
    ASSERT_TRUE(enc);
    // 160 and 640 samples are lawful Opus frames of 10 and 40 ms, so libopus alone would take
    // them; the refusal has to come from the wrapper's own length check. 319 and 321 sit just
    // either side of the one accepted size.
    for (int n : {0, 160, 319, 321, 640}) {
        auto pcm = tone(n);
        auto r = enc->Encode(pcm);
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().text(), "opus frame is " + std::to_string(n) + " samples");
    }
    // Still usable after a refusal.
    auto pcm = tone(320);
    auto ok = enc->Encode(pcm);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->empty());
    EXPECT_LE(ok->size(), 4000u);
}

TEST(Codec, RoundTripOf20msFrames) {
    auto enc = opus::Encoder::Create();
    auto dec = opus::Decoder::Create();
    ASSERT_TRUE(enc);
    ASSERT_TRUE(dec);
    double inEnergy = 0, outEnergy = 0;
    for (int f = 0; f < 25; ++f) {
        auto pcm = tone(320, f * 320);
        auto pkt = enc->Encode(pcm);
        ASSERT_TRUE(pkt) << pkt.error().text();
        auto out = dec->Decode(*pkt);
        ASSERT_TRUE(out) << out.error().text();
        ASSERT_EQ(out->size(), 320u);
        if (f < 5) continue;  // past the codec's start-up
        // Energies are summed over 20 frames instead of comparing sample by sample, because the
        // codec delays the signal and changes its waveform. The limits below allow a factor of two
        // either way, about 3 dB.
        for (size_t i = 0; i < 320; ++i) {
            inEnergy += double(pcm[i]) * pcm[i];
            outEnergy += double((*out)[i]) * (*out)[i];
        }
    }
    // A steady tone comes back at roughly its level.
    EXPECT_GT(outEnergy, inEnergy * 0.5);
    EXPECT_LT(outEnergy, inEnergy * 2.0);
}

TEST(Decoder, RefusesPacketsThatAreNot20ms) {
    auto dec = opus::Decoder::Create();
    ASSERT_TRUE(dec);
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        std::string want;
    };
    // The two wrong durations fail at different points. A 10 ms packet decodes without trouble and
    // is turned down for its count of 160, whereas the 640 samples of a 40 ms packet do not fit
    // into one frame, so libopus itself reports the error.
    const Case cases[] = {
        {"empty", {}, "empty opus packet"},
        {"10 ms", rawPacket(160), "opus decode returned 160 samples"},
        {"40 ms", rawPacket(640), "opus decode " + std::to_string(OPUS_BUFFER_TOO_SMALL)},
        // Code-3 packet announcing zero frames.
        {"malformed", {0x03, 0x00}, "opus decode " + std::to_string(OPUS_INVALID_PACKET)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(opus::is20ms(c.packet)) << c.name;
        auto r = dec->Decode(c.packet);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
    // The decoder stays usable.
    auto good = rawPacket(320);
    EXPECT_TRUE(opus::is20ms(good));
    auto r = dec->Decode(good);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), 320u);
}

// Power of one frequency in a block (Goertzel).
double power(const std::vector<int16_t>& x, double hz) {
    const double w = 2 * std::cos(2 * std::numbers::pi * hz / opus::kSampleRate);
    double s1 = 0, s2 = 0;
    for (int16_t v : x) {
        const double s0 = v + w * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The squared magnitude comes from the last two states alone, with no phase needed. It is not
    // divided by the block length, so only blocks of equal length compare. With 160 samples (10
    // ms), 300 Hz makes 3 whole cycles and 1200 Hz makes 12, so neither tone leaks into the
    // other's reading.
    return s1 * s1 + s2 * s2 - w * s1 * s2;
}

// A lost frame where the tone changes pitch: concealment can only continue the old
// pitch, while the next packet's in-band copy carries the new one.
TEST(Codec, LostFrameComesBackFromTheNextPacket) {
    auto enc = opus::Encoder::Create();
    ASSERT_TRUE(enc);
    std::vector<std::vector<uint8_t>> packets;
    constexpr int lost = 30;
    // Makes 32 packets: 0 to 29 at 300 Hz, 30 and 31 at 1200 Hz. Packet 30 is the lost one and is
    // never decoded; packet 31 is needed because it carries the copy of frame 30.
    for (int f = 0; f < lost + 2; ++f) {
        std::vector<int16_t> pcm(320);
        const double hz = f < lost ? 300.0 : 1200.0;
        for (int i = 0; i < 320; ++i)
            pcm[size_t(i)] = int16_t(8000 * std::sin(2 * std::numbers::pi * hz * (f * 320 + i) / opus::kSampleRate));
        auto p = enc->Encode(pcm);
        ASSERT_TRUE(p) << p.error().text();
        packets.push_back(*p);
    }
    auto fec = opus::Decoder::Create();
    auto plc = opus::Decoder::Create();
    ASSERT_TRUE(fec && plc);
    // Both decoders get the same 30 packets, so their states match and the outputs below differ
    // only by the way the gap is filled.
    for (int f = 0; f < lost; ++f) {
        ASSERT_TRUE(fec->Decode(packets[size_t(f)]));
        ASSERT_TRUE(plc->Decode(packets[size_t(f)]));
    }
    auto recovered = fec->Recover(packets[lost + 1]);
    ASSERT_TRUE(recovered) << recovered.error().text();
    ASSERT_EQ(recovered->size(), 320u);
    auto concealed = plc->Conceal(320);
    ASSERT_TRUE(concealed) << concealed.error().text();
    ASSERT_EQ(concealed->size(), 320u);
    // The second half of the frame, past the codec's look-ahead into the old pitch.
    std::vector<int16_t> rec(recovered->begin() + 160, recovered->end());
    std::vector<int16_t> con(concealed->begin() + 160, concealed->end());
    EXPECT_GT(power(rec, 1200), 4 * power(rec, 300));
    EXPECT_GT(power(con, 300), 4 * power(con, 1200));
    // Both decoders go on with the packet after the loss.
    EXPECT_TRUE(fec->Decode(packets[lost + 1]));
    EXPECT_TRUE(plc->Decode(packets[lost + 1]));
}

// A signal whose pitch changes at every frame around the loss: the frame taken from the
// next packet's FEC is the lost frame's pitch, not the next frame's (which a decode of
// the next packet would give).
TEST(Codec, RecoveredFrameIsTheLostOneNotTheNext) {
    auto enc = opus::Encoder::Create();
    ASSERT_TRUE(enc);
    constexpr int lost = 30;
    constexpr double kBefore = 300, kLost = 1200, kNext = 2400;
    std::vector<std::vector<uint8_t>> packets;
    double phase = 0;
    for (int f = 0; f < lost + 2; ++f) {
        const double hz = f < lost ? kBefore : f == lost ? kLost : kNext;
        std::vector<int16_t> pcm(320);
        for (auto& v : pcm) {
            v = int16_t(8000 * std::sin(phase));
            phase += 2 * std::numbers::pi * hz / opus::kSampleRate;
        }
        auto p = enc->Encode(pcm);
        ASSERT_TRUE(p) << p.error().text();
        packets.push_back(*p);
    }
    auto dec = opus::Decoder::Create();
    ASSERT_TRUE(dec);
    for (int f = 0; f < lost; ++f) ASSERT_TRUE(dec->Decode(packets[size_t(f)]));
    auto recovered = dec->Recover(packets[lost + 1]);
    ASSERT_TRUE(recovered) << recovered.error().text();
    ASSERT_EQ(recovered->size(), 320u);
    std::vector<int16_t> rec(recovered->begin() + 160, recovered->end());
    EXPECT_GT(power(rec, kLost), 4 * power(rec, kNext));
    EXPECT_GT(power(rec, kLost), 4 * power(rec, kBefore));
    auto next = dec->Decode(packets[lost + 1]);
    ASSERT_TRUE(next);
    std::vector<int16_t> nx(next->begin() + 160, next->end());
    EXPECT_GT(power(nx, kNext), 4 * power(nx, kLost));
}

TEST(Decoder, ConcealsInStepsOf2500Microseconds) {
    auto dec = opus::Decoder::Create();
    ASSERT_TRUE(dec);
    ASSERT_TRUE(dec->Decode(rawPacket(320)));
    for (size_t n : {size_t(40), size_t(120), size_t(320)}) {
        auto r = dec->Conceal(n);
        ASSERT_TRUE(r) << n << ": " << r.error().text();
        EXPECT_EQ(r->size(), n);
    }
    // 0, 39 and 100 fail the step rule (100 is two and a half steps of 40). 360 is nine whole
    // steps and fails because it is longer than one frame.
    for (size_t n : {size_t(0), size_t(39), size_t(100), size_t(360)}) {
        auto r = dec->Conceal(n);
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().text(), "opus concealment of " + std::to_string(n) + " samples");
    }
    opus::Decoder none;
    auto r = none.Conceal(320);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "opus decoder is closed");
}

TEST(Codec, NoneAndCloseAreHarmless) {
    opus::Encoder noEnc;
    opus::Decoder noDec;
    EXPECT_FALSE(noEnc);
    EXPECT_FALSE(noDec);
    noEnc.Close();
    noDec.Close();
    noDec.Reset();
    auto pcm = tone(320);
    auto ne = noEnc.Encode(pcm);
    ASSERT_FALSE(ne);
    EXPECT_EQ(ne.error().text(), "opus encoder is closed");
    auto nd = noDec.Decode(std::vector<uint8_t>{0xF8, 0xFF, 0xFE});
    ASSERT_FALSE(nd);
    EXPECT_EQ(nd.error().text(), "opus decoder is closed");

    auto enc = opus::Encoder::Create();
    auto dec = opus::Decoder::Create();
    ASSERT_TRUE(enc);
    ASSERT_TRUE(dec);
    opus::Encoder e = std::move(*enc);
    // Dereferenced on purpose: the Result still holds an Encoder after the move, so testing enc
    // itself would stay true. The same goes for *dec after Close below.
    EXPECT_FALSE(*enc);  // moved-from is none
    EXPECT_TRUE(e);
    e.Close();
    EXPECT_FALSE(e);
    e.Close();

    dec->Reset();
    EXPECT_EQ(opus::resetDecoder(dec->handle()), OPUS_OK);
    dec->Close();
    dec->Close();
    dec->Reset();
    EXPECT_FALSE(*dec);
}

}  // namespace
