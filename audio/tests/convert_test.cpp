// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Rate converter, channel adapter and the two device handlers, without devices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audio/device.hpp"

namespace audio {
namespace {

using samples = std::vector<int16_t>;

// A signal with distinct, irregular values, so that a shifted or dropped position
// shows up in the comparison.
samples signal(size_t n, uint32_t seed = 1) {
    samples s(n);
    for (auto& v : s) {
        // Unsigned arithmetic wraps by definition, so a seed gives the same sequence on each run.
        // The sample is cut from the upper half of the state because the low bits of such a
        // generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        v = int16_t(seed >> 16);
    }
    return s;
}

// Inverse of bytesToS16, for feeding the capture handler. Going through uint16_t first splits a
// negative value into its two's complement bytes: -2 is 0xfffe and becomes fe, ff.
std::vector<uint8_t> le(const samples& s) {
    std::vector<uint8_t> b;
    for (int16_t v : s) {
        b.push_back(uint8_t(uint16_t(v) & 0xff));
        b.push_back(uint8_t(uint16_t(v) >> 8));
    }
    return b;
}

TEST(Converter, PassThroughLeavesSamplesAndStateAlone) {
    const samples in = signal(1000);
    // A rate of 0 counts as not set and has to behave like equal rates, so no step is derived from
    // it.
    for (auto [from, to] : {std::pair{16000, 16000}, {0, 48000}, {48000, 0}, {0, 0}}) {
        SCOPED_TRACE(std::to_string(from) + "->" + std::to_string(to));
        Converter c{from, to, 0, {}};
        EXPECT_EQ(c.Convert(in), in);
        EXPECT_EQ(c.Convert({}), samples{});
        // Nothing may be held back here: a sample left in buf would come out late, or be lost, if
        // the rates were set afterwards.
        EXPECT_TRUE(c.buf.empty());
        EXPECT_EQ(c.pos, 0);
    }
}

// Output count of every call of a stream cut into equal blocks.
TEST(Converter, SamplesPerBlockStaySteady) {
    struct tc {
        int from, to;
        size_t block, first, later;
    };
    // The step is from / to input samples, and a position needs the sample to its right. For 16000
    // to 48000 the step is 1/3: the first 160 samples serve positions 0 to 158 2/3, which is 159 *
    // 3 = 477 outputs, and 159, 159 1/3 and 159 2/3 come out with the next block. For 16000 to
    // 32000 two positions wait, hence 638.
    for (const tc& t : {
             tc{48000, 16000, 480, 160, 160},  // positions 0, 3, ..., 477 of every block
             tc{16000, 48000, 160, 477, 480},  // the last three positions wait for the next block
             tc{32000, 16000, 320, 160, 160},
             tc{16000, 32000, 320, 638, 640},
         }) {
        SCOPED_TRACE(std::to_string(t.from) + "->" + std::to_string(t.to));
        Converter c{t.from, t.to, 0, {}};
        // The many calls are there for accumulated error: a read position that crept would sooner
        // or later push an output across a block edge and change one count.
        for (int call = 0; call < 5000; ++call) {
            const size_t got = c.Convert(signal(t.block, call + 1)).size();
            ASSERT_EQ(got, call == 0 ? t.first : t.later) << "call " << call;
        }
    }
}

TEST(Converter, DecimationByThreeTakesEveryThirdSampleWithoutDrift) {
    Converter c{48000, 16000, 0, {}};
    for (int block = 0; block < 2000; ++block) {
        const samples in = signal(480, block + 7);
        const samples out = c.Convert(in);
        ASSERT_EQ(out.size(), 160u);
        // The step is exactly 3, so each position falls on an input sample and interpolation must
        // return it unchanged; the comparison can therefore be exact.
        for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], in[3 * k]) << "block " << block << " k " << k;
        // The last position read is 477 and the next is 480, the block length, so the whole block
        // is consumed and the position starts again at exactly 0.
        ASSERT_EQ(c.pos, 0) << "block " << block;
        ASSERT_TRUE(c.buf.empty());
    }
}

TEST(Converter, InterpolatesAndRoundsHalvesAwayFromZero) {
    struct tc {
        int from, to;
        samples in, want;
    };
    for (const tc& t : {
             tc{16000, 48000, {0, 300, -300}, {0, 100, 200, 300, 100, -100}}, tc{1, 2, {0, 1}, {0, 1}},  // 0.5 -> 1
             tc{1, 2, {0, -1}, {0, -1}},                                                                 // -0.5 -> -1
             tc{1, 2, {-3, -4, 4}, {-3, -4, -4, 0}},  // -3.5 -> -4, 0
             tc{1, 2, {32767, -32768}, {32767, -1}},  // full-scale neighbours: -0.5 -> -1
         }) {
        Converter c{t.from, t.to, 0, {}};
        EXPECT_EQ(c.Convert(t.in), t.want) << t.from << "->" << t.to;
    }
}

