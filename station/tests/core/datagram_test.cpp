// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Acceptance of sealed voice datagrams: the replay window over the 32-bit counter.
#include <gtest/gtest.h>

#include <cstdint>

#include "station/cipher.hpp"
#include "station/tests/core/core_fixture.hpp"

namespace station::testing {
namespace {

using Bytes = std::vector<uint8_t>;

class SealedWindow : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        link = std::make_unique<VoiceLink>(*clock, nullptr, net::Addr{}, 7, opus::Encoder{});
        link->seal(prefix, key);
    }
    // A datagram sealed as the reflector seals it (client ID 0 in the IV).
    Bytes sealed(uint32_t counter) {
        Bytes plain = {0, 1};
        return *sealDatagram(key, prefix, 0, counter, counterAAD(counter), plain);
    }
    bool accepts(uint32_t counter) {
        Bytes scratch;
        return link->receive(sealed(counter), false, scratch).kind == VoiceLink::Received::Counted;
    }
    const Bytes key = Bytes(16, 0x42), prefix = Bytes(6, 0x17);
    std::unique_ptr<VoiceLink> link;
};

TEST_F(SealedWindow, TheLastCounterClosesTheWindowInsteadOfWrapping) {
    ASSERT_TRUE(accepts(0xFFFFFFF0u));
    ASSERT_TRUE(accepts(0xFFFFFFFFu));
    for (uint32_t counter : {0xFFFFFFFFu, 0xFFFFFFF0u, 0u, 1u, 0x7FFFFFFFu}) {
        EXPECT_FALSE(accepts(counter)) << "counter " << counter << " accepted after the last one";
    }
}

// A copy of a datagram already taken, plain or sealed, is dropped before it is opened
// or handed on: the positions of the span behind the window are remembered once taken.
// Forgeries cost their one decryption and take nothing.
TEST_F(StationTest, RepeatsAreDroppedBeforeAnyDecryption) {
    const Bytes key(16, 0x42), prefix(6, 0x17);
    for (bool sealedLink : {true, false}) {
        SCOPED_TRACE(sealedLink ? "sealed" : "plain");
        VoiceLink link(*clock, nullptr, net::Addr{}, 7, opus::Encoder{});
        if (sealedLink) link.seal(prefix, key);
        auto make = [&](uint32_t pos) {
            Bytes d;
            if (sealedLink) {
                Bytes plain = {0, 101, 0, 1, 0xAA};
                return *sealDatagram(key, prefix, 0, pos, counterAAD(pos), plain);
            }
            appendU16(d, 101);
            appendU16(d, 7);
            appendU16(d, uint16_t(pos));
            d.insert(d.end(), {0, 1, 0xAA});
            return d;
        };
        Bytes scratch;
        auto kind = [&](const Bytes& d) { return link.receive(d, false, scratch).kind; };
        using R = VoiceLink::Received;
        ASSERT_EQ(kind(make(10)), R::Counted);
        ASSERT_EQ(kind(make(8)), R::Behind);
        const uint64_t opened = link.opens();
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(kind(make(10)), R::Dropped);
            ASSERT_EQ(kind(make(8)), R::Dropped);
        }
        EXPECT_EQ(link.opens(), opened);
        if (sealedLink) {
            Bytes forged = make(9);
            forged.back() ^= 1;
            EXPECT_EQ(kind(forged), R::Dropped);
            EXPECT_EQ(link.opens(), opened + 1);
        }
        EXPECT_EQ(kind(make(9)), R::Behind);
        EXPECT_EQ(kind(make(9)), R::Dropped);
        // The window moves on and keeps what was taken behind it.
        ASSERT_EQ(kind(make(14)), R::Counted);
        EXPECT_EQ(kind(make(10)), R::Dropped);
        EXPECT_EQ(kind(make(8)), R::Dropped);
        EXPECT_EQ(kind(make(11)), R::Behind);
        EXPECT_EQ(kind(make(11)), R::Dropped);
        // A jump past the span forgets it; what is now behind is new.
        ASSERT_EQ(kind(make(200)), R::Counted);
        EXPECT_EQ(kind(make(199)), R::Behind);
        EXPECT_EQ(kind(make(14)), R::Dropped);  // too far behind
    }
}

// The last transmit counter of a key is used once; then nothing more is sent (a counter
// used again would repeat an IV) and the link says so, for the session to end.
TEST_F(StationTest, TheLastTransmitCounterEndsTheVoiceInsteadOfWrapping) {
    auto s = makeConfigured();
    VoicePath voice(*s);
    voice.link->seal(Bytes(6, 0x17), Bytes(16, 0x42), 0xFFFFFFFE);
    connect(*s);
    s->HoldButton();
    s->WriteMicrophone(std::vector<int16_t>(320 * 3, 1000));
    std::vector<uint32_t> counters;
    for (auto& d : voice.take())
        counters.push_back(uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]);
    EXPECT_EQ(counters, (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF}));
    EXPECT_TRUE(voice.link->exhausted());
    s->WriteMicrophone(std::vector<int16_t>(320, 1000));
    s->ReleaseButton();
    EXPECT_TRUE(voice.take().empty()) << "no voice and no end of voice past the last counter";
}

}  // namespace
}  // namespace station::testing
