// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <new>
#include <optional>

using namespace station;

namespace {

// A reader over fixed bytes whose end reports "EOF" like a closed stream.
class BytesReader : public ByteReader {
public:
    explicit BytesReader(Bytes b) : b_(b.begin(), b.end()) {}
    errors::Status ReadFull(std::span<uint8_t> out) override {
        static const errors::Error eof("EOF");
        if (b_.empty() && !out.empty()) return errors::fail(eof);
        if (b_.size() < out.size()) return errors::fail(errUnexpectedEOF());
        for (auto& x : out) {
            x = b_.front();
            b_.pop_front();
        }
        return {};
    }

private:
    std::deque<uint8_t> b_;
};

class Recorder : public ByteWriter {
public:
    errors::Status Write(std::span<const uint8_t> b) override {
        // One entry per call, so a test can see how the output was split and not just its bytes.
        writes.emplace_back(b.begin(), b.end());
        return {};
    }
    std::vector<Bytes> writes;
};

// Sizes of the allocations made on this thread while counting is on.
thread_local bool countAllocs = false;
// operator new uses this without a null check, so it has to point at a live vector before
// countAllocs is turned on and until it is off again.
thread_local std::vector<size_t>* allocSizes = nullptr;

// `len` is written as given and not taken from `rest`, so a test can announce 10 bytes and supply
// 3. It counts the two type bytes and the payload, but not its own four bytes.
Bytes frameBytes(uint32_t len, Bytes rest) {
    Bytes b;
    appendU32(b, len);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

}  // namespace

// Counts allocations for the frame reader's test; plain malloc and free otherwise.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
    if (countAllocs) {
        countAllocs = false;  // recording must not count itself
        allocSizes->push_back(n);
        countAllocs = true;
    }
    // malloc(0) may return null, which would look like exhaustion here, while new has to return a
    // usable pointer even for size 0.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete have to hand it to
// free. The library's default array forms call these, so arrays are covered too.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

TEST(Frame, WriteFrameIsHeaderThenTypeAndPayloadInTwoWrites) {
    Recorder r;
    Bytes payload{0x00, 0x00, 0x00, 0x2A};
    ASSERT_TRUE(writeFrame(r, kMsgSelectTalkGroup, payload));
    ASSERT_EQ(r.writes.size(), 2u);
    EXPECT_EQ(r.writes[0], (Bytes{0, 0, 0, 6}));
    EXPECT_EQ(r.writes[1], (Bytes{0, 106, 0, 0, 0, 0x2A}));
}

TEST(Frame, VersionWireOffersMajorDotZero) {
    EXPECT_EQ(versionWire(2), (Bytes{0, 2, 0, 0}));
    EXPECT_EQ(versionWire(3), (Bytes{0, 3, 0, 0}));
}

TEST(Frame, ReadFrameLimits) {
    struct Case {
        const char* name;
        uint32_t len;
        uint32_t max;
        std::string err;  // empty: accepted
    } cases[] = {
        {"type only", 2, 64, ""},
        {"zero", 0, 64, "frame length 0"},
        {"one", 1, 64, "frame length 1"},
        {"pre-login 64 ok", 64, 64, ""},
        {"pre-login 65", 65, 64, "frame length 65"},
        {"after login 32768", 32768, 32768, ""},
        {"after login 32769", 32769, 32768, "frame length 32769"},
    };
    for (const auto& c : cases) {
        // Lengths 0 and 1 cannot hold the two-byte type, so they are refused on the header alone
        // and no body is supplied. In the others the second byte makes the big-endian type 7.
        Bytes body(c.len >= 2 ? c.len : 0, 0);
        if (c.len >= 2) body[1] = 7;
        BytesReader r(frameBytes(c.len, body));
        auto f = readFrameMax(r, c.max);
        if (c.err.empty()) {
            ASSERT_TRUE(f) << c.name << ": " << f.error().text();
            EXPECT_EQ(f->type, 7) << c.name;
            // The limit is inclusive and covers the type: length 64 under limit 64 passes with a
            // body of 62 bytes, and 65 fails.
            EXPECT_EQ(f->body.size(), c.len - 2) << c.name;
        } else {
            ASSERT_FALSE(f) << c.name;
            EXPECT_EQ(f.error().text(), c.err) << c.name;
        }
    }
}

// A reader that raises the limit while the frame's length is on its way, as the session
// does on kMsgLoginOK while the frame reader waits for the next frame.
TEST(Frame, LimitRaisedWhileWaitingAppliesToTheNextFrame) {
    class Raising : public ByteReader {
    public:
        Raising(Bytes b, std::atomic<uint32_t>& max) : in_(std::move(b)), max_(max) {}
        errors::Status ReadFull(std::span<uint8_t> out) override {
            // Raised before the header bytes are handed over, so readFrameMax passes this test
            // only if it looks at the limit after the length has arrived. A value loaded before
            // the read would still be kPreLoginMax.
            max_.store(kFrameMax);
            return in_.ReadFull(out);
        }

    private:
        BytesReader in_;
        // A reference, so the store changes the same object that readFrameMax was given.
        std::atomic<uint32_t>& max_;
    };
    std::atomic<uint32_t> max{kPreLoginMax};
    Bytes body(300, 0);
    Raising r(frameBytes(300, body), max);
    auto f = readFrameMax(r, max);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->body.size(), 298u);
}

