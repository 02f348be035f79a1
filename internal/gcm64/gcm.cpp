// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "internal/gcm64/gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <string>

namespace gcm64 {

namespace {

errors::Error cipherError(const char* step) { return errors::Error(std::string("aes-gcm: ") + step + " failed"); }

// EVP takes lengths as int, so a larger size would not survive the casts below.
bool tooLong(ByteView b) { return b.size() > static_cast<std::size_t>(INT_MAX); }

}  // namespace

IVBytes makeIV(ByteView prefix, uint16_t clientID, uint32_t counter) {
    IVBytes iv{};
    std::copy_n(prefix.begin(), std::min(prefix.size(), iv.size()), iv.begin());
    // Written after the prefix, so these bytes win over a long one. clientID 0x0102 gives 0x01
    // here and 0x02 in the next byte.
    iv[6] = static_cast<uint8_t>(clientID >> 8);
    iv[7] = static_cast<uint8_t>(clientID);
    iv[8] = static_cast<uint8_t>(counter >> 24);
    iv[9] = static_cast<uint8_t>(counter >> 16);
    iv[10] = static_cast<uint8_t>(counter >> 8);
    iv[11] = static_cast<uint8_t>(counter);
    return iv;
}

void AEAD::CtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

// A moved-from AEAD holds no context and must not be used to seal or open.
AEAD::AEAD(AEAD&&) noexcept = default;
AEAD& AEAD::operator=(AEAD&&) noexcept = default;
AEAD::~AEAD() = default;

errors::Result<AEAD> full(ByteView key) {
    const EVP_CIPHER* cipher = nullptr;
    switch (key.size()) {
        case 16:
            cipher = EVP_aes_128_gcm();
            break;
        case 24:
            cipher = EVP_aes_192_gcm();
            break;
        case 32:
            cipher = EVP_aes_256_gcm();
            break;
        default:
            return errors::fail("aes: invalid key size " + std::to_string(key.size()));
    }
    std::unique_ptr<EVP_CIPHER_CTX, AEAD::CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::unexpected(cipherError("context"));
    // The key schedule is set once; each seal or open only sets its IV and direction.
    // The default GCM IV length is the 12 bytes used here.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, 1) != 1) {
        return std::unexpected(cipherError("key setup"));
    }
    return AEAD(std::move(ctx));
}

errors::Result<Bytes> AEAD::Seal(std::span<const uint8_t, kIVSize> iv, ByteView plaintext, ByteView aad) const {
    if (tooLong(plaintext) || tooLong(aad)) return errors::fail("aes-gcm: message too long");
    EVP_CIPHER_CTX* c = ctx_.get();
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv.data(), 1) != 1) return std::unexpected(cipherError("init"));
    int n = 0;
    if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
        return std::unexpected(cipherError("aad"));
    }
    Bytes out(plaintext.size() + kFullTagSize);
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(c, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
        return std::unexpected(cipherError("encrypt"));
    }
    if (EVP_EncryptFinal_ex(c, out.data() + plaintext.size(), &n) != 1) return std::unexpected(cipherError("final"));
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kFullTagSize, out.data() + plaintext.size()) != 1) {
        return std::unexpected(cipherError("tag"));
    }
    return out;
}

errors::Result<Bytes> AEAD::Open(std::span<const uint8_t, kIVSize> iv, ByteView tag, ByteView ciphertext,
                                 ByteView aad) const {
    if (tag.size() < kTagSize || tag.size() > kFullTagSize) return errors::fail("tag");
    if (tooLong(ciphertext) || tooLong(aad)) return errors::fail("aes-gcm: message too long");
    EVP_CIPHER_CTX* c = ctx_.get();
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv.data(), 0) != 1) return std::unexpected(cipherError("init"));
    int n = 0;
    if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
        return std::unexpected(cipherError("aad"));
    }
    Bytes out(ciphertext.size());
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(c, out.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
        return std::unexpected(cipherError("decrypt"));
    }
    // The expected tag is set after the data: GCM compares it (constant time, over the
    // tag's length) against the leftmost bytes of the computed tag in the final step.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), const_cast<uint8_t*>(tag.data())) !=
        1) {
        return errors::fail("tag");
    }
    uint8_t none[kFullTagSize];
    if (EVP_DecryptFinal_ex(c, none, &n) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return errors::fail("tag");
    }
    return out;
}

errors::Result<Sealed> seal(ByteView key, std::span<const uint8_t, kIVSize> iv, ByteView plaintext, ByteView aad) {
    auto aead = full(key);
    if (!aead) return std::unexpected(aead.error());
    auto out = aead->Seal(iv, plaintext, aad);
    if (!out) return std::unexpected(out.error());
    Sealed s;
    // For a 33-byte plaintext Seal returns 49 bytes: 0-32 are ciphertext, 33-40 become the tag and
    // the last 8 are dropped.
    s.ciphertext.assign(out->begin(), out->begin() + static_cast<std::ptrdiff_t>(plaintext.size()));
    s.tag.assign(out->begin() + static_cast<std::ptrdiff_t>(plaintext.size()),
                 out->begin() + static_cast<std::ptrdiff_t>(plaintext.size() + kTagSize));
    return s;
}

errors::Result<Bytes> open(ByteView key, std::span<const uint8_t, kIVSize> iv, ByteView tag, ByteView ciphertext,
                           ByteView aad) {
    if (tag.size() != kTagSize) return errors::fail("tag");
    auto aead = full(key);
    if (!aead) return std::unexpected(aead.error());
    return aead->Open(iv, tag, ciphertext, aad);
}

}  // namespace gcm64
