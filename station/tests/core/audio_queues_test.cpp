// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <numeric>
#include <thread>

#include "station/cipher.hpp"
#include "station/session.hpp"
#include "station/tests/core/core_fixture.hpp"
#include "station/tests/played.hpp"

namespace station::testing {
namespace {

class AudioQueues : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        s = makeConfigured();
        ASSERT_TRUE(s);
    }
    void transmit() {
        connect(*s);
        s->HoldButton();
        ASSERT_TRUE(s->State().transmitting);
    }
    size_t queued() { return s->microphone().ring.size(); }
    std::shared_ptr<Station> s;
};

TEST_F(AudioQueues, MicrophoneSendsWholeFramesOnly) {
    VoicePath voice(*s);
    transmit();
    std::vector<int16_t> block(250, 100);
    s->WriteMicrophone(std::span(block).first(100));
    EXPECT_TRUE(voice.take().empty());
    s->WriteMicrophone(block);
    auto got = voice.take();
    ASSERT_EQ(got.size(), 1u);
    // Plain voice datagram: type 101, client ID, sequence, then u16 length and the packet.
    const auto& d = got[0];
    ASSERT_GE(d.size(), 8u);
    EXPECT_EQ(d[0] << 8 | d[1], 101);
    EXPECT_EQ(d[2] << 8 | d[3], 7);
    size_t len = static_cast<size_t>(d[6] << 8 | d[7]);
    EXPECT_EQ(d.size(), 8 + len);
    EXPECT_GT(len, 0u);
    // The 30 samples left over go out, padded, when the over ends.
    s->ReleaseButton();
    EXPECT_EQ(voice.types(), (std::vector<uint16_t>{101, 102}));

    // Whole frames leave nothing behind.
    s->HoldButton();
    s->WriteMicrophone(std::vector<int16_t>(960, -200));
    EXPECT_EQ(voice.take().size(), 3u);
    s->ReleaseButton();
    EXPECT_EQ(voice.types(), (std::vector<uint16_t>{102}));
}

