// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The watch list, an optional member of the configuration file: read and normalised like
// the callsign, a wrong one keeping the empty default without refusing or rewriting the
// file, saved only when not empty.
#include "station/tests/core/core_fixture.hpp"

namespace station::testing {
namespace {

std::string withWatch(const std::string& raw, const std::string& more = "") {
    std::string t = configText();
    t.insert(t.rfind('}'), ",\"watch\":" + raw + more);
    return t;
}

std::string calls(size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? ",\"Q" : "\"Q") + std::to_string(i) + "ABC\"";
    return out + "]";
}

class Watch : public StationTest {};

TEST_F(Watch, IsReadWithoutTouchingTheFile) {
    using List = std::vector<std::string>;
    struct {
        const char* name;
        std::string text;
        List watch;
        std::string notice;
    } cases[] = {
        {"absent", configText(), {}, ""},
        {"empty", withWatch("[]"), {}, ""},
        {"normalised, each once",
         withWatch("[\"q1abc\", \" Q2DEF-7 \",\"Q1\\u0041BC\", \"q2def-7\"]"),
         {"Q1ABC", "Q2DEF-7"},
         ""},
        {"fifty", withWatch(calls(50)), {}, ""},
        {"more than fifty", withWatch(calls(51)), {}, "watch is invalid"},
        {"not a callsign", withWatch("[\"Q1ABC\",\"hello world\"]"), {}, "watch is invalid"},
        {"empty callsign", withWatch("[\"\"]"), {}, "watch is invalid"},
        {"a string", withWatch("\"Q1ABC\""), {}, "watch has the wrong type"},
        {"a number in it", withWatch("[\"Q1ABC\", 7]"), {}, "watch has the wrong type"},
        {"a list in it", withWatch("[[\"Q1ABC\"]]"), {}, "watch has the wrong type"},
        {"the first wrong member is named", withWatch("7", ",\"pttMode\":\"latch\""), {}, "pttMode is invalid"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make(c.text);
        ASSERT_TRUE(s);
        Loaded cfg = s->Settings();
        List want = c.watch;
        if (std::string(c.name) == "fifty")
            for (size_t i = 0; i < 50; ++i) want.push_back("Q" + std::to_string(i) + "ABC");
        EXPECT_EQ(cfg.watch, want);
        EXPECT_EQ(cfg.prefNotice, c.notice);
        EXPECT_EQ(s->Config().form.watch, want);
        EXPECT_EQ(cfg.host, "127.0.0.1") << "the connection settings stand";
        EXPECT_EQ(testutil::readFile(path), c.text);
    }
}

// The repair that adds a missing older member keeps the list as it was written.
TEST_F(Watch, RepairKeepsTheListAsWritten) {
    std::string text = configText();
    text.replace(text.find(",\"logFile\""), std::string::npos, ",\"watch\":[ \" q1abc\" ]}\n");
    auto s = make(text);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Settings().watch, std::vector<std::string>{"Q1ABC"});
    std::string repaired = testutil::readFile(path);
    EXPECT_NE(repaired.find("\"logFile\":"), std::string::npos) << repaired;
    EXPECT_TRUE(repaired.ends_with(",\"watch\":[ \" q1abc\" ]}\n")) << repaired;
}

TEST_F(Watch, SaveWritesANormalisedListOnlyWhenNotEmpty) {
    auto s = makeConfigured();
    ASSERT_TRUE(s);
    auto run = runPaused(s);
    const uint64_t paused = s->LoopTurns();
    ConfigForm f = s->Config().form;
    f.watch = {" q1abc", "Q2DEF-7", "Q1ABC"};
    ASSERT_TRUE(s->Save(f).has_value());
    std::string text = testutil::readFile(path);
    EXPECT_TRUE(text.ends_with("\"logFile\":\"/tmp/unused.log\",\"watch\":[\"Q1ABC\",\"Q2DEF-7\"]}\n")) << text;
    EXPECT_EQ(s->Settings().watch, (std::vector<std::string>{"Q1ABC", "Q2DEF-7"}));
    EXPECT_EQ(s->Config().form.watch, (std::vector<std::string>{"Q1ABC", "Q2DEF-7"}));
    EXPECT_FALSE(s->WaitLoopIdle(paused, 200ms)) << "no new connection: the supervisor stays in its pause";

    f.watch.clear();
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_EQ(testutil::readFile(path), configText());

    for (auto bad : {std::vector<std::string>{"Q1ABC", "no call"}, [] {
                         std::vector<std::string> v;
                         for (int i = 0; i < 51; ++i) v.push_back("Q" + std::to_string(i) + "ABC");
                         return v;
                     }()}) {
        f.watch = bad;
        auto r = s->Save(f);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "watch is invalid");
        EXPECT_EQ(testutil::readFile(path), configText());
    }
}

}  // namespace
}  // namespace station::testing
