// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The level meter the window draws over the page (Window.placeMeter): where the page's
// meter is and how it looks, and how wide the bar is for a peak. Drawing a bar that
// moves ten times a second in the window costs a small fraction of what a repaint of
// the page costs.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/errors/error.hpp"

namespace app {

// The page's meter: its border box in the window's pixels, its border and corner, its
// colours as CSS writes them, and its decibel scale.
struct MeterPlace {
    int x = 0, y = 0, width = 0, height = 0;
    int border = 0;
    double radius = 0;
    std::string background;  // behind the meter (its corners)
    std::string line, track, bar, clip;
    double floorDb = -60, clipDb = -1;
    bool mic = false;  // the microphone's level ("source": "mic"), else the received one ("rx")
    bool operator==(const MeterPlace&) const = default;
};

// The page's argument: null takes the meter away (nothing), an object places it. An
// object that does not describe a meter the window can draw is refused.
errors::Result<std::optional<MeterPlace>> meterPlaceFromJson(const nlohmann::json& j);

// A peak (0 ... 32767) in dB below full scale, at least floorDb (also for silence).
double peakDbfs(int peak, double floorDb);

// The bar for a peak (0 ... 32767) on a track `inner` pixels wide: its width, and
// whether the peak is at the clipping mark or over it.
struct MeterBar {
    int width = 0;
    bool clip = false;
    bool operator==(const MeterBar&) const = default;
};
MeterBar meterBar(int peak, int inner, double floorDb, double clipDb);

}  // namespace app
