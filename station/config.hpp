// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The configuration file: validation, repair of missing members with defaults, the
// check of a submitted form and the one writer of the file (the JSON reader and the file
// helpers are units of their own). It produces the operational settings (Loaded), the
// form the configuration window shows (ConfigForm) and a verdict. Every member is one
// row of configMembers(), which each of these steps, and the page's form, loops over.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/errors/error.hpp"
#include "station/config_json.hpp"
#include "station/files.hpp"

namespace station {

// Microphone gain and speaker volume: percent, 100 leaves the samples as they are.
inline constexpr int64_t kDefaultLevel = 100;
inline constexpr int64_t kMaxLevel = 200;
// The longest watch list.
inline constexpr size_t kMaxWatch = 50;

// ---- favourite talk groups (the optional member `favorites`) ----
// One favourite: a talk group and the name the user gave it (may be empty).
struct Favorite {
    uint32_t talkGroup = 0;
    std::string name;
    bool operator==(const Favorite&) const = default;
};
inline constexpr size_t kMaxFavorites = 20;
inline constexpr size_t kMaxFavoriteName = 32;  // characters (code points)
// The bound of the recordings' folder, in MB of 1 048 576 bytes.
inline constexpr int64_t kDefaultRecordMaxMB = 500;
inline constexpr int64_t kMaxRecordMB = 1 << 20;

// The operational settings.
struct Loaded {
    std::string host;
    int64_t port = 0;
    std::string callsign;
    std::string authKey;
    uint32_t talkGroup = 0;
    uint16_t protocolMajor = 0;
    std::string certificateDir;
    std::string certFatal;
    bool enableLogging = false;
    std::string logPath;
    std::string logNotice;
    // Sound devices and keys; every one optional in the file.
    std::string inputDevice;                // sound-server name of the microphone; empty = default
    std::string outputDevice;               // sound-server name of the speakers; empty = default
    int64_t micGain = kDefaultLevel;        // percent
    int64_t speakerVolume = kDefaultLevel;  // percent
    std::string pttKey;                     // key name of the global push-to-talk key; empty = none
    bool pttToggle = false;                 // the key toggles instead of being held
    // Microphone processing stages (the high-pass always runs).
    bool autoGain = true;
    bool noiseSuppression = true;
    // Callsigns whose overs are announced while the window is not looked at (upper case,
    // no repeats, at most kMaxWatch); optional in the file.
    std::vector<std::string> watch;
    // Recording of overs; optional in the file.
    std::string recordDir;  // the folder, resolved like certificateDir; empty = off
    int64_t recordMaxMB = kDefaultRecordMaxMB;
    std::string prefNotice;           // empty, or why one of the members above was not used
    std::vector<Favorite> favorites;  // the usable entries of `favorites`, in file order
    bool operator==(const Loaded&) const = default;
};

// The editable values of the configuration window: the nine connection and log values,
// then the device and key preferences.
struct ConfigForm {
    std::string host;
    int64_t port = 0;
    std::string callsign;
    std::string authKey;
    int64_t talkGroup = 0;
    std::string protocol;
    std::string certificateDir;
    bool enableLogging = false;
    std::string logFile;
    std::string inputDevice;
    std::string outputDevice;
    int64_t micGain = kDefaultLevel;
    int64_t speakerVolume = kDefaultLevel;
    std::string pttKey;
    std::string pttMode = "hold";  // "hold" or "toggle"
    std::vector<Favorite> favorites;
    // Microphone processing.
    bool autoGain = true;
    bool noiseSuppression = true;
    std::vector<std::string> watch;  // the watch list
    std::string recordDir;           // as typed; empty = off
    int64_t recordMaxMB = kDefaultRecordMaxMB;
    bool operator==(const ConfigForm&) const = default;
};

// The members as their raw JSON text exactly as read; empty = absent.
struct FileShape {
    std::string host, port, callsign, authKey, talkGroup, protocol, certificateDir, enableLogging, logFile;
    // Optional preferences: never added by the repair, kept by it when present.
    std::string inputDevice, outputDevice, micGain, speakerVolume, pttKey, pttMode;
    std::string favorites;
    // Microphone processing (optional like the preferences above).
    std::string autoGain, noiseSuppression;
    std::string watch;
    std::string recordDir, recordMaxMB;
};

struct LoadResult {
    Loaded cfg;
    ConfigForm form;
    bool ok = false;
    std::string message;
};

// ---- the members of the file, one row each ----
// The kind of a member's JSON value.
enum class MemberKind { String, Integer, Bool, List };
// What a wrong value of the member does.
enum class MemberRole {
    Connection,   // refuses the file and fails a save; the repair adds the member when absent
    Certificate,  // stops the connection (Loaded::certFatal); the repair adds it
    Log,          // leaves the log off with a notice (Loaded::logNotice); the repair adds it
    Preference,   // keeps its default with a notice (Loaded::prefNotice), fails a save; never
                  // added, and written only when it differs from its default
};
// The member's value in the form.
using FormField = std::variant<std::string ConfigForm::*, int64_t ConfigForm::*, bool ConfigForm::*,
                               std::vector<std::string> ConfigForm::*, std::vector<Favorite> ConfigForm::*>;

struct ConfigMember {
    std::string_view name;  // the key in the file and in the page's form
    MemberKind kind = MemberKind::String;
    MemberRole role = MemberRole::Preference;
    std::string FileShape::*raw = nullptr;
    FormField form;
    int64_t min = 0, max = 0;     // the range of an integer
    bool repairs = false;         // absent, it calls for the repair of the file
    bool blankIsAbsent = false;   // a blank string counts as absent for the repair
    bool late = false;            // checked once every connection member has been read
    bool salvageChecked = false;  // the window shows it only as its rule leaves it (as every preference)
    // The member's own rule: checks and normalises its value in v (a wrong preference goes
    // back to its default) and gives the error, or an empty text.
    std::string (*rule)(ConfigForm& v) = nullptr;
    // Its part of the settings, from the checked values.
    void (*settle)(const std::string& path, const ConfigForm& v, Loaded& cfg) = nullptr;
    // A list's raw value into v (the error, or an empty text) and v's list as JSON text.
    std::string (*decodeList)(std::string_view raw, ConfigForm& v) = nullptr;
    errors::Result<std::string> (*encodeList)(const ConfigForm& v) = nullptr;
    // The raw text the repair adds when the template's value is not fixed (the log file
    // under $HOME); otherwise the repair adds the template's value.
    errors::Result<std::string> (*repairRaw)() = nullptr;
};
// Every member, in the file's order.
std::span<const ConfigMember> configMembers();

errors::Result<LoadResult> loadConfig(const std::string& path);
errors::Result<LoadResult> parseConfig(const std::string& path, std::string_view bytes, bool rewrite);
// The form as a save checks it: the settings it gives and the form as the window then
// shows it (trimmed, normalised). The first wrong value is the error.
struct FormSettings {
    Loaded cfg;
    ConfigForm form;
};
errors::Result<FormSettings> validateForm(const std::string& path, const ConfigForm& form);
// Writes the form as the whole file: the connection and log members, then the
// preferences that differ from their defaults. Creates the file (owner only) when missing.
errors::Status writeConfig(const std::string& path, const ConfigForm& form);
ConfigForm formFromShape(const FileShape& shape);
errors::Result<ConfigForm> templateForm();
// The template form, or the template with an empty log file when $HOME is unknown.
ConfigForm templateOrFallback();
errors::Result<std::string> defaultLogPath();
// The favourites of a raw `favorites` value: the usable entries, and the first problem
// ("favorites has the wrong type", "favorites entry 3 is invalid", ...) or an empty text.
// Absent gives none and no problem.
struct FavoritesRead {
    std::vector<Favorite> entries;
    std::string problem;
};
FavoritesRead readFavorites(std::string_view raw);
// The JSON text of a list of favourites (names left out when empty).
errors::Result<std::string> favoritesJson(const std::vector<Favorite>& list);
// Strict decoding of the file's bytes into the raw members.
errors::Result<FileShape> decodeShape(std::string_view bytes);
// Trims white space (the Unicode White_Space characters) from both ends.
std::string trimSpace(std::string_view s);

}  // namespace station
