#include "station/cipher.hpp"

#include "internal/gcm64/gcm.hpp"

namespace station {

std::array<uint8_t, 4> counterAAD(uint32_t counter) {
    return {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
            static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
}

std::array<uint8_t, 6> registrationAAD(uint16_t clientID) {
    return {0, 0, 0, 0, static_cast<uint8_t>(clientID >> 8), static_cast<uint8_t>(clientID)};
}

errors::Result<std::vector<uint8_t>> sealDatagram(std::span<const uint8_t> key, std::span<const uint8_t> ivPrefix,
                                                  uint16_t clientID, uint32_t counter, std::span<const uint8_t> aad,
                                                  std::span<const uint8_t> plaintext) {
    const auto iv = gcm64::IV(ivPrefix, clientID, counter);
    auto sealed = gcm64::Seal(key, iv, plaintext, aad);
    if (!sealed) return std::unexpected(sealed.error());
    std::vector<uint8_t> out;
    out.reserve(aad.size() + sealed->tag.size() + sealed->ciphertext.size());
    out.insert(out.end(), aad.begin(), aad.end());
    out.insert(out.end(), sealed->tag.begin(), sealed->tag.end());
    out.insert(out.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
    return out;
}

errors::Result<std::vector<uint8_t>> openDatagram(std::span<const uint8_t> key, std::span<const uint8_t> ivPrefix,
                                                  uint16_t clientID, uint32_t counter, std::span<const uint8_t> aad,
                                                  std::span<const uint8_t> tag, std::span<const uint8_t> ciphertext) {
    return gcm64::Open(key, gcm64::IV(ivPrefix, clientID, counter), tag, ciphertext, aad);
}

}  // namespace station
