// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/software.hpp"

#include <sys/utsname.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace station {

std::optional<std::string> machineArch() {
    utsname u{};
    if (uname(&u) != 0) return std::nullopt;
    // The length is bounded by the array, in case the name fills it without a terminator.
    std::string m(u.machine, strnlen(u.machine, sizeof u.machine));
    if (m.empty()) return std::nullopt;
    return m;
}

errors::Result<std::string> marshalIdentity(bool withArch) {
    SoftwareIdentity id;
    if (withArch) id.machineArch = machineArch().value_or("");
    nlohmann::ordered_json j;
    j["sw"] = id.sw;
    j["swVer"] = id.swVer;
    j["projVer"] = id.projVer;
    if (!id.machineArch.empty()) j["machineArch"] = id.machineArch;
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return errors::fail(e.what());
    }
}

errors::Result<Bytes> softwareIdentityBody() {
    auto js = marshalIdentity(false);
    if (!js) return std::unexpected(js.error());
    Bytes b;
    appendString(b, *js);
    return b;
}

errors::Result<Bytes> identityV3(std::span<const uint8_t> ivPrefix, std::span<const uint8_t> key) {
    auto js = marshalIdentity(true);
    if (!js) return std::unexpected(js.error());
    Bytes b;
    appendBlob(b, ivPrefix);
    appendBlob(b, key);
    appendString(b, *js);
    return b;
}

}  // namespace station