TEST(Frame, ReadFrameAllocatesOnceTheFrameLength) {
    BytesReader warmUp(Bytes{});  // the reader's end-of-stream error is made on first use
    (void)readFrameMax(warmUp, kFrameMax);
    for (uint32_t len : {2u, 3u, 64u, 32768u}) {
        Bytes body(len, 0x5A);
        body[0] = 0;
        body[1] = 9;
        BytesReader r(frameBytes(len, body));
        std::vector<size_t> sizes;
        // Room made beforehand, so that recording a size does not make the vector grow in the
        // middle of operator new.
        sizes.reserve(16);
        allocSizes = &sizes;
        countAllocs = true;
        auto f = readFrameMax(r, kFrameMax);
        // Turned off before the assertions, whose own allocations would otherwise be counted, and
        // before `sizes` goes out of scope.
        countAllocs = false;
        ASSERT_TRUE(f) << len;
        EXPECT_EQ(f->type, 9);
        EXPECT_EQ(f->body, Bytes(body.begin() + 2, body.end())) << len;
        // One allocation of the full length means that type and body share a buffer: for length 64
        // a single 64, not a separate 62 for the body.
        EXPECT_EQ(sizes, std::vector<size_t>{len}) << len;
    }
}

TEST(Frame, ReadFrameTruncation) {
    // The stream ends at three places: before any byte, which is an orderly "EOF"; after 2 of the
    // 4 length bytes; and after 3 of 10 announced bytes. The last two are cut frames and give the
    // other error.
    BytesReader empty(Bytes{});
    auto f = readFrameMax(empty, 64);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "EOF");
    BytesReader half(Bytes{0, 0});
    f = readFrameMax(half, 64);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(errUnexpectedEOF()));
    BytesReader shortBody(frameBytes(10, Bytes{0, 1, 2}));
    f = readFrameMax(shortBody, 64);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(errUnexpectedEOF()));
}

TEST(Primitives, StringCountBeyondDataFailsWithoutConsuming) {
    Bytes b{0, 5, 'a', 'b'};
    std::span<const uint8_t> in(b);
    auto s = parseString(in);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "unexpected EOF");
    // The count promises 5 bytes and 2 follow, so the span keeps all 4, the count included. On
    // success the span moves past what was read: 2 + 2 of 5 bytes, leaving 1.
    EXPECT_EQ(in.size(), 4u);
    Bytes ok{0, 2, 'h', 'i', 9};
    std::span<const uint8_t> in2(ok);
    EXPECT_EQ(parseString(in2).value(), "hi");
    EXPECT_EQ(in2.size(), 1u);
}

TEST(Primitives, StringListFailureLeavesInput) {
    Bytes b{0, 2, 0, 1, 'A', 0, 3, 'B'};
    std::span<const uint8_t> in(b);
    EXPECT_FALSE(parseStringList(in));
    // "A" was already parsed when the second string, promising 3 bytes with 1 left, fails. The
    // caller's span must still stand at the start of the list.
    EXPECT_EQ(in.size(), b.size());
}

TEST(Messages, DowngradeNeedsExactlyFourBytes) {
    auto v = parseVersion(Bytes{0, 3, 0, 0});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 3);
    EXPECT_EQ(v->minor, 0);
    EXPECT_FALSE(parseVersion(Bytes{0, 3, 0, 0, 0}));
    EXPECT_FALSE(parseVersion(Bytes{0, 3, 0}));
}