TEST_F(AudioQueues, MicrophoneDropsWhenNotTransmitting) {
    std::vector<int16_t> block(640, 1);
    struct {
        const char* name;
        bool connected;
        std::function<void(Station&)> setup;  // before the button is held
        bool hold;
    } cases[] = {
        {"room busy", true, [](Station& st) { st.talker(91, "Q1AB", true); }, true},
        {"form open", true, [](Station& st) { st.OpenConfig(); }, true},
        {"fatal", true, [](Station& st) { st.fatal("F", std::nullopt); }, true},
        {"key released", true, [](Station&) {}, false},
        {"not connected", false, [](Station&) {}, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        s = makeConfigured();
        VoicePath voice(*s);
        if (c.connected) connect(*s);
        c.setup(*s);
        if (c.hold) s->HoldButton();
        ASSERT_FALSE(s->State().transmitting);
        s->WriteMicrophone(block);
        EXPECT_EQ(queued(), 0u);
        EXPECT_TRUE(voice.take().empty());
    }
}

TEST_F(AudioQueues, MicrophoneWithoutEncoderOrSocketJustEmpties) {
    for (bool socket : {true, false}) {
        SCOPED_TRACE(socket ? "no encoder" : "no socket");
        s = makeConfigured();
        VoicePath voice(*s, false);
        if (!socket)
            voice.link = std::make_unique<VoiceLink>(s->clock(), nullptr, net::Addr{}, 7, *opus::Encoder::Create());
        transmit();
        s->WriteMicrophone(std::vector<int16_t>(500, 1));
        voice.pump();
        EXPECT_EQ(queued(), 0u);
        EXPECT_TRUE(voice.take().empty());
    }
}

TEST_F(AudioQueues, ReleaseSendsTheLastPartialFrameThenFlush) {
    VoicePath voice(*s);
    transmit();
    std::vector<int16_t> block(100, 9);
    s->WriteMicrophone(block);
    s->ReleaseButton();
    EXPECT_EQ(voice.types(), (std::vector<uint16_t>{101, 102}));
    EXPECT_EQ(queued(), 0u);
}

// The ring between the capture callback and the session never blocks: a block that does
// not fit is dropped whole, and what fits is taken out in order.
TEST_F(AudioQueues, MicrophoneRingDropsWhatDoesNotFit) {
    SampleRing<1024> ring;
    std::vector<int16_t> in(1000);
    std::iota(in.begin(), in.end(), int16_t{1});
    EXPECT_TRUE(ring.push(in));
    EXPECT_FALSE(ring.push(std::vector<int16_t>(25, 7)));
    EXPECT_TRUE(ring.push(std::vector<int16_t>(24, 7)));
    std::vector<int16_t> out(600);
    EXPECT_EQ(ring.pop(out), 600u);
    EXPECT_EQ(out[599], 600);
    EXPECT_TRUE(ring.push(std::vector<int16_t>(600, 8)));  // wraps around the end
    out.assign(2000, 0);
    ASSERT_EQ(ring.pop(out), 400u + 24 + 600);
    EXPECT_EQ(out[399], 1000);
    EXPECT_EQ(out[400], 7);
    EXPECT_EQ(out[424], 8);
    EXPECT_EQ(out[1023], 8);
    EXPECT_EQ(ring.size(), 0u);
}

// Neither the station nor the sound callbacks wait for the activity log: with its write
// stuck (a pipe nobody reads) entries are still taken and both callbacks return at once.
TEST_F(AudioQueues, CallbacksDoNotWaitForAStuckLogWrite) {
    const std::string fifo = dir.file("log.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    s = make(configText(fifo, true));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->State().detail, "Idle") << "the log is open";
    const int pipeSize = ::fcntl(reader, F_GETPIPE_SZ);
    VoicePath voice(*s);
    transmit();
    // More lines than the pipe holds: the log's write blocks.
    std::atomic<bool> logged{false};
    std::jthread logger([&] {
        for (int i = 0; i < 4 * pipeSize / 1000; ++i) s->log(std::string(1000, 'x'));
        logged = true;
    });
    // The pipe is (nearly: it fills by pages) full and the writer waits.
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        return ::ioctl(reader, FIONREAD, &n) == 0 && n >= pipeSize - 8192;
    }));
    EXPECT_TRUE(eventually([&] { return logged.load(); }, 2s)) << "the station waited for the log";
    auto callbacks = std::async(std::launch::async, [&] {
        s->WriteMicrophone(std::vector<int16_t>(640, 5));
        (void)played(*s);
    });
    EXPECT_EQ(callbacks.wait_for(2s), std::future_status::ready) << "a callback waited for the log";
    // Let the log's writes finish.
    std::vector<char> sink(1 << 16);
    while (!log->WaitWritten(0ms)) {
        if (::read(reader, sink.data(), sink.size()) <= 0) std::this_thread::yield();
    }
    logger.join();
    callbacks.wait();
    ::close(reader);
    EXPECT_EQ(voice.take().size(), 2u) << "the samples reached the session";
}

// One thread writes as the capture callback does, another takes as the session does:
// every sample arrives once, in order, or its block is dropped whole.
TEST_F(AudioQueues, MicrophoneRingAcrossThreads) {
    SampleRing<4096> ring;
    constexpr int kBlocks = 20000;
    std::jthread producer([&] {
        std::vector<int16_t> block(160);
        for (int b = 0; b < kBlocks; ++b) {
            std::fill(block.begin(), block.end(), int16_t(b));
            while (!ring.push(block)) std::this_thread::yield();
        }
    });
    std::vector<int16_t> out(333);
    int16_t last = 0;
    size_t total = 0;
    while (total < size_t(kBlocks) * 160) {
        size_t n = ring.pop(out);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_GE(out[i], last);
            last = out[i];
        }
        total += n;
        if (n == 0) std::this_thread::yield();
    }
    EXPECT_EQ(last, int16_t(kBlocks - 1));
}

TEST_F(AudioQueues, TakePlaybackHandsOutWhatIsDueOnce) {
    connect(*s);
    s->startVoice(std::make_unique<MarkDecoder>());
    for (int i = 0; i < 3; ++i) hear(*s, i, int16_t(100 + i));
    auto got = played(*s);
    ASSERT_EQ(got.size(), 320u);
    EXPECT_EQ(got[0], 100);
    EXPECT_TRUE(played(*s).empty());
    clock->Advance(40ms);
    got = played(*s);
    ASSERT_EQ(got.size(), 640u);
    EXPECT_EQ(got[0], 101);
    EXPECT_EQ(got[639], 102);
    EXPECT_TRUE(played(*s).empty());
}

