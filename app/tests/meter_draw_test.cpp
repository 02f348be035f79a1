// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/meter_draw.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using app::MeterBar;
using app::MeterColours;
using app::MeterPlace;

const MeterColours kColours = {
    {{0.06, 0.08, 0.09, 1}, {0.17, 0.21, 0.24, 1}, {0.1, 0.12, 0.14, 1}, {0.32, 0.72, 0.53, 1}, {0.61, 0.13, 0.15, 1}}};

MeterPlace place(int width, int height, int border, double radius) {
    MeterPlace m;
    m.width = width;
    m.height = height;
    m.border = border;
    m.radius = radius;
    return m;
}

// The meter's pixels, drawn whole with `bar` and then, if given, stepped.
std::vector<unsigned char> pixels(const MeterPlace& m, double scale, const MeterBar& bar,
                                  const app::MeterStep* step = nullptr) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(m.width * scale), int(m.height * scale));
    cairo_surface_set_device_scale(s, scale, scale);
    cairo_t* cr = cairo_create(s);
    app::paintMeter(cr, m, kColours, bar);
    if (step) app::paintStep(cr, *step);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    std::vector<unsigned char> out(data, data + cairo_image_surface_get_stride(s) * cairo_image_surface_get_height(s));
    cairo_surface_destroy(s);
    return out;
}

// Every step the meter takes in place, drawn over the meter it starts from, gives the
// very pixels of the meter drawn anew; and a move in the track's straight middle is
// such a step.
TEST(MeterDraw, AStepInPlaceGivesThePixelsOfARedraw) {
    struct tc {
        MeterPlace m;
        double scale;
    };
    const std::vector<tc> cases = {
        {place(340, 10, 1, 4), 1},   // the page's meter
        {place(151, 9, 2, 4.5), 1},  // odd sizes, a corner that is not a whole pixel
        {place(120, 12, 0, 0), 1},   // square, no border
        {place(200, 16, 1, 8), 1},   // a pill: the corners are the whole height
        {place(340, 10, 1, 4), 2},   // a display at twice the scale
        {place(151, 9, 2, 4.5), 3},  // and at three times
    };
    for (const auto& c : cases) {
        const int inner = c.m.width - 2 * c.m.border;
        const std::string name =
            std::to_string(c.m.width) + "x" + std::to_string(c.m.height) + " at " + std::to_string(c.scale);
        EXPECT_TRUE(app::meterStep(c.m, kColours, {inner / 4, false}, {inner / 2, false}, c.scale)) << name;
        EXPECT_TRUE(app::meterStep(c.m, kColours, {inner / 2, false}, {inner / 4, false}, c.scale)) << name;
        int stepped = 0;
        for (const bool clip : {false, true}) {
            std::vector<std::vector<unsigned char>> redrawn(inner + 1);
            for (int to = 0; to <= inner; to += 3) redrawn[to] = pixels(c.m, c.scale, {to, clip});
            for (int from = 0; from <= inner; from += 7) {
                for (int to = 0; to <= inner; to += 3) {
                    const auto step = app::meterStep(c.m, kColours, {from, clip}, {to, clip}, c.scale);
                    if (!step) continue;
                    ++stepped;
                    ASSERT_EQ(pixels(c.m, c.scale, {from, clip}, &*step), redrawn[to])
                        << name << ": from " << from << " to " << to << (clip ? ", clipping" : "");
                }
            }
        }
        EXPECT_GT(stepped, 0) << name;
    }
}

// Where a step would not give the redraw's pixels, there is none.
TEST(MeterDraw, NoStepWhereOnlyARedrawIsRight) {
    const MeterPlace m = place(340, 10, 1, 4);  // inner 338; rounded ends under x 4 and over 335
    MeterColours translucent = kColours;
    translucent[3].a = 0.5;
    struct tc {
        std::string name;
        MeterBar from, to;
        const MeterColours* colours = &kColours;
        double scale = 1;
    };
    const std::vector<tc> cases = {
        {"out of the left rounded end", {1, false}, {100, false}},
        {"into the right rounded end", {100, false}, {336, false}},
        {"across the clipping mark", {300, false}, {334, false}},
        {"the bar turns to the clipping colour", {100, false}, {120, true}},
        {"unchanged", {100, false}, {100, false}},
        {"a translucent bar", {100, false}, {120, false}, &translucent},
        {"a display at one and a half times", {100, false}, {120, false}, &kColours, 1.5},
    };
    for (const auto& c : cases) EXPECT_FALSE(app::meterStep(m, *c.colours, c.from, c.to, c.scale)) << c.name;
}

}  // namespace
