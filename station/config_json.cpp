// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/config_json.hpp"

#include <charconv>
#include <unordered_set>
#include <utility>

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

namespace json {

// Requires i < s.size(). The lead byte fixes the length, and the remaining bytes must exist and
// have the form 10xxxxxx. E2 82 AC gives 3, while E2 82 at the end of the text gives 0.
size_t utf8Len(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    // Bytes left from i on. Each length test stands before the reads it guards, so a sequence cut
    // off by the end of s is never read past it.
    size_t n = s.size() - i;
    auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    // Reached by lead bytes that start no valid sequence: 80 to BF are continuation bytes, C0 and
    // C1 could only be overlong, and F5 and above would exceed U+10FFFF.
    return 0;
}

// JSON knows just these four. Form feed, vertical tab and the Unicode spaces count as invalid
// characters between tokens.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

namespace {

// Offset of the first invalid UTF-8 byte, or npos.
size_t invalidUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        // A valid sequence is skipped whole, so a reported offset is that of the sequence's lead
        // byte, even when a later byte of it is the wrong one.
        size_t n = utf8Len(s, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

// Expects a code point up to U+10FFFF that is not a surrogate; unquote replaces lone surrogates
// before calling. Each continuation byte carries six bits: U+20AC becomes E2 (20AC >> 12 = 2), 82
// and AC.
void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character at s[i] quoted for a message: 'x', '\'', '\x01' or the whole UTF-8 rune.
std::string quoteChar(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
    if (c >= 0x80) {
        size_t n = utf8Len(s, i);
        if (n > 0) {
            // Appended rather than "'" + std::string: GCC 12 warns falsely on that form.
            std::string out = "'";
            out.append(s.substr(i, n));
            out += '\'';
            return out;
        }
    }
    // Control characters, DEL and bytes that start no valid sequence end here, as two hex digits:
    // 0x1F is shown as '\x1f'.
    static const char* hex = "0123456789abcdef";
    return std::string("'\\x") + hex[c >> 4] + hex[c & 15] + "'";
}

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    Result<std::vector<Member>> decodeTop();
    Result<std::vector<std::string_view>> decodeArray();

private:
    void skipSpace() {
        while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
    }
    bool atEnd() const { return i_ >= s_.size(); }
    Error endError() const { return Error("unexpected end of JSON input"); }
    // Reads the character at i_, so callers rule out the end of input first and return endError
    // there instead.
    Error charError(std::string_view context) const {
        std::string text = "invalid character ";
        text += quoteChar(s_, i_);
        text += ' ';
        text += context;
        return Error(text);
    }

    Status scanString();
    // An object key and the colon after it, from its opening quote (not at the end).
    Status scanKey();
    Status scanNumber();
    Status scanLiteral(std::string_view word);
    Status skipValue();

    // A view of the caller's buffer. The raw texts in the result are cut from it, so they outlive
    // the Reader but not that buffer.
    std::string_view s_;
    size_t i_ = 0;
};

// Scans a string token whose opening quote is at i_; leaves i_ after the closing quote.
Status Reader::scanKey() {
    if (s_[i_] != '"') return std::unexpected(charError("looking for beginning of object key string"));
    if (auto st = scanString(); !st) return st;
    skipSpace();
    if (atEnd()) return std::unexpected(endError());
    if (s_[i_] != ':') return std::unexpected(charError("after object key"));
    // The colon is consumed here, so the caller goes straight on to expect a value.
    ++i_;
    return {};
}

Status Reader::scanString() {
    // Steps over the opening quote without testing it; the callers have already seen it.
    ++i_;
    for (;;) {
        if (atEnd()) return std::unexpected(endError());
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return {};
        }
        // Raw control characters must be written as escapes in JSON. Bytes from 0x80 up pass
        // without a test because decodeTop has checked the UTF-8 of the whole input.
        if (c < 0x20) return std::unexpected(charError("in string literal"));
        if (c != '\\') {
            ++i_;
            continue;
        }
        ++i_;
        if (atEnd()) return std::unexpected(endError());
        char e = s_[i_];
        if (e == 'u') {
            ++i_;
            // Both counters advance together and the end is tested before each digit, so a string
            // cut off inside an escape reports the end of input, not a bad character. Surrogate
            // pairs are not checked here; unquote deals with them.
            for (int k = 0; k < 4; ++k, ++i_) {
                if (atEnd()) return std::unexpected(endError());
                if (hexVal(s_[i_]) < 0) return std::unexpected(charError("in \\u hexadecimal character escape"));
            }
            continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
            return std::unexpected(charError("in string escape code"));
        }
        ++i_;
    }
}

Status Reader::scanNumber() {
    auto digit = [&] { return !atEnd() && s_[i_] >= '0' && s_[i_] <= '9'; };
    // JSON demands at least one digit after a minus sign, a decimal point and an exponent mark.
    // This turns its absence into the fitting error, so "1." and "1e+" fail.
    auto need = [&]() -> Status {
        if (atEnd()) return std::unexpected(endError());
        if (!digit()) return std::unexpected(charError("in numeric literal"));
        return {};
    };
    if (s_[i_] == '-') {
        ++i_;
        if (auto st = need(); !st) return st;
    }
    // A leading zero stands alone. In "012" the scan stops after the 0 and succeeds; the caller
    // then finds the 1 where a comma, a closing bracket or the end should be and refuses it.
    if (s_[i_] == '0') {
        ++i_;
    } else {
        while (digit()) ++i_;
    }
    if (!atEnd() && s_[i_] == '.') {
        ++i_;
        if (auto st = need(); !st) return st;
        while (digit()) ++i_;
    }
    if (!atEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (!atEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (auto st = need(); !st) return st;
        while (digit()) ++i_;
    }
    return {};
}

// Compares letter by letter so that the message names the first wrong one: "trux" fails at x,
// expecting 'e'. Text after the word is left to the caller, which refuses the x of "truex".
Status Reader::scanLiteral(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
        if (atEnd()) return std::unexpected(endError());
        if (s_[i_] != word[k]) {
            return std::unexpected(
                charError("in literal " + std::string(word) + " (expecting '" + std::string(1, word[k]) + "')"));
        }
    }
    return {};
}

// Validates one complete value starting at i_ (whitespace allowed before it) and leaves
// i_ just after it. Containers are tracked on an explicit stack.
Status Reader::skipValue() {
    // Holds the opening bracket of each container still open, innermost last. For {"a":[1,2]} it
    // grows to { and [ while the numbers are read, then empties again at ] and }.
    std::vector<char> stack;
    for (;;) {
        // Expecting the beginning of a value.
        skipSpace();
        if (atEnd()) return std::unexpected(endError());
        char c = s_[i_];
        // Stays true for an empty container too, since {} and [] are complete values at once. It
        // turns false only when a container was opened and its first element is still to come.
        bool scalar = true;
        if (c == '{' || c == '[') {
            ++i_;
            skipSpace();
            if (atEnd()) return std::unexpected(endError());
            char close = c == '{' ? '}' : ']';
            if (s_[i_] == close) {
                ++i_;
            } else {
                stack.push_back(c);
                scalar = false;
                if (c == '{') {
                    if (auto st = scanKey(); !st) return st;
                }
            }
        } else if (c == '"') {
            if (auto st = scanString(); !st) return st;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (auto st = scanNumber(); !st) return st;
        } else if (c == 't') {
            if (auto st = scanLiteral("true"); !st) return st;
        } else if (c == 'f') {
            if (auto st = scanLiteral("false"); !st) return st;
        } else if (c == 'n') {
            if (auto st = scanLiteral("null"); !st) return st;
        } else {
            return std::unexpected(charError("looking for beginning of value"));
        }
        if (!scalar) continue;

        // A value ended: close containers or move to the next element.
        for (;;) {
            // Returns before any space is skipped, so the cursor stands right behind the value and
            // the raw text cut by decodeTop has no trailing white space.
            if (stack.empty()) return {};
            skipSpace();
            if (atEnd()) return std::unexpected(endError());
            char top = stack.back();
            char d = s_[i_];
            if (d == (top == '{' ? '}' : ']')) {
                // The closed container is itself a finished value of the one around it, so the
                // loop goes on and tests the next character against the outer bracket.
                ++i_;
                stack.pop_back();
                continue;
            }
            if (d != ',') {
                return std::unexpected(charError(top == '{' ? "after object key:value pair" : "after array element"));
            }
            ++i_;
            // After a comma an object needs a key and an array a value. A trailing comma therefore
            // fails in both: scanKey refuses the } and the start of the outer loop refuses the ].
            if (top == '{') {
                skipSpace();
                if (atEnd()) return std::unexpected(endError());
                if (auto st = scanKey(); !st) return st;
            }
            break;
        }
    }
}

// Decodes the text of a string token (quotes included) that has been validated.
std::string unquote(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    size_t i = 1, end = raw.size() - 1;
    auto hex4 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(hexVal(raw[at + k]));
        return v;
    };
    while (i < end) {
        char c = raw[i];
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        char e = raw[i + 1];
        i += 2;
        switch (e) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t cp = hex4(i);
                i += 4;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    // A high surrogate pairs with a following low one; alone it stands
                    // for the replacement character.
                    if (i + 6 <= end && raw[i] == '\\' && raw[i + 1] == 'u') {
                        uint32_t lo = hex4(i + 2);
                        if (lo >= 0xDC00 && lo < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            i += 6;
                            appendUTF8(out, cp);
                            break;
                        }
                    }
                    cp = 0xFFFD;
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    cp = 0xFFFD;
                }
                appendUTF8(out, cp);
                break;
            }
            default:
                out += e;
                break;  // " \ /
        }
    }
    return out;
}

