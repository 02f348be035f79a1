// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Text that a peer controls (talker callsigns, a reflector's error text) made safe to
// show and to log: every control character becomes a visible escape and the length is
// bounded, so it can neither break a line of the activity log nor drive a terminal or
// a screen reader, and a huge text stays small.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace station {

// How many characters of a talker's callsign are shown and logged.
inline constexpr size_t kShownCallsign = 32;
// How many characters of a reflector's error text are shown and logged.
inline constexpr size_t kShownReflectorText = 128;

// `raw` with each control byte (C0, DEL) written as an escape ("\n", "\r", "\t", or
// "\xNN"), each C1, line-separator or bidirectional control code point as "\uNNNN",
// and each byte that is not UTF-8 as "\xNN". Printable UTF-8 is kept, a backslash too,
// so a safe text passes through again unchanged. At most `maxChars` characters (code
// points) come out: a longer result is cut at a whole character or escape and ends
// with "…".
std::string safeText(std::string_view raw, size_t maxChars);

}  // namespace station
