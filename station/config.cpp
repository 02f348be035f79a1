#include "station/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <cstdlib>
#include <random>
// libstdc++'s regex trips a false -Wmaybe-uninitialized under the sanitizers (g++ only).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop
#include <unordered_set>
#include <vector>

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

namespace {

// ---------------------------------------------------------------------------
// Strict JSON reading. The file is read with our own small reader because the rules
// need each top-level member's raw text; nested values are validated and skipped
// without recursion, so deep nesting cannot exhaust the stack.
// ---------------------------------------------------------------------------

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one (overlong forms,
// surrogates and code points above U+10FFFF are invalid).
size_t utf8Len(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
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
    return 0;
}

// Offset of the first invalid UTF-8 byte, or npos.
size_t invalidUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = utf8Len(s, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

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

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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
        if (n > 0) return "'" + std::string(s.substr(i, n)) + "'";
    }
    static const char* hex = "0123456789abcdef";
    return std::string("'\\x") + hex[c >> 4] + hex[c & 15] + "'";
}

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    Result<FileShape> decodeTop();

private:
    void skipSpace() {
        while (i_ < s_.size() && isJSONSpace(s_[i_])) ++i_;
    }
    bool atEnd() const { return i_ >= s_.size(); }
    Error endError() const { return Error("unexpected end of JSON input"); }
    Error charError(std::string_view context) const {
        return Error("invalid character " + quoteChar(s_, i_) + " " + std::string(context));
    }

    Status scanString();
    Status scanNumber();
    Status scanLiteral(std::string_view word);
    Status skipValue();

    std::string_view s_;
    size_t i_ = 0;
};

// Scans a string token whose opening quote is at i_; leaves i_ after the closing quote.
Status Reader::scanString() {
    ++i_;
    for (;;) {
        if (atEnd()) return std::unexpected(endError());
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return {};
        }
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
    auto need = [&]() -> Status {
        if (atEnd()) return std::unexpected(endError());
        if (!digit()) return std::unexpected(charError("in numeric literal"));
        return {};
    };
    if (s_[i_] == '-') {
        ++i_;
        if (auto st = need(); !st) return st;
    }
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
    std::vector<char> stack;
    for (;;) {
        // Expecting the beginning of a value.
        skipSpace();
        if (atEnd()) return std::unexpected(endError());
        char c = s_[i_];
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
                    if (s_[i_] != '"') return std::unexpected(charError("looking for beginning of object key string"));
                    if (auto st = scanString(); !st) return st;
                    skipSpace();
                    if (atEnd()) return std::unexpected(endError());
                    if (s_[i_] != ':') return std::unexpected(charError("after object key"));
                    ++i_;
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
            if (stack.empty()) return {};
            skipSpace();
            if (atEnd()) return std::unexpected(endError());
            char top = stack.back();
            char d = s_[i_];
            if (d == (top == '{' ? '}' : ']')) {
                ++i_;
                stack.pop_back();
                continue;
            }
            if (d != ',') {
                return std::unexpected(charError(top == '{' ? "after object key:value pair" : "after array element"));
            }
            ++i_;
            if (top == '{') {
                skipSpace();
                if (atEnd()) return std::unexpected(endError());
                if (s_[i_] != '"') return std::unexpected(charError("looking for beginning of object key string"));
                if (auto st = scanString(); !st) return st;
                skipSpace();
                if (atEnd()) return std::unexpected(endError());
                if (s_[i_] != ':') return std::unexpected(charError("after object key"));
                ++i_;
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
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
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
            default: out += e; break;  // " \ /
        }
    }
    return out;
}

std::string* memberSlot(FileShape& s, std::string_view name) {
    if (name == "host") return &s.Host;
    if (name == "port") return &s.Port;
    if (name == "callsign") return &s.Callsign;
    if (name == "authKey") return &s.AuthKey;
    if (name == "talkGroup") return &s.TalkGroup;
    if (name == "protocol") return &s.Protocol;
    if (name == "certificateDir") return &s.CertificateDir;
    if (name == "enableLogging") return &s.EnableLogging;
    if (name == "logFile") return &s.LogFile;
    if (name == "inputDevice") return &s.InputDevice;
    if (name == "outputDevice") return &s.OutputDevice;
    if (name == "micGain") return &s.MicGain;
    if (name == "speakerVolume") return &s.SpeakerVolume;
    if (name == "pttKey") return &s.PttKey;
    if (name == "pttMode") return &s.PttMode;
    return nullptr;
}

