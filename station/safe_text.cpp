// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/safe_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace station {

namespace {

// The length of the UTF-8 sequence at the start of s and its code point; 0 when s does
// not start with a valid, shortest-form sequence.
size_t decodeUTF8(std::string_view s, uint32_t& cp) {
    auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t c = b(0);
    size_t n;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xe0) == 0xc0) {
        n = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        n = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (b(i) & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

// Code points that act on the layout rather than show: C1 controls, the line and
// paragraph separators, and the bidirectional marks, embeddings, overrides and isolates.
bool layoutControl(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0x200e || cp == 0x200f ||
           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x061c;
}

}  // namespace

std::string safeText(std::string_view raw, size_t maxChars) {
    static constexpr std::string_view kEllipsis = "…";
    std::string out;
    out.reserve(std::min(raw.size(), maxChars * 4) + kEllipsis.size());
    size_t chars = 0;
    // Where the output stood when it last had room for the ellipsis after it.
    size_t cutBytes = 0;
    bool cut = false;
    while (!raw.empty()) {
        char unit[12];
        size_t unitLen = 0, unitChars = 0, used = 0;
        uint32_t cp = 0;
        size_t n = decodeUTF8(raw, cp);
        if (n == 0) {
            unitLen = static_cast<size_t>(std::snprintf(unit, sizeof unit, "\\x%02x", static_cast<uint8_t>(raw[0])));
            unitChars = unitLen;
            used = 1;
        } else if (cp < 0x20 || cp == 0x7f) {
            const char* shortForm = cp == '\n' ? "\\n" : cp == '\r' ? "\\r" : cp == '\t' ? "\\t" : nullptr;
            unitLen = shortForm ? static_cast<size_t>(std::snprintf(unit, sizeof unit, "%s", shortForm))
                                : static_cast<size_t>(std::snprintf(unit, sizeof unit, "\\x%02x", cp));
            unitChars = unitLen;
            used = 1;
        } else if (layoutControl(cp)) {
            unitLen = static_cast<size_t>(std::snprintf(unit, sizeof unit, "\\u%04x", cp));
            unitChars = unitLen;
            used = n;
        } else {
            for (size_t i = 0; i < n; ++i) unit[i] = raw[i];
            unitLen = n;
            unitChars = 1;
            used = n;
        }
        if (chars + unitChars > maxChars) {
            cut = true;
            break;
        }
        out.append(unit, unitLen);
        chars += unitChars;
        if (chars + 1 <= maxChars) cutBytes = out.size();
        raw.remove_prefix(used);
    }
    if (cut) {
        // Room for the ellipsis: drop what came after the last point that left one.
        out.resize(maxChars == 0 ? 0 : cutBytes);
        if (maxChars > 0) out += kEllipsis;
    }
    return out;
}

}  // namespace station
