// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "internal/gcm64/gcm.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using gcm64::Bytes;

Bytes hex(std::string_view s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return out;
}

// The text must decode to at most 12 bytes, since the copy is bounded by the source alone. A
// shorter one leaves zeros at the end.
gcm64::IVBytes ivOf(std::string_view s) {
    Bytes b = hex(s);
    gcm64::IVBytes iv{};
    std::copy(b.begin(), b.end(), iv.begin());
    return iv;
}

// Published AES-GCM test vectors (test cases 1-4, 10 and 16 of the GCM proposal submitted
// to NIST), with the tags cut to 8 bytes.
struct Vector {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* aad;
    const char* ciphertext;
    // The whole tag. The tests cut it for seal and open and use all of it for the full instance.
    const char* tag16;
};

const Vector kVectors[] = {
    {"tc1_empty", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"tc2_zero_block", "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"tc3_aes128", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657b"
     "a637b391aafd255",
     "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973"
     "d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"tc4_aes128_aad", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657b"
     "a637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973"
     "d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"tc10_aes192_aad", "feffe9928665731c6d6a8f9467308308feffe9928665731c", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657b"
     "a637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9c"
     "cda2710",
     "2519498e80f1478f37ba55bd6d27618c"},
    {"tc16_aes256_aad", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657b"
     "a637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0ab"
     "cc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

class PublishedVectors : public testing::TestWithParam<Vector> {};

TEST_P(PublishedVectors, SealAndOpenMatchTruncatedTag) {
    const Vector& v = GetParam();
    Bytes key = hex(v.key), pt = hex(v.plaintext), aad = hex(v.aad), ct = hex(v.ciphertext);
    Bytes tag = hex(v.tag16);
    // resize keeps the front, which is the leftmost 8 bytes that seal returns.
    tag.resize(gcm64::kTagSize);
    auto iv = ivOf(v.iv);

    auto sealed = gcm64::seal(key, iv, pt, aad);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(sealed->ciphertext, ct);
    EXPECT_EQ(sealed->tag, tag);

    // Sealing is deterministic: the same key, IV and data must give the same bytes, with nothing
    // carried over from the first call.
    auto again = gcm64::seal(key, iv, pt, aad);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ciphertext, sealed->ciphertext);
    EXPECT_EQ(again->tag, sealed->tag);

    auto opened = gcm64::open(key, iv, tag, ct, aad);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, pt);

    // The full instance gives the whole 16-byte tag of the standard.
    auto aead = gcm64::full(key);
    ASSERT_TRUE(aead);
    auto whole = aead->Seal(iv, pt, aad);
    ASSERT_TRUE(whole);
    // Seal returns one buffer, so the expected value is the ciphertext with the tag appended.
    Bytes expect = ct;
    Bytes tag16 = hex(v.tag16);
    expect.insert(expect.end(), tag16.begin(), tag16.end());
    EXPECT_EQ(*whole, expect);
}

// The lambda names each case after its entry, as in
// Gcm/PublishedVectors.SealAndOpenMatchTruncatedTag/tc1_empty, so that a failure shows which
// vector broke.
INSTANTIATE_TEST_SUITE_P(Gcm, PublishedVectors, testing::ValuesIn(kVectors),
                         [](const testing::TestParamInfo<Vector>& i) { return std::string(i.param.name); });

