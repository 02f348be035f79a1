// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The strict JSON reader of the configuration file. The rules need each top-level
// member's raw text, so the reader validates the whole input and hands back the members
// as they stand in the file; nested values are validated and skipped without recursion,
// so deep nesting cannot exhaust the stack. Also the small decoders of one raw member
// and the encoder of a JSON string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.hpp"

namespace station {

// Encodes a string as JSON text (escaping only what JSON requires); fails on invalid UTF-8.
errors::Result<std::string> jsonString(std::string_view s);
// The check jsonString makes: fails on invalid UTF-8, naming the offset of the first bad byte.
errors::Status checkUTF8(std::string_view s);

namespace json {

// One member of the top-level object: its decoded name and its raw value text (a view
// into the input).
struct Member {
    std::string name;
    std::string_view raw;
};

// Validates bytes as one JSON value in valid UTF-8 and gives the top-level object's
// members in file order. A duplicate name is an error; a top-level null counts as an
// object without members; any other value is an error.
errors::Result<std::vector<Member>> topLevelMembers(std::string_view bytes);

// The elements of a raw array value that the reader validated, as views into raw.
errors::Result<std::vector<std::string_view>> arrayElements(std::string_view raw);

// The kind of a raw value by its first character; Absent when the text is empty.
enum class Kind { Absent, String, Number, True, False, Null, Object, Array };
Kind kindOf(std::string_view raw);

bool isSpace(char c);
// raw without JSON white space at either end.
std::string_view trimSpace(std::string_view raw);
// The decoded text of a raw value of kind string.
std::string decodeString(std::string_view raw);
// A raw number as a signed 64-bit integer: only integer literals that fit.
std::optional<int64_t> decodeInt(std::string_view raw);
// The strings of a raw array value, in order; nullopt when it is not an array or an
// element is not a string.
std::optional<std::vector<std::string>> decodeStringArray(std::string_view raw);

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one (overlong forms,
// surrogates and code points above U+10FFFF are invalid).
size_t utf8Len(std::string_view s, size_t i);

}  // namespace json
}  // namespace station
