// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The sound callbacks run on the sound server's real-time thread, where an allocation
// can wait for the allocator's lock or the kernel: WriteMicrophone and TakePlayback
// allocate nothing, whatever they do (gain and volume applied, Opus decoding, FEC
// recovery and concealment of a lost frame, a courtesy tone, the meters, the ring and
// the session's wake).
#include <cmath>
#include <vector>

#include "internal/opus/opus.hpp"
#include "internal/testing/alloc_count.hpp"
#include "station/playout.hpp"
#include "station/session.hpp"
#include "station/tests/core/core_fixture.hpp"

namespace station::testing {
namespace {

using testing_support::Allocations;
using testing_support::CountAllocations;
using testing_support::Frees;

// Runs fn with the calling thread's allocations and frees counted; returns how many of
// either it made.
template <class F>
uint64_t allocationsOf(F&& fn) {
    const uint64_t before = Allocations() + Frees();
    CountAllocations(true);
    fn();
    CountAllocations(false);
    return Allocations() + Frees() - before;
}

// The voice payload of frame f of a tone, Opus-encoded.
std::vector<uint8_t> tonePayload(opus::Encoder& enc, size_t f) {
    std::vector<int16_t> pcm(kFrameSamples);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(6000 * std::sin(double(f * kFrameSamples + i) * 0.17));
    auto packet = enc.Encode(pcm);
    if (!packet) std::abort();
    std::vector<uint8_t> payload;
    appendVoicePayload(payload, *packet);
    return payload;
}

TEST_F(StationTest, SoundCallbacksAllocateNothing) {
    std::string text = configText();
    text.insert(text.rfind('}'), ",\"micGain\":150,\"speakerVolume\":50");
    auto s = make(text);
    ASSERT_TRUE(s);
    connect(*s);
    auto enc = opus::Encoder::Create();
    ASSERT_TRUE(enc);
    s->startVoice(std::make_unique<OpusRenderer>(*opus::Decoder::Create()));
    // The sound device's buffer, kept between periods as the device code keeps it.
    std::vector<int16_t> played;
    played.reserve(Playback::kPlayReserve);

    // Receiving: frames at their turns, frame 8 lost (recovered from frame 9's FEC),
    // frames 14 and 15 lost (concealed), then the talker's end and its courtesy tone.
    // The over is longer than the jitter's window of measure, so old arrivals leave it.
    s->talker(91, "Q0ABC", true);
    size_t heard = 0;
    uint64_t receiving = 0;
    for (size_t f = 0; f < 165; ++f) {
        if (f < 150 && f != 8 && f != 14 && f != 15)
            s->voice(tonePayload(*enc, f), uint32_t(f), 16, clock->Now(), false);
        if (f == 150) s->talker(91, "Q0ABC", false);
        receiving += allocationsOf([&] { s->TakePlayback(played); });
        heard += played.size();
        clock->Advance(20ms);
    }
    EXPECT_GE(heard, 150 * kFrameSamples) << "the over and its tone were not played";
    EXPECT_EQ(receiving, 0u) << "TakePlayback allocated or freed while receiving";

    // Transmitting: blocks of a 21 ms period through the gain, the meter and the ring,
    // each ringing the session's bell.
    clock->Advance(3s + 1ns);
    s->tick(clock->Now());
    chan::Waker session;
    auto bell = s->microphone().ready.Subscribe(session);
    s->HoldButton();
    ASSERT_TRUE(s->State().transmitting);
    const std::vector<int16_t> block(341, 1000);
    uint64_t transmitting = 0;
    for (int i = 0; i < 10; ++i) {
        transmitting += allocationsOf([&] {
            s->WriteMicrophone(block);
            s->TakePlayback(played);
        });
        EXPECT_TRUE(s->microphone().ready.TryTake());
        clock->Advance(21ms);
    }
    EXPECT_EQ(s->microphone().ring.size(), 10 * block.size());
    EXPECT_EQ(transmitting, 0u) << "the callbacks allocated or freed while transmitting";
}

// The session puts received frames into the playout buffer under the playback's lock,
// which the sound callback waits for: from the first frame of the first over, a Put
// allocates nothing, for frames up to the largest an Opus frame can be and as many as
// can be buffered ahead of the turn.
TEST(PlayoutMemory, PutAllocatesNothingFromTheFirstFrame) {
    Playout p;
    const std::vector<uint8_t> small(60, 1), largest(Playout::kPacketReserve, 2);
    const Time start = Time{std::chrono::sys_time<Duration>{} + 1000h, 1000h};
    uint64_t n = allocationsOf([&] {
        for (int64_t pos = 0; pos < Playout::kAhead; ++pos)
            p.Put(pos, pos % 2 ? largest : small, Time{start.wall + pos * 20ms, start.mono + pos * 20ms});
    });
    EXPECT_EQ(p.Buffered(), size_t(Playout::kAhead));
    EXPECT_EQ(n, 0u) << "Put allocated or freed";
}

}  // namespace
}  // namespace station::testing
