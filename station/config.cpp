// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/config.hpp"

#include <sys/stat.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <optional>
// libstdc++'s regex trips a false -Wmaybe-uninitialized under the sanitizers (g++ only).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop
#include <utility>

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

namespace {

using json::decodeInt;
using json::decodeString;
using json::Kind;
using json::kindOf;

// Where a member of the file keeps its raw text; nullptr for a name the station ignores.
std::string* memberSlot(FileShape& s, std::string_view name) {
    if (name == "host") return &s.host;
    if (name == "port") return &s.port;
    if (name == "callsign") return &s.callsign;
    if (name == "authKey") return &s.authKey;
    if (name == "talkGroup") return &s.talkGroup;
    if (name == "protocol") return &s.protocol;
    if (name == "certificateDir") return &s.certificateDir;
    if (name == "enableLogging") return &s.enableLogging;
    if (name == "logFile") return &s.logFile;
    if (name == "inputDevice") return &s.inputDevice;
    if (name == "outputDevice") return &s.outputDevice;
    if (name == "micGain") return &s.micGain;
    if (name == "speakerVolume") return &s.speakerVolume;
    if (name == "pttKey") return &s.pttKey;
    if (name == "pttMode") return &s.pttMode;
    if (name == "favorites") return &s.favorites;
    if (name == "autoGain") return &s.autoGain;
    if (name == "noiseSuppression") return &s.noiseSuppression;
    if (name == "watch") return &s.watch;
    if (name == "recordDir") return &s.recordDir;
    if (name == "recordMaxMB") return &s.recordMaxMB;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Members and their kinds.
// ---------------------------------------------------------------------------

bool present(std::string_view raw) { return !raw.empty(); }
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
bool isString(std::string_view raw) { return kindOf(raw) == Kind::String; }
bool isNumber(std::string_view raw) { return kindOf(raw) == Kind::Number; }
bool isBool(std::string_view raw) {
    Kind k = kindOf(raw);
    return k == Kind::True || k == Kind::False;
}

Result<std::string> stringField(const std::string& name, std::string_view raw) {
    if (!present(raw)) return std::string();
    if (!isString(raw)) return errors::fail(name + " has the wrong type");
    return decodeString(raw);
}

Result<std::string> authField(std::string_view raw) {
    auto v = stringField("authKey", raw);
    if (!v) return v;
    if (trimSpace(*v).empty()) return errors::fail("authKey is empty");
    return v;
}

Result<int64_t> intField(const std::string& name, std::string_view raw, int64_t min, int64_t max) {
    if (!present(raw)) return errors::fail(name + " is invalid");
    if (!isNumber(raw)) return errors::fail(name + " has the wrong type");
    auto v = decodeInt(raw);
    if (!v || *v < min || *v > max) return errors::fail(name + " is invalid");
    return *v;
}

Result<uint16_t> protocolField(std::string_view raw) {
    if (!present(raw)) return uint16_t{2};
    auto v = stringField("protocol", raw);
    if (!v) return std::unexpected(v.error());
    std::string t = trimSpace(*v);
    if (t.empty() || t == "v2") return uint16_t{2};
    if (t == "v3") return uint16_t{3};
    return errors::fail("protocol is invalid");
}

// Absent, or a string that is blank after trimming.
bool missingProtocol(const FileShape& s) {
    if (!present(s.protocol)) return true;
    return isString(s.protocol) && trimSpace(decodeString(s.protocol)).empty();
}

bool operationalKindsOK(const FileShape& s) {
    auto strOK = [](const std::string& r) { return !present(r) || isString(r); };
    auto numOK = [](const std::string& r) { return !present(r) || isNumber(r); };
    return strOK(s.host) && strOK(s.callsign) && strOK(s.authKey) && numOK(s.port) && numOK(s.talkGroup) &&
           strOK(s.protocol);
}

struct Blocked {
    bool blocked = false;
    std::string notice;
};

Blocked blockedLog(const FileShape& s) {
    if (present(s.enableLogging) && !isBool(s.enableLogging)) return {true, "enableLogging has the wrong type"};
    if (!present(s.logFile) || isString(s.logFile)) return {};
    if (kindOf(s.enableLogging) == Kind::True) return {true, "logFile has the wrong type"};
    return {true, ""};
}

// The device and key preferences. Each is optional; absent means its default.
struct Prefs {
    std::string inputDevice, outputDevice;
    int64_t micGain = kDefaultLevel, speakerVolume = kDefaultLevel;
    std::string pttKey;
    bool pttToggle = false;
    std::vector<Favorite> favorites;
    bool autoGain = true, noiseSuppression = true;
    std::vector<std::string> watch;
    std::string recordDir;
    int64_t recordMaxMB = kDefaultRecordMaxMB;
};

bool prefKindsOK(const FileShape& s) {
    auto strOK = [](const std::string& r) { return !present(r) || isString(r); };
    auto numOK = [](const std::string& r) { return !present(r) || isNumber(r); };
    auto arrayOK = [](const std::string& r) { return !present(r) || kindOf(r) == Kind::Array; };
    return strOK(s.inputDevice) && strOK(s.outputDevice) && numOK(s.micGain) && numOK(s.speakerVolume) &&
           strOK(s.pttKey) && strOK(s.pttMode) && arrayOK(s.favorites) &&
           (!present(s.autoGain) || isBool(s.autoGain)) &&
           (!present(s.noiseSuppression) || isBool(s.noiseSuppression)) &&
           (!present(s.watch) || kindOf(s.watch) == Kind::Array) && strOK(s.recordDir) && numOK(s.recordMaxMB);
}

bool callsignValid(const std::string& call);
std::string upperCase(const std::string& s);

// The watch list: callsigns normalised as the station's own (trimmed, upper case), each
// once, in the file's order. An element that is not a string is the wrong type; a list
// longer than kMaxWatch or one that is not a callsign makes the list invalid. Either way
// the list stays empty.
std::optional<Error> readWatch(const std::string& raw, std::vector<std::string>& dst) {
    if (!present(raw)) return std::nullopt;
    if (kindOf(raw) != Kind::Array) return Error("watch has the wrong type");
    auto items = json::decodeStringArray(raw);
    if (!items) return Error("watch has the wrong type");
    std::vector<std::string> out;
    for (const std::string& item : *items) {
        std::string call = upperCase(trimSpace(item));
        if (!callsignValid(call)) return Error("watch is invalid");
        if (std::find(out.begin(), out.end(), call) == out.end()) out.push_back(std::move(call));
    }
    if (out.size() > kMaxWatch) return Error("watch is invalid");
    dst = std::move(out);
    return std::nullopt;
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
    text("inputDevice", s.inputDevice, p.inputDevice);
    text("outputDevice", s.outputDevice, p.outputDevice);
    level("micGain", s.micGain, p.micGain);
    level("speakerVolume", s.speakerVolume, p.speakerVolume);
    text("pttKey", s.pttKey, p.pttKey);
    std::string mode;
    text("pttMode", s.pttMode, mode);
    if (mode == "toggle") {
        p.pttToggle = true;
    } else if (!mode.empty() && mode != "hold") {
        note(Error("pttMode is invalid"));
    }
    FavoritesRead fav = readFavorites(s.favorites);
    p.favorites = std::move(fav.entries);
    if (!fav.problem.empty()) note(Error(fav.problem));
    // Microphone processing: booleans.
    auto flag = [&](const char* name, const std::string& raw, bool& dst) {
        if (!present(raw)) return;
        if (!isBool(raw)) return note(Error(std::string(name) + " has the wrong type"));
        dst = kindOf(raw) == Kind::True;
    };
    flag("autoGain", s.autoGain, p.autoGain);
    flag("noiseSuppression", s.noiseSuppression, p.noiseSuppression);
    if (auto e = readWatch(s.watch, p.watch)) note(*e);
    std::string folder;
    text("recordDir", s.recordDir, folder);
    if (hasNul(folder)) {
        note(Error("recordDir is invalid"));
    } else {
        p.recordDir = folder;
    }
    if (present(s.recordMaxMB)) {
        auto v = intField("recordMaxMB", s.recordMaxMB, 1, kMaxRecordMB);
        if (v) {
            p.recordMaxMB = *v;
        } else {
            note(v.error());
        }
    }
    return first;
}

// ---------------------------------------------------------------------------
// Favourites.
// ---------------------------------------------------------------------------

size_t codePoints(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// A name is shown in the title and the main view: no control characters.
bool hasControl(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 ... U+009F in UTF-8: C2 80 ... C2 9F.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;
    }
    return false;
}

// One entry: an object with an integer talkGroup and an optional string name.
std::optional<Favorite> favoriteEntry(std::string_view raw) {
    if (kindOf(raw) != Kind::Object) return std::nullopt;
    auto members = json::topLevelMembers(raw);
    if (!members) return std::nullopt;
    std::string_view tgRaw, nameRaw;
    for (const json::Member& m : *members) {
        if (m.name == "talkGroup") tgRaw = m.raw;
        if (m.name == "name") nameRaw = m.raw;
    }
    auto tg = intField("talkGroup", tgRaw, 1, 4294967295LL);
    if (!tg) return std::nullopt;
    Favorite f;
    f.talkGroup = static_cast<uint32_t>(*tg);
    if (present(nameRaw)) {
        if (!isString(nameRaw)) return std::nullopt;
        f.name = trimSpace(decodeString(nameRaw));
        if (codePoints(f.name) > kMaxFavoriteName || hasControl(f.name)) return std::nullopt;
    }
    return f;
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

std::string resolveCertDir(const std::string& configPath, const std::string& value) {
    std::string v = trimSpace(value);
    if (!v.empty() && v.front() == '/') return cleanPath(v);
    return joinPath(dirOf(configPath), v);
}

// ---------------------------------------------------------------------------
// Loading.
// ---------------------------------------------------------------------------

const char* const kDefaultCertDir = "./orvalink";

ConfigForm templateWithoutLog() {
    ConfigForm f;
    f.protocol = "v2";
    f.certificateDir = kDefaultCertDir;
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
    str(s.host, f.host);
    num(s.port, f.port);
    str(s.callsign, f.callsign);
    str(s.authKey, f.authKey);
    num(s.talkGroup, f.talkGroup);
    if (present(s.protocol) && isString(s.protocol)) {
        std::string label = trimSpace(decodeString(s.protocol));
        if (label == "v2" || label == "v3") f.protocol = label;
    }
    str(s.certificateDir, f.certificateDir);
    if (kindOf(s.enableLogging) == Kind::True) f.enableLogging = true;
    if (kindOf(s.enableLogging) == Kind::False) f.enableLogging = false;
    str(s.logFile, f.logFile);
    Prefs p;
    (void)readPrefs(s, p);
    f.inputDevice = p.inputDevice;
    f.outputDevice = p.outputDevice;
    f.micGain = p.micGain;
    f.speakerVolume = p.speakerVolume;
    f.pttKey = p.pttKey;
    f.pttMode = p.pttToggle ? "toggle" : "hold";
    f.favorites = p.favorites;
    f.autoGain = p.autoGain;
    f.noiseSuppression = p.noiseSuppression;
    f.watch = p.watch;
    f.recordDir = p.recordDir;
    f.recordMaxMB = p.recordMaxMB;
    return f;
}

// Replaces every absent member (and a blank protocol) by its default raw text.
Result<FileShape> withLogDefaults(FileShape s) {
    auto fill = [](std::string& raw, const char* def) {
        if (!present(raw)) raw = def;
    };
    fill(s.host, "\"\"");
    fill(s.port, "0");
    fill(s.callsign, "\"\"");
    fill(s.authKey, "\"\"");
    fill(s.talkGroup, "0");
    if (missingProtocol(s)) s.protocol = "\"v2\"";
    fill(s.certificateDir, "\"./orvalink\"");
    fill(s.enableLogging, "false");
    if (!present(s.logFile)) {
        auto p = defaultLogPath();
        if (!p) return std::unexpected(p.error());
        auto j = jsonString(*p);
        if (!j) return std::unexpected(j.error());
        s.logFile = *j;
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
        out += json::trimSpace(raw);
    };
    out += '{';
    member("host", s.host, true);
    member("port", s.port);
    member("callsign", s.callsign);
    member("authKey", s.authKey);
    member("talkGroup", s.talkGroup);
    member("protocol", s.protocol);
    member("certificateDir", s.certificateDir);
    member("enableLogging", s.enableLogging);
    member("logFile", s.logFile);
    // The preferences are never added, only kept.
    for (auto [name, raw] : {std::pair{"inputDevice", &s.inputDevice},
                             {"outputDevice", &s.outputDevice},
                             {"micGain", &s.micGain},
                             {"speakerVolume", &s.speakerVolume},
                             {"pttKey", &s.pttKey},
                             {"pttMode", &s.pttMode},
                             {"favorites", &s.favorites},
                             {"autoGain", &s.autoGain},
                             {"noiseSuppression", &s.noiseSuppression},
                             {"watch", &s.watch},
                             {"recordDir", &s.recordDir},
                             {"recordMaxMB", &s.recordMaxMB}}) {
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
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

uint32_t decodeRune(std::string_view s, size_t i, size_t n) {
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Public operations.
// ---------------------------------------------------------------------------

std::string trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t n = json::utf8Len(s, start);
        if (n == 0 || !isSpaceRune(decodeRune(s, start, n))) break;
        start += n;
    }
    size_t end = s.size();
    while (end > start) {
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        size_t n = json::utf8Len(s, k);
        if (n != end - k || !isSpaceRune(decodeRune(s, k, n))) break;
        end = k;
    }
    return std::string(s.substr(start, end - start));
}

Result<FileShape> decodeShape(std::string_view bytes) {
    auto members = json::topLevelMembers(bytes);
    if (!members) return std::unexpected(members.error());
    FileShape shape;
    for (const json::Member& m : *members) {
        if (std::string* slot = memberSlot(shape, m.name)) slot->assign(m.raw);
    }
    return shape;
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
    f.logFile = *p;
    return f;
}

ConfigForm formFromShape(const FileShape& shape) { return mergeSalvage(templateOrFallback(), shape); }

Result<Loaded> parseOperational(const FileShape& s) {
    auto host = stringField("host", s.host);
    if (!host) return std::unexpected(host.error());
    auto port = intField("port", s.port, 1, 65535);
    if (!port) return std::unexpected(port.error());
    auto call = stringField("callsign", s.callsign);
    if (!call) return std::unexpected(call.error());
    auto auth = authField(s.authKey);
    if (!auth) return std::unexpected(auth.error());
    auto tg = intField("talkGroup", s.talkGroup, 1, 4294967295LL);
    if (!tg) return std::unexpected(tg.error());
    auto major = protocolField(s.protocol);
    if (!major) return std::unexpected(major.error());

    Loaded cfg;
    cfg.host = trimSpace(*host);
    if (cfg.host.empty()) return errors::fail("host is empty");
    // The system takes names up to the first NUL: a name holding one would reach another.
    if (hasNul(cfg.host)) return errors::fail("host is invalid");
    cfg.callsign = upperCase(trimSpace(*call));
    if (cfg.callsign.empty()) return errors::fail("callsign is empty");
    if (!callsignValid(cfg.callsign)) return errors::fail("callsign is invalid");
    cfg.port = *port;
    cfg.authKey = *auth;
    cfg.talkGroup = static_cast<uint32_t>(*tg);
    cfg.protocolMajor = *major;
    return cfg;
}

Loaded applyCertificate(const std::string& path, Loaded cfg, const FileShape& shape) {
    if (!present(shape.certificateDir)) {
        cfg.certificateDir = resolveCertDir(path, kDefaultCertDir);
        return cfg;
    }
    if (!isString(shape.certificateDir)) {
        cfg.certFatal = "certificateDir has the wrong type";
        return cfg;
    }
    std::string v = decodeString(shape.certificateDir);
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
    if (kindOf(shape.enableLogging) != Kind::True) return cfg;
    if (!present(shape.logFile) || !isString(shape.logFile)) {
        cfg.logNotice = "logFile has the wrong type";
        return cfg;
    }
    std::string v = trimSpace(decodeString(shape.logFile));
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
    cfg.favorites = p.favorites;
    cfg.autoGain = p.autoGain;
    cfg.noiseSuppression = p.noiseSuppression;
    cfg.watch = p.watch;
    cfg.recordDir = p.recordDir;
    cfg.recordMaxMB = p.recordMaxMB;
    return cfg;
}

Loaded applyRecording(const std::string& path, Loaded cfg) {
    if (!cfg.recordDir.empty()) cfg.recordDir = resolveCertDir(path, cfg.recordDir);
    return cfg;
}

FavoritesRead readFavorites(std::string_view raw) {
    FavoritesRead r;
    if (!present(raw)) return r;
    auto note = [&](std::string text) {
        if (r.problem.empty()) r.problem = std::move(text);
    };
    if (kindOf(raw) != Kind::Array) {
        note("favorites has the wrong type");
        return r;
    }
    auto items = json::arrayElements(raw);
    if (!items) {
        note("favorites is invalid");
        return r;
    }
    for (size_t i = 0; i < items->size(); ++i) {
        if (i >= kMaxFavorites) {
            note("favorites has more than " + std::to_string(kMaxFavorites) + " entries");
            break;
        }
        const std::string entry = "favorites entry " + std::to_string(i + 1);
        auto f = favoriteEntry((*items)[i]);
        if (!f) {
            note(entry + " is invalid");
            continue;
        }
        bool repeated = std::any_of(r.entries.begin(), r.entries.end(),
                                    [&](const Favorite& e) { return e.talkGroup == f->talkGroup; });
        if (repeated) {
            note(entry + " repeats talk group " + std::to_string(f->talkGroup));
            continue;
        }
        r.entries.push_back(std::move(*f));
    }
    return r;
}

Result<std::string> favoritesJson(const std::vector<Favorite>& list) {
    std::string out = "[";
    for (const Favorite& f : list) {
        if (out.size() > 1) out += ',';
        out += "{\"talkGroup\":" + std::to_string(f.talkGroup);
        if (!f.name.empty()) {
            auto name = jsonString(f.name);
            if (!name) return std::unexpected(name.error());
            out += ",\"name\":" + *name;
        }
        out += '}';
    }
    out += ']';
    return out;
}

Status checkPrefs(const FileShape& shape) {
    Prefs p;
    if (std::string e = readPrefs(shape, p); !e.empty()) return errors::fail(e);
    return {};
}

Result<LoadResult> loadConfig(const std::string& path) {
    auto bytes = readFile(path);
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

    bool certWrong = present(shape.certificateDir) && !isString(shape.certificateDir);
    bool protoWrong = present(shape.protocol) && !isString(shape.protocol);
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
        return finish(applyRecording(path, applyPrefs(cfg, shape)), shape);
    }

    bool needsRepair = !present(shape.certificateDir) || !present(shape.enableLogging) || !present(shape.logFile) ||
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
    return finish(applyRecording(path, applyPrefs(cfg, shape)), shape);
}

}  // namespace station
