// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/meter_place.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

json place() {
    return json{{"x", 57.0},          {"y", 236.5},       {"width", 339.5},          {"height", 10.0},
                {"border", 1.0},      {"radius", 4.0},    {"background", "#101418"}, {"line", "rgb(44, 53, 62)"},
                {"track", "#1d242b"}, {"bar", "#52b788"}, {"clip", "#e63946"},       {"floorDb", -60.0},
                {"clipDb", -1.0},     {"source", "rx"}};
}

TEST(MeterPlace, ThePagesMeterInWholePixels) {
    const auto m = app::meterPlaceFromJson(place());
    ASSERT_TRUE(m && *m);
    const app::MeterPlace& p = **m;
    EXPECT_EQ(p.x, 57);
    EXPECT_EQ(p.y, 236);
    EXPECT_EQ(p.width, 340);  // 57 ... 396.5 covers pixels 57 to 396
    EXPECT_EQ(p.height, 11);  // 236.5 ... 246.5
    EXPECT_EQ(p.border, 1);
    EXPECT_EQ(p.line, "rgb(44, 53, 62)");
    EXPECT_EQ(p.clipDb, -1.0);
    EXPECT_FALSE(p.mic);
}

TEST(MeterPlace, NullTakesItAway) {
    const auto m = app::meterPlaceFromJson(json(nullptr));
    ASSERT_TRUE(m);
    EXPECT_FALSE(*m);
}

TEST(MeterPlace, WhatTheWindowCannotDrawIsRefused) {
    const struct {
        const char* name;
        const char* key;
        json value;
    } cases[] = {
        {"left of the window", "x", -3},       {"no width", "width", 0},
        {"too tall", "height", 20000},         {"size as text", "width", "340px"},
        {"borders meet", "border", 6},         {"no track colour", "track", ""},
        {"colour as number", "bar", 5},        {"colour too long", "clip", std::string(65, 'a')},
        {"scale upside down", "floorDb", 3},   {"clip under the floor", "clipDb", -80},
        {"clip over full scale", "clipDb", 1}, {"no such level", "source", "speaker"},
        {"level as number", "source", 1},
    };
    for (const auto& c : cases) {
        json j = place();
        j[c.key] = c.value;
        EXPECT_FALSE(app::meterPlaceFromJson(j)) << c.name;
    }
    json missing = place();
    missing.erase("background");
    EXPECT_FALSE(app::meterPlaceFromJson(missing));
    EXPECT_FALSE(app::meterPlaceFromJson(json::array()));
    EXPECT_FALSE(app::meterPlaceFromJson(json("meter")));
}

TEST(MeterPlace, TheCornerIsAtMostHalfTheHeight) {
    json j = place();
    j["radius"] = 40;
    const auto m = app::meterPlaceFromJson(j);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->radius, 5.5);
}

// The bar on the page's scale: -60 dBFS empty, full scale full, clipping from -1 dBFS.
TEST(MeterPlace, BarFollowsThePeakInDecibels) {
    const struct {
        int peak;
        app::MeterBar bar;
    } cases[] = {
        {0, {0, false}},       {-5, {0, false}},     {32, {0, false}},  // under -60 dBFS
        {328, {100, false}},                                            // -40 dBFS: a third
        {3277, {200, false}},                                           // -20 dBFS
        {29000, {295, false}},                                          // just under -1 dBFS
        {29205, {295, true}},                                           // -1 dBFS
        {32767, {300, true}},  {40000, {300, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(app::meterBar(c.peak, 300, -60, -1), c.bar) << c.peak;
    EXPECT_EQ(app::meterBar(32767, 0, -60, -1), app::MeterBar{});
}

}  // namespace
