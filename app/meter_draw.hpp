// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Drawing the level meter the window lays over the page: the whole meter, and the step
// that moves its bar by drawing only the pixels the bar gained or gave back.
#pragma once

#include <cairo.h>

#include <array>
#include <optional>

#include "app/meter_place.hpp"

namespace app {

struct Rgba {
    double r = 0, g = 0, b = 0, a = 1;
};

// Background (the corners), line, track, bar, clip.
using MeterColours = std::array<Rgba, 5>;

inline constexpr double kClipMarkPx = 2;

// The meter as the page draws it: the line around a rounded track, the bar from the
// left, and the clipping mark; the corners outside it take the page's background.
void paintMeter(cairo_t* cr, const MeterPlace& m, const MeterColours& c, const MeterBar& bar);

// The pixels that turn the meter drawn with `from` into the meter drawn with `to`, as
// one rectangle of one colour, where that gives exactly what paintMeter gives: both
// ends of the bar between the track's rounded ends, the rectangle clear of the
// clipping mark, opaque colours, the bar's colour unchanged, and a whole number of
// device pixels to the window's pixel (scale). Nothing otherwise.
struct MeterStep {
    int x = 0, y = 0, width = 0, height = 0;
    Rgba colour;
};
std::optional<MeterStep> meterStep(const MeterPlace& m, const MeterColours& c, const MeterBar& from, const MeterBar& to,
                                   double scale);

void paintStep(cairo_t* cr, const MeterStep& step);

}  // namespace app
