// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The voice datagram path, plain (v2) and sealed (v3 under a fixed key), on arbitrary
// datagram sequences. Input: byte 0 (bit 0: sealed; bit 1: the registration answer is
// still awaited), then operations, each an opcode byte and its operands:
//   0  raw datagram: 16-bit length, bytes;
//   1  sealed by the reflector: 32-bit counter, 16-bit length, plaintext (v3 only);
//   2  the last sealed datagram again (a replay);
//   3  the last sealed datagram with one bit flipped: 16-bit bit index.
// Properties: a plain datagram counts only when it is six bytes or longer, carries our
// client ID and a sequence number not behind the last one, and then moves the sequence
// on; a sealed one counts only when it authenticates under the key and its counter is
// not behind the window, never twice and never after a bit flip; played voice comes in
// whole frames only, and never from a datagram that was dropped.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_station.hpp"
#include "internal/opus/opus.hpp"
#include "station/cipher.hpp"
#include "station/session.hpp"
#include "internal/net/net.hpp"

using namespace station;
using fuzzing::check;
using Span = std::span<const uint8_t>;

namespace {

const Bytes kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const Bytes kPrefix = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6};
constexpr uint16_t kClientID = 0x0102;

struct Cursor {
    const uint8_t* d;
    size_t n;
    size_t i = 0;
    bool take(size_t k) { return n - i >= k; }
    uint8_t u8() { return d[i++]; }
    uint16_t u16() {
        uint16_t v = uint16_t(d[i] << 8 | d[i + 1]);
        i += 2;
        return v;
    }
    uint32_t u32() {
        uint32_t v = uint32_t(d[i]) << 24 | uint32_t(d[i + 1]) << 16 | uint32_t(d[i + 2]) << 8 | d[i + 3];
        i += 4;
        return v;
    }
    Bytes bytes(size_t k) {
        k = std::min(k, n - i);
        Bytes b(d + i, d + i + k);
        i += k;
        return b;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool sealed = data[0] & 1;
    const bool registering = sealed && (data[0] & 2);
    auto rig = fuzzing::makeRig(sealed ? 3 : 2);
    Station& st = *rig->st;
    // The session's voice link as it stands once the voice socket is open, judging what
    // arrives; what it accepts goes to the station as the session hands it on.
    VoiceLink link(st.clock(), nullptr, net::Addr{}, kClientID, opus::Encoder{});
    if (sealed) link.seal(kPrefix, kKey);
    st.startVoice(std::make_unique<OpusRenderer>(*opus::Decoder::Create()));
    Cursor c{data, size, 1};
    Bytes last, scratch;
    std::vector<uint32_t> seen;  // counters of sealed datagrams that counted
    bool lastTaken = false;      // the latest genuine datagram was counted or taken behind
    // What the window must be: the next sequence number, the next counter.
    uint16_t seqModel = 0;
    uint64_t rxModel = 0;
    int ops = 0;
    while (c.take(1) && ops++ < 64) {
        const uint8_t op = c.u8() & 3;
        Bytes d;
        bool genuine = false;
        uint32_t counter = 0;
        if (op == 0) {
            if (!c.take(2)) break;
            d = c.bytes(c.u16());
        } else if (op == 1) {
            if (!sealed || !c.take(6)) continue;
            counter = c.u32();
            Bytes plain = c.bytes(c.u16());
            auto s = sealDatagram(kKey, kPrefix, 0, counter, counterAAD(counter), plain);
            check(s.has_value(), "sealing failed");
            d = std::move(*s);
            last = d;
            genuine = true;
        } else if (op == 2) {
            if (last.empty()) continue;
            d = last;
        } else {
            if (last.empty() || !c.take(2)) continue;
            d = last;
            const size_t bit = c.u16() % (d.size() * 8);
            d[bit / 8] ^= uint8_t(1u << (bit % 8));
        }

        auto r = link.receive(d, registering, scratch);
        const bool counted = r.kind == VoiceLink::Received::Counted;
        const bool taken = r.kind != VoiceLink::Received::Dropped;
        if (op == 2) check(!lastTaken || !taken, "a copy of a datagram already taken was taken again");
        if (op == 1) lastTaken = taken;
        if (op == 2) lastTaken = lastTaken || taken;
        const bool isVoice = r.type == uint16_t(UdpType::Voice);
        if (r.kind != VoiceLink::Received::Dropped && isVoice && !registering) {
            st.voice(r.payload, r.raw, r.bits, st.clock().Now(), r.kind == VoiceLink::Received::Behind);
        }
        // The clock stands still: what plays now came from this datagram, whole frames.
        std::vector<int16_t> played;
        st.TakePlayback(played);
        check(played.size() % opus::kFrameSamples == 0, "played voice grew by a partial frame");
        if (r.kind == VoiceLink::Received::Dropped)
            check(played.empty(), "voice played from a datagram that did not count");
        if (!sealed) {
            const bool valid = d.size() >= 6 && uint16_t(d[2] << 8 | d[3]) == kClientID &&
                               uint16_t(uint16_t(d[4] << 8 | d[5]) - seqModel) <= 0x7FFF;
            check(counted == valid, "plain datagram judged against its rules");
            if (counted) seqModel = uint16_t((d[4] << 8 | d[5]) + 1);
            continue;
        }
        if (op == 3) check(!counted, "a datagram with a flipped bit counted");
        if (!counted) continue;
        const uint32_t got = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
        for (uint32_t old : seen) check(got != old, "a sealed datagram counted twice");
        check(got >= rxModel, "a sealed datagram behind the window counted");
        rxModel = uint64_t(got) + 1;
        if (genuine) check(got == counter, "counter misread");
        check(openDatagram(kKey, kPrefix, 0, got, Span(d).subspan(0, 4), Span(d).subspan(4, 8), Span(d).subspan(12))
                  .has_value(),
              "a datagram counted that does not authenticate");
        seen.push_back(got);
    }
    return 0;
}