TEST(Converter, BlocksGiveTheSameStreamAsOneCall) {
    const samples in = signal(44100);
    for (auto [from, to] : {std::pair{48000, 16000}, {44100, 16000}, {16000, 48000}, {16000, 44100}, {22050, 16000}}) {
        Converter whole{from, to, 0, {}};
        const samples want = whole.Convert(in);
        // Block 1 makes calls that return nothing while a neighbour is missing, and 160 and 1024
        // do not divide 44100, so the stream ends in a shorter block (68 samples for 1024).
        for (size_t block : {1, 7, 160, 441, 1024}) {
            SCOPED_TRACE(std::to_string(from) + "->" + std::to_string(to) + " block " + std::to_string(block));
            Converter c{from, to, 0, {}};
            samples got;
            for (size_t i = 0; i < in.size(); i += block) {
                const samples part = c.Convert(std::span(in).subspan(i, std::min(block, in.size() - i)));
                got.insert(got.end(), part.begin(), part.end());
            }
            // Positions are summed in floating point from a different origin, so a
            // sample may differ by one step of rounding; a shifted, lost or repeated
            // position would differ by far more on this signal. For the same reason
            // a position that falls on the last input sample may or may not be due.
            ASSERT_LE(std::max(got.size(), want.size()) - std::min(got.size(), want.size()), 1u);
            for (size_t k = 0; k < std::min(got.size(), want.size()); ++k)
                ASSERT_LE(std::abs(int(got[k]) - int(want[k])), 1) << "sample " << k;
        }
    }
}

TEST(Helpers, ChannelCount) {
    struct tc {
        size_t bytes, frames;
        int want;
    };
    // Both divisions are integer ones: 7 bytes in 2 frames give 3, then 1. One byte in 480 frames
    // gives 0 and is raised to 1, and 0 frames must not reach the division.
    for (const tc& t : {tc{0, 0, 1}, tc{100, 0, 1}, tc{960, 480, 1}, tc{1920, 480, 2}, tc{60, 10, 3}, tc{1, 480, 1},
                        tc{7, 2, 1}, tc{0, 480, 1}}) {
        EXPECT_EQ(channelCount(t.bytes, t.frames), t.want) << t.bytes << " bytes, " << t.frames << " frames";
    }
}

TEST(Helpers, BytesAreLittleEndianAndAnOddByteIsIgnored) {
    // The pair 00 80 is 0x8000, the lowest value, and ff 7f the highest, so sign handling is
    // covered at both ends. The ninth byte has no partner.
    const std::vector<uint8_t> b{0x34, 0x12, 0xff, 0xff, 0x00, 0x80, 0xff, 0x7f, 0x7f};
    EXPECT_EQ(bytesToS16(b), (samples{0x1234, -1, -32768, 32767}));
}

TEST(Helpers, DownmixAveragesWithTruncationTowardZero) {
    struct tc {
        int channels;
        samples in, want;
    };
    for (const tc& t : {
             // 301 / 2 gives 150, and in the next case -3 / 2 gives -1, where rounding down would
             // give -2.
             tc{2, {100, 201}, {150}},
             tc{2, {-1, -2}, {-1}},
             tc{2, {32767, 32767, -32768, -32768}, {32767, -32768}},  // needs a wide sum
             tc{3, {1, 1, 2, -1, -1, -2}, {1, -1}},
             tc{2, {1, 3, 5}, {2}},  // trailing partial frame dropped
             tc{1, {5, -6}, {5, -6}},
         }) {
        EXPECT_EQ(downmix(t.in, t.channels), t.want) << t.channels << " channels";
    }
}

TEST(Helpers, WriteCopiesToEveryChannelAndPadsWithSilence) {
    // Room for 3 frames of 2 channels at 2 bytes. The 0xAA fill makes a byte that was not written
    // show up, which a zeroed buffer would hide in the silent third frame.
    std::vector<uint8_t> out(3 * 2 * 2, 0xAA);
    writeS16(out, samples{1, -2}, 2);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 0, 1, 0, 0xfe, 0xff, 0xfe, 0xff, 0, 0, 0, 0}));
}

