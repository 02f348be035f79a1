// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// What the station's speakers play next, into a new vector (the sound callback passes
// one it keeps between periods).
#pragma once

#include <cstdint>
#include <vector>

#include "station/station.hpp"

namespace station {

inline std::vector<int16_t> played(Station& s) {
    std::vector<int16_t> out;
    s.TakePlayback(out);
    return out;
}

}  // namespace station