const char* kindName(char c) {
    switch (c) {
        case '[': return "an array";
        case '"': return "a string";
        case 't':
        case 'f': return "a boolean";
        default: return "a number";
    }
}

Result<FileShape> Reader::decodeTop() {
    if (size_t bad = invalidUTF8(s_); bad != std::string_view::npos) {
        return errors::Fail("invalid UTF-8 in JSON input at offset " + std::to_string(bad));
    }
    FileShape shape;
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
                if (!seen.insert(name).second) return errors::Fail("duplicate member \"" + name + "\"");
                if (std::string* slot = memberSlot(shape, name)) slot->assign(s_.substr(valStart, i_ - valStart));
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
    if (first == '{') return shape;
    if (first == 'n') return FileShape{};  // null counts as an object without members
    return errors::Fail(std::string("the top-level value is ") + kindName(first) + ", not an object");
}

// ---------------------------------------------------------------------------
// Members and their kinds.
// ---------------------------------------------------------------------------

enum class Kind { Absent, String, Number, True, False, Null, Object, Array };

Kind kindOf(std::string_view raw) {
    size_t i = 0;
    while (i < raw.size() && isJSONSpace(raw[i])) ++i;
    if (i >= raw.size()) return Kind::Absent;
    switch (raw[i]) {
        case '"': return Kind::String;
        case 't': return Kind::True;
        case 'f': return Kind::False;
        case 'n': return Kind::Null;
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        default: return Kind::Number;  // '-' or a digit
    }
}

bool present(std::string_view raw) { return !raw.empty(); }
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
bool isString(std::string_view raw) { return kindOf(raw) == Kind::String; }
bool isNumber(std::string_view raw) { return kindOf(raw) == Kind::Number; }
bool isBool(std::string_view raw) { Kind k = kindOf(raw); return k == Kind::True || k == Kind::False; }

