// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include <gtest/gtest.h>

#include "station/safe_text.hpp"

namespace station {
namespace {

TEST(SafeText, ControlsBecomeVisibleEscapes) {
    struct Case {
        const char* name;
        std::string raw, want;
    } cases[] = {
        {"printable", "Q0ABC-7 ÜÀ 漢 \\x41", "Q0ABC-7 ÜÀ 漢 \\x41"},
        {"line breaks and tab", "a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {"other C0 and DEL", std::string("\0\x01\x07\x08\x0b\x0c\x1b\x1f\x7f", 9),
         "\\x00\\x01\\x07\\x08\\x0b\\x0c\\x1b\\x1f\\x7f"},
        {"C1 CSI, line separator, bidi override",
         "a\xc2\x9b"
         "b\xe2\x80\xa8"
         "c\xe2\x80\xae"
         "d",
         "a\\u009bb\\u2028c\\u202ed"},
        {"bytes that are not UTF-8", "\xff|\xc0\xaf|\xed\xa0\x80|\xe2\x82",
         "\\xff|\\xc0\\xaf|\\xed\\xa0\\x80|\\xe2\\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safeText(c.raw, 100), c.want) << c.name;
        EXPECT_EQ(safeText(c.want, 100), c.want) << c.name << ": a safe text passes again unchanged";
    }
}

TEST(SafeText, LengthIsBoundedAtAWholeCharacter) {
    struct Case {
        const char* name;
        std::string raw, want;
    } cases[] = {
        {"fits exactly", std::string(32, 'W'), std::string(32, 'W')},
        {"one over", std::string(33, 'W'), std::string(31, 'W') + "…"},
        {"multibyte kept whole",
         [] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += "é";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 31; ++i) s += "é";
             return s + "…";
         }()},
        {"an escape is not cut", std::string(30, 'A') + "\x1b", std::string(30, 'A') + "…"},
        {"an escape that fits", std::string(28, 'A') + "\x1b", std::string(28, 'A') + "\\x1b"},
    };
    for (const auto& c : cases) EXPECT_EQ(safeText(c.raw, 32), c.want) << c.name;
    std::string big(32768, '\n');
    EXPECT_EQ(safeText(big, 32), std::string("\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n") + "…");
    EXPECT_EQ(safeText("abc", 0), "");
}

}  // namespace
}  // namespace station
