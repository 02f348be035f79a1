// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Wire codec of the peer: big-endian frame and datagram primitives, the frame header,
// the login digest and the AES-GCM sealing of v3 datagrams.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.hpp"
#include "tools/reflector/peer.hpp"

namespace reflector::detail {

struct Writer {
    Bytes b;
    Writer& u16(uint16_t v) {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
        return *this;
    }
    Writer& u32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
        return *this;
    }
    Writer& raw(std::span<const uint8_t> s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Writer& blob(std::span<const uint8_t> s) { return u16(uint16_t(s.size())).raw(s); }
    Writer& str(std::string_view s) { return blob({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
    Writer& strList(const std::vector<std::string>& l) {
        u16(uint16_t(l.size()));
        for (const auto& s : l) str(s);
        return *this;
    }
};

struct Reader {
    std::span<const uint8_t> rest;
    bool ok = true;
    explicit Reader(std::span<const uint8_t> s) : rest(s) {}
    bool need(size_t n) {
        if (ok && rest.size() >= n) return true;
        ok = false;
        return false;
    }
    uint16_t u16() {
        if (!need(2)) return 0;
        uint16_t v = uint16_t(rest[0] << 8 | rest[1]);
        rest = rest.subspan(2);
        return v;
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        uint32_t v = uint32_t(rest[0]) << 24 | uint32_t(rest[1]) << 16 | uint32_t(rest[2]) << 8 | rest[3];
        rest = rest.subspan(4);
        return v;
    }
    Bytes take(size_t n) {
        if (!need(n)) return {};
        Bytes b(rest.begin(), rest.begin() + n);
        rest = rest.subspan(n);
        return b;
    }
    Bytes blob() {
        size_t n = u16();
        return ok ? take(n) : Bytes{};
    }
    std::string str() {
        Bytes b = blob();
        return {b.begin(), b.end()};
    }
};

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Length (type included), type, payload.
Bytes frameBytes(uint16_t type, std::span<const uint8_t> payload);

errors::Result<Bytes> randomBytes(size_t n);
Bytes sha256(std::span<const uint8_t> data);
Bytes hmacSHA1(std::string_view key, std::span<const uint8_t> data);

// AES-GCM for a key of 16, 24 or 32 bytes; nullptr for any other length.
const EVP_CIPHER* gcmCipher(size_t keyLen);
// IV of a sealed datagram: prefix (6) ‖ client ID (2) ‖ counter (4).
std::array<uint8_t, 12> datagramIV(const Bytes& prefix, uint16_t clientID, uint32_t counter);
// AES-GCM with the tag cut to 8 bytes: returns tag ‖ ciphertext.
std::optional<Bytes> seal8(const Bytes& key, const std::array<uint8_t, 12>& iv, std::span<const uint8_t> aad,
                           std::span<const uint8_t> plain);
// Opens tag8 + ciphertext; nullopt when the tag does not verify.
std::optional<Bytes> open8(const Bytes& key, const std::array<uint8_t, 12>& iv, std::span<const uint8_t> aad,
                           std::span<const uint8_t> tag, std::span<const uint8_t> ct);

}  // namespace reflector::detail