const char* kindName(char c) {
    switch (c) {
        case '[':
            return "an array";
        case '"':
            return "a string";
        case 't':
        case 'f':
            return "a boolean";
        default:
            return "a number";
    }
}

Result<std::vector<Member>> Reader::decodeTop() {
    if (size_t bad = invalidUTF8(s_); bad != std::string_view::npos) {
        return errors::fail("invalid UTF-8 in JSON input at offset " + std::to_string(bad));
    }
    std::vector<Member> members;
    skipSpace();
    if (atEnd()) return std::unexpected(endError());
    char first = s_[i_];
    if (first == '{') {
        ++i_;
        std::unordered_set<std::string> seen;
        skipSpace();
        if (atEnd()) return std::unexpected(endError());
        if (s_[i_] == '}') {
            ++i_;
        } else {
            for (;;) {
                skipSpace();
                if (atEnd()) return std::unexpected(endError());
                if (s_[i_] != '"') return std::unexpected(charError("looking for beginning of object key string"));
                size_t keyStart = i_;
                if (auto st = scanString(); !st) return std::unexpected(st.error());
                std::string name = unquote(s_.substr(keyStart, i_ - keyStart));
                skipSpace();
                if (atEnd()) return std::unexpected(endError());
                if (s_[i_] != ':') return std::unexpected(charError("after object key"));
                ++i_;
                skipSpace();
                size_t valStart = i_;
                if (auto st = skipValue(); !st) return std::unexpected(st.error());
                if (!seen.insert(name).second) return errors::fail("duplicate member \"" + name + "\"");
                members.push_back({std::move(name), s_.substr(valStart, i_ - valStart)});
                skipSpace();
                if (atEnd()) return std::unexpected(endError());
                if (s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (s_[i_] == '}') {
                    ++i_;
                    break;
                }
                return std::unexpected(charError("after object key:value pair"));
            }
        }
    } else {
        if (auto st = skipValue(); !st) return std::unexpected(st.error());
    }
    skipSpace();
    if (!atEnd()) return std::unexpected(charError("after top-level value"));
    if (first == '{') return members;
    if (first == 'n') return std::vector<Member>{};  // null counts as an object without members
    return errors::fail(std::string("the top-level value is ") + kindName(first) + ", not an object");
}

// One array and nothing after it; each element is validated and handed back as it
// stands (without the white space around it).
Result<std::vector<std::string_view>> Reader::decodeArray() {
    std::vector<std::string_view> out;
    skipSpace();
    if (atEnd()) return std::unexpected(endError());
    if (s_[i_] != '[') return std::unexpected(charError("looking for beginning of array"));
    ++i_;
    skipSpace();
    if (atEnd()) return std::unexpected(endError());
    if (s_[i_] == ']') {
        ++i_;
    } else {
        for (;;) {
            skipSpace();
            size_t start = i_;
            if (auto st = skipValue(); !st) return std::unexpected(st.error());
            out.push_back(s_.substr(start, i_ - start));
            skipSpace();
            if (atEnd()) return std::unexpected(endError());
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == ']') {
                ++i_;
                break;
            }
            return std::unexpected(charError("after array element"));
        }
    }
    skipSpace();
    if (!atEnd()) return std::unexpected(charError("after top-level value"));
    return out;
}

}  // namespace

