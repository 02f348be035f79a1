// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// When the station asks for the operator's attention with a desktop notification: a
// callsign of the watch list starts talking, the connection is lost, or it comes back
// after a long absence, each only while the window is not in front (not focused, or
// minimised). A watched callsign is announced at most once a minute. Times come from the
// station's clock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/clock.hpp"
#include "station/station.hpp"

namespace app {

struct Alert {
    std::string title;  // plain text
    std::string body;   // plain text, with the markup characters escaped
    bool operator==(const Alert&) const = default;
};

class Alerts {
public:
    // The shortest wait between two notifications for the same callsign.
    static constexpr station::Duration kRepeat = std::chrono::minutes(1);
    // An absence longer than this is announced when the connection comes back.
    static constexpr station::Duration kLongAway = std::chrono::seconds(10);

    explicit Alerts(station::Clock& clock) : clock_(clock) {}

    // Takes the station's snapshot as it changes; gives what to show now. watch holds
    // normalised callsigns; inFront says whether the window has the user's attention.
    std::vector<Alert> Update(const station::State& s, const std::vector<std::string>& watch, bool inFront);

private:
    station::Clock& clock_;
    std::string talker_;  // the remote talker of the previous snapshot
    bool connected_ = false;
    std::optional<station::Time> lostAt_;
    std::map<std::string, station::Time> announced_;  // when each callsign was last announced
};

}  // namespace app
