// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/alerts.hpp"

#include <cstdio>

#include "station/safe_text.hpp"

namespace app {
namespace {

// The callsign as the watch list holds them: without surrounding white space, with the
// ASCII letters in upper case (callsigns are ASCII).
std::string normalised(std::string_view call) {
    while (!call.empty() && (call.front() == ' ' || call.front() == '\t')) call.remove_prefix(1);
    while (!call.empty() && (call.back() == ' ' || call.back() == '\t')) call.remove_suffix(1);
    std::string out(call);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Notification services may read the body as markup.
std::string escapeMarkup(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string talkGroup(const station::State& s) { return "Talk group " + std::to_string(s.talkGroup); }
}  // namespace

std::vector<Alert> Alerts::Update(const station::State& s, const std::vector<std::string>& watch, bool inFront) {
    std::vector<Alert> out;
    const station::Time now = clock_.Now();

    // Someone else's over (the own callsign shows while the station transmits, and in the
    // echo of its own over).
    const bool remote = !s.transmitting && !s.talker.empty() && s.talker != s.callsign;
    const std::string talker = remote ? s.talker : std::string();
    if (!talker.empty() && talker != talker_ && !inFront) {
        const std::string call = normalised(talker);
        bool watched = false;
        for (const auto& w : watch) watched = watched || w == call;
        auto last = announced_.find(call);
        if (watched && (last == announced_.end() || now - last->second >= kRepeat)) {
            announced_[call] = now;
            out.push_back(
                {station::safeText(talker, station::kShownCallsign) + " is talking", escapeMarkup(talkGroup(s))});
        }
    }
    talker_ = talker;

    const bool connected = s.connection == station::kConnected;
    if (connected_ && !connected) {
        lostAt_ = now;
        if (!inFront) out.push_back({"Connection lost", escapeMarkup(talkGroup(s) + " — retrying")});
    } else if (!connected_ && connected && lostAt_) {
        const auto away = now - *lostAt_;
        lostAt_.reset();
        if (away > kLongAway && !inFront) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(away).count();
            out.push_back(
                {"Connected again", escapeMarkup(talkGroup(s) + ", after " + std::to_string(seconds) + " s away")});
        }
    }
    connected_ = connected;
    return out;
}

}  // namespace app
