// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The Opus decode path on arbitrary packets. Input: a run of packets, each a length byte
// (255: the next two bytes, big-endian, give it) and the packet; when the first byte is
// odd, 640 bytes of samples for the encoder come first. Properties:
// - a packet decodes exactly when it is well formed and holds 20 ms, always to 320 samples;
// - decoding is deterministic: two decoders fed the same packets agree sample for
//   sample, and a reset decoder agrees with a fresh one;
// - the encoder turns any 320 samples into a packet the decoder takes.
#include <opus.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/opus/opus.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}
void check(bool ok, const char* what) {
    if (!ok) fault(what);
}

bool wellFormed20ms(std::span<const uint8_t> p) {
    if (p.empty()) return false;
    unsigned char toc;
    const unsigned char* frames[48];
    opus_int16 sizes[48];
    int offset;
    if (opus_packet_parse(p.data(), static_cast<opus_int32>(p.size()), &toc, frames, sizes, &offset) < 0) return false;
    return opus_packet_get_nb_samples(p.data(), static_cast<opus_int32>(p.size()), opus::kSampleRate) ==
           opus::kFrameSamples;
}

using Outputs = std::vector<std::vector<int16_t>>;

Outputs decodeAll(opus::Decoder& d, const std::vector<std::span<const uint8_t>>& packets) {
    Outputs out;
    for (auto p : packets) {
        auto pcm = d.Decode(p);
        check(pcm.has_value() == wellFormed20ms(p), "decode success disagrees with the packet's form");
        if (pcm) {
            check(pcm->size() == size_t(opus::kFrameSamples), "decoded frame is not 320 samples");
            out.push_back(std::move(*pcm));
        } else {
            out.emplace_back();
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool encode = data[0] & 1;
    size_t i = 1;
    std::vector<int16_t> pcm;
    if (encode) {
        if (size - i < 2 * size_t(opus::kFrameSamples)) return 0;
        for (int k = 0; k < opus::kFrameSamples; ++k, i += 2) pcm.push_back(int16_t(data[i] | data[i + 1] << 8));
    }
    std::vector<std::span<const uint8_t>> packets;
    while (i < size && packets.size() < 64) {
        size_t n = data[i++];
        if (n == 255) {
            if (size - i < 2) break;
            n = size_t(data[i]) << 8 | data[i + 1];
            i += 2;
        }
        n = std::min(n, size - i);
        packets.emplace_back(data + i, n);
        i += n;
    }

    auto a = opus::Decoder::Create();
    auto b = opus::Decoder::Create();
    check(a && b, "no decoder");
    const Outputs first = decodeAll(*a, packets);
    check(decodeAll(*b, packets) == first, "two decoders disagree");
    a->Reset();
    check(decodeAll(*a, packets) == first, "a reset decoder disagrees with a fresh one");

    if (encode) {
        auto e = opus::Encoder::Create();
        check(e.has_value(), "no encoder");
        auto pkt = e->Encode(pcm);
        check(pkt.has_value(), "encoding 320 samples failed");
        check(pkt->size() <= size_t(opus::kMaxPacket), "packet over the maximum");
        auto c = opus::Decoder::Create();
        auto back = c->Decode(*pkt);
        check(back.has_value() && back->size() == size_t(opus::kFrameSamples), "an encoded frame does not decode");
    }
    return 0;
}