TEST(Messages, ServerInfoCodecs) {
    Bytes b;
    appendU16(b, 0);
    appendU16(b, 0x1234);
    appendU16(b, 0);  // empty list
    appendU16(b, 2);
    appendString(b, "PCM");
    appendString(b, "OPUS");
    b.push_back(0xFF);  // ignored
    auto si = parseServerInfo(b);
    ASSERT_TRUE(si);
    EXPECT_EQ(si->clientID, 0x1234);
    EXPECT_TRUE(hasOPUS(si->codecs));
    // The codec name is matched by exact case.
    EXPECT_FALSE(hasOPUS({"opus", "Opus"}));
    // Five bytes end halfway through the station list's count, which occupies the fifth and sixth.
    b.resize(5);
    EXPECT_FALSE(parseServerInfo(b));
}

TEST(Messages, IgnoredPayloadValidation) {
    auto strs = [](int n) {
        Bytes b;
        for (int i = 0; i < n; ++i) appendString(b, "x");
        return b;
    };
    struct Case {
        uint16_t type;
        Bytes body;
        bool ok;
    } cases[] = {
        {kMsgInfo112, {0, 2, 1, 2, 3, 4, 5, 6}, true},
        {kMsgInfo112, {0, 2, 1, 2, 3, 4, 5}, false},
        {kMsgInfo112, {0, 2, 1, 2, 3, 4, 5, 6, 7}, false},
        {kMsgInfo113, {0, 1, 9, 9}, true},
        {kMsgInfo113, {0, 1, 9}, false},
        {kMsgInfo109, {1, 2, 3}, false},
        {kMsgInfo109, {1, 2, 3, 4, 5, 6}, true},
        {kMsgInfo110, strs(3), true},
        {kMsgInfo110, strs(2), false},
        {kMsgInfo102, strs(1), true},
        {kMsgInfo103, {0, 4, 'a'}, false},
        {kMsgInfo101, {0, 1, 0, 1, 'z'}, true},
        {kMsgInfo101, {0, 2, 0, 1, 'z'}, false},
        {kMsgTalkerStart, {}, true},  // not a validated type
    };
    for (const auto& c : cases) {
        auto s = unpackIgnored(c.type, c.body);
        EXPECT_EQ(bool(s), c.ok) << "type " << c.type << " size " << c.body.size();
        if (!s) {
            EXPECT_EQ(s.error().text(), "unexpected EOF");
        }
    }
}

TEST(Messages, TalkGroupSelectionIsBigEndian32) {
    EXPECT_EQ(selectTalkGroupWire(91), (Bytes{0, 0, 0, 91}));
    EXPECT_EQ(selectTalkGroupWire(0x01020304), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(selectTalkGroupWire(4294967295u), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(Voice, PayloadIsLengthThenPacketAppended) {
    Bytes out{0xAA};
    // Appends after what the buffer already holds, so the leading 0xAA has to survive.
    appendVoicePayload(out, Bytes{1, 2, 3});
    EXPECT_EQ(out, (Bytes{0xAA, 0, 3, 1, 2, 3}));
    Bytes big(300, 7);
    Bytes enc;
    appendVoicePayload(enc, big);
    ASSERT_EQ(enc.size(), 302u);
    EXPECT_EQ(enc[0], 1);
    // 300 is 1 * 256 + 44, so the length bytes are 1 and 44, and the total is 2 + 300 = 302.
    EXPECT_EQ(enc[1], 44);
    auto back = parseVoicePayload(enc);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(back->begin(), back->end(), big.begin(), big.end()));
}

TEST(Voice, PayloadParsing) {
    struct Case {
        const char* name;
        Bytes payload;
        // nullopt means that the payload is refused, while an empty Bytes means an accepted packet
        // of length zero; the test keeps the two apart by comparing has_value first.
        std::optional<Bytes> packet;
    } cases[] = {
        {"empty", {}, std::nullopt},
        {"half a length", {0}, std::nullopt},
        {"empty packet", {0, 0}, Bytes{}},
        {"exact", {0, 2, 9, 8}, Bytes{9, 8}},
        {"trailing bytes ignored", {0, 1, 9, 8, 7}, Bytes{9}},
        {"one byte short", {0, 3, 9, 8}, std::nullopt},
        {"length beyond the datagram", {0xFF, 0xFF, 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parseVoicePayload(c.payload);
        ASSERT_EQ(got.has_value(), c.packet.has_value());
        if (got) {
            EXPECT_EQ(Bytes(got->begin(), got->end()), *c.packet);
        }
    }
}
