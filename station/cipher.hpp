// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Sealing and opening of voice datagrams under protocol v3: builds the IV from the
// session's IV prefix, a client ID and a counter, and lays a sealed datagram out as
// additional data, 8-byte tag, ciphertext. The cipher itself is gcm64.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/errors/error.hpp"

namespace station {

// Additional data of a data datagram: the counter, 4 bytes big-endian.
std::array<uint8_t, 4> counterAAD(uint32_t counter);
// Additional data of the registration datagram: four zero bytes and the client ID.
std::array<uint8_t, 6> registrationAAD(uint16_t clientID);

// aad ‖ tag (8) ‖ ciphertext, sealed under IV (ivPrefix, clientID, counter).
errors::Result<std::vector<uint8_t>> sealDatagram(std::span<const uint8_t> key, std::span<const uint8_t> ivPrefix,
                                                  uint16_t clientID, uint32_t counter, std::span<const uint8_t> aad,
                                                  std::span<const uint8_t> plaintext);

// The plaintext of a sealed datagram's parts, or "tag" when they do not authenticate.
errors::Result<std::vector<uint8_t>> openDatagram(std::span<const uint8_t> key, std::span<const uint8_t> ivPrefix,
                                                  uint16_t clientID, uint32_t counter, std::span<const uint8_t> aad,
                                                  std::span<const uint8_t> tag, std::span<const uint8_t> ciphertext);

}  // namespace station