// Voice payloads as the session gets them (length, Opus packet), for positions 0, 1, ...
std::vector<std::vector<uint8_t>> voicePayloads(size_t n) {
    auto enc = opus::Encoder::Create();
    if (!enc) std::abort();
    std::vector<std::vector<uint8_t>> out;
    std::vector<int16_t> pcm(320);
    for (size_t f = 0; f < n; ++f) {
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(6000 * std::sin(double(f * 320 + i) * 0.17));
        auto p = enc->Encode(pcm);
        if (!p) std::abort();
        std::vector<uint8_t> payload{uint8_t(p->size() >> 8), uint8_t(p->size())};
        payload.insert(payload.end(), p->begin(), p->end());
        out.push_back(std::move(payload));
    }
    return out;
}

TEST_F(AudioQueues, ReceivedBurstPlaysOneFrameAtEachTurn) {
    connect(*s);
    auto payloads = voicePayloads(3);
    s->startVoice(std::make_unique<OpusRenderer>(*opus::Decoder::Create()));
    for (size_t i = 0; i < payloads.size(); ++i) s->voice(payloads[i], uint32_t(i), 16, clock->Now(), false);
    EXPECT_EQ(s->nextDue(), std::optional<Time>(clock->Now() + 3s + 1ns)) << "the room is busy until the silence";
    EXPECT_EQ(played(*s).size(), 320u);
    EXPECT_TRUE(played(*s).empty());
    clock->Advance(19ms);
    EXPECT_TRUE(played(*s).empty());
    clock->Advance(1ms);
    EXPECT_EQ(played(*s).size(), 320u);
    clock->Advance(40ms);  // the third frame, then the first concealed turn
    EXPECT_EQ(played(*s).size(), 640u);
}

TEST_F(AudioQueues, PushToTalkDiscardsVoiceWaitingForItsTurn) {
    connect(*s);
    s->startVoice(std::make_unique<MarkDecoder>());
    for (int i = 0; i < 3; ++i) hear(*s, i, 5);
    clock->Advance(3s + 1ns);
    s->tick(clock->Now());  // the talker's silence ends the busy room
    s->HoldButton();
    ASSERT_TRUE(s->State().transmitting);
    EXPECT_TRUE(played(*s).empty()) << "nothing plays while transmitting";
    s->ReleaseButton();
    clock->Advance(40ms);
    EXPECT_TRUE(played(*s).empty()) << "what waited before the press is gone";
    hear(*s, 10, 6);
    EXPECT_EQ(played(*s).size(), 320u);
}

