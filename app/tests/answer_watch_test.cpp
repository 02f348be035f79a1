// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/answer_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

using nlohmann::json;
using Watch = AnswerWatch<int>;  // a call is its number here

const json kChange = {{"changed", true}};

errors::Result<std::string> ok(const std::string& s) { return s; }

// Whether an ask is held follows only a true "changed"; anything else is answered at
// once, whatever its kind (a value of another kind must not throw).
TEST(AnswerWatch, OnlyATrueChangedAsksToWait) {
    const struct {
        const char* name;
        json arg;
        bool held;
    } cases[] = {
        {"changed: true", kChange, true},
        {"changed: false", {{"changed", false}}, false},
        {"changed: 1", {{"changed", 1}}, false},
        {"changed: \"yes\"", {{"changed", "yes"}}, false},
        {"changed: null", {{"changed", nullptr}}, false},
        {"no argument", json(), false},
        {"an array", json::array({true}), false},
        {"another member", {{"change", true}}, false},
    };
    for (const auto& c : cases) {
        Watch w;
        ASSERT_FALSE(w.Ask(json(), ok("A"), 0, 0));  // the page has A
        EXPECT_EQ(w.Ask(c.arg, ok("A"), 1, 0), c.held) << c.name;
    }
}

// Held while the answer is the one the page has; answered once it changes, and the new
// answer is then what the page has (one page asks: whatever answer it got last, held or
// not, is what it has).
TEST(AnswerWatch, HeldUntilTheAnswerChanges) {
    Watch w;
    std::vector<int> answered;
    auto note = [&](int r) { answered.push_back(r); };

    EXPECT_FALSE(w.Ask(kChange, ok("A"), 1, 0)) << "before any answer nothing is held";
    EXPECT_TRUE(w.Ask(kChange, ok("A"), 2, 0));
    EXPECT_TRUE(w.Ask(kChange, ok("A"), 3, 0));
    EXPECT_TRUE(w.Look(ok("A"), 100'000, note));
    EXPECT_TRUE(answered.empty());
    EXPECT_FALSE(w.Look(ok("B"), 200'000, note));
    EXPECT_EQ(answered, (std::vector<int>{2, 3}));
    EXPECT_FALSE(w.Holding());
    EXPECT_TRUE(w.Ask(kChange, ok("B"), 4, 300'000)) << "the page has B now";
    // Another call of the page is answered at once with C: the page has C, so the held
    // ask waits for what comes after C.
    EXPECT_FALSE(w.Ask(json(), ok("C"), 5, 300'000));
    EXPECT_TRUE(w.Look(ok("C"), 400'000, note));
    EXPECT_EQ(answered, (std::vector<int>{2, 3}));
    EXPECT_FALSE(w.Look(ok("D"), 500'000, note));
    EXPECT_EQ(answered, (std::vector<int>{2, 3, 4}));
}

// A held ask is answered with the same answer once its time is up, not before.
TEST(AnswerWatch, HeldAtMostTheLongestWait) {
    Watch w;
    std::vector<int> answered;
    auto note = [&](int r) { answered.push_back(r); };
    ASSERT_FALSE(w.Ask(json(), ok("A"), 0, 0));
    ASSERT_TRUE(w.Ask(kChange, ok("A"), 1, 1'000));
    EXPECT_TRUE(w.Look(ok("A"), 1'000 + Watch::kMaxWaitUs - 1, note));
    EXPECT_TRUE(answered.empty());
    EXPECT_FALSE(w.Look(ok("A"), 1'000 + Watch::kMaxWaitUs, note));
    EXPECT_EQ(answered, (std::vector<int>{1}));
}

// A failing binding is never held: the failure goes to the page at once, and a held ask
// hears of one at the next look. The page keeps what it had.
TEST(AnswerWatch, FailuresAreAnsweredAtOnce) {
    Watch w;
    std::vector<int> answered;
    auto note = [&](int r) { answered.push_back(r); };
    ASSERT_FALSE(w.Ask(json(), ok("A"), 0, 0));
    EXPECT_FALSE(w.Ask(kChange, errors::fail("down"), 1, 0));
    ASSERT_TRUE(w.Ask(kChange, ok("A"), 2, 0)) << "the page still has A";
    EXPECT_FALSE(w.Look(errors::fail("down"), 100'000, note));
    EXPECT_EQ(answered, (std::vector<int>{2}));
}

// At the end every held call is let go, and nothing is held afterwards.
TEST(AnswerWatch, DropLetsEveryHeldCallGo) {
    Watch w;
    ASSERT_FALSE(w.Ask(json(), ok("A"), 0, 0));
    ASSERT_TRUE(w.Ask(kChange, ok("A"), 1, 0));
    ASSERT_TRUE(w.Ask(kChange, ok("A"), 2, 0));
    std::vector<int> released;
    w.Drop([&](int r) { released.push_back(r); });
    EXPECT_EQ(released, (std::vector<int>{1, 2}));
    EXPECT_FALSE(w.Holding());
}

}  // namespace
}  // namespace app