// The playback handler fed by a source that returns prepared deliveries.
struct playbackFixture {
    std::vector<samples> deliveries;
    int calls = 0;
    PlaybackHandler h;

    explicit playbackFixture(int deviceRate = kStationRate) {
        h.conv = Converter{kStationRate, deviceRate, 0, {}};
        h.source = [this](samples& out) {
            ++calls;
            out.clear();
            if (deliveries.empty()) return;
            out = std::move(deliveries.front());
            deliveries.erase(deliveries.begin());
        };
    }
    samples play(size_t frames, int channels = 1) {
        std::vector<uint8_t> out(frames * size_t(channels) * 2, 0xAA);
        h.handle(out, frames);
        const samples all = bytesToS16(out);
        return channels == 1 ? all : downmix(all, channels);
    }
};

TEST(Playback, ShortDeliveryIsPaddedAndOversupplyIsCarriedOver) {
    const samples a = signal(300, 1), b = signal(700, 2);
    playbackFixture f;
    f.deliveries = {a, b};

    samples want(480, 0);
    std::copy(a.begin(), a.end(), want.begin());
    EXPECT_EQ(f.play(480), want);
    EXPECT_TRUE(f.h.pending.empty());

    // The first 480 of b's 700 samples fill this buffer and 220 stay in pending.
    EXPECT_EQ(f.play(480), samples(b.begin(), b.begin() + 480));
    EXPECT_EQ(f.h.pending, samples(b.begin() + 480, b.end()));

    want.assign(480, 0);
    std::copy(b.begin() + 480, b.end(), want.begin());
    EXPECT_EQ(f.play(480), want);  // the kept 220 first, then silence
    EXPECT_EQ(f.play(480), samples(480, 0));
    // One call for each of the four buffers, also for the third, which had kept samples to start
    // from.
    EXPECT_EQ(f.calls, 4);
}

TEST(Playback, StereoDeviceGetsTheSampleOnBothChannels) {
    playbackFixture f;
    f.deliveries = {{7, -8}};
    std::vector<uint8_t> out(4 * 2 * 2, 0xAA);
    f.h.handle(out, 4);
    EXPECT_EQ(bytesToS16(out), (samples{7, 7, -8, -8, 0, 0, 0, 0}));
}

TEST(Playback, EmptyBufferDoesNotAskTheSource) {
    playbackFixture f;
    f.h.handle({}, 0);
    EXPECT_EQ(f.calls, 0);
}

TEST(Playback, ConvertsToTheDeviceRate) {
    playbackFixture f(48000);
    f.deliveries = {signal(160), signal(160)};
    f.play(480);
    EXPECT_EQ(f.h.pending.size(), 0u);  // 477 converted, all played
    f.play(480);
    EXPECT_EQ(f.h.pending.size(), 0u);   // 480 more
    EXPECT_EQ(f.h.conv.buf.size(), 1u);  // the newest sample, right-hand neighbour of what waits
}

TEST(Capture, StereoDeviceAt48kGivesMono16k) {
    CaptureHandler h;
    h.conv = Converter{48000, kStationRate, 0, {}};
    std::vector<samples> got;
    h.sink = [&](std::span<const int16_t> s) { got.emplace_back(s.begin(), s.end()); };

    samples stereo;
    for (int i = 0; i < 480; ++i) {
        stereo.push_back(int16_t(2 * i));
        stereo.push_back(int16_t(2 * i + 1));  // average 2i + 0.5, truncated to 2i
    }
    h.handle(le(stereo), 480);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 160u);
    for (size_t k = 0; k < 160; ++k) EXPECT_EQ(got[0][k], int16_t(6 * k));
}

TEST(Capture, NothingReachesTheSinkForEmptyBlocks) {
    CaptureHandler h;
    h.conv = Converter{48000, kStationRate, 0, {}};
    int calls = 0;
    h.sink = [&](std::span<const int16_t>) { ++calls; };
    h.handle({}, 0);
    h.handle(le({42}), 1);  // converted to nothing yet: the next sample has not arrived
    EXPECT_EQ(calls, 0);
    h.handle(le({43}), 1);
    EXPECT_EQ(calls, 1);
}

TEST(Capture, PassThroughAt16kMono) {
    CaptureHandler h;
    h.conv = Converter{kStationRate, kStationRate, 0, {}};
    samples got;
    h.sink = [&](std::span<const int16_t> s) { got.assign(s.begin(), s.end()); };
    const samples in = signal(320);
    h.handle(le(in), 320);
    EXPECT_EQ(got, in);
}

}  // namespace
}  // namespace audio