// Power of one frequency in a block (Goertzel).
double power(std::span<const int16_t> x, double hz) {
    const double w = 2 * std::cos(2 * M_PI * hz / 16000);
    double s1 = 0, s2 = 0;
    for (int16_t v : x) {
        const double s0 = v + w * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - w * s1 * s2;
}

// A lost datagram in received voice whose pitch changes at every frame around the loss:
// what plays at its turn is the lost frame, from the next packet's FEC, not the next
// frame decoded early.
TEST_F(AudioQueues, ALostFramePlaysFromTheNextPacketsCopyOfIt) {
    constexpr size_t kLost = 30;
    constexpr double kBefore = 300, kLostHz = 1200, kNext = 2400;
    auto enc = opus::Encoder::Create();
    ASSERT_TRUE(enc);
    std::vector<std::vector<uint8_t>> payloads;
    double phase = 0;
    for (size_t f = 0; f <= kLost + 1; ++f) {
        const double hz = f < kLost ? kBefore : f == kLost ? kLostHz : kNext;
        std::vector<int16_t> pcm(320);
        for (auto& v : pcm) {
            v = int16_t(8000 * std::sin(phase));
            phase += 2 * M_PI * hz / 16000;
        }
        auto p = enc->Encode(pcm);
        ASSERT_TRUE(p);
        std::vector<uint8_t> payload;
        appendVoicePayload(payload, *p);
        payloads.push_back(std::move(payload));
    }
    connect(*s);
    s->startVoice(std::make_unique<OpusRenderer>(*opus::Decoder::Create()));
    // Each frame at its turn, except that the one after the lost frame comes a frame
    // early: it waits when the lost one's turn comes.
    std::vector<int16_t> heard;
    for (size_t f = 0; f <= kLost + 1; ++f) {
        if (f < kLost) s->voice(payloads[f], uint32_t(f), 16, clock->Now(), false);
        if (f == kLost) s->voice(payloads[kLost + 1], uint32_t(kLost + 1), 16, clock->Now(), false);
        auto got = played(*s);
        heard.insert(heard.end(), got.begin(), got.end());
        clock->Advance(20ms);
    }
    ASSERT_EQ(playback->stats().counts.recovered, 1u);
    ASSERT_GE(heard.size(), (kLost + 1) * 320);
    // The second half of the lost frame's turn, past the codec's look-ahead.
    auto turn = std::span<const int16_t>(heard).subspan(kLost * 320 + 160, 160);
    EXPECT_GT(power(turn, kLostHz), 4 * power(turn, kNext));
    EXPECT_GT(power(turn, kLostHz), 4 * power(turn, kBefore));
}

// Datagrams that overtook each other on the way: one behind the acceptance window is
// still played from its own packet when its turn has not come, and changes nothing else.
TEST_F(AudioQueues, OvertakenVoicePlaysFromItsOwnPacket) {
    struct Case {
        const char* name;
        bool sealed;
        std::vector<uint32_t> order;  // positions in arrival order (all at once)
        bool corrupt;                 // the overtaken one fails its tag
        uint64_t played, recovered;
    };
    const Case cases[] = {
        {"plain, in order", false, {0, 1, 2}, false, 3, 0},
        {"plain, 2 before 1", false, {0, 2, 1}, false, 3, 0},
        {"sealed, 2 before 1", true, {0, 2, 1}, false, 3, 0},
        {"sealed, 2 before 1 with a bad tag", true, {0, 2, 1}, true, 2, 1},
    };
    auto payloads = voicePayloads(3);
    const Bytes key(16, 0x42), prefix(6, 0x24);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = makeConfigured();
        connect(*st);
        st->startVoice(std::make_unique<OpusRenderer>(*opus::Decoder::Create()));
        VoiceLink link(*clock, nullptr, net::Addr{}, 7, opus::Encoder{});
        if (c.sealed) link.seal(prefix, key);
        Bytes scratch;
        for (uint32_t pos : c.order) {
            Bytes d;
            if (c.sealed) {
                Bytes plain;
                appendU16(plain, 101);
                plain.insert(plain.end(), payloads[pos].begin(), payloads[pos].end());
                d = *sealDatagram(key, prefix, 0, pos, counterAAD(pos), plain);
                if (c.corrupt && pos == 1) d.back() ^= 1;
            } else {
                appendU16(d, 101);
                appendU16(d, 7);
                appendU16(d, uint16_t(pos));
                d.insert(d.end(), payloads[pos].begin(), payloads[pos].end());
            }
            auto r = link.receive(d, false, scratch);
            if (r.kind != VoiceLink::Received::Dropped) {
                st->voice(r.payload, r.raw, r.bits, clock->Now(), r.kind == VoiceLink::Received::Behind);
            }
        }
        for (int i = 0; i < 3; ++i) {
            (void)played(*st);
            clock->Advance(20ms);
        }
        auto p = playback->stats();
        EXPECT_EQ(p.counts.played, c.played);
        EXPECT_EQ(p.counts.recovered, c.recovered);
        // The window is where the newest datagram left it: the one after it counts, the
        // newest again does not.
        const uint32_t newest = *std::max_element(c.order.begin(), c.order.end());
        Bytes again;
        if (c.sealed) {
            Bytes plain{0, 1};
            again = *sealDatagram(key, prefix, 0, newest, counterAAD(newest), plain);
        } else {
            appendU16(again, 1);
            appendU16(again, 7);
            appendU16(again, uint16_t(newest));
        }
        EXPECT_NE(link.receive(again, false, scratch).kind, VoiceLink::Received::Counted);
        Bytes next;
        if (c.sealed) {
            Bytes plain{0, 1};
            next = *sealDatagram(key, prefix, 0, newest + 1, counterAAD(newest + 1), plain);
        } else {
            appendU16(next, 1);
            appendU16(next, 7);
            appendU16(next, uint16_t(newest + 1));
        }
        EXPECT_EQ(link.receive(next, false, scratch).kind, VoiceLink::Received::Counted);
    }
}

// After a long stall (nobody took the playback) the speakers get at most the cap, and
// the newest voice: the stale part of the stream is dropped, not played late.
TEST_F(AudioQueues, PlaybackAfterAStallIsCappedToTheNewest) {
    const size_t frames = Playback::kPlayCap / 320 + 20;
    connect(*s);
    s->startVoice(std::make_unique<MarkDecoder>());
    for (size_t i = 0; i < frames; ++i) {
        if (i > 0) clock->Advance(20ms);
        hear(*s, int64_t(i), int16_t(i));
    }
    auto got = played(*s);
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.size(), Playback::kPlayCap);
    EXPECT_EQ(got.back(), int16_t(frames - 1));
    EXPECT_GT(got.front(), 20) << "the oldest frames went";
}

}  // namespace
}  // namespace station::testing
