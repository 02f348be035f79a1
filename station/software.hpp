// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The software identity the station sends in kMsgIdentity: a compact JSON object
// {"sw","swVer","projVer"[,"machineArch"]}, and the v2 and v3 payloads that carry it.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "internal/errors/error.hpp"
#include "station/protocol.hpp"

namespace station {

struct SoftwareIdentity {
    std::string sw = "orvalink";
    std::string swVer = "1.0.0";
    std::string projVer = "1.0.0";
    std::string machineArch;
};

// The machine hardware name from uname; nothing when it fails or is empty.
std::optional<std::string> machineArch();
errors::Result<std::string> marshalIdentity(bool withArch);
// v2 payload: the JSON without machineArch as one string.
errors::Result<Bytes> softwareIdentityBody();
// v3 payload: blob IV prefix, blob key, string JSON with machineArch.
errors::Result<Bytes> identityV3(std::span<const uint8_t> ivPrefix, std::span<const uint8_t> key);

}  // namespace station
