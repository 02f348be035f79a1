// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The station's side of the device and key preferences: the levels applied to the
// samples that enter and leave it, the global key in its two modes, saving the
// preferences, and the notices of the devices and the key.
#include "station/tests/core/core_fixture.hpp"
#include "station/tests/played.hpp"

namespace station::testing {
namespace {

std::string withPrefs(const std::string& members) {
    std::string t = configText();
    t.insert(t.rfind('}'), "," + members);
    return t;
}

class Devices : public StationTest {
protected:
    // What waits in the microphone's ring for the session.
    std::vector<int16_t> micHeld(Station& s) {
        std::vector<int16_t> out(4096);
        out.resize(s.microphone().ring.pop(out));
        return out;
    }
};

TEST(ApplyLevel, ScalesAndSaturates) {
    struct {
        int64_t percent;
        std::vector<int16_t> in, out;
    } cases[] = {
        {100, {1, -1, 32767, -32768}, {1, -1, 32767, -32768}},
        {0, {1000, -1000}, {0, 0}},
        {50, {1001, -1001, 1}, {500, -500, 0}},
        {150, {1000, -1000, 30000, -30000}, {1500, -1500, 32767, -32768}},
        {200, {16384, -16384, -16385}, {32767, -32768, -32768}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.percent);
        std::vector<int16_t> out(7, 9);
        applyLevel(c.in, c.percent, out);
        EXPECT_EQ(out, c.out);
    }
}

// The gain applies before anything in the station sees the samples: what waits for the
// next voice frame is already scaled.
TEST_F(Devices, MicrophoneGainAppliesWhereSamplesEnter) {
    auto s = make(withPrefs("\"micGain\":150"));
    ASSERT_TRUE(s);
    VoicePath voice(*s);
    connect(*s);
    s->HoldButton();
    std::vector<int16_t> block(100, 1000);
    block[0] = 30000;
    s->WriteMicrophone(block);
    auto held = micHeld(*s);
    ASSERT_EQ(held.size(), 100u);
    EXPECT_EQ(held[0], 32767);
    EXPECT_EQ(held[99], 1500);
}

TEST_F(Devices, SpeakerVolumeAppliesToWhatIsPlayed) {
    auto s = make(withPrefs("\"speakerVolume\":25"));
    ASSERT_TRUE(s);
    connect(*s);
    s->startVoice(std::make_unique<MarkDecoder>());
    hear(*s, 0, 400, -400);
    hear(*s, 1, 3);
    clock->Advance(20ms);
    auto got = played(*s);
    ASSERT_EQ(got.size(), 640u);
    EXPECT_EQ(got[0], 100);
    EXPECT_EQ(got[kPeakAt], -100);
    EXPECT_EQ(got[320], 0);
}

TEST_F(Devices, GlobalKeyHoldAndToggle) {
    struct Step {
        bool press;
        bool transmitting;
    };
    struct {
        const char* name;
        const char* mode;
        std::vector<Step> steps;
    } cases[] = {
        {"hold", "hold", {{true, true}, {true, true}, {false, false}, {false, false}}},
        {"toggle", "toggle", {{true, true}, {false, true}, {true, false}, {false, false}, {true, true}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make(withPrefs(std::string("\"pttKey\":\"F9\",\"pttMode\":\"") + c.mode + "\""));
        ASSERT_TRUE(s);
        connect(*s);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.steps[i].press) {
                s->PressKey();
            } else {
                s->ReleaseKey();
            }
            EXPECT_EQ(s->State().transmitting, c.steps[i].transmitting);
        }
    }
}

// A key that is on (held, or toggled on) keeps the form closed, as the space bar does,
// and releasing the button does not end the key's transmission.
TEST_F(Devices, KeyCountsAsAHeldPushToTalk) {
    auto s = make(withPrefs("\"pttMode\":\"toggle\""));
    ASSERT_TRUE(s);
    connect(*s);
    s->PressKey();
    s->HoldButton();
    s->ReleaseButton();
    EXPECT_TRUE(s->State().transmitting);
    s->OpenConfig();
    EXPECT_FALSE(s->State().configOpen);
    EXPECT_EQ(s->State().detail, "Release push-to-talk");
    s->PressKey();
    EXPECT_EQ(s->State().detail, "Idle");
    s->OpenConfig();
    EXPECT_TRUE(s->State().configOpen);
}

// A press while the form is open is not kept for later: closing the form must not start
// a transmission the user never asked for.
TEST_F(Devices, KeyPressedWhileTheFormIsOpenIsIgnored) {
    for (const char* mode : {"hold", "toggle"}) {
        SCOPED_TRACE(mode);
        auto s = make(withPrefs(std::string("\"pttMode\":\"") + mode + "\""));
        ASSERT_TRUE(s);
        connect(*s);
        s->OpenConfig();
        s->PressKey();
        ASSERT_TRUE(s->Cancel() == false);
        EXPECT_FALSE(s->State().transmitting);
        s->PressKey();
        EXPECT_TRUE(s->State().transmitting) << "a press after the form closed counts";
    }
}

TEST_F(Devices, SaveWritesOnlyPreferencesThatDifferAndAppliesThem) {
    auto s = makeConfigured();
    ASSERT_TRUE(s);
    auto run = runPaused(s);
    const uint64_t paused = s->LoopTurns();
    ConfigForm f = s->Config().form;
    f.outputDevice = " headset ";
    f.micGain = 0;
    f.pttKey = "F9";
    f.pttMode = "toggle";
    ASSERT_TRUE(s->Save(f).has_value());
    std::string text = testutil::readFile(path);
    EXPECT_TRUE(
        text.ends_with("\"logFile\":\"/tmp/unused.log\",\"outputDevice\":\"headset\",\"micGain\":0,"
                       "\"pttKey\":\"F9\",\"pttMode\":\"toggle\"}\n"))
        << text;
    Loaded cfg = s->Settings();
    EXPECT_EQ(cfg.outputDevice, "headset");
    EXPECT_EQ(cfg.micGain, 0);
    EXPECT_TRUE(cfg.pttToggle);
    EXPECT_EQ(s->Config().form.outputDevice, "headset");
    // No new connection asked for: the supervisor stays in its pause.
    EXPECT_FALSE(s->WaitLoopIdle(paused, 200ms)) << "a preference is not a connection setting";

    // Back to the defaults: the file is as a file without preferences.
    ASSERT_TRUE(s->Save(ConfigForm{.host = f.host,
                                   .port = f.port,
                                   .callsign = f.callsign,
                                   .authKey = f.authKey,
                                   .talkGroup = f.talkGroup,
                                   .protocol = f.protocol,
                                   .certificateDir = f.certificateDir,
                                   .logFile = f.logFile})
                    .has_value());
    EXPECT_EQ(testutil::readFile(path), configText());
}

// The processing stages are written only when off, and reach the microphone's feed at once.
TEST_F(Devices, SaveWritesProcessingStagesThatAreOffAndAppliesThem) {
    auto s = makeConfigured();
    ASSERT_TRUE(s);
    auto run = runPaused(s);
    const uint64_t paused = s->LoopTurns();
    EXPECT_TRUE(s->microphone().autoGain.load());
    EXPECT_TRUE(s->microphone().noiseSuppression.load());
    ConfigForm f = s->Config().form;
    f.noiseSuppression = false;
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_TRUE(testutil::readFile(path).ends_with("\"logFile\":\"/tmp/unused.log\",\"noiseSuppression\":false}\n"))
        << testutil::readFile(path);
    EXPECT_TRUE(s->microphone().autoGain.load());
    EXPECT_FALSE(s->microphone().noiseSuppression.load());
    EXPECT_FALSE(s->Config().form.noiseSuppression);
    f.autoGain = false;
    f.noiseSuppression = true;
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_TRUE(testutil::readFile(path).ends_with("\"logFile\":\"/tmp/unused.log\",\"autoGain\":false}\n"));
    EXPECT_FALSE(s->microphone().autoGain.load());
    EXPECT_TRUE(s->microphone().noiseSuppression.load());
    f.autoGain = true;
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_EQ(testutil::readFile(path), configText());
    EXPECT_FALSE(s->WaitLoopIdle(paused, 200ms)) << "no new connection: the supervisor stays in its pause";
}

TEST_F(Devices, SaveRefusesAWrongPreference) {
    auto s = makeConfigured();
    ASSERT_TRUE(s);
    struct {
        std::function<void(ConfigForm&)> change;
        const char* error;
    } cases[] = {
        {[](ConfigForm& f) { f.micGain = 201; }, "micGain is invalid"},
        {[](ConfigForm& f) { f.speakerVolume = -1; }, "speakerVolume is invalid"},
        {[](ConfigForm& f) { f.pttMode = "latch"; }, "pttMode is invalid"},
    };
    const ConfigForm good = s->Config().form;
    for (auto& c : cases) {
        SCOPED_TRACE(c.error);
        ConfigForm f = good;
        c.change(f);
        auto r = s->Save(f);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(testutil::readFile(path), configText());
        EXPECT_EQ(s->Settings().micGain, kDefaultLevel);
    }
}

// The device and key notices show while nobody talks, before the log notice, and a
// preference the file got wrong shows last.
TEST_F(Devices, NoticesOnTheDetailLine) {
    auto s = make(withPrefs("\"micGain\":\"loud\""));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->State().detail, "micGain has the wrong type");
    connect(*s);
    EXPECT_EQ(s->State().detail, "micGain has the wrong type");
    s->SetKeyNotice("key F99 is not known");
    EXPECT_EQ(s->State().detail, "key F99 is not known");
    s->SetDeviceNotice("microphone gone");
    EXPECT_EQ(s->State().detail, "microphone gone");
    s->SetDeviceNotice("");
    s->SetKeyNotice("");
    EXPECT_EQ(s->State().detail, "micGain has the wrong type");
}

}  // namespace
}  // namespace station::testing