std::string_view trimJSONSpace(std::string_view raw) {
    while (!raw.empty() && isJSONSpace(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && isJSONSpace(raw.back())) raw.remove_suffix(1);
    return raw;
}

// Decoded string of a raw member of kind string.
std::string decodeString(std::string_view raw) { return unquote(trimJSONSpace(raw)); }

// A raw number as a signed 64-bit integer: only integer literals that fit.
std::optional<int64_t> decodeInt(std::string_view raw) {
    raw = trimJSONSpace(raw);
    if (raw.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (ec != std::errc() || p != raw.data() + raw.size()) return std::nullopt;
    return v;
}

Result<std::string> stringField(const std::string& name, std::string_view raw) {
    if (!present(raw)) return std::string();
    if (!isString(raw)) return errors::Fail(name + " has the wrong type");
    return decodeString(raw);
}

Result<std::string> authField(std::string_view raw) {
    auto v = stringField("authKey", raw);
    if (!v) return v;
    if (trimSpace(*v).empty()) return errors::Fail("authKey is empty");
    return v;
}

Result<int64_t> intField(const std::string& name, std::string_view raw, int64_t min, int64_t max) {
    if (!present(raw)) return errors::Fail(name + " is invalid");
    if (!isNumber(raw)) return errors::Fail(name + " has the wrong type");
    auto v = decodeInt(raw);
    if (!v || *v < min || *v > max) return errors::Fail(name + " is invalid");
    return *v;
}

Result<uint16_t> protocolField(std::string_view raw) {
    if (!present(raw)) return uint16_t{2};
    auto v = stringField("protocol", raw);
    if (!v) return std::unexpected(v.error());
    std::string t = trimSpace(*v);
    if (t.empty() || t == "v2") return uint16_t{2};
    if (t == "v3") return uint16_t{3};
    return errors::Fail("protocol is invalid");
}

// Absent, or a string that is blank after trimming.
bool missingProtocol(const FileShape& s) {
    if (!present(s.Protocol)) return true;
    return isString(s.Protocol) && trimSpace(decodeString(s.Protocol)).empty();
}

bool operationalKindsOK(const FileShape& s) {
    auto strOK = [](const std::string& r) { return !present(r) || isString(r); };
    auto numOK = [](const std::string& r) { return !present(r) || isNumber(r); };
    return strOK(s.Host) && strOK(s.Callsign) && strOK(s.AuthKey) && numOK(s.Port) && numOK(s.TalkGroup) &&
           strOK(s.Protocol);
}

struct Blocked {
    bool blocked = false;
    std::string notice;
};

Blocked blockedLog(const FileShape& s) {
    if (present(s.EnableLogging) && !isBool(s.EnableLogging)) return {true, "enableLogging has the wrong type"};
    if (!present(s.LogFile) || isString(s.LogFile)) return {};
    if (kindOf(s.EnableLogging) == Kind::True) return {true, "logFile has the wrong type"};
    return {true, ""};
}

// The device and key preferences. Each is optional; absent means its default.
struct Prefs {
    std::string inputDevice, outputDevice;
    int64_t micGain = kDefaultLevel, speakerVolume = kDefaultLevel;
    std::string pttKey;
    bool pttToggle = false;
};

bool prefKindsOK(const FileShape& s) {
    auto strOK = [](const std::string& r) { return !present(r) || isString(r); };
    auto numOK = [](const std::string& r) { return !present(r) || isNumber(r); };
    return strOK(s.InputDevice) && strOK(s.OutputDevice) && numOK(s.MicGain) && numOK(s.SpeakerVolume) &&
           strOK(s.PttKey) && strOK(s.PttMode);
}

// Reads every preference; one that is wrong keeps its default. Gives the first error
// in member order, or an empty text.
std::string readPrefs(const FileShape& s, Prefs& p) {
    std::string first;
    auto note = [&](const Error& e) {
        if (first.empty()) first = e.text();
    };
    auto text = [&](const char* name, const std::string& raw, std::string& dst) {
        auto v = stringField(name, raw);
        if (!v) return note(v.error());
        dst = trimSpace(*v);
    };
    auto level = [&](const char* name, const std::string& raw, int64_t& dst) {
        if (!present(raw)) return;
        auto v = intField(name, raw, 0, kMaxLevel);
        if (!v) return note(v.error());
        dst = *v;
    };
    text("inputDevice", s.InputDevice, p.inputDevice);
    text("outputDevice", s.OutputDevice, p.outputDevice);
    level("micGain", s.MicGain, p.micGain);
    level("speakerVolume", s.SpeakerVolume, p.speakerVolume);
    text("pttKey", s.PttKey, p.pttKey);
    std::string mode;
    text("pttMode", s.PttMode, mode);
    if (mode == "toggle") {
        p.pttToggle = true;
    } else if (!mode.empty() && mode != "hold") {
        note(Error("pttMode is invalid"));
    }
    return first;
}

// The full Unicode upper case of s (root locale, so "ß" becomes "SS").
std::string upperCase(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

const std::regex& callsignPattern() {
    // [0-9] rather than \d: only the ASCII digits count.
    static const std::regex re("^[A-Z0-9][A-Z]{0,2}[0-9][A-Z0-9]{0,3}[A-Z](?:-[A-Z0-9]{1,3})?$",
                               std::regex::ECMAScript | std::regex::optimize);
    return re;
}

bool callsignValid(const std::string& call) {
    // The longest possible match is 12 bytes; anything longer cannot match.
    if (call.size() > 12) return false;
    return std::regex_match(call, callsignPattern());
}

// ---------------------------------------------------------------------------
// Paths.
// ---------------------------------------------------------------------------

// Lexical cleaning: collapses repeated slashes, drops "." and resolves ".." against the
// element before it (".." at the root stays at the root).
std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view e = p.substr(i, j - i);
        i = j + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(e);
            }
            continue;
        }
        parts.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    if (out.empty()) return ".";
    return out;
}

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return cleanPath(b);
    if (b.empty()) return cleanPath(a);
    return cleanPath(a + "/" + b);
}

std::string resolveCertDir(const std::string& configPath, const std::string& value) {
    std::string v = trimSpace(value);
    if (!v.empty() && v.front() == '/') return cleanPath(v);
    return joinPath(dirOf(configPath), v);
}

