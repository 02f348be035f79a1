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
// new, never twice and never after a bit flip; played voice grows by whole frames only.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_station.hpp"
#include "internal/opus/opus.hpp"
#include "station/cipher.hpp"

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
    auto rig = fuzzing::makeRig(sealed ? 3 : 2);
    Station& st = *rig->st;
    {
        std::lock_guard l(st.mu);
        st.clientID = kClientID;
        st.dec = std::move(*opus::NewDecoder());
        st.secure = sealed;
        st.udpWait = sealed && (data[0] & 2);
        st.rxCounter = 0;
        st.rxSeq = 0;
        if (sealed) {
            st.udpKey = kKey;
            st.ivPrefix = kPrefix;
        }
    }
    SessionLink link;
    Cursor c{data, size, 1};
    Bytes last;
    std::vector<uint32_t> seen;  // counters of sealed datagrams that counted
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

        uint16_t seqBefore;
        uint64_t rxBefore;
        size_t playBefore;
        {
            std::lock_guard l(st.mu);
            seqBefore = st.rxSeq;
            rxBefore = st.rxCounter;
            playBefore = st.play.size();
        }
        const Time now = st.clock().Now();
        Time deadline{};
        auto s = st.onUDP(*rig->framed, d, link, deadline, now);
        rig->drain();
        check(s.has_value(), "a datagram ended the session");
        // onUDP moves the datagram deadline exactly when a datagram counts.
        const bool counted = deadline != Time{};
        std::lock_guard l(st.mu);
        check(st.play.size() >= playBefore && (st.play.size() - playBefore) % opus::FrameSamples == 0,
              "played voice grew by a partial frame");
        if (!counted) {
            check(st.play.size() == playBefore, "voice played from a datagram that did not count");
            check(st.rxSeq == seqBefore && st.rxCounter == rxBefore, "a datagram that did not count moved the window");
        }
        if (!sealed) {
            const bool valid = d.size() >= 6 && uint16_t(d[2] << 8 | d[3]) == kClientID &&
                               uint16_t(uint16_t(d[4] << 8 | d[5]) - seqBefore) <= 0x7FFF;
            check(counted == valid, "plain datagram judged against its rules");
            if (counted) check(st.rxSeq == uint16_t((d[4] << 8 | d[5]) + 1), "sequence not moved on");
            continue;
        }
        if (op == 3) check(!counted, "a datagram with a flipped bit counted");
        if (!counted) continue;
        const uint32_t got = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
        for (uint32_t old : seen) check(got != old, "a sealed datagram counted twice");
        if (genuine) check(got == counter, "counter misread");
        check(openDatagram(kKey, kPrefix, 0, got, Span(d).subspan(0, 4), Span(d).subspan(4, 8),
                           Span(d).subspan(12))
                  .has_value(),
              "a datagram counted that does not authenticate");
        seen.push_back(got);
    }
    link.done.Close();
    return 0;
}
