// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/cipher.hpp"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

class Datagram : public testing::Test {
protected:
    const Bytes key = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
    const Bytes prefix = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

    // Splits a datagram the way a receiver does and opens it.
    errors::Result<Bytes> openAs(const Bytes& d, size_t aadLen, uint16_t clientID, uint32_t counter) {
        std::span<const uint8_t> s(d);
        // The spans only view d, and d must hold at least aadLen + 8 bytes, because first and
        // subspan do no bounds check of their own.
        return station::openDatagram(key, prefix, clientID, counter, s.first(aadLen), s.subspan(aadLen, 8),
                                     s.subspan(aadLen + 8));
    }
};

TEST_F(Datagram, RegistrationIsSixteenBytesWithClearHeader) {
    const auto aad = station::registrationAAD(0x1234);
    const Bytes plaintext = {0x00, 0x01};  // type kUDPHeartbeat, no payload
    auto d = station::sealDatagram(key, prefix, 0x1234, 0, aad, plaintext);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_EQ(d->size(), 16u);
    EXPECT_EQ(Bytes(d->begin(), d->begin() + 6), (Bytes{0, 0, 0, 0, 0x12, 0x34}));

    auto opened = openAs(*d, 6, 0x1234, 0);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plaintext);

    // The IV binds the counter and the sender's client ID: the reflector's direction
    // (client ID 0) or another counter cannot open it.
    for (auto [id, ctr] : {std::pair<uint16_t, uint32_t>{0, 0}, {0x1234, 1}}) {
        auto r = openAs(*d, 6, id, ctr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "tag");
    }
}

TEST_F(Datagram, DataDatagramLayoutAndRoundTrip) {
    EXPECT_EQ(station::counterAAD(0x01020304), (std::array<uint8_t, 4>{1, 2, 3, 4}));
    const Bytes plaintext = {0x00, 0x65, 0x00, 0x03, 0xAA, 0xBB, 0xCC};
    // One below the largest 32-bit value, so all four counter bytes are in use.
    const uint32_t counter = 0xFFFFFFFE;
    auto d = station::sealDatagram(key, prefix, 0x0042, counter, station::counterAAD(counter), plaintext);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 4 + 8 + plaintext.size());
    EXPECT_EQ(Bytes(d->begin(), d->begin() + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_NE(Bytes(d->begin() + 12, d->end()), plaintext);

    auto opened = openAs(*d, 4, 0x0042, counter);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);

    Bytes tampered = *d;
    tampered[3] ^= 0x01;  // the clear counter is authenticated
    // The counter argument is unchanged, so the IV still matches and the altered header byte alone
    // makes the tag fail.
    auto bad = openAs(tampered, 4, 0x0042, counter);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "tag");
}

TEST_F(Datagram, KeyErrorsPassThrough) {
    // AES takes keys of 16, 24 or 32 bytes; the error names the rejected length.
    const Bytes shortKey(10, 0);
    auto s = station::sealDatagram(shortKey, prefix, 1, 1, station::counterAAD(1), Bytes{0, 1});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "aes: invalid key size 10");
    // Opening with a bad key reports the key error, not "tag".
    auto o = station::openDatagram(shortKey, prefix, 1, 1, station::counterAAD(1), Bytes(8, 0), Bytes{0, 1});
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), "aes: invalid key size 10");
}

}  // namespace
