// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Letting go of every push-to-talk key at once, as the program's end does: whichever
// key holds the over (the button, the space bar, the global key held or toggled on), the
// over ends and its end reaches the session; with nothing held nothing happens.
#include "station/tests/core/core_fixture.hpp"

namespace station::testing {
namespace {

TEST_F(StationTest, ReleaseAllEndsTheOverWhateverHoldsIt) {
    struct {
        const char* name;
        const char* mode;
        std::function<void(Station&)> hold;
    } cases[] = {
        {"button", "hold", [](Station& s) { s.HoldButton(); }},
        {"space and button", "hold",
         [](Station& s) {
             s.HoldSpace();
             s.HoldButton();
         }},
        {"key held", "hold", [](Station& s) { s.PressKey(); }},
        {"key toggled on", "toggle", [](Station& s) { s.PressKey(); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = configText();
        text.insert(text.rfind('}'), std::string(",\"pttMode\":\"") + c.mode + "\"");
        auto s = make(text);
        ASSERT_TRUE(s);
        connect(*s);
        c.hold(*s);
        ASSERT_TRUE(s->State().transmitting);
        const uint64_t ends = s->microphone().overEnds.load();
        EXPECT_TRUE(s->ReleaseAll());
        EXPECT_FALSE(s->State().transmitting);
        EXPECT_FALSE(s->State().pttHeld);
        EXPECT_EQ(s->microphone().overEnds.load(), ends + 1) << "the session is told the over ended";
        EXPECT_FALSE(s->ReleaseAll()) << "nothing was held any more";
        EXPECT_EQ(s->microphone().overEnds.load(), ends + 1);
    }
}

}  // namespace
}  // namespace station::testing
