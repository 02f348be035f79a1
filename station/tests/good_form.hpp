// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// A form that Save accepts, for the tests that save one.
#pragma once

#include "station/config.hpp"

namespace station::testing {

// A form that Save accepts: the configured station's settings, logging off.
inline ConfigForm goodForm() {
    ConfigForm f;
    f.host = "127.0.0.1";
    f.port = 5300;
    f.callsign = "Q0XYZ";
    f.authKey = "k";
    f.talkGroup = 91;
    f.protocol = "v2";
    f.certificateDir = "certs";
    f.enableLogging = false;
    f.logFile = "/tmp/unused.log";
    return f;
}

}  // namespace station::testing
