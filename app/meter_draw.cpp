// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/meter_draw.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace app {

namespace {

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    constexpr double pi = std::numbers::pi;
    r = std::max(0.0, std::min(r, std::min(w, h) / 2));
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
    cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

void source(cairo_t* cr, const Rgba& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

double markX(const MeterPlace& m) { return m.border + (m.width - 2 * m.border) * (m.clipDb - m.floorDb) / -m.floorDb; }

}  // namespace

void paintMeter(cairo_t* cr, const MeterPlace& m, const MeterColours& c, const MeterBar& drawn) {
    const auto& [bg, line, track, bar, clip] = c;
    const double w = m.width, h = m.height, b = m.border;
    cairo_save(cr);
    source(cr, bg);
    cairo_paint(cr);
    roundedRect(cr, 0, 0, w, h, m.radius);
    source(cr, line);
    cairo_fill(cr);
    roundedRect(cr, b, b, w - 2 * b, h - 2 * b, m.radius - b);
    source(cr, track);
    cairo_fill_preserve(cr);
    cairo_clip(cr);
    source(cr, drawn.clip ? clip : bar);
    cairo_rectangle(cr, b, b, drawn.width, h - 2 * b);
    cairo_fill(cr);
    source(cr, clip);
    cairo_rectangle(cr, markX(m), b, kClipMarkPx, h - 2 * b);
    cairo_fill(cr);
    cairo_restore(cr);
}

std::optional<MeterStep> meterStep(const MeterPlace& m, const MeterColours& c, const MeterBar& from, const MeterBar& to,
                                   double scale) {
    const auto& [bg, line, track, bar, clip] = c;
    if (from.clip != to.clip || from.width == to.width || track.a < 1 || bar.a < 1 || clip.a < 1) return std::nullopt;
    // Between device pixels a step's edges would blend where a redraw's do not.
    if (scale < 1 || scale != std::floor(scale)) return std::nullopt;
    const int b = m.border;
    // Where the inner track's corners round off, a redraw blends the edge pixels.
    const int round = int(std::ceil(std::max(0.0, m.radius - b)));
    const int lo = b + round, hi = m.width - b - round;
    const int x0 = b + std::min(from.width, to.width), x1 = b + std::max(from.width, to.width);
    const double mark = markX(m);
    if (x0 < lo || x1 > hi || (x1 > std::floor(mark) && x0 < std::ceil(mark + kClipMarkPx))) return std::nullopt;
    return MeterStep{x0, b, x1 - x0, m.height - 2 * b, to.width > from.width ? (to.clip ? clip : bar) : track};
}

void paintStep(cairo_t* cr, const MeterStep& s) {
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    source(cr, s.colour);
    cairo_rectangle(cr, s.x, s.y, s.width, s.height);
    cairo_fill(cr);
    cairo_restore(cr);
}

}  // namespace app
