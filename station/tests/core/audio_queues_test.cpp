#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>

#include "station/cipher.hpp"
#include "station/session.hpp"
#include "station/tests/core/core_fixture.hpp"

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
        ASSERT_TRUE(s->State().Transmitting);
    }
    size_t micSize() {
        std::lock_guard l(s->mu);
        return s->mic.size();
    }
    void queuePlay(size_t n) {
        std::vector<int16_t> v(n);
        std::iota(v.begin(), v.end(), int16_t{0});
        std::lock_guard l(s->mu);
        s->appendPlayLocked(v);
    }
    std::shared_ptr<Station> s;
};

TEST_F(AudioQueues, MicrophoneSendsWholeFramesOnly) {
    VoicePath voice(*s);
    transmit();
    std::vector<int16_t> block(250, 100);
    s->WriteMicrophone(std::span(block).first(100));
    EXPECT_TRUE(voice.take().empty());
    EXPECT_EQ(micSize(), 100u);
    s->WriteMicrophone(block);
    auto got = voice.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(micSize(), 30u);
    // Plain voice datagram: type 101, client ID, sequence, then u16 length and the packet.
    const auto& d = got[0];
    ASSERT_GE(d.size(), 8u);
    EXPECT_EQ(d[0] << 8 | d[1], 101);
    EXPECT_EQ(d[2] << 8 | d[3], 7);
    size_t len = static_cast<size_t>(d[6] << 8 | d[7]);
    EXPECT_EQ(d.size(), 8 + len);
    EXPECT_GT(len, 0u);

    std::vector<int16_t> big(960, -200);
    {
        std::lock_guard l(s->mu);
        s->mic.clear();
    }
    s->WriteMicrophone(big);
    EXPECT_EQ(voice.take().size(), 3u);
    EXPECT_EQ(micSize(), 0u);
}

TEST_F(AudioQueues, MicrophoneDropsWhenNotTransmitting) {
    VoicePath voice(*s);
    std::vector<int16_t> block(640, 1);
    struct {
        const char* name;
        std::function<void(Station&)> setup;
    } cases[] = {
        {"room busy", [](Station& st) { st.roomBusy = true; }},
        {"form open", [](Station& st) { st.configOpen = true; }},
        {"fatal", [](Station& st) { st.fatal = "F"; }},
        {"key released", [](Station& st) { st.buttonHeld = false; }},
        {"no encoder", [](Station& st) { st.enc.Close(); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard l(s->mu);
            s->state.Connection = kConnected;
            s->buttonHeld = true;
            s->mic.assign(100, 3);
            c.setup(*s);
        }
        s->WriteMicrophone(block);
        EXPECT_EQ(micSize(), 0u);
        EXPECT_TRUE(voice.take().empty());
    }
}

TEST_F(AudioQueues, MicrophoneWithoutSocketJustEmpties) {
    transmit();
    std::vector<int16_t> block(500, 1);
    s->WriteMicrophone(block);
    EXPECT_EQ(micSize(), 0u);
}

TEST_F(AudioQueues, ReleaseSendsTheLastPartialFrameThenFlush) {
    VoicePath voice(*s);
    transmit();
    std::vector<int16_t> block(100, 9);
    s->WriteMicrophone(block);
    s->ReleaseButton();
    EXPECT_EQ(voice.types(), (std::vector<uint16_t>{101, 102}));
    EXPECT_EQ(micSize(), 0u);
}

TEST_F(AudioQueues, TakePlaybackHandsOutEverythingOnce) {
    queuePlay(700);
    auto got = s->TakePlayback();
    ASSERT_EQ(got.size(), 700u);
    EXPECT_EQ(got[699], 699);
    EXPECT_TRUE(s->TakePlayback().empty());
}

TEST_F(AudioQueues, TakePlaybackWhileTransmittingDiscards) {
    transmit();
    queuePlay(320);  // arrives while talking (onPlain would drop it; the queue still must not leak it)
    EXPECT_TRUE(s->TakePlayback().empty());
    s->ReleaseButton();
    EXPECT_TRUE(s->TakePlayback().empty());  // what was queued before the release is gone
    queuePlay(320);
    EXPECT_EQ(s->TakePlayback().size(), 320u);
}

TEST_F(AudioQueues, WaitPlaybackTakesExactlyN) {
    std::stop_source src;
    queuePlay(700);
    auto none = s->WaitPlayback(src.get_token(), 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    auto got = s->WaitPlayback(src.get_token(), 640);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 640u);
    EXPECT_EQ((*got)[639], 639);
    std::lock_guard l(s->mu);
    ASSERT_EQ(s->play.size(), 60u);
    EXPECT_EQ(s->play[0], 640);
}

TEST_F(AudioQueues, WaitPlaybackWaitsForSamplesOrTheContext) {
    std::stop_source src;
    std::jthread feeder([&] {
        for (int i = 0; i < 3; ++i) {
            std::vector<int16_t> frame(320, 1);
            std::lock_guard l(s->mu);
            s->appendPlayLocked(frame);
            s->publish();
        }
    });
    auto got = s->WaitPlayback(src.get_token(), 960);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 960u);
    feeder.join();

    std::jthread stopper([&] { src.request_stop(); });
    auto r = s->WaitPlayback(src.get_token(), 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(errContextCanceled()));
}

