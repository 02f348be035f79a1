// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool present(std::string_view raw) { return !raw.empty(); }
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
bool isString(std::string_view raw) { return kindOf(raw) == Kind::String; }
bool isNumber(std::string_view raw) { return kindOf(raw) == Kind::Number; }
bool isBool(std::string_view raw) {
    Kind k = kindOf(raw);
    return k == Kind::True || k == Kind::False;
}

const char* const kDefaultCertDir = "./orvalink";
constexpr int64_t kMaxTalkGroup = 4294967295LL;

// Does without the home directory and so cannot fail, which makes it the fallback for
// templateForm.
ConfigForm templateWithoutLog() {
    ConfigForm f;
    f.protocol = "v2";
    f.certificateDir = kDefaultCertDir;
    return f;
}

// What a member holds before the file or the form gives it a value, and what a wrong
// preference goes back to: the template without its log file.
const ConfigForm& defaults() {
    static const ConfigForm d = templateWithoutLog();
    return d;
}

// ---------------------------------------------------------------------------
// Callsigns and paths.
// ---------------------------------------------------------------------------

// The full Unicode upper case of s (root locale, so "ß" becomes "SS").
std::string upperCase(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// Built on first use and shared afterwards. "QA1BCD-7" matches as Q, A, 1, BC, D and the suffix
// -7; "Q1" fails because a letter must follow the digit part.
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

// A folder named in the file: absolute, or relative to the file's own folder.
std::string resolveDir(const std::string& configPath, const std::string& value) {
    std::string v = trimSpace(value);
    if (!v.empty() && v.front() == '/') return cleanPath(v);
    return joinPath(dirOf(configPath), v);
}

// ---------------------------------------------------------------------------
// The members' own rules.
// ---------------------------------------------------------------------------

std::string hostRule(ConfigForm& v) {
    v.host = trimSpace(v.host);
    if (v.host.empty()) return "host is empty";
    // The system takes names up to the first NUL: a name holding one would reach another.
    if (hasNul(v.host)) return "host is invalid";
    return {};
}

std::string callsignRule(ConfigForm& v) {
    v.callsign = upperCase(trimSpace(v.callsign));
    if (v.callsign.empty()) return "callsign is empty";
    if (!callsignValid(v.callsign)) return "callsign is invalid";
    return {};
}

// The key is used as it stands; only a blank one is refused.
std::string authKeyRule(ConfigForm& v) { return trimSpace(v.authKey).empty() ? "authKey is empty" : ""; }

// "v2" (blank too) or "v3"; another label is invalid and reads as the default.
std::string protocolRule(ConfigForm& v) {
    std::string label = trimSpace(v.protocol);
    if (label.empty()) label = "v2";
    if (label == "v2" || label == "v3") {
        v.protocol = label;
        return {};
    }
    v.protocol = defaults().protocol;
    return "protocol is invalid";
}

// A wrong folder stops the connection, so it keeps the value as given.
std::string certificateRule(ConfigForm& v) {
    v.certificateDir = trimSpace(v.certificateDir);
    if (v.certificateDir.empty()) return "certificateDir is empty";
    if (hasNul(v.certificateDir)) return "certificateDir is invalid";
    return {};
}

// The log: on only with an absolute path; otherwise the notice says why not.
void logRule(bool enable, const std::string& file, Loaded& cfg) {
    if (!enable) return;
    std::string v = trimSpace(file);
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
}

// The log's rule on the file's raw members: a switch of the wrong kind, or a log file
// absent or of the wrong kind while the switch is on, leaves the log off with a notice.
void readLog(const FileShape& s, Loaded& cfg) {
    if (present(s.enableLogging) && !isBool(s.enableLogging)) {
        cfg.logNotice = "enableLogging has the wrong type";
        return;
    }
    if (kindOf(s.enableLogging) != Kind::True) return;
    if (!present(s.logFile) || !isString(s.logFile)) {
        cfg.logNotice = "logFile has the wrong type";
        return;
    }
    logRule(true, decodeString(s.logFile), cfg);
}

template <auto Field>
std::string trimmed(ConfigForm& v) {
    v.*Field = trimSpace(v.*Field);
    return {};
}

std::string pttModeRule(ConfigForm& v) {
    std::string mode = trimSpace(v.pttMode);
    if (mode == "toggle" || mode == "hold") {
        v.pttMode = mode;
        return {};
    }
    v.pttMode = defaults().pttMode;
    return mode.empty() ? "" : "pttMode is invalid";
}

std::string recordDirRule(ConfigForm& v) {
    v.recordDir = trimSpace(v.recordDir);
    if (!hasNul(v.recordDir)) return {};
    v.recordDir = defaults().recordDir;
    return "recordDir is invalid";
}

// ---- favourites ----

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

// One raw entry: an object with an integer talkGroup and an optional string name. An
// entry that is not one gives talk group 0, as an unusable entry of the page's form does.
Favorite favoriteEntry(std::string_view raw) {
    if (kindOf(raw) != Kind::Object) return {};
    auto members = json::topLevelMembers(raw);
    if (!members) return {};
    std::string_view tgRaw, nameRaw;
    for (const json::Member& m : *members) {
        if (m.name == "talkGroup") tgRaw = m.raw;
        if (m.name == "name") nameRaw = m.raw;
    }
    auto tg = isNumber(tgRaw) ? decodeInt(tgRaw) : std::nullopt;
    if (!tg || *tg < 1 || *tg > kMaxTalkGroup) return {};
    Favorite f;
    f.talkGroup = static_cast<uint32_t>(*tg);
    if (present(nameRaw)) {
        if (!isString(nameRaw)) return {};
        f.name = decodeString(nameRaw);
    }
    return f;
}

// The entries up to the first one past the limit (which the rule refuses).
std::string decodeFavorites(std::string_view raw, ConfigForm& v) {
    if (kindOf(raw) != Kind::Array) return "favorites has the wrong type";
    auto items = json::arrayElements(raw);
    if (!items) return "favorites is invalid";
    std::vector<Favorite> list;
    for (std::string_view item : *items) {
        list.push_back(favoriteEntry(item));
        if (list.size() > kMaxFavorites) break;
    }
    v.favorites = std::move(list);
    return {};
}

// Keeps the usable entries (names trimmed) in order; the first problem is the error.
std::string favoritesRule(ConfigForm& v) {
    std::string problem;
    auto note = [&](std::string text) {
        if (problem.empty()) problem = std::move(text);
    };
    std::vector<Favorite> usable;
    for (size_t i = 0; i < v.favorites.size(); ++i) {
        if (i >= kMaxFavorites) {
            note("favorites has more than " + std::to_string(kMaxFavorites) + " entries");
            break;
        }
        const std::string entry = "favorites entry " + std::to_string(i + 1);
        Favorite f = v.favorites[i];
        f.name = trimSpace(f.name);
        if (f.talkGroup == 0 || codePoints(f.name) > kMaxFavoriteName || hasControl(f.name)) {
            note(entry + " is invalid");
            continue;
        }
        bool repeated =
            std::any_of(usable.begin(), usable.end(), [&](const Favorite& e) { return e.talkGroup == f.talkGroup; });
        if (repeated) {
            note(entry + " repeats talk group " + std::to_string(f.talkGroup));
            continue;
        }
        usable.push_back(std::move(f));
    }
    v.favorites = std::move(usable);
    return problem;
}

Result<std::string> favoritesText(const ConfigForm& v) { return favoritesJson(v.favorites); }

// ---- the watch list ----

std::string decodeWatch(std::string_view raw, ConfigForm& v) {
    if (kindOf(raw) != Kind::Array) return "watch has the wrong type";
    auto items = json::decodeStringArray(raw);
    if (!items) return "watch has the wrong type";
    v.watch = std::move(*items);
    return {};
}

// Callsigns normalised as the station's own (trimmed, upper case), each once, in order. A
// list longer than kMaxWatch or one with an entry that is not a callsign is invalid and
// stays empty.
std::string watchRule(ConfigForm& v) {
    const std::vector<std::string> items = std::move(v.watch);
    v.watch.clear();
    std::vector<std::string> out;
    for (const std::string& item : items) {
        std::string call = upperCase(trimSpace(item));
        if (!callsignValid(call)) return "watch is invalid";
        if (std::find(out.begin(), out.end(), call) == out.end()) out.push_back(std::move(call));
    }
    if (out.size() > kMaxWatch) return "watch is invalid";
    v.watch = std::move(out);
    return {};
}

Result<std::string> watchText(const ConfigForm& v) {
    std::string out(1, '[');
    for (size_t i = 0; i < v.watch.size(); ++i) {
        auto call = jsonString(v.watch[i]);
        if (!call) return std::unexpected(call.error());
        if (i > 0) out.push_back(',');
        out.append(*call);
    }
    out.push_back(']');
    return out;
}

Result<std::string> defaultLogRaw() {
    auto p = defaultLogPath();
    if (!p) return std::unexpected(p.error());
    return jsonString(*p);
}

// ---- settling the checked values into the settings ----

template <auto FormField, auto LoadedField>
void copyTo(const std::string&, const ConfigForm& v, Loaded& cfg) {
    cfg.*LoadedField = v.*FormField;
}

void settleTalkGroup(const std::string&, const ConfigForm& v, Loaded& cfg) {
    cfg.talkGroup = static_cast<uint32_t>(v.talkGroup);
}
void settleProtocol(const std::string&, const ConfigForm& v, Loaded& cfg) {
    cfg.protocolMajor = v.protocol == "v3" ? 3 : 2;
}
void settleCertificate(const std::string& path, const ConfigForm& v, Loaded& cfg) {
    if (cfg.certFatal.empty()) cfg.certificateDir = resolveDir(path, v.certificateDir);
}
void settlePttMode(const std::string&, const ConfigForm& v, Loaded& cfg) { cfg.pttToggle = v.pttMode == "toggle"; }
// Resolved against the configuration file's folder, as certificateDir is.
void settleRecordDir(const std::string& path, const ConfigForm& v, Loaded& cfg) {
    cfg.recordDir = v.recordDir.empty() ? std::string() : resolveDir(path, v.recordDir);
}

// ---------------------------------------------------------------------------
// The table.
// ---------------------------------------------------------------------------

using K = MemberKind;
using R = MemberRole;
using F = ConfigForm;
using S = FileShape;

// clang-format off
constexpr ConfigMember kMembers[] = {
    {.name = "host", .kind = K::String, .role = R::Connection, .raw = &S::host, .form = &F::host,
     .late = true, .rule = hostRule, .settle = copyTo<&F::host, &Loaded::host>},
    {.name = "port", .kind = K::Integer, .role = R::Connection, .raw = &S::port, .form = &F::port,
     .min = 1, .max = 65535, .settle = copyTo<&F::port, &Loaded::port>},
    {.name = "callsign", .kind = K::String, .role = R::Connection, .raw = &S::callsign, .form = &F::callsign,
     .late = true, .rule = callsignRule, .settle = copyTo<&F::callsign, &Loaded::callsign>},
    {.name = "authKey", .kind = K::String, .role = R::Connection, .raw = &S::authKey, .form = &F::authKey,
     .rule = authKeyRule, .settle = copyTo<&F::authKey, &Loaded::authKey>},
    {.name = "talkGroup", .kind = K::Integer, .role = R::Connection, .raw = &S::talkGroup, .form = &F::talkGroup,
     .min = 1, .max = kMaxTalkGroup, .settle = settleTalkGroup},
    {.name = "protocol", .kind = K::String, .role = R::Connection, .raw = &S::protocol, .form = &F::protocol,
     .repairs = true, .blankIsAbsent = true, .salvageChecked = true, .rule = protocolRule, .settle = settleProtocol},
    {.name = "certificateDir", .kind = K::String, .role = R::Certificate, .raw = &S::certificateDir,
     .form = &F::certificateDir, .repairs = true, .rule = certificateRule, .settle = settleCertificate},
    // The log's rule (readLog, logRule) takes both of its members.
    {.name = "enableLogging", .kind = K::Bool, .role = R::Log, .raw = &S::enableLogging, .form = &F::enableLogging,
     .repairs = true},
    {.name = "logFile", .kind = K::String, .role = R::Log, .raw = &S::logFile, .form = &F::logFile,
     .repairs = true, .repairRaw = defaultLogRaw},
    {.name = "inputDevice", .kind = K::String, .raw = &S::inputDevice, .form = &F::inputDevice,
     .rule = trimmed<&F::inputDevice>, .settle = copyTo<&F::inputDevice, &Loaded::inputDevice>},
    {.name = "outputDevice", .kind = K::String, .raw = &S::outputDevice, .form = &F::outputDevice,
     .rule = trimmed<&F::outputDevice>, .settle = copyTo<&F::outputDevice, &Loaded::outputDevice>},
    {.name = "micGain", .kind = K::Integer, .raw = &S::micGain, .form = &F::micGain,
     .min = 0, .max = kMaxLevel, .settle = copyTo<&F::micGain, &Loaded::micGain>},
    {.name = "speakerVolume", .kind = K::Integer, .raw = &S::speakerVolume, .form = &F::speakerVolume,
     .min = 0, .max = kMaxLevel, .settle = copyTo<&F::speakerVolume, &Loaded::speakerVolume>},
    {.name = "pttKey", .kind = K::String, .raw = &S::pttKey, .form = &F::pttKey,
     .rule = trimmed<&F::pttKey>, .settle = copyTo<&F::pttKey, &Loaded::pttKey>},
    {.name = "pttMode", .kind = K::String, .raw = &S::pttMode, .form = &F::pttMode,
     .rule = pttModeRule, .settle = settlePttMode},
    {.name = "favorites", .kind = K::List, .raw = &S::favorites, .form = &F::favorites,
     .rule = favoritesRule, .settle = copyTo<&F::favorites, &Loaded::favorites>,
     .decodeList = decodeFavorites, .encodeList = favoritesText},
    {.name = "autoGain", .kind = K::Bool, .raw = &S::autoGain, .form = &F::autoGain,
     .settle = copyTo<&F::autoGain, &Loaded::autoGain>},
    {.name = "noiseSuppression", .kind = K::Bool, .raw = &S::noiseSuppression, .form = &F::noiseSuppression,
     .settle = copyTo<&F::noiseSuppression, &Loaded::noiseSuppression>},
    {.name = "watch", .kind = K::List, .raw = &S::watch, .form = &F::watch,
     .rule = watchRule, .settle = copyTo<&F::watch, &Loaded::watch>,
     .decodeList = decodeWatch, .encodeList = watchText},
    {.name = "recordDir", .kind = K::String, .raw = &S::recordDir, .form = &F::recordDir,
     .rule = recordDirRule, .settle = settleRecordDir},
    {.name = "recordMaxMB", .kind = K::Integer, .raw = &S::recordMaxMB, .form = &F::recordMaxMB,
     .min = 1, .max = kMaxRecordMB, .settle = copyTo<&F::recordMaxMB, &Loaded::recordMaxMB>},
};
// clang-format on

// ---------------------------------------------------------------------------
// What every member does by its row.
// ---------------------------------------------------------------------------

void resetToDefault(const ConfigMember& m, ConfigForm& v) {
    std::visit([&](auto field) { v.*field = defaults().*field; }, m.form);
}

bool isDefault(const ConfigMember& m, const ConfigForm& v) {
    return std::visit([&](auto field) { return v.*field == defaults().*field; }, m.form);
}

bool kindMatches(const ConfigMember& m, std::string_view raw) {
    if (!present(raw)) return true;
    switch (m.kind) {
        case MemberKind::String:
            return isString(raw);
        case MemberKind::Integer:
            return isNumber(raw);
        case MemberKind::Bool:
            return isBool(raw);
        case MemberKind::List:
            return kindOf(raw) == Kind::Array;
    }
    return false;
}

// The raw value into v by the member's kind; absent leaves v as it is, and so does an
// error. Gives the error, or an empty text.
std::string decodeMember(const ConfigMember& m, std::string_view raw, ConfigForm& v) {
    if (!present(raw)) return {};
    const std::string name(m.name);
    switch (m.kind) {
        case MemberKind::String:
            if (!isString(raw)) return name + " has the wrong type";
            v.*std::get<std::string ConfigForm::*>(m.form) = decodeString(raw);
            return {};
        case MemberKind::Integer: {
            if (!isNumber(raw)) return name + " has the wrong type";
            auto n = decodeInt(raw);
            if (!n) return name + " is invalid";
            v.*std::get<int64_t ConfigForm::*>(m.form) = *n;
            return {};
        }
        case MemberKind::Bool:
            if (!isBool(raw)) return name + " has the wrong type";
            v.*std::get<bool ConfigForm::*>(m.form) = kindOf(raw) == Kind::True;
            return {};
        case MemberKind::List:
            return m.decodeList(raw, v);
    }
    return {};
}

// The range of an integer (a preference out of it goes back to its default), then the
// member's own rule. Gives the error, or an empty text.
std::string checkMember(const ConfigMember& m, ConfigForm& v) {
    if (m.kind == MemberKind::Integer) {
        int64_t n = v.*std::get<int64_t ConfigForm::*>(m.form);
        if (n < m.min || n > m.max) {
            if (m.role == MemberRole::Preference) resetToDefault(m, v);
            return std::string(m.name) + " is invalid";
        }
    }
    return m.rule ? m.rule(v) : std::string();
}

// The member's value in v as JSON text.
Result<std::string> encodeMember(const ConfigMember& m, const ConfigForm& v) {
    switch (m.kind) {
        case MemberKind::String:
            return jsonString(v.*std::get<std::string ConfigForm::*>(m.form));
        case MemberKind::Integer:
            return std::to_string(v.*std::get<int64_t ConfigForm::*>(m.form));
        case MemberKind::Bool:
            return std::string(v.*std::get<bool ConfigForm::*>(m.form) ? "true" : "false");
        case MemberKind::List:
            return m.encodeList(v);
    }
    return std::string();
}

Status checkText(const std::string& s) { return checkUTF8(s); }
Status checkText(int64_t) { return {}; }
Status checkText(bool) { return {}; }
Status checkText(const std::vector<std::string>& list) {
    for (const std::string& s : list) {
        if (auto st = checkUTF8(s); !st) return st;
    }
    return {};
}
Status checkText(const std::vector<Favorite>& list) {
    for (const Favorite& f : list) {
        if (auto st = checkUTF8(f.name); !st) return st;
    }
    return {};
}

// What JSON needs of the form's texts to write them: valid UTF-8. The members' own texts
// in order, then those in the lists.
Status checkTexts(const ConfigForm& f) {
    for (bool lists : {false, true}) {
        for (const ConfigMember& m : kMembers) {
            if ((m.kind == MemberKind::List) != lists) continue;
            Status st = std::visit([&](auto field) { return checkText(f.*field); }, m.form);
            if (!st) return st;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// Reading the values into settings.
// ---------------------------------------------------------------------------

struct Reading {
    Loaded cfg;
    ConfigForm values;    // as the rules left them
    std::string refusal;  // the first wrong connection member
};

// Reads the members into settings: from a file's raw members (shape), decoding each, or
// from a form's values (shape == nullptr). The first wrong connection member refuses
// (host and callsign are judged after the others were read); a wrong certificate folder
// is the certificate's fault, a wrong preference keeps its default and the first one is
// the notice.
Reading readMembers(const std::string& path, const FileShape* shape, ConfigForm v) {
    Reading r;
    for (const ConfigMember& m : kMembers) {
        if (m.role == MemberRole::Log) continue;  // its own rule below takes both members
        std::string e = shape ? decodeMember(m, (*shape).*m.raw, v) : std::string();
        if (e.empty() && !m.late) e = checkMember(m, v);
        if (e.empty()) continue;
        switch (m.role) {
            case MemberRole::Connection:
                r.refusal = e;
                return r;
            case MemberRole::Certificate:
                r.cfg.certFatal = e;
                break;
            case MemberRole::Log:  // not reached
                break;
            case MemberRole::Preference:
                if (r.cfg.prefNotice.empty()) r.cfg.prefNotice = e;
                break;
        }
    }
    for (const ConfigMember& m : kMembers) {
        if (!m.late) continue;
        if (std::string e = checkMember(m, v); !e.empty()) {
            r.refusal = e;
            return r;
        }
    }
    if (shape) {
        readLog(*shape, r.cfg);
    } else {
        logRule(v.enableLogging, v.logFile, r.cfg);
    }
    for (const ConfigMember& m : kMembers) {
        if (m.settle) m.settle(path, v, r.cfg);
    }
    r.values = std::move(v);
    return r;
}

// ---------------------------------------------------------------------------
// Repair and writing.
// ---------------------------------------------------------------------------

// Absent, or (protocol) a blank string.
bool missing(const ConfigMember& m, const FileShape& s) {
    const std::string& raw = s.*m.raw;
    if (!present(raw)) return true;
    return m.blankIsAbsent && isString(raw) && trimSpace(decodeString(raw)).empty();
}

bool kindsOK(const FileShape& s) {
    return std::all_of(std::begin(kMembers), std::end(kMembers),
                       [&](const ConfigMember& m) { return kindMatches(m, s.*m.raw); });
}

bool needsRepair(const FileShape& s) {
    return std::any_of(std::begin(kMembers), std::end(kMembers),
                       [&](const ConfigMember& m) { return m.repairs && missing(m, s); });
}

// Every missing member but the preferences takes its template value.
Result<FileShape> repaired(FileShape s) {
    for (const ConfigMember& m : kMembers) {
        if (m.role == MemberRole::Preference || !missing(m, s)) continue;
        auto raw = m.repairRaw ? m.repairRaw() : encodeMember(m, defaults());
        if (!raw) return std::unexpected(raw.error());
        s.*m.raw = std::move(*raw);
    }
    return s;
}

// The form's values as raw members: the preferences only where they differ from their
// defaults, so that a file saved with the defaults looks as before.
Result<FileShape> shapeFromForm(const ConfigForm& f) {
    FileShape s;
    for (const ConfigMember& m : kMembers) {
        if (m.role == MemberRole::Preference && isDefault(m, f)) continue;
        auto raw = encodeMember(m, f);
        if (!raw) return std::unexpected(raw.error());
        s.*m.raw = std::move(*raw);
    }
    return s;
}

// The file's bytes: one JSON object with the members present, in the table's order, no
// white space between tokens, then a line feed.
std::string encodeShape(const FileShape& s) {
    std::string out;
    out.reserve(256);
    out += '{';
    for (const ConfigMember& m : kMembers) {
        const std::string& raw = s.*m.raw;
        if (!present(raw)) continue;
        if (out.size() > 1) out += ',';
        out += '"';
        out += m.name;
        out += "\":";
        out += json::trimSpace(raw);
    }
    out += "}\n";
    return out;
}

Status createExclusive(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Error::Errno("create " + path, errno));
    std::optional<Error> writeErr;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            writeErr = Error::Errno("write " + path, n < 0 ? errno : EIO);
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (!writeErr && ::fsync(fd) != 0) writeErr = Error::Errno("sync " + path, errno);
    int closeRc = ::close(fd);
    int closeErrno = errno;
    if (writeErr || closeRc != 0) {
        ::unlink(path.c_str());
        if (writeErr) return std::unexpected(*writeErr);
        return std::unexpected(Error::Errno("close " + path, closeErrno));
    }
    if (::chmod(path.c_str(), 0600) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(Error::Errno("chmod " + path, err));
    }
    syncDirectoryOf(path);
    return {};
}

// The one writer of the file, for the repair and for a save: replaces it durably with its
// mode kept, or creates it (owner only) when it does not exist and create is set.
Status writeShape(const std::string& path, const FileShape& s, bool create) {
    const std::string bytes = encodeShape(s);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (create && errno == ENOENT) return createExclusive(path, bytes);
        return std::unexpected(Error::Errno("stat " + path, errno));
    }
    return rewriteBytes(path, bytes, st.st_mode & 0777);
}

// ---------------------------------------------------------------------------
// Loading.
// ---------------------------------------------------------------------------

// The verdict on a file's raw members; the form shows what of them is usable.
LoadResult judge(const std::string& path, const FileShape& shape) {
    Reading read = readMembers(path, &shape, defaults());
    LoadResult r;
    r.form = formFromShape(shape);
    if (!read.refusal.empty()) {
        r.message = read.refusal;
        return r;
    }
    const Loaded& cfg = read.cfg;
    r.ok = true;
    r.cfg = cfg;
    r.message = !cfg.certFatal.empty() ? cfg.certFatal : !cfg.logNotice.empty() ? cfg.logNotice : cfg.prefNotice;
    return r;
}

Result<LoadResult> unreadable(const Error& why) {
    auto t = templateForm();
    if (!t) return std::unexpected(t.error());
    LoadResult r;
    // Nothing could be decoded, so the form shows the template and not salvaged values.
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

std::span<const ConfigMember> configMembers() { return kMembers; }

std::string trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t n = json::utf8Len(s, start);
        // Malformed UTF-8 ends the trimming and stays in the result. The zero length must be
        // caught first, since decodeRune would read four bytes for it.
        if (n == 0 || !isSpaceRune(decodeRune(s, start, n))) break;
        start += n;
    }
    size_t end = s.size();
    while (end > start) {
        // Finds the last character by stepping back over at most three continuation bytes. For "a"
        // followed by C2 A0, k moves from 2 to 1, the two bytes decode to U+00A0 and end becomes
        // 1.
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        size_t n = json::utf8Len(s, k);
        // The length must reach exactly to end; otherwise the tail is a stray or cut-off sequence
        // and is kept.
        if (n != end - k || !isSpaceRune(decodeRune(s, k, n))) break;
        end = k;
    }
    return std::string(s.substr(start, end - start));
}

Result<FileShape> decodeShape(std::string_view bytes) {
    auto members = json::topLevelMembers(bytes);
    if (!members) return std::unexpected(members.error());
    FileShape shape;
    for (const json::Member& member : *members) {
        for (const ConfigMember& m : kMembers) {
            if (m.name == member.name) (shape.*m.raw).assign(member.raw);
        }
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

// The template form, or the template with an empty log file when that fails.
ConfigForm templateOrFallback() {
    auto t = templateForm();
    return t ? *t : templateWithoutLog();
}

// Every usable member of the shape, without judging the file: the connection and log
// members as they stand, the others as their rules leave them.
ConfigForm formFromShape(const FileShape& shape) {
    ConfigForm f = templateOrFallback();
    for (const ConfigMember& m : kMembers) {
        if (!decodeMember(m, shape.*m.raw, f).empty()) continue;
        if (m.salvageChecked || m.role == MemberRole::Preference) (void)checkMember(m, f);
    }
    return f;
}

FavoritesRead readFavorites(std::string_view raw) {
    FavoritesRead r;
    if (!present(raw)) return r;
    ConfigForm v;
    r.problem = decodeFavorites(raw, v);
    if (r.problem.empty()) r.problem = favoritesRule(v);
    r.entries = std::move(v.favorites);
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

Result<FormSettings> validateForm(const std::string& path, const ConfigForm& form) {
    if (auto st = checkTexts(form); !st) return std::unexpected(st.error());
    Reading read = readMembers(path, nullptr, form);
    if (!read.refusal.empty()) return errors::fail(read.refusal);
    if (!read.cfg.prefNotice.empty()) return errors::fail(read.cfg.prefNotice);
    return FormSettings{std::move(read.cfg), std::move(read.values)};
}

Status writeConfig(const std::string& path, const ConfigForm& form) {
    auto shape = shapeFromForm(form);
    if (!shape) return std::unexpected(shape.error());
    return writeShape(path, *shape, true);
}

Result<LoadResult> loadConfig(const std::string& path) {
    auto bytes = readFile(path);
    if (bytes) return parseConfig(path, *bytes, true);
    // A missing file is no error: the caller gets the template form with no message and ok not
    // set. Other read failures go to unreadable and carry a message.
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
    // A file with a member of the wrong kind is judged as it stands and never rewritten.
    if (kindsOK(shape) && needsRepair(shape)) {
        auto fixed = repaired(std::move(shape));
        if (!fixed) return std::unexpected(fixed.error());
        shape = std::move(*fixed);
        if (rewrite) {
            if (auto st = writeShape(path, shape, false); !st) {
                return std::unexpected(Error::Wrap("the file could not be read", st.error()));
            }
        }
    }
    return judge(path, shape);
}

}  // namespace station