// ---------------------------------------------------------------------------
// Files.
// ---------------------------------------------------------------------------

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::Errno("open " + path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(Error::Errno("read " + path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Writes all of b to fd; 0 on success, else the errno.
int writeAll(int fd, std::string_view b) {
    while (!b.empty()) {
        ssize_t n = ::write(fd, b.data(), b.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        b.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

uint32_t randomNumber() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<uint32_t>(gen());
}

// ---------------------------------------------------------------------------
// Loading.
// ---------------------------------------------------------------------------

const char* const kDefaultCertDir = "./orvalink";

ConfigForm templateWithoutLog() {
    ConfigForm f;
    f.Protocol = "v2";
    f.CertificateDir = kDefaultCertDir;
    return f;
}

// The template form, or the template with an empty log file when that fails.
ConfigForm templateOrFallback() {
    auto t = templateForm();
    return t ? *t : templateWithoutLog();
}

// Fills the form from every usable member of the shape, without validating values.
ConfigForm mergeSalvage(ConfigForm f, const FileShape& s) {
    auto str = [](const std::string& raw, std::string& dst) {
        if (present(raw) && isString(raw)) dst = decodeString(raw);
    };
    auto num = [](const std::string& raw, int64_t& dst) {
        if (!present(raw) || !isNumber(raw)) return;
        if (auto v = decodeInt(raw)) dst = *v;
    };
    str(s.Host, f.Host);
    num(s.Port, f.Port);
    str(s.Callsign, f.Callsign);
    str(s.AuthKey, f.AuthKey);
    num(s.TalkGroup, f.TalkGroup);
    if (present(s.Protocol) && isString(s.Protocol)) {
        std::string label = trimSpace(decodeString(s.Protocol));
        if (label == "v2" || label == "v3") f.Protocol = label;
    }
    str(s.CertificateDir, f.CertificateDir);
    if (kindOf(s.EnableLogging) == Kind::True) f.EnableLogging = true;
    if (kindOf(s.EnableLogging) == Kind::False) f.EnableLogging = false;
    str(s.LogFile, f.LogFile);
    Prefs p;
    (void)readPrefs(s, p);
    f.InputDevice = p.inputDevice;
    f.OutputDevice = p.outputDevice;
    f.MicGain = p.micGain;
    f.SpeakerVolume = p.speakerVolume;
    f.PttKey = p.pttKey;
    f.PttMode = p.pttToggle ? "toggle" : "hold";
    return f;
}

// Replaces every absent member (and a blank protocol) by its default raw text.
Result<FileShape> withLogDefaults(FileShape s) {
    auto fill = [](std::string& raw, const char* def) {
        if (!present(raw)) raw = def;
    };
    fill(s.Host, "\"\"");
    fill(s.Port, "0");
    fill(s.Callsign, "\"\"");
    fill(s.AuthKey, "\"\"");
    fill(s.TalkGroup, "0");
    if (missingProtocol(s)) s.Protocol = "\"v2\"";
    fill(s.CertificateDir, "\"./orvalink\"");
    fill(s.EnableLogging, "false");
    if (!present(s.LogFile)) {
        auto p = defaultLogPath();
        if (!p) return std::unexpected(p.error());
        auto j = jsonString(*p);
        if (!j) return std::unexpected(j.error());
        s.LogFile = *j;
    }
    return s;
}

std::string encodeShape(const FileShape& s) {
    std::string out;
    out.reserve(256);
    auto member = [&](const char* name, const std::string& raw, bool first = false) {
        if (!first) out += ',';
        out += '"';
        out += name;
        out += "\":";
        out += trimJSONSpace(raw);
    };
    out += '{';
    member("host", s.Host, true);
    member("port", s.Port);
    member("callsign", s.Callsign);
    member("authKey", s.AuthKey);
    member("talkGroup", s.TalkGroup);
    member("protocol", s.Protocol);
    member("certificateDir", s.CertificateDir);
    member("enableLogging", s.EnableLogging);
    member("logFile", s.LogFile);
    // The preferences are never added, only kept.
    for (auto [name, raw] : {std::pair{"inputDevice", &s.InputDevice}, {"outputDevice", &s.OutputDevice},
                             {"micGain", &s.MicGain}, {"speakerVolume", &s.SpeakerVolume},
                             {"pttKey", &s.PttKey}, {"pttMode", &s.PttMode}}) {
        if (present(*raw)) member(name, *raw);
    }
    out += "}\n";
    return out;
}

Status rewriteConfig(const std::string& path, const FileShape& s) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error::Errno("stat " + path, errno));
    return rewriteBytes(path, encodeShape(s), st.st_mode & 0777);
}

LoadResult refused(const FileShape& s, const std::string& message) {
    LoadResult r;
    r.form = formFromShape(s);
    r.message = message;
    return r;
}

LoadResult finish(const Loaded& cfg, const FileShape& s) {
    LoadResult r;
    r.ok = true;
    r.cfg = cfg;
    r.form = formFromShape(s);
    r.message = !cfg.certFatal.empty() ? cfg.certFatal : !cfg.logNotice.empty() ? cfg.logNotice : cfg.prefNotice;
    return r;
}

Result<LoadResult> unreadable(const Error& why) {
    auto t = templateForm();
    if (!t) return std::unexpected(t.error());
    LoadResult r;
    r.form = *t;
    r.message = Error::Wrap("the file could not be read", why).text();
    return r;
}

bool isSpaceRune(uint32_t cp) {
    switch (cp) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

uint32_t decodeRune(std::string_view s, size_t i, size_t n) {
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

}  // namespace

Result<std::string> readFile(const std::string& path) { return readWholeFile(path); }

// ---------------------------------------------------------------------------
// Public operations.
// ---------------------------------------------------------------------------

std::string trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t n = utf8Len(s, start);
        if (n == 0 || !isSpaceRune(decodeRune(s, start, n))) break;
        start += n;
    }
    size_t end = s.size();
    while (end > start) {
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        size_t n = utf8Len(s, k);
        if (n != end - k || !isSpaceRune(decodeRune(s, k, n))) break;
        end = k;
    }
    return std::string(s.substr(start, end - start));
}

Result<FileShape> decodeShape(std::string_view bytes) { return Reader(bytes).decodeTop(); }

Result<std::string> jsonString(std::string_view s) {
    if (size_t bad = invalidUTF8(s); bad != std::string_view::npos) {
        return errors::Fail("invalid UTF-8 in string at offset " + std::to_string(bad));
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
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

Result<std::string> homeDir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* res = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res);
    if (rc == 0 && res != nullptr && res->pw_dir != nullptr && *res->pw_dir != '\0') return std::string(res->pw_dir);
    return errors::Fail("the home directory is not known");
}

Result<std::string> defaultLogPath() {
    auto h = homeDir();
    if (!h) return std::unexpected(Error::Wrap("config path", h.error()));
    return joinPath(*h, "orvalink.log");
}

Result<ConfigForm> templateForm() {
    auto p = defaultLogPath();
    if (!p) return std::unexpected(p.error());
    ConfigForm f = templateWithoutLog();
    f.LogFile = *p;
    return f;
}

ConfigForm formFromShape(const FileShape& shape) { return mergeSalvage(templateOrFallback(), shape); }

Result<Loaded> parseOperational(const FileShape& s) {
    auto host = stringField("host", s.Host);
    if (!host) return std::unexpected(host.error());
    auto port = intField("port", s.Port, 1, 65535);
    if (!port) return std::unexpected(port.error());
    auto call = stringField("callsign", s.Callsign);
    if (!call) return std::unexpected(call.error());
    auto auth = authField(s.AuthKey);
    if (!auth) return std::unexpected(auth.error());
    auto tg = intField("talkGroup", s.TalkGroup, 1, 4294967295LL);
    if (!tg) return std::unexpected(tg.error());
    auto major = protocolField(s.Protocol);
    if (!major) return std::unexpected(major.error());

    Loaded cfg;
    cfg.host = trimSpace(*host);
    if (cfg.host.empty()) return errors::Fail("host is empty");
    // The system takes names up to the first NUL: a name holding one would reach another.
    if (hasNul(cfg.host)) return errors::Fail("host is invalid");
    cfg.callsign = upperCase(trimSpace(*call));
    if (cfg.callsign.empty()) return errors::Fail("callsign is empty");
    if (!callsignValid(cfg.callsign)) return errors::Fail("callsign is invalid");
    cfg.port = *port;
    cfg.authKey = *auth;
    cfg.talkGroup = static_cast<uint32_t>(*tg);
    cfg.protocolMajor = *major;
    return cfg;
}

Loaded applyCertificate(const std::string& path, Loaded cfg, const FileShape& shape) {
    if (!present(shape.CertificateDir)) {
        cfg.certificateDir = resolveCertDir(path, kDefaultCertDir);
        return cfg;
    }
    if (!isString(shape.CertificateDir)) {
        cfg.certFatal = "certificateDir has the wrong type";
        return cfg;
    }
    std::string v = decodeString(shape.CertificateDir);
    if (trimSpace(v).empty()) {
        cfg.certFatal = "certificateDir is empty";
        return cfg;
    }
    if (hasNul(v)) {
        cfg.certFatal = "certificateDir is invalid";
        return cfg;
    }
    cfg.certificateDir = resolveCertDir(path, v);
    return cfg;
}

Loaded applyLog(Loaded cfg, const FileShape& shape) {
    if (kindOf(shape.EnableLogging) != Kind::True) return cfg;
    if (!present(shape.LogFile) || !isString(shape.LogFile)) {
        cfg.logNotice = "logFile has the wrong type";
        return cfg;
    }
    std::string v = trimSpace(decodeString(shape.LogFile));
    if (v.empty()) {
        cfg.logNotice = "Cannot write logFile";
    } else if (hasNul(v)) {
        cfg.logNotice = "logFile is invalid";
    } else if (v.front() == '/') {
        cfg.enableLogging = true;
        cfg.logPath = v;
    } else {
        cfg.logNotice = "Cannot write " + v;
    }
    return cfg;
}

Loaded applyPrefs(Loaded cfg, const FileShape& shape) {
    Prefs p;
    cfg.prefNotice = readPrefs(shape, p);
    cfg.inputDevice = p.inputDevice;
    cfg.outputDevice = p.outputDevice;
    cfg.micGain = p.micGain;
    cfg.speakerVolume = p.speakerVolume;
    cfg.pttKey = p.pttKey;
    cfg.pttToggle = p.pttToggle;
    return cfg;
}

Status checkPrefs(const FileShape& shape) {
    Prefs p;
    if (std::string e = readPrefs(shape, p); !e.empty()) return errors::Fail(e);
    return {};
}

Status rewriteBytes(const std::string& path, std::string_view bytes, mode_t mode) {
    std::string dir = dirOf(path);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        tmp = joinPath(dir, ".orvalink-" + std::to_string(randomNumber()) + ".json");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(Error::Errno("create temporary file in " + dir, errno));

    // Write, set the mode, flush and close, all attempted; the first failure counts. The
    // bytes reach the disk before the rename, so a crash leaves the old file or the new one.
    std::optional<Error> first;
    if (int err = writeAll(fd, bytes); err != 0) first = Error::Errno("write " + tmp, err);
    if (::fchmod(fd, mode) != 0 && !first) first = Error::Errno("chmod " + tmp, errno);
    if (::fsync(fd) != 0 && !first) first = Error::Errno("sync " + tmp, errno);
    if (::close(fd) != 0 && !first) first = Error::Errno("close " + tmp, errno);
    if (first) {
        ::unlink(tmp.c_str());
        return std::unexpected(*first);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(Error::Errno("rename " + tmp + " " + path, err));
    }
    syncDirectoryOf(path);
    return {};
}

void syncDirectoryOf(const std::string& path) {
    int fd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

Result<LoadResult> loadConfig(const std::string& path) {
    auto bytes = readWholeFile(path);
    if (bytes) return parseConfig(path, *bytes, true);
    if (bytes.error().errnoValue() == ENOENT) {
        auto t = templateForm();
        if (!t) return std::unexpected(t.error());
        LoadResult r;
        r.form = *t;
        return r;
    }
    return unreadable(bytes.error());
}

Result<LoadResult> parseConfig(const std::string& path, std::string_view bytes, bool rewrite) {
    auto decoded = decodeShape(bytes);
    if (!decoded) return unreadable(decoded.error());
    FileShape shape = std::move(*decoded);

    bool certWrong = present(shape.CertificateDir) && !isString(shape.CertificateDir);
    bool protoWrong = present(shape.Protocol) && !isString(shape.Protocol);
    Blocked blocked = blockedLog(shape);

    // A file with a log member, a directory or a preference of the wrong kind is judged
    // as it stands and never rewritten.
    if (blocked.blocked || certWrong || protoWrong || !prefKindsOK(shape)) {
        auto op = parseOperational(shape);
        if (!op) return refused(shape, op.error().text());
        Loaded cfg = *op;
        cfg.logNotice = blocked.notice;
        if (!blocked.blocked) cfg = applyLog(cfg, shape);
        cfg = applyCertificate(path, cfg, shape);
        return finish(applyPrefs(cfg, shape), shape);
    }

    bool needsRepair = !present(shape.CertificateDir) || !present(shape.EnableLogging) || !present(shape.LogFile) ||
                       missingProtocol(shape);
    if (needsRepair) {
        if (!operationalKindsOK(shape)) {
            auto op = parseOperational(shape);
            return refused(shape, op ? std::string() : op.error().text());
        }
        auto repaired = withLogDefaults(shape);
        if (!repaired) return std::unexpected(repaired.error());
        shape = std::move(*repaired);
        if (rewrite) {
            if (auto st = rewriteConfig(path, shape); !st) {
                return std::unexpected(Error::Wrap("the file could not be read", st.error()));
            }
        }
    }

    auto op = parseOperational(shape);
    if (!op) return refused(shape, op.error().text());
    Loaded cfg = applyCertificate(path, *op, shape);
    cfg = applyLog(cfg, shape);
    return finish(applyPrefs(cfg, shape), shape);
}

}  // namespace station
