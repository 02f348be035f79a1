// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/meter_place.hpp"

#include <algorithm>
#include <cmath>

namespace app {
namespace {

constexpr int kMaxSide = 16384;
constexpr size_t kMaxColour = 64;

bool number(const nlohmann::json& j, const char* k, double lo, double hi, double& out) {
    const auto it = j.find(k);
    if (it == j.end() || !it->is_number()) return false;
    const double v = it->get<double>();
    if (!std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool colour(const nlohmann::json& j, const char* k, std::string& out) {
    const auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return !out.empty() && out.size() <= kMaxColour;
}

}  // namespace

errors::Result<std::optional<MeterPlace>> meterPlaceFromJson(const nlohmann::json& j) {
    if (j.is_null()) return std::optional<MeterPlace>{};
    const auto bad = errors::fail("bad meter");
    if (!j.is_object()) return bad;
    MeterPlace m;
    double x = 0, y = 0, w = 0, h = 0, border = 0;
    if (!number(j, "x", 0, kMaxSide, x) || !number(j, "y", 0, kMaxSide, y) || !number(j, "width", 1, kMaxSide, w) ||
        !number(j, "height", 1, kMaxSide, h) || !number(j, "border", 0, 16, border) ||
        !number(j, "radius", 0, kMaxSide, m.radius) || !number(j, "floorDb", -120, -1, m.floorDb) ||
        !number(j, "clipDb", m.floorDb, 0, m.clipDb))
        return bad;
    const auto source = j.find("source");
    if (source == j.end() || !source->is_string() || (*source != "mic" && *source != "rx")) return bad;
    m.mic = *source == "mic";
    if (!colour(j, "background", m.background) || !colour(j, "line", m.line) || !colour(j, "track", m.track) ||
        !colour(j, "bar", m.bar) || !colour(j, "clip", m.clip))
        return bad;
    // CSS pixels may be fractions: the box takes the whole pixels it covers.
    m.x = int(std::floor(x));
    m.y = int(std::floor(y));
    m.width = std::max(1, int(std::ceil(x + w)) - m.x);
    m.height = std::max(1, int(std::ceil(y + h)) - m.y);
    m.border = int(std::lround(border));
    if (2 * m.border >= std::min(m.width, m.height)) return bad;
    m.radius = std::min(m.radius, std::min(m.width, m.height) / 2.0);
    return std::optional<MeterPlace>{std::move(m)};
}

double peakDbfs(int peak, double floorDb) {
    if (peak <= 0) return floorDb;
    return std::max(floorDb, 20 * std::log10(std::min(peak, 32767) / 32767.0));
}

MeterBar meterBar(int peak, int inner, double floorDb, double clipDb) {
    if (peak <= 0 || inner <= 0) return {};
    const double db = peakDbfs(peak, floorDb);
    const double share = (db - floorDb) / -floorDb;
    return {std::clamp(int(std::lround(share * inner)), 0, inner), db >= clipDb};
}

}  // namespace app
