// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/key_repeat.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The codes must differ, since a release passes only the code and the filter has to tell from it
// whether the held key went up.
constexpr unsigned space = 65, other = 38;

struct step {
    char what;           // 'p' press of space, 'o' press of another key, 'r' release of space,
                         // 'R' release of the other key, 'f' focus lost, 'm' a press of space
                         // the display server marks as a repeat
    bool passed = true;  // for presses: reaches the web view (for 'm': is not dropped before
                         // the toolkit, and then passes Press)
};

TEST(KeyRepeatFilter, OnlyRepeatsOfAHeldSpaceAreDropped) {
    struct tc {
        std::string name;
        std::vector<step> steps;
    };
    const std::vector<tc> cases = {
        {"held and repeated", {{'p'}, {'p', false}, {'p', false}, {'r'}}},
        {"pressed again after the release", {{'p'}, {'r'}, {'p'}, {'p', false}, {'r'}, {'p'}}},
        {"other keys keep their repeats", {{'o'}, {'o'}, {'o'}, {'R'}}},
        {"another key between repeats", {{'p'}, {'o'}, {'p', false}, {'R'}, {'r'}, {'p'}}},
        {"release of another key does not end the hold", {{'p'}, {'R'}, {'p', false}}},
        {"focus lost while held", {{'p'}, {'p', false}, {'f'}, {'p'}, {'p', false}}},
        {"release never seen before", {{'r'}, {'p'}, {'p', false}}},
        // Marked repeats of the held key go before the toolkit sees them; one of a key
        // held since before the window had the focus is a press like any other.
        {"marked repeats while held", {{'p'}, {'m', false}, {'m', false}, {'r'}, {'p'}}},
        {"marked repeat after the release", {{'p'}, {'r'}, {'m'}, {'m', false}}},
        {"marked repeat after the focus was lost", {{'p'}, {'f'}, {'m'}, {'m', false}, {'p', false}}},
        {"marked repeats of space while another key is held", {{'o'}, {'m'}, {'m', false}}},
    };
    for (const auto& c : cases) {
        app::KeyRepeatFilter f;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const step& s = c.steps[i];
            switch (s.what) {
                case 'p':
                    EXPECT_EQ(f.Press(space, true), s.passed) << c.name << ", step " << i;
                    break;
                case 'm': {
                    const bool early = f.RepeatOfHeld(space, true);
                    const bool passed = !early && f.Press(space, true);
                    EXPECT_EQ(passed, s.passed) << c.name << ", step " << i;
                    // A marked repeat that is dropped goes before the toolkit sees it.
                    EXPECT_EQ(early, !s.passed) << c.name << ", step " << i << ": dropped early";
                    EXPECT_FALSE(f.RepeatOfHeld(space, false)) << c.name << ", step " << i << ": unmarked";
                    break;
                }
                case 'o':
                    EXPECT_EQ(f.Press(other, false), s.passed) << c.name << ", step " << i;
                    break;
                case 'r':
                    f.Release(space);
                    break;
                case 'R':
                    f.Release(other);
                    break;
                case 'f':
                    f.FocusLost();
                    break;
            }
        }
    }
}

}  // namespace
