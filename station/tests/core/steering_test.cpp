// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// How the station steers the sound devices: the microphone is wanted while push-to-talk
// is held (whether or not the over can start), told once per change, and the playback
// is woken when voice or a tone waits to be played.
#include <functional>
#include <string>
#include <vector>

#include "station/tests/core/core_fixture.hpp"
#include "station/tests/played.hpp"

namespace station::testing {
namespace {

class Steering : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        s = makeConfigured();
        ASSERT_TRUE(s);
        s->SteerSound({[this](bool on) { told.push_back(on); }, [this] { ++due; }});
    }
    std::shared_ptr<Station> s;
    std::vector<bool> told;
    int due = 0;
};

TEST_F(Steering, TheMicrophoneIsWantedWhilePushToTalkIsHeld) {
    EXPECT_EQ(told, std::vector<bool>{false}) << "the present want is told at once";
    struct Step {
        const char* what;
        std::function<void()> act;
        bool wanted;
    };
    const std::vector<Step> steps = {
        {"Space held before the connection", [&] { s->HoldSpace(); }, true},
        {"connected", [&] { connect(*s); }, true},
        {"the button held too", [&] { s->HoldButton(); }, true},
        {"Space let go, the button still held", [&] { s->ReleaseSpace(); }, true},
        {"the button let go", [&] { s->ReleaseButton(); }, false},
        {"someone talks", [&] { s->talker(91, "Q0ABC", true); }, false},
        // The channel is busy: the microphone is wanted already, so the over starts at
        // once when the talker stops.
        {"a press while the channel is busy", [&] { s->HoldButton(); }, true},
        {"the talker stops", [&] { s->talker(91, "Q0ABC", false); }, true},
        {"the button let go", [&] { s->ReleaseButton(); }, false},
    };
    size_t changes = 1;
    bool last = false;
    for (const Step& st : steps) {
        st.act();
        if (st.wanted != last) ++changes;
        last = st.wanted;
        ASSERT_EQ(told.size(), changes) << st.what << ": one word per change";
        EXPECT_EQ(told.back(), st.wanted) << st.what;
    }
}

TEST_F(Steering, VoiceAndTonesWakeThePlayback) {
    connect(*s);
    EXPECT_EQ(due, 0) << "nothing to play";
    s->startVoice(std::make_unique<MarkDecoder>());
    s->talker(91, "Q0ABC", true);
    const int before = due;
    hear(*s, 0, 100);
    EXPECT_GT(due, before) << "voice waits";
    (void)played(*s);
    clock->Advance(20ms);
    (void)played(*s);
    clock->Advance(3s + 1ns);
    s->tick(clock->Now());
    const int quiet = due;
    s->talker(91, "Q0ABC", false);  // the over's end sounds a note
    EXPECT_GT(due, quiet) << "a tone waits";
}

}  // namespace
}  // namespace station::testing