// Voice payloads as onPlain gets them (length, Opus packet), for positions 0, 1, ...
std::vector<std::vector<uint8_t>> voicePayloads(size_t n) {
    auto enc = opus::NewEncoder();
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
    {
        std::lock_guard l(s->mu);
        s->dec = std::move(*opus::NewDecoder());
        for (size_t i = 0; i < payloads.size(); ++i) s->onPlain(101, payloads[i], clock->Now(), int64_t(i));
        EXPECT_TRUE(s->roomBusy);
    }
    EXPECT_EQ(s->TakePlayback().size(), 320u);
    EXPECT_TRUE(s->TakePlayback().empty());
    clock->Advance(19ms);
    EXPECT_TRUE(s->TakePlayback().empty());
    clock->Advance(1ms);
    EXPECT_EQ(s->TakePlayback().size(), 320u);
    clock->Advance(40ms);  // the third frame, then the first concealed turn
    EXPECT_EQ(s->TakePlayback().size(), 640u);
}

TEST_F(AudioQueues, PushToTalkDiscardsVoiceWaitingForItsTurn) {
    connect(*s);
    auto payloads = voicePayloads(3);
    {
        std::lock_guard l(s->mu);
        s->dec = std::move(*opus::NewDecoder());
        for (size_t i = 0; i < payloads.size(); ++i) s->onPlain(101, payloads[i], clock->Now(), int64_t(i));
        s->roomBusy = false;  // the talker stopped
    }
    EXPECT_EQ(s->TakePlayback().size(), 320u);
    s->HoldButton();
    ASSERT_TRUE(s->State().Transmitting);
    s->ReleaseButton();
    clock->Advance(40ms);
    EXPECT_TRUE(s->TakePlayback().empty());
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
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Framed framed(std::make_shared<net::TcpConn>(fds[0]), kFrameMax);
    ::close(fds[1]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = makeConfigured();
        connect(*st);
        std::vector<Bytes> dgrams;
        {
            std::lock_guard l(st->mu);
            st->dec = std::move(*opus::NewDecoder());
            st->clientID = 7;
            st->secure = c.sealed;
            st->udpKey.assign(16, 0x42);
            st->ivPrefix.assign(6, 0x24);
            for (uint32_t pos : c.order) {
                Bytes d;
                if (c.sealed) {
                    Bytes plain;
                    appendU16(plain, 101);
                    plain.insert(plain.end(), payloads[pos].begin(), payloads[pos].end());
                    d = *sealDatagram(st->udpKey, st->ivPrefix, 0, pos, counterAAD(pos), plain);
                    if (c.corrupt && pos == 1) d.back() ^= 1;
                } else {
                    appendU16(d, 101);
                    appendU16(d, 7);
                    appendU16(d, uint16_t(pos));
                    d.insert(d.end(), payloads[pos].begin(), payloads[pos].end());
                }
                dgrams.push_back(std::move(d));
            }
        }
        SessionLink link;
        Time deadline;
        for (const Bytes& d : dgrams) ASSERT_TRUE(st->onUDP(framed, d, link, deadline, clock->Now()));
        for (int i = 0; i < 3; ++i) {
            (void)st->TakePlayback();
            clock->Advance(20ms);
        }
        std::lock_guard l(st->mu);
        EXPECT_EQ(st->playout.counts().played, c.played);
        EXPECT_EQ(st->playout.counts().recovered, c.recovered);
        // The window is where the newest datagram left it.
        const uint32_t newest = *std::max_element(c.order.begin(), c.order.end());
        EXPECT_EQ(c.sealed ? st->rxCounter : st->rxSeq, newest + 1);
    }
}

TEST_F(AudioQueues, PlaybackQueueIsCappedDroppingTheOldest) {
    const size_t cap = Station::kPlayCap;
    queuePlay(cap - 100);
    std::vector<int16_t> frame(320, 7);
    {
        std::lock_guard l(s->mu);
        s->appendPlayLocked(frame);
        ASSERT_EQ(s->play.size(), cap);
        EXPECT_EQ(s->play[0], 220);  // the 220 oldest samples went
        EXPECT_EQ(s->play.back(), 7);
        std::vector<int16_t> huge(cap + 5, 1);
        huge.back() = 2;
        s->appendPlayLocked(huge);
        EXPECT_EQ(s->play.size(), cap);
        EXPECT_EQ(s->play.back(), 2);
    }
}

}  // namespace
}  // namespace station::testing
