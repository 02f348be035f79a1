// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The configuration file: validation, repair of missing members with defaults, and the
// rewrite of a repaired file (the JSON reader and the file helpers are units of their
// own). It produces the operational settings (Loaded), the form the configuration window
// shows (ConfigForm) and a verdict.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

errors::Result<LoadResult> loadConfig(const std::string& path);
errors::Result<LoadResult> parseConfig(const std::string& path, std::string_view bytes, bool rewrite);
errors::Result<Loaded> parseOperational(const FileShape& shape);
Loaded applyCertificate(const std::string& path, Loaded cfg, const FileShape& shape);
Loaded applyLog(Loaded cfg, const FileShape& shape);
// Fills the device and key preferences; a member of the wrong kind or with a value out of
// range keeps its default and sets prefNotice (the first such member is named).
Loaded applyPrefs(Loaded cfg, const FileShape& shape);
// Resolves recordDir against the configuration file's folder, as certificateDir is.
Loaded applyRecording(const std::string& path, Loaded cfg);
// The preferences as a form would submit them: the first wrong value is an error.
errors::Status checkPrefs(const FileShape& shape);
ConfigForm formFromShape(const FileShape& shape);
errors::Result<ConfigForm> templateForm();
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
// Strict decoding of the file's bytes into the nine raw members.
errors::Result<FileShape> decodeShape(std::string_view bytes);
// Trims white space (the Unicode White_Space characters) from both ends.
std::string trimSpace(std::string_view s);

}  // namespace station
