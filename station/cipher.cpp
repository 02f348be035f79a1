// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/cipher.hpp"

#include <algorithm>
#include <optional>

#include "internal/gcm64/gcm.hpp"

namespace station {

std::array<uint8_t, 4> counterAAD(uint32_t counter) {
    return {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
            static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
}

std::array<uint8_t, 6> registrationAAD(uint16_t clientID) {
    return {0, 0, 0, 0, static_cast<uint8_t>(clientID >> 8), static_cast<uint8_t>(clientID)};
}

namespace {

// One cipher instance per task for the key in use: a session seals and opens every
// datagram under the same key, so the key schedule is not rebuilt 50 times a second.
errors::Result<const gcm64::AEAD*> cipherFor(std::span<const uint8_t> key) {
    thread_local std::vector<uint8_t> cachedKey;
    thread_local std::optional<gcm64::AEAD> cached;
    // The optional is tested first because an empty key would equal the initially empty cachedKey.
    if (cached && std::equal(cachedKey.begin(), cachedKey.end(), key.begin(), key.end())) return &*cached;
    auto a = gcm64::full(key);
    if (!a) return std::unexpected(a.error());
    // Replaced after gcm64::full has succeeded, so a rejected key leaves the old cipher and its
    // key in step.
    cached = std::move(*a);
    std::fill(cachedKey.begin(), cachedKey.end(), 0);
    cachedKey.assign(key.begin(), key.end());
    return &*cached;
}

}  // namespace

errors::Result<std::vector<uint8_t>> sealDatagram(std::span<const uint8_t> key, std::span<const uint8_t> ivPrefix,
                                                  uint16_t clientID, uint32_t counter, std::span<const uint8_t> aad,
                                                  std::span<const uint8_t> plaintext) {
    auto a = cipherFor(key);
    if (!a) return std::unexpected(a.error());
    const auto iv = gcm64::makeIV(ivPrefix, clientID, counter);
    auto sealed = (*a)->Seal(iv, plaintext, aad);  // ciphertext || 16-byte tag
    if (!sealed) return std::unexpected(sealed.error());
    std::vector<uint8_t> out;
    out.reserve(aad.size() + gcm64::kTagSize + plaintext.size());
    out.insert(out.end(), aad.begin(), aad.end());
    // The ciphertext is as long as the plaintext, so the tag starts at that offset: 20 bytes of
    // plaintext put it at index 20.
    auto tag = sealed->begin() + static_cast<std::ptrdiff_t>(plaintext.size());
    out.insert(out.end(), tag, tag + gcm64::kTagSize);
    out.insert(out.end(), sealed->begin(), tag);
    return out;
}

errors::Result<std::vector<uint8_t>> openDatagram(std::span<const uint8_t> key, std::span<const uint8_t> ivPrefix,
                                                  uint16_t clientID, uint32_t counter, std::span<const uint8_t> aad,
                                                  std::span<const uint8_t> tag, std::span<const uint8_t> ciphertext) {
    if (tag.size() != gcm64::kTagSize) return errors::fail("tag");
    auto a = cipherFor(key);
    if (!a) return std::unexpected(a.error());
    return (*a)->Open(gcm64::makeIV(ivPrefix, clientID, counter), tag, ciphertext, aad);
}

}  // namespace station