TEST(IV, LaysOutPrefixClientIDAndCounter) {
    const Bytes prefix = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    EXPECT_EQ(gcm64::makeIV(prefix, 0x0102, 5),
              (gcm64::IVBytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x01, 0x02, 0x00, 0x00, 0x00, 0x05}));
    // The bytes within each number differ, so a swapped byte order would show.
    EXPECT_EQ(gcm64::makeIV(prefix, 0xFFEE, 0xDEADBEEF),
              (gcm64::IVBytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xFF, 0xEE, 0xDE, 0xAD, 0xBE, 0xEF}));
    // A short prefix leaves zeros; a long one is cut and then overwritten from byte 6.
    EXPECT_EQ(gcm64::makeIV(Bytes{0x11, 0x22}, 0, 1), (gcm64::IVBytes{0x11, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    // With ID and counter zero, a prefix byte left over after byte 5 would be seen as 0x77.
    Bytes longPrefix(20, 0x77);
    EXPECT_EQ(gcm64::makeIV(longPrefix, 0x0000, 0),
              (gcm64::IVBytes{0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0, 0, 0, 0, 0, 0}));
}

// A sealed voice-sized message that each tamper case changes one bit of.
class Tamper : public testing::Test {
protected:
    Bytes key = hex("feffe9928665731c6d6a8f9467308308");
    gcm64::IVBytes iv = gcm64::makeIV(Bytes{1, 2, 3, 4, 5, 6}, 0x0102, 7);
    Bytes aad = {0x00, 0x00, 0x00, 0x07};
    // 33 bytes, two AES blocks and one byte more, so the tests also reach a partial last block.
    Bytes plaintext = hex("0065001cfeedfacedeadbeeffeedfacedeadbeefabaddad2000102030405060708");
    Bytes tag, ciphertext;

    // Runs before each test of the fixture. A failed ASSERT here makes googletest skip the test
    // body, so the tests can rely on tag and ciphertext being filled.
    void SetUp() override {
        auto s = gcm64::seal(key, iv, plaintext, aad);
        ASSERT_TRUE(s);
        tag = s->tag;
        ciphertext = s->ciphertext;
        ASSERT_EQ(tag.size(), gcm64::kTagSize);
        ASSERT_EQ(ciphertext.size(), plaintext.size());
    }

    // what and bit serve only the failure message. ASSERT_FALSE returns from this helper but not
    // from its caller, so a loop goes on to the next bit after a failure.
    void expectTagError(const gcm64::IVBytes& i, const Bytes& t, const Bytes& c, const Bytes& a, const char* what,
                        size_t bit) {
        auto r = gcm64::open(key, i, t, c, a);
        ASSERT_FALSE(r) << what << " bit " << bit << " accepted";
        EXPECT_EQ(r.error().text(), "tag") << what << " bit " << bit;
    }
};

TEST_F(Tamper, UntouchedOpens) {
    auto r = gcm64::open(key, iv, tag, ciphertext, aad);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, plaintext);
}

TEST_F(Tamper, EveryBitOfEveryInputIsAuthenticated) {
    for (size_t bit = 0; bit < aad.size() * 8; ++bit) {
        Bytes a = aad;
        // Flips one bit per round: bit 13 is in byte 13 / 8 = 1, with the mask 1 << 5 = 0x20.
        a[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        expectTagError(iv, tag, ciphertext, a, "aad", bit);
    }
    // The IV is not passed as additional data, yet the tag depends on it, so each of its 96 bits
    // must matter.
    for (size_t bit = 0; bit < iv.size() * 8; ++bit) {
        auto i = iv;
        i[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        expectTagError(i, tag, ciphertext, aad, "iv", bit);
    }
    for (size_t bit = 0; bit < tag.size() * 8; ++bit) {
        Bytes t = tag;
        t[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        expectTagError(iv, t, ciphertext, aad, "tag", bit);
    }
    // 33 bytes give 264 rounds, and a changed ciphertext bit has to be refused rather than
    // returned as a changed plaintext bit.
    for (size_t bit = 0; bit < ciphertext.size() * 8; ++bit) {
        Bytes c = ciphertext;
        c[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        expectTagError(iv, tag, c, aad, "ciphertext", bit);
    }
    // Dropping or adding data is tampering too.
    expectTagError(iv, tag, Bytes(ciphertext.begin(), ciphertext.end() - 1), aad, "short ciphertext", 0);
    // GCM pads additional data with zeros to a full block, so 4 bytes and the same 4 with a zero
    // added fill the block alike. The length that GCM hashes as well tells them apart.
    Bytes longer = aad;
    longer.push_back(0);
    expectTagError(iv, tag, ciphertext, longer, "long aad", 0);
}

TEST_F(Tamper, WrongTagLengthsAreRefusedBeforeAnyCipherWork) {
    Bytes full16 = tag;
    // Only makes room; the copy below replaces all 16 bytes.
    full16.resize(16);
    auto aead = gcm64::full(key);
    ASSERT_TRUE(aead);
    auto whole = aead->Seal(iv, plaintext, aad);
    ASSERT_TRUE(whole);
    std::copy(whole->end() - 16, whole->end(), full16.begin());  // the true 16-byte tag

    // 15 bytes is no AES key length, so a key looked at first would give "aes: invalid key size
    // 15" instead of "tag".
    const Bytes badKey(15, 0);
    // Lengths 7, 16 and 0. The bytes present are all correct, so the length alone must cause the
    // refusal.
    for (const Bytes& t : {Bytes(tag.begin(), tag.begin() + 7), full16, Bytes{}}) {
        auto r = gcm64::open(key, iv, t, ciphertext, aad);
        ASSERT_FALSE(r) << t.size();
        EXPECT_EQ(r.error().text(), "tag");
        // Checked before the key: even an unusable key gives "tag".
        auto rk = gcm64::open(badKey, iv, t, ciphertext, aad);
        ASSERT_FALSE(rk);
        EXPECT_EQ(rk.error().text(), "tag");
    }
}

// The full-tag instance takes any leftmost 8 to 16 bytes of the true tag and nothing
// shorter, even a true prefix (a short tag is easy to forge).
TEST_F(Tamper, FullOpenTakesTagPrefixesOfEightToSixteenBytes) {
    auto aead = gcm64::full(key);
    ASSERT_TRUE(aead);
    auto whole = aead->Seal(iv, plaintext, aad);
    ASSERT_TRUE(whole);
    const Bytes trueTag(whole->end() - 16, whole->end());
    // Runs across both limits: 7 to 8 and 16 to 17.
    for (size_t n = 0; n <= 17; ++n) {
        Bytes t(n, 0);  // the true tag's leftmost n bytes; the 17th is a zero
        // The min keeps the copy inside trueTag when n is 17.
        std::copy_n(trueTag.begin(), std::min<size_t>(n, 16), t.begin());
        auto r = aead->Open(iv, t, ciphertext, aad);
        if (n >= 8 && n <= 16) {
            ASSERT_TRUE(r) << n << ": " << r.error().text();
            EXPECT_EQ(*r, plaintext) << n;
        } else {
            ASSERT_FALSE(r) << n << "-byte tag accepted";
            EXPECT_EQ(r.error().text(), "tag") << n;
        }
    }
}

TEST(Gcm, EmptyPlaintextSealsToTagOnly) {
    const Bytes key(16, 0x42);
    auto iv = gcm64::makeIV(Bytes{9, 9, 9, 9, 9, 9}, 1, 0);
    const Bytes aad = {0, 0, 0, 0, 0, 1};
    auto s = gcm64::seal(key, iv, {}, aad);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tag.size(), 8u);
    EXPECT_TRUE(s->ciphertext.empty());
    auto o = gcm64::open(key, iv, s->tag, {}, aad);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->empty());
    Bytes bad = s->tag;
    // With no ciphertext the tag still vouches for aad, so one flipped bit must be refused here
    // too.
    bad[0] ^= 1;
    auto b = gcm64::open(key, iv, bad, {}, aad);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), "tag");
}

// Open must equal the described construction: plaintext = ciphertext XOR key stream
// (the seal of zeros), accepted when resealing it gives the received tag.
TEST(Gcm, OpenMatchesKeyStreamConstruction) {
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
    auto iv = gcm64::makeIV(Bytes{0xC0, 0xFF, 0xEE, 0, 1, 2}, 0x4321, 99);
    const Bytes aad = {0, 0, 0, 99};
    const Bytes ciphertext = hex("00112233445566778899aabbccddeeff0102030405060708090a0b0c");
    // Encryption XORs the data with the key stream, and zero XOR k is k, so this ciphertext is the
    // key stream itself.
    auto stream = gcm64::seal(key, iv, Bytes(ciphertext.size(), 0), aad);
    ASSERT_TRUE(stream);
    Bytes plaintext(ciphertext.size());
    for (size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = ciphertext[i] ^ stream->ciphertext[i];
    // The tag from the zero message covers a different ciphertext. Sealing the recovered plaintext
    // gives the tag that belongs to this one, and must also lead back to the same ciphertext.
    auto resealed = gcm64::seal(key, iv, plaintext, aad);
    ASSERT_TRUE(resealed);
    ASSERT_EQ(resealed->ciphertext, ciphertext);

    auto opened = gcm64::open(key, iv, resealed->tag, ciphertext, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);
}

TEST(Gcm, KeySizes) {
    auto iv = gcm64::makeIV({}, 0, 0);
    for (size_t n : {16u, 24u, 32u}) {
        Bytes key(n, 1);
        auto s = gcm64::seal(key, iv, Bytes{1, 2, 3}, {});
        ASSERT_TRUE(s) << n;
        EXPECT_TRUE(gcm64::open(key, iv, s->tag, s->ciphertext, {})) << n;
    }
    // An empty key and lengths just beside valid ones. seal and open must pass on the error text
    // of full unchanged.
    for (size_t n : {0u, 15u, 17u, 33u}) {
        Bytes key(n, 1);
        const std::string want = "aes: invalid key size " + std::to_string(n);
        auto f = gcm64::full(key);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().text(), want);
        auto s = gcm64::seal(key, iv, Bytes{1}, {});
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), want);
        // The tag has the right length of 8, so open gets past that check and reaches the key.
        auto o = gcm64::open(key, iv, Bytes(8, 0), Bytes{1}, {});
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().text(), want);
    }
}

}  // namespace
