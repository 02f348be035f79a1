// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// AES-GCM with a 96-bit IV and the tag cut to its leftmost 8 bytes, as used to seal
// voice datagrams. makeIV builds the 12-byte IV from prefix, client ID and counter; seal and
// open are stateless: every call makes its own cipher instance through full.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/errors/error.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace gcm64 {

inline constexpr std::size_t kIVSize = 12;
inline constexpr std::size_t kTagSize = 8;
inline constexpr std::size_t kFullTagSize = 16;

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using IVBytes = std::array<uint8_t, kIVSize>;

// The 12-byte IV: the prefix from byte 0 (at most 12 bytes of it), then client ID at
// bytes 6-7 and counter at bytes 8-11, both big-endian.
IVBytes makeIV(ByteView prefix, uint16_t clientID, uint32_t counter);

// One AES-GCM instance for one key: 12-byte nonce, 16-byte tag. Not safe for
// concurrent use; movable.
class AEAD {
public:
    AEAD(AEAD&&) noexcept;
    AEAD& operator=(AEAD&&) noexcept;
    ~AEAD();

    // Standard GCM encryption: ciphertext (as long as plaintext) followed by the full
    // 16-byte tag.
    errors::Result<Bytes> Seal(std::span<const uint8_t, kIVSize> iv, ByteView plaintext, ByteView aad) const;
    // Standard GCM decryption checking a tag of 8 to 16 bytes against the leftmost
    // bytes of the computed tag in constant time. Fails with "tag"; on failure no
    // plaintext leaves this function.
    errors::Result<Bytes> Open(std::span<const uint8_t, kIVSize> iv, ByteView tag, ByteView ciphertext,
                               ByteView aad) const;

private:
    friend errors::Result<AEAD> full(ByteView key);
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* c) const;
    };
    explicit AEAD(std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx) : ctx_(std::move(ctx)) {}
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

// AES for the key (16, 24 or 32 bytes), in GCM. Any other key length fails with
// "aes: invalid key size %d".
errors::Result<AEAD> full(ByteView key);

struct Sealed {
    Bytes tag;         // 8 bytes
    Bytes ciphertext;  // as long as the plaintext
};

// Seals plaintext under key and IV, authenticating aad as well.
errors::Result<Sealed> seal(ByteView key, std::span<const uint8_t, kIVSize> iv, ByteView plaintext, ByteView aad);

// Opens a sealed message. A tag that is not exactly 8 bytes, or that does not match,
// fails with "tag" and yields no plaintext.
errors::Result<Bytes> open(ByteView key, std::span<const uint8_t, kIVSize> iv, ByteView tag, ByteView ciphertext,
                           ByteView aad);

}  // namespace gcm64
