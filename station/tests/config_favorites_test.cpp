// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The optional member `favorites`: what is used of it, what is named on the detail line,
// and that loading never adds it or rewrites a file because of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/config.hpp"
#include "station/tests/config_test_util.hpp"

namespace station {
namespace {

const std::string kBase =
    "{\"host\":\"reflector.example\",\"port\":5300,\"callsign\":\"Q0XYZ\",\"authKey\":\"secret\","
    "\"talkGroup\":91,\"protocol\":\"v2\",\"certificateDir\":\"certs\",\"enableLogging\":false,"
    "\"logFile\":\"/tmp/orva.log\"";

struct FavoritesFile : ::testing::Test {
    void SetUp() override {
        home = dir.file("home");
        ::mkdir(home.c_str(), 0755);
        ::setenv("HOME", home.c_str(), 1);
        path = dir.file("station.json");
    }
    testutil::TempDir dir;
    std::string home, path;
};

struct Case {
    const char* name;
    std::string raw;  // the value of `favorites`
    std::vector<Favorite> used;
    std::string notice;
};

std::string names33() { return std::string(33, 'x'); }
// 32 characters, each two bytes in UTF-8.
std::string umlauts32() {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "\xc3\xa4";
    return s;
}

std::string many(int n) {
    std::string s = "[";
    for (int i = 1; i <= n; ++i) s += (i > 1 ? "," : "") + std::string("{\"talkGroup\":") + std::to_string(i) + "}";
    return s + "]";
}
std::vector<Favorite> firstGroups(int n) {
    std::vector<Favorite> v;
    for (int i = 1; i <= n; ++i) v.push_back({uint32_t(i), ""});
    return v;
}

class Favorites : public FavoritesFile, public ::testing::WithParamInterface<Case> {};

TEST_P(Favorites, UsableEntriesAreKeptAndTheFirstWrongOneNamed) {
    const Case& c = GetParam();
    const std::string text = kBase + ",\"favorites\":" + c.raw + "}";
    testutil::writeFile(path, text);
    auto r = loadConfig(path);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok) << "a wrong favourite never refuses the file";
    EXPECT_EQ(r->cfg.talkGroup, 91u);
    EXPECT_EQ(r->cfg.favorites, c.used);
    EXPECT_EQ(r->form.favorites, c.used);
    EXPECT_EQ(r->message, c.notice);
    EXPECT_EQ(testutil::readFile(path), text);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Favorites,
    ::testing::Values(
        Case{"NamedAndUnnamed",
             R"([{"talkGroup":9990,"name":"Echo test"},{"talkGroup":262}])",
             {{9990, "Echo test"}, {262, ""}},
             ""},
        Case{"Empty", "[]", {}, ""},
        Case{"NameTrimmedAndEmptyName",
             R"([{"talkGroup":1,"name":"  Net  "},{"talkGroup":2,"name":""}])",
             {{1, "Net"}, {2, ""}},
             ""},
        Case{"UnknownMembersIgnored", R"([{"talkGroup":5,"colour":"red"}])", {{5, ""}}, ""},
        Case{"LimitsOfTheNumber", R"([{"talkGroup":1},{"talkGroup":4294967295}])", {{1, ""}, {4294967295u, ""}}, ""},
        Case{"NameOf32Characters", "[{\"talkGroup\":7,\"name\":\"" + umlauts32() + "\"}]", {{7, umlauts32()}}, ""},
        Case{"NameTooLong",
             "[{\"talkGroup\":7,\"name\":\"" + names33() + "\"},{\"talkGroup\":8}]",
             {{8, ""}},
             "favorites entry 1 is invalid"},
        Case{"NameWithControl",
             R"([{"talkGroup":7},{"talkGroup":8,"name":"a\nb"},{"talkGroup":9,"name":"x\u009b"}])",
             {{7, ""}},
             "favorites entry 2 is invalid"},
        Case{"NameNotAString", R"([{"talkGroup":7,"name":7}])", {}, "favorites entry 1 is invalid"},
        Case{"GroupZero", R"([{"talkGroup":3},{"talkGroup":0}])", {{3, ""}}, "favorites entry 2 is invalid"},
        Case{"GroupTooLarge", R"([{"talkGroup":4294967296}])", {}, "favorites entry 1 is invalid"},
        Case{"GroupAsString",
             R"([{"talkGroup":"91"},{"talkGroup":91.5},{"talkGroup":4}])",
             {{4, ""}},
             "favorites entry 1 is invalid"},
        Case{"GroupMissing", R"([{"name":"x"}])", {}, "favorites entry 1 is invalid"},
        Case{"EntryNotAnObject", R"([91,"92",null,[93],{"talkGroup":94}])", {{94, ""}}, "favorites entry 1 is invalid"},
        Case{"DuplicateMemberInEntry", R"([{"talkGroup":1,"talkGroup":2}])", {}, "favorites entry 1 is invalid"},
        Case{"RepeatedGroup",
             R"([{"talkGroup":1,"name":"a"},{"talkGroup":1,"name":"b"}])",
             {{1, "a"}},
             "favorites entry 2 repeats talk group 1"},
        Case{"TwentyEntries", many(20), firstGroups(20), ""},
        Case{"TwentyOneEntries", many(21), firstGroups(20), "favorites has more than 20 entries"},
        Case{"WrongType", R"({"talkGroup":1})", {}, "favorites has the wrong type"},
        Case{"Null", "null", {}, "favorites has the wrong type"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FavoritesFile, EarlierWrongMemberIsNamedFirst) {
    testutil::writeFile(path, kBase + R"(,"pttMode":"latch","favorites":[{"talkGroup":0}]})");
    auto r = loadConfig(path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->message, "pttMode is invalid");
}

// A repair adds no `favorites`, keeps one as written, and a `favorites` of the wrong kind
// blocks it like any other wrong member.
TEST_F(FavoritesFile, RepairNeverAddsItAndAWrongKindBlocksIt) {
    const std::string noLog = "{\"host\":\"h\",\"port\":5300,\"callsign\":\"Q0XYZ\",\"authKey\":\"k\",\"talkGroup\":91";
    testutil::writeFile(path, noLog + "}");
    ASSERT_TRUE(loadConfig(path).has_value());
    EXPECT_EQ(testutil::readFile(path).find("favorites"), std::string::npos);

    testutil::writeFile(path, noLog + R"(,"favorites":[ {"talkGroup":1, "name":"A"}, {"talkGroup":0} ]})");
    auto r = loadConfig(path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->cfg.favorites, (std::vector<Favorite>{{1, "A"}}));
    EXPECT_TRUE(testutil::readFile(path).ends_with(R"(,"favorites":[ {"talkGroup":1, "name":"A"}, {"talkGroup":0} ]})"
                                                   "\n"))
        << testutil::readFile(path);

    const std::string blocked = noLog + R"(,"favorites":"9990"})";
    testutil::writeFile(path, blocked);
    r = loadConfig(path);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->message, "favorites has the wrong type");
    EXPECT_EQ(testutil::readFile(path), blocked);
}

TEST(FavoritesJson, RoundTripsThroughTheReader) {
    std::vector<Favorite> list{{9990, "Echo \"test\""}, {1, ""}, {4294967295u, "\xc3\xa4"}};
    auto text = favoritesJson(list);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"([{"talkGroup":9990,"name":"Echo \"test\""},{"talkGroup":1},{"talkGroup":4294967295,"name":")"
                     "\xc3\xa4\"}]");
    FavoritesRead back = readFavorites(*text);
    EXPECT_EQ(back.entries, list);
    EXPECT_EQ(back.problem, "");
    EXPECT_EQ(*favoritesJson({}), "[]");
}

}  // namespace
}  // namespace station
