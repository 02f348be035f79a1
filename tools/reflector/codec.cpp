// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "tools/reflector/codec.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <utility>

#include "tools/reflector/ssl_util.hpp"

namespace reflector::detail {

using errors::Result;

// The length counts the 2 type bytes but not itself: a 3-byte payload gives length 5 and a frame
// of 9 bytes.
Bytes frameBytes(uint16_t type, std::span<const uint8_t> payload) {
    Writer w;
    w.u32(uint32_t(payload.size() + 2)).u16(type).raw(payload);
    return std::move(w.b);
}

Result<Bytes> randomBytes(size_t n) {
    Bytes b(n);
    if (n && RAND_bytes(b.data(), int(n)) != 1) return sslFail("random");
    return b;
}

Bytes sha256(std::span<const uint8_t> data) {
    Bytes out(32);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// The buffer has room for the largest digest and is then cut to the 20 bytes of SHA-1.
Bytes hmacSHA1(std::string_view key, std::span<const uint8_t> data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
    out.resize(len);
    return out;
}

const EVP_CIPHER* gcmCipher(size_t keyLen) {
    switch (keyLen) {
        case 16:
            return EVP_aes_128_gcm();
        case 24:
            return EVP_aes_192_gcm();
        case 32:
            return EVP_aes_256_gcm();
        default:
            return nullptr;
    }
}

// Layout: 6 bytes of prefix, 2 of client ID, 4 of counter, high byte first. Client 0x0102 with
// counter 5 ends in 01 02 00 00 00 05. A short prefix is padded with zeros, a long one cut. GCM
// needs a fresh nonce for each message under a key, so a counter must not be reused with the same
// prefix and ID.
std::array<uint8_t, 12> datagramIV(const Bytes& prefix, uint16_t clientID, uint32_t counter) {
    std::array<uint8_t, 12> iv{};
    std::copy_n(prefix.begin(), std::min<size_t>(prefix.size(), 6), iv.begin());
    iv[6] = uint8_t(clientID >> 8);
    iv[7] = uint8_t(clientID);
    for (int i = 0; i < 4; ++i) iv[8 + i] = uint8_t(counter >> (24 - 8 * i));
    return iv;
}

std::optional<Bytes> seal8(const Bytes& key, const std::array<uint8_t, 12>& iv, std::span<const uint8_t> aad,
                           std::span<const uint8_t> plain) {
    const EVP_CIPHER* cipher = gcmCipher(key.size());
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) return std::nullopt;
    Bytes out(8 + plain.size());
    int len = 0;
    uint8_t tag[16];
    if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1) return std::nullopt;
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) != 1)
        return std::nullopt;
    if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), out.data() + 8, &len, plain.data(), int(plain.size())) != 1)
        return std::nullopt;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + 8, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
        return std::nullopt;
    std::copy_n(tag, 8, out.begin());
    return out;
}

std::optional<Bytes> open8(const Bytes& key, const std::array<uint8_t, 12>& iv, std::span<const uint8_t> aad,
                           std::span<const uint8_t> tag, std::span<const uint8_t> ct) {
    const EVP_CIPHER* cipher = gcmCipher(key.size());
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx || tag.size() != 8) return std::nullopt;
    Bytes out(ct.size());
    int len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1) return std::nullopt;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) != 1)
        return std::nullopt;
    if (!ct.empty() && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct.data(), int(ct.size())) != 1)
        return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 8, const_cast<uint8_t*>(tag.data())) != 1)
        return std::nullopt;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &len) != 1) return std::nullopt;
    return out;
}

}  // namespace reflector::detail