Result<std::vector<Member>> topLevelMembers(std::string_view bytes) { return Reader(bytes).decodeTop(); }

Result<std::vector<std::string_view>> arrayElements(std::string_view raw) { return Reader(raw).decodeArray(); }

Kind kindOf(std::string_view raw) {
    size_t i = 0;
    while (i < raw.size() && isSpace(raw[i])) ++i;
    if (i >= raw.size()) return Kind::Absent;
    switch (raw[i]) {
        case '"':
            return Kind::String;
        case 't':
            return Kind::True;
        case 'f':
            return Kind::False;
        case 'n':
            return Kind::Null;
        case '{':
            return Kind::Object;
        case '[':
            return Kind::Array;
        default:
            return Kind::Number;  // '-' or a digit
    }
}

std::string_view trimSpace(std::string_view raw) {
    while (!raw.empty() && isSpace(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && isSpace(raw.back())) raw.remove_suffix(1);
    return raw;
}

std::string decodeString(std::string_view raw) { return unquote(trimSpace(raw)); }

std::optional<int64_t> decodeInt(std::string_view raw) {
    raw = trimSpace(raw);
    // Any fraction or exponent is refused, even where the value would be whole: 1.0 and 1e3 give
    // nullopt.
    if (raw.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    // Both tests are needed: ec reports an empty text, a non-number or a value beyond 64 bits such
    // as 9223372036854775808, and p shows whether characters were left over after the digits.
    if (ec != std::errc() || p != raw.data() + raw.size()) return std::nullopt;
    return v;
}

std::optional<std::vector<std::string>> decodeStringArray(std::string_view raw) {
    raw = trimSpace(raw);
    if (raw.size() < 2 || raw.front() != '[' || raw.back() != ']') return std::nullopt;
    std::vector<std::string> out;
    // The value was validated when the file was read: only the element boundaries are
    // looked for here.
    size_t i = 1;
    auto skip = [&] {
        while (i < raw.size() && isSpace(raw[i])) ++i;
    };
    skip();
    if (raw[i] == ']') return out;
    for (;;) {
        if (raw[i] != '"') return std::nullopt;
        size_t end = i + 1;
        while (end < raw.size() && raw[end] != '"') end += raw[end] == '\\' ? 2 : 1;
        if (end >= raw.size()) return std::nullopt;
        out.push_back(unquote(raw.substr(i, end + 1 - i)));
        i = end + 1;
        skip();
        if (raw[i] == ']') return out;
        if (raw[i] != ',') return std::nullopt;
        ++i;
        skip();
    }
}

}  // namespace json

Status checkUTF8(std::string_view s) {
    if (size_t bad = json::invalidUTF8(s); bad != std::string_view::npos) {
        return errors::fail("invalid UTF-8 in string at offset " + std::to_string(bad));
    }
    return {};
}

Result<std::string> jsonString(std::string_view s) {
    if (auto st = checkUTF8(s); !st) return std::unexpected(st.error());
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace station
