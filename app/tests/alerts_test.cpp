// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// When the station notifies, on the fake clock: a watched callsign that starts talking
// while the window is in the background, at most once a minute per callsign; the
// connection lost, and back after more than 10 s away; nothing while the window is in
// front. And the safe form of text from the network.
#include <gtest/gtest.h>

#include "app/alerts.hpp"

namespace {

using app::Alert;
using station::kConnected;
using station::kConnecting;
using namespace std::chrono_literals;

station::State snapshot(const char* connection, const char* talker = "", bool transmitting = false) {
    station::State s;
    s.connection = connection;
    s.callsign = "Q0XYZ";
    s.talkGroup = 91;
    s.talker = talker;
    s.transmitting = transmitting;
    return s;
}

// One change of the snapshot: how much time passed before it, what it shows, whether
// the window is in front, and what is to be shown.
struct Step {
    station::Duration after;
    station::State state;
    bool inFront;
    std::vector<Alert> want;
};

void run(const char* name, const std::vector<std::string>& watch, const std::vector<Step>& steps) {
    SCOPED_TRACE(name);
    station::FakeClock clock;
    app::Alerts alerts(clock);
    for (size_t i = 0; i < steps.size(); ++i) {
        clock.Advance(steps[i].after);
        EXPECT_EQ(alerts.Update(steps[i].state, watch, steps[i].inFront), steps[i].want) << "step " << i;
    }
}

const Alert kTalking{"Q1ABC is talking", "Talk group 91"};

TEST(Alerts, WatchedTalkerWhileTheWindowIsInTheBackground) {
    const std::vector<std::string> watch = {"Q1ABC", "Q2DEF"};
    run("announced, then at most once a minute", watch,
        {{0s, snapshot(kConnected), false, {}},
         {1s, snapshot(kConnected, "Q1ABC"), false, {kTalking}},
         {5s, snapshot(kConnected, "Q1ABC"), false, {}},  // the same over
         {5s, snapshot(kConnected), false, {}},
         {40s, snapshot(kConnected, "Q1ABC"), false, {}},  // 45 s after the first
         {5s, snapshot(kConnected), false, {}},
         {10s, snapshot(kConnected, "Q1ABC"), false, {kTalking}}});  // 60 s after
    run("each callsign has its own minute", watch,
        {{0s, snapshot(kConnected, "Q1ABC"), false, {kTalking}},
         {2s, snapshot(kConnected, "Q2DEF"), false, {{"Q2DEF is talking", "Talk group 91"}}}});
    run("nothing while the window is in front, nor when it leaves during the over", watch,
        {{0s, snapshot(kConnected, "Q1ABC"), true, {}},
         {1s, snapshot(kConnected, "Q1ABC"), false, {}},
         {1s, snapshot(kConnected), false, {}},
         // Not shown in front, so the minute has not started.
         {1s, snapshot(kConnected, "Q1ABC"), false, {kTalking}}});
    run("matched after normalisation; shown as received", watch,
        {{0s, snapshot(kConnected, " q1abc"), false, {{" q1abc is talking", "Talk group 91"}}}});
    run("a callsign not watched, and the station's own over or echo", {"Q1ABC", "Q0XYZ"},
        {{0s, snapshot(kConnected, "Q9ZZZ"), false, {}},
         {1s, snapshot(kConnected, "Q0XYZ", true), false, {}},
         {1s, snapshot(kConnected, "Q0XYZ"), false, {}}});
    run("an empty watch list", {}, {{0s, snapshot(kConnected, "Q1ABC"), false, {}}});
}

TEST(Alerts, ConnectionLostAndBackAfterALongAbsence) {
    const Alert lost{"Connection lost", "Talk group 91 — retrying"};
    run("the first connection is not news; a short absence is not announced back", {},
        {{0s, snapshot(kConnecting), false, {}},
         {1s, snapshot(kConnected), false, {}},
         {1s, snapshot(kConnecting), false, {lost}},
         {10s, snapshot(kConnected), false, {}}});
    run("back after more than 10 s", {},
        {{0s, snapshot(kConnected), false, {}},
         {1s, snapshot(station::kDisconnected), false, {lost}},
         {5s, snapshot(kConnecting), false, {}},
         {6s, snapshot(kConnected), false, {{"Connected again", "Talk group 91, after 11 s away"}}}});
    run("nothing in front; the absence counts from the loss", {},
        {{0s, snapshot(kConnected), false, {}},
         {1s, snapshot(kConnecting), true, {}},
         {30s, snapshot(kConnected), true, {}},
         {1s, snapshot(kConnecting), true, {}},
         {20s, snapshot(kConnected), false, {{"Connected again", "Talk group 91, after 20 s away"}}}});
}

}  // namespace
