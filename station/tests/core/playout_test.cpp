// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/playout.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <string>
#include <vector>

namespace station {
namespace {

using namespace std::chrono_literals;

// Samples that tell what was played: a decoded packet n is 1000 + n, the FEC copy
// taken from packet n is 2000 + n, concealment 3000, silence 0, and a packet marked
// quiet decodes to the low level 10.
class Marks : public Renderer {
public:
    errors::Status Decode(std::span<const uint8_t> p, std::span<int16_t> out) override {
        if (p.empty()) return errors::fail("empty");
        std::ranges::fill(out, p.size() > 1 ? int16_t(10) : int16_t(1000 + p[0]));
        return {};
    }
    errors::Status Recover(std::span<const uint8_t> next, std::span<int16_t> out) override {
        if (next.empty()) return errors::fail("empty");
        std::ranges::fill(out, int16_t(2000 + next[0]));
        return {};
    }
    errors::Status Conceal(std::span<int16_t> out) override {
        std::ranges::fill(out, int16_t(3000));
        return {};
    }
};

}  // namespace

void PrintTo(const Playout::Counts& c, std::ostream* os) {
    *os << "played " << c.played << " recovered " << c.recovered << " concealed " << c.concealed << " silent "
        << c.silent << " late " << c.late << " duplicate " << c.duplicate << " shortened " << c.shortened
        << " inserted " << c.inserted;
}

namespace {

Time at(Duration d) { return Time{std::chrono::sys_time<Duration>{} + 1000h + d, 1000h + d}; }

std::vector<uint8_t> packet(int64_t pos, bool quiet = false) {
    std::vector<uint8_t> p{uint8_t(pos)};
    if (quiet) p.push_back(0);
    return p;
}

// "P3" decoded packet 3, "R3" recovered from packet 3, "C" concealment, "S" silence,
// "Q" a quiet frame; pieces shorter than a frame carry their length ("C/80").
std::string describe(const std::vector<int16_t>& pcm) {
    std::string out;
    size_t i = 0;
    while (i < pcm.size()) {
        const int16_t v = pcm[i];
        size_t n = 0;
        while (i + n < pcm.size() && pcm[i + n] == v && n < 320) ++n;
        std::string t = v == 0      ? "S"
                        : v == 10   ? "Q"
                        : v == 3000 ? "C"
                        : v >= 2000 ? "R" + std::to_string(v - 2000)
                                    : "P" + std::to_string(v - 1000);
        if (n != 320) t += "/" + std::to_string(n);
        out += (out.empty() ? "" : " ") + t;
        i += n;
    }
    return out;
}

struct Arrival {
    int64_t pos;
    int ms;
};

// Feeds the arrivals and pulls every 10 ms (from `offset`) up to `until`; the result
// lists "time:what" for every pull that handed something out.
struct Outcome {
    std::string played;
    Playout::Counts counts;
    Duration maxDelay{};
};

Outcome drive(Playout& p, const std::vector<Arrival>& in, int until, int endOverAt = -1, int offset = 0) {
    Marks marks;
    Outcome r;
    size_t next = 0;
    for (int t = offset; t <= until; t += 10) {
        while (next < in.size() && in[next].ms <= t) {
            p.Put(in[next].pos, packet(in[next].pos), at(std::chrono::milliseconds(in[next].ms)));
            ++next;
        }
        if (endOverAt >= 0 && t >= endOverAt && t - 10 < endOverAt) p.EndOver();
        std::vector<int16_t> out;
        p.Pull(at(std::chrono::milliseconds(t)), marks, out);
        r.maxDelay = std::max(r.maxDelay, p.Delay());
        if (!out.empty()) r.played += (r.played.empty() ? "" : " ") + std::to_string(t) + ":" + describe(out);
    }
    r.counts = p.counts();
    return r;
}

TEST(Playout, ArrivalPatterns) {
    struct Case {
        const char* name;
        std::vector<Arrival> in;
        int until;
        int endOverAt;
        int offset;
        std::string want;
        Duration maxDelay;
    };
    const Case cases[] = {
        {"in order, then the end of the over",
         {{0, 0}, {1, 20}, {2, 40}, {3, 60}},
         200,
         70,
         0,
         "0:P0 20:P1 40:P2 60:P3",
         0ms},
        {"talker stops without an end of over, pulls between turns",
         {{0, 0}, {1, 20}, {2, 40}, {3, 60}},
         200,
         -1,
         5,
         "5:P0 25:P1 45:P2 65:P3 85:C 105:C 125:C",
         0ms},
        {"a lost frame is concealed, the next plays at its turn",
         {{0, 0}, {1, 20}, {3, 60}, {4, 80}},
         100,
         90,
         0,
         "0:P0 20:P1 40:C 60:P3 80:P4",
         0ms},
        {"overtaken: recovered from the next packet, its own copy comes late and the delay grows",
         {{0, 0}, {1, 20}, {3, 38}, {2, 45}},
         100,
         70,
         0,
         "0:P0 20:P1 40:R3 60:C/80 70:P3",
         27ms},
        {"a late frame is dropped and the following ones get the longer delay",
         {{0, 0}, {1, 20}, {2, 55}, {3, 60}, {4, 80}},
         120,
         90,
         0,
         "0:P0 20:P1 40:C 60:C/240 80:P3 100:P4",
         15ms},
        {"a frame after its turn but before the pull plays and lengthens nothing",
         {{0, 0}, {1, 20}, {2, 43}, {3, 60}},
         120,
         70,
         5,
         "5:P0 25:P1 45:P2 65:P3",
         0ms},
        {"a duplicate plays once", {{0, 0}, {0, 5}, {1, 20}}, 40, 30, 0, "0:P0 20:P1", 0ms},
        {"a burst after a stall: two concealed, then silence until the delay is long enough",
         {{0, 0}, {1, 60}, {2, 60}, {3, 60}, {4, 80}},
         160,
         130,
         0,
         "0:P0 20:C 40:C 60:C 80:S 100:P3 120:P4",
         40ms},
        {"a frame far ahead starts the stream afresh",
         {{0, 0}, {1, 20}, {60, 30}, {61, 50}},
         80,
         60,
         0,
         "0:P0 20:P1 30:P60 50:P61",
         0ms},
        {"a copy of a frame of an ended stream is not played",
         {{0, 0}, {1, 20}, {0, 100}},
         200,
         30,
         0,
         "0:P0 20:P1",
         0ms},
    };
    for (const Case& c : cases) {
        Playout p;
        Outcome r = drive(p, c.in, c.until, c.endOverAt, c.offset);
        EXPECT_EQ(r.played, c.want) << c.name;
        EXPECT_EQ(r.maxDelay, c.maxDelay) << c.name;
        EXPECT_FALSE(p.Playing()) << c.name;
    }
}

TEST(Playout, CountsWhatHappenedToEachFrame) {
    Playout p;
    // 0 twice; 3 overtakes 2, so 2 comes from 3's FEC and its own copy is late; the
    // late copy adds 5 ms; 4 is missing; 5 plays.
    drive(p, {{0, 0}, {0, 5}, {1, 20}, {3, 38}, {2, 45}, {5, 100}}, 200, 110);
    Playout::Counts want;
    want.played = 4;
    want.duplicate = 1;
    want.recovered = 1;
    want.late = 1;
    want.concealed = 1;
    want.inserted = 80;
    EXPECT_EQ(p.counts(), want);
}

// Arrivals 20 ms apart with a delay drawn from [0, jitter]: the added delay follows
// the jitter and stays under the ceiling, and most frames play at their turn.
TEST(Playout, DelayFollowsTheJitterUnderTheCeiling) {
    struct Case {
        int jitterMs;
        Duration low, high;
    };
    for (const Case& c : {Case{0, 0ms, 0ms}, Case{30, 18ms, 35ms}, Case{60, 36ms, 65ms}, Case{400, 150ms, 200ms}}) {
        Playout p;
        std::vector<Arrival> in;
        uint32_t seed = 7;
        for (int64_t i = 0; i < 500; ++i) {
            seed = seed * 1103515245u + 12345u;
            const int d = c.jitterMs == 0 ? 0 : int((seed >> 8) % uint32_t(c.jitterMs + 1));
            in.push_back({i, int(i * 20) + d});
        }
        std::sort(in.begin(), in.end(), [](const Arrival& a, const Arrival& b) { return a.ms < b.ms; });
        Outcome r = drive(p, in, 500 * 20 + 100);
        SCOPED_TRACE(c.jitterMs);
        EXPECT_LE(r.maxDelay, Playout::kCeiling);
        const Duration settled = [&] {
            Playout q;
            Marks m;
            std::vector<int16_t> out;
            for (const Arrival& a : in) {
                if (a.ms > 9000) break;
                q.Put(a.pos, packet(a.pos), at(std::chrono::milliseconds(a.ms)));
                q.Pull(at(std::chrono::milliseconds(a.ms)), m, out);
            }
            return q.Delay();
        }();
        EXPECT_GE(settled, c.low);
        EXPECT_LE(settled, c.high);
        if (c.jitterMs <= 60) {
            const uint64_t missing = r.counts.concealed + r.counts.recovered + r.counts.silent;
            // About 3 % come later than the delay allows, and a few more at the start.
            EXPECT_LE(missing, 40u) << "of 500";
        }
    }
}

TEST(Playout, QuietFrameShortensTheDelayOnceTheSpikeIsOld) {
    Playout p;
    Marks m;
    std::vector<int16_t> out;
    auto step = [&](int64_t pos, int ms, bool quiet) {
        p.Put(pos, packet(pos, quiet), at(std::chrono::milliseconds(ms)));
        p.Pull(at(std::chrono::milliseconds(ms)), m, out);
    };
    // Frame 5 comes 40 ms late (after 6 and 7) and lengthens the delay by 40 ms.
    for (int64_t i = 0; i < 5; ++i) step(i, int(i * 20), false);
    step(6, 120, false);
    step(7, 140, false);
    step(5, 140, false);
    for (int64_t i = 8; i < 10; ++i) step(i, int(i * 20), false);
    EXPECT_EQ(p.Delay(), 40ms);
    // Loud frames keep it while the spike is within the measured window, and after.
    for (int64_t i = 10; i < 150; ++i) step(i, int(i * 20), false);
    EXPECT_EQ(p.Delay(), 40ms);
    EXPECT_EQ(p.counts().shortened, 0u);
    // Quiet frames give it back, one frame at a time, down to nothing added.
    for (int64_t i = 150; i < 160; ++i) step(i, int(i * 20), true);
    EXPECT_EQ(p.counts().shortened, 2u);
    EXPECT_EQ(p.Delay(), 0ms);
}

TEST(Playout, NextOverStartsWithHalfTheLastDelay) {
    Playout p;
    drive(p, {{0, 0}, {1, 20}, {2, 80}, {3, 80}, {4, 100}}, 200, 130);
    ASSERT_FALSE(p.Playing());
    Marks m;
    std::vector<int16_t> out;
    p.Put(40, packet(40), at(1000ms));
    EXPECT_EQ(p.Delay(), 20ms);  // 40 ms at the end of the last over
    p.Pull(at(1010ms), m, out);
    EXPECT_TRUE(out.empty());
    p.Pull(at(1020ms), m, out);
    EXPECT_EQ(describe(out), "P40");
}

TEST(Playout, ClearForgetsFramesAndDelay) {
    Playout p;
    drive(p, {{0, 0}, {1, 20}, {2, 80}, {3, 80}}, 90);
    ASSERT_TRUE(p.Playing());
    p.Clear();
    EXPECT_FALSE(p.Playing());
    EXPECT_EQ(p.Buffered(), 0u);
    EXPECT_EQ(p.counts(), Playout::Counts{});
    // A frame behind the old stream is a new start now, with no delay carried over.
    Marks m;
    std::vector<int16_t> out;
    p.Put(1, packet(1), at(5000ms));
    EXPECT_EQ(p.Delay(), 0ms);
    p.Pull(at(5000ms), m, out);
    EXPECT_EQ(describe(out), "P1");
}

// Five frames lost in the middle of an over while the speakers' pulls stalled: when the
// limit of concealment is reached the frames after the gap are already waiting. The
// gap turns into silence at the limit, and the stream goes on with them.
TEST(Playout, ConcealmentLimitInTheMiddleOfAStreamWithLaterFramesWaiting) {
    Playout p;
    Marks m;
    std::vector<int16_t> out;
    p.Put(0, packet(0), at(0ms));
    p.Put(1, packet(1), at(20ms));
    p.Pull(at(20ms), m, out);
    ASSERT_EQ(describe(out), "P0 P1");
    for (int64_t i = 7; i < 10; ++i) p.Put(i, packet(i), at(std::chrono::milliseconds(i * 20)));
    out.clear();
    p.Pull(at(180ms), m, out);
    EXPECT_EQ(describe(out), "C C C S R7 P7 P8 P9");
    EXPECT_TRUE(p.Playing());
    EXPECT_EQ(p.counts().concealed, 3u);
    EXPECT_EQ(p.counts().silent, 1u);
}

// Copies of a late frame arriving by the hundred thousand: the jitter measure keeps a
// bounded history, and the stream plays on as before.
TEST(Playout, AFloodOfLateCopiesKeepsTheHistoryBounded) {
    Playout p;
    Marks m;
    std::vector<int16_t> out;
    p.Put(0, packet(0), at(0ms));
    p.Put(1, packet(1), at(20ms));
    p.Pull(at(40ms), m, out);
    ASSERT_EQ(describe(out), "P0 P1 C");
    // Frame 2 missed its turn: each copy is measured as late.
    for (int i = 0; i < 200000; ++i) p.Put(2, packet(2), at(45ms));
    EXPECT_LE(p.Measured(), Playout::kHistoryMax);
    EXPECT_EQ(p.counts().late, 200000u);
    out.clear();
    p.Put(3, packet(3), at(60ms));
    p.Pull(at(60ms + p.Delay()), m, out);
    EXPECT_EQ(describe(out).substr(describe(out).size() - 2), "P3");
}

TEST(Playout, UnwrapTakesTheNearestPosition) {
    struct Case {
        int64_t last;
        uint32_t raw;
        int bits;
        int64_t want;
    };
    for (const Case& c : {Case{-1, 7, 16, 7}, Case{65535, 0, 16, 65536}, Case{65536 + 3, 65534, 16, 65534},
                          Case{10, 10 + 0x7FFF, 16, 10 + 0x7FFF},
                          // Half the space ahead is ahead: the datagram window takes it.
                          Case{32767, 65535, 16, 65535}, Case{10, 10 + 0x8001, 16, 10 + 0x8001 - 65536},
                          Case{131072 + 5, 3, 16, 131072 + 3}, Case{0xFFFFFFFFll, 1, 32, 0x100000001ll},
                          Case{0x100000000ll, 0xFFFFFFFFu, 32, 0xFFFFFFFFll}}) {
        Playout p;
        if (c.last >= 0) p.Put(c.last, packet(c.last), at(0ms));
        EXPECT_EQ(p.Unwrap(c.raw, c.bits), c.want) << c.last << " " << c.raw;
    }
}

}  // namespace
}  // namespace station
