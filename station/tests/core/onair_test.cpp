// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The on-air details on a fake clock: over timers, the last-heard list, the transmit
// time-out, the peak meters, the busy press and the courtesy tones.
#include <functional>

#include "station/tests/core/core_fixture.hpp"
#include "station/tests/played.hpp"

namespace station::testing {
namespace {

constexpr uint16_t kVoice = 101;
constexpr uint16_t kFlush = 102;

std::vector<int16_t> frameWithPeak(int16_t peak, size_t n = 320) {
    std::vector<int16_t> f(n, 100);
    f[n / 2] = peak;
    return f;
}

class OnAir : public StationTest {
public:
    void SetUp() override {
        StationTest::SetUp();
        fresh();
    }
    // A new station, connected, with a stand-in decoder for received voice.
    void fresh() {
        s = makeLogging();
        ASSERT_TRUE(s);
        connect(*s);
        s->startVoice(std::make_unique<MarkDecoder>());
    }
    void talker(const std::string& call, bool start, uint32_t tg = 91) { s->talker(tg, call, start); }
    Time now() { return clock->Now(); }
    void tick() { s->tick(clock->Now()); }
    // The tone the speakers start to play now (nothing else is queued).
    Tone tone() {
        auto got = played(*s);
        for (Tone t : {Tone::Over, Tone::Cut, Tone::Go}) {
            bool same = got.size() == kFrameSamples;
            for (size_t i = 0; same && i < got.size(); ++i) same = got[i] == toneSample(t, i);
            if (same) return t;
        }
        return Tone::None;
    }
    std::shared_ptr<Station> s;
};

TEST_F(OnAir, OverTimersCountOnTheStationsClock) {
    EXPECT_EQ(s->State().elapsed, -1);
    talker("Q1ABC", true);
    clock->Advance(12s + 900ms);
    State st = s->State();
    EXPECT_EQ(st.talker, "Q1ABC");
    EXPECT_EQ(st.elapsed, 12);
    talker("Q1ABC", false);
    EXPECT_EQ(s->State().elapsed, -1);

    s->HoldButton();
    clock->Advance(7s);
    st = s->State();
    EXPECT_TRUE(st.transmitting);
    EXPECT_EQ(st.talker, "Q0XYZ");
    EXPECT_EQ(st.elapsed, 7);
    s->ReleaseButton();
    EXPECT_EQ(s->State().elapsed, -1);

    // Voice heard without a talker message: a talker is not shown, nothing is timed.
    hear(*s, 0, 100);
    EXPECT_EQ(s->State().elapsed, -1);
}

TEST_F(OnAir, LastHeardKeepsTheTenNewestOversWithOwnOnesMarked) {
    talker("Q1AAA", true);
    clock->Advance(5s);
    talker("Q1AAA", false);
    clock->Advance(1s);
    s->HoldSpace();
    clock->Advance(3s);
    s->ReleaseSpace();
    talker("Q2BBB", true);
    clock->Advance(2s);
    talker("Q3CCC", true);  // takes over: Q2BBB's over ends here
    clock->Advance(30s);

    std::vector<HeardEntry> want = {
        {"Q2BBB", 30, 2, false, 91},
        {"Q0XYZ", 32, 3, true, 91},
        {"Q1AAA", 36, 5, false, 91},
    };
    EXPECT_EQ(s->State().heard, want);

    talker("Q3CCC", false);
    for (int i = 0; i < 9; ++i) {
        talker("Q9N" + std::to_string(i), true);
        clock->Advance(1s);
        talker("Q9N" + std::to_string(i), false);
    }
    auto heard = s->State().heard;
    ASSERT_EQ(heard.size(), kHeardMax);
    EXPECT_EQ(heard.front().callsign, "Q9N8");
    EXPECT_EQ(heard[8].callsign, "Q9N0");
    EXPECT_EQ(heard.back().callsign, "Q3CCC") << "the oldest ones fall off";

    // Another talk group in force: the list stays, each entry with the group it was heard in.
    ConfigForm f = goodForm();
    f.talkGroup = 92;
    ASSERT_TRUE(s->Save(f).has_value());
    heard = s->State().heard;
    ASSERT_EQ(heard.size(), kHeardMax);
    EXPECT_EQ(heard.front().callsign, "Q9N8");
    EXPECT_EQ(heard.front().talkGroup, 91);
    talker("Q4DDD", true, 92);
    clock->Advance(1s);
    talker("Q4DDD", false, 92);
    heard = s->State().heard;
    EXPECT_EQ(heard.front(), (HeardEntry{"Q4DDD", 0, 1, false, 92}));
    EXPECT_EQ(heard[1].talkGroup, 91);
}

// The window follows every change of the snapshot: its counts of seconds change
// together, once a second, however the overs in the list fell within their seconds, and
// an entry past a minute changes once a minute, as the list shows it.
TEST_F(OnAir, TheSnapshotsSecondsTickTogether) {
    for (auto [call, length] : {std::pair{"Q1AAA", 1300ms}, {"Q2BBB", 2450ms}, {"Q3CCC", 1710ms}}) {
        talker(call, true);
        clock->Advance(length);
        talker(call, false);
        clock->Advance(370ms);
    }
    // Steps of 10 ms over a span; the instants at which the snapshot changed.
    auto changes = [&](Duration span) {
        std::vector<Time> at;
        State last = s->State();
        for (Duration t{}; t < span; t += 10ms) {
            clock->Advance(10ms);
            State st = s->State();
            if (st != last) at.push_back(now());
            last = std::move(st);
        }
        return at;
    };
    auto apart = [](const std::vector<Time>& at, Duration d) {
        for (size_t i = 1; i < at.size(); ++i)
            if (at[i] - at[i - 1] < d) return false;
        return true;
    };
    talker("Q4DDD", true);
    const Time start = now();
    auto during = changes(5s);
    EXPECT_EQ(during.size(), 5u) << "once a second while an over runs";
    EXPECT_TRUE(apart(during, 1s));
    State st = s->State();
    EXPECT_EQ(st.elapsed, 5);
    EXPECT_EQ(wholeSeconds(now() - start), 5);
    // Each entry reads at most a second more than it exactly is: 0.37 s after the last
    // over, 5 s into this one, its exact age is 5.37 s.
    ASSERT_EQ(st.heard.size(), 3u);
    EXPECT_GE(st.heard[0].ago, 5);
    EXPECT_LE(st.heard[0].ago, 6);
    talker("Q4DDD", false);

    (void)changes(2min);
    auto idle = changes(3min);
    EXPECT_LE(idle.size(), 4u * 3u) << "each entry past a minute changes once a minute";
    st = s->State();
    ASSERT_EQ(st.heard.size(), 4u);
    for (const HeardEntry& e : st.heard) EXPECT_EQ(e.ago % 60, 0) << e.callsign << " ago " << e.ago;
}

TEST_F(OnAir, AnOverEndsByItselfAfterThreeMinutes) {
    VoicePath voice(*s);
    Time start = clock->Now();
    s->HoldButton();
    EXPECT_EQ(s->nextDue(), std::optional<Time>(start + 180s));
    s->WriteMicrophone(std::vector<int16_t>(100, 500));  // a partial frame is pending
    clock->Advance(180s - 1ms);
    tick();
    EXPECT_TRUE(s->State().transmitting);
    EXPECT_TRUE(voice.types().empty());

    clock->Advance(1ms);
    tick();
    State st = s->State();
    EXPECT_FALSE(st.transmitting);
    EXPECT_EQ(st.detail, kTimeoutNotice);
    EXPECT_EQ(voice.types(), (std::vector<uint16_t>{kVoice, kFlush}));
    EXPECT_EQ(tone(), Tone::Cut);
    ASSERT_FALSE(st.heard.empty());
    EXPECT_EQ(st.heard.front(), (HeardEntry{"Q0XYZ", 0, 180, true, 91}));
    EXPECT_NE(logText().find("2026-01-02T10:00:00Z sending for 180 seconds.\n"), std::string::npos) << logText();
    EXPECT_EQ(s->nextDue(), std::nullopt);

    // The other key does not start a new over while the first is still held.
    s->HoldSpace();
    EXPECT_FALSE(s->State().transmitting);
    s->ReleaseButton();
    EXPECT_FALSE(s->State().transmitting);
    s->ReleaseSpace();
    EXPECT_EQ(s->State().detail, "Idle");
    s->HoldButton();
    EXPECT_TRUE(s->State().transmitting);
    EXPECT_EQ(s->State().elapsed, 0);
}

TEST_F(OnAir, MetersShowTheRecentPeakOfTheirOwnPath) {
    VoicePath voice(*s);
    // The window's meter reads the two levels alone (Levels): always the snapshot's.
    auto shown = [&] {
        State st = s->State();
        const auto l = s->Levels();
        EXPECT_EQ(l.mic, st.micLevel);
        EXPECT_EQ(l.rx, st.rxLevel);
        return st;
    };
    s->HoldButton();
    s->WriteMicrophone(frameWithPeak(12000));
    EXPECT_EQ(shown().micLevel, 12000);
    EXPECT_EQ(shown().rxLevel, 0);
    // A quieter frame within 100 ms does not hide the louder one; after that it shows.
    clock->Advance(20ms);
    s->WriteMicrophone(frameWithPeak(3000));
    EXPECT_EQ(shown().micLevel, 12000);
    clock->Advance(80ms);
    s->WriteMicrophone(frameWithPeak(-3000));
    EXPECT_EQ(shown().micLevel, 3000);
    // Two frames in one block: one peak each, the louder one held.
    clock->Advance(100ms);
    auto two = frameWithPeak(2000);
    auto loud = frameWithPeak(-32768);
    two.insert(two.end(), loud.begin(), loud.end());
    s->WriteMicrophone(two);
    EXPECT_EQ(shown().micLevel, 32767);
    clock->Advance(301ms);
    EXPECT_EQ(shown().micLevel, 0) << "no frame for 300 ms reads as silence";
    s->ReleaseButton();

    hear(*s, 0, 100, 20000);
    (void)played(*s);
    State st = shown();
    EXPECT_EQ(st.rxLevel, 20000);
    EXPECT_EQ(st.micLevel, 0);
    // Samples dropped while transmitting are not what the speakers play.
    clock->Advance(3s + 1ns);
    tick();  // the room is free again
    s->HoldButton();
    ASSERT_TRUE(s->State().transmitting);
    hear(*s, 1, 100, 9000);
    (void)played(*s);
    s->ReleaseButton();
    EXPECT_EQ(shown().rxLevel, 0);
    // While the form is open the microphone shows without a transmission.
    s->OpenConfig();
    s->WriteMicrophone(frameWithPeak(5000));
    EXPECT_EQ(shown().micLevel, 5000);
}

struct ToneCase {
    const char* name;
    std::function<void(OnAir&)> run;
    Tone tone;
    bool busy, transmitting;
};

TEST_F(OnAir, PressesAndOversSoundTheirTones) {
    const ToneCase cases[] = {
        {"a remote over ends", [](OnAir& f) { f.talker("Q1ABC", true), f.talker("Q1ABC", false); }, Tone::Over, false,
         false},
        {"a press while someone talks is refused",
         [](OnAir& f) {
             f.talker("Q1ABC", true);
             f.s->HoldButton();
         },
         Tone::Cut, true, false},
        {"the held key gets the channel",
         [](OnAir& f) {
             f.talker("Q1ABC", true);
             f.s->HoldSpace();
             f.talker("Q1ABC", false);
         },
         Tone::Go, false, true},
        {"a talker cuts the own over",
         [](OnAir& f) {
             f.s->HoldButton();
             f.talker("Q1ABC", true);
         },
         Tone::Cut, true, false},
        {"the link drops while the key is held",
         [](OnAir& f) {
             f.s->HoldButton();
             f.s->down("", false);
         },
         Tone::Cut, false, false},
        {"an own over released by the user", [](OnAir& f) { f.s->HoldButton(), f.s->ReleaseButton(); }, Tone::None,
         false, false},
        {"a press while not connected",
         [](OnAir& f) {
             f.s->down("", false);
             (void)played(*f.s);
             f.talker("Q1ABC", true);
             f.s->HoldButton();
         },
         Tone::None, false, false},
        {"the link drops while someone talks",
         [](OnAir& f) {
             f.talker("Q1ABC", true);
             f.s->down("", false);
         },
         Tone::None, false, false},
    };
    for (const auto& c : cases) {
        fresh();
        c.run(*this);
        State st = s->State();
        EXPECT_EQ(tone(), c.tone) << c.name;
        EXPECT_EQ(st.busy, c.busy) << c.name;
        EXPECT_EQ(st.transmitting, c.transmitting) << c.name;
    }
}

// The global key (held or toggled) is a push-to-talk key like the button and the space
// bar: the same busy press, tones and cut-off.
TEST_F(OnAir, EveryPushToTalkKeyFollowsTheSameRules) {
    struct Key {
        const char* name;
        bool toggle;
        std::function<void(Station&)> press;
    };
    const Key keys[] = {
        {"button", false, [](Station& s) { s.HoldButton(); }},
        {"space bar", false, [](Station& s) { s.HoldSpace(); }},
        {"global key held", false, [](Station& s) { s.PressKey(); }},
        {"global key toggled", true, [](Station& s) { s.PressKey(); }},
    };
    struct Case {
        const char* name;
        std::function<void(OnAir&, const Key&)> run;
        Tone tone;
        bool busy, transmitting;
    };
    const Case cases[] = {
        {"a press while someone talks is refused",
         [](OnAir& f, const Key& k) {
             f.talker("Q1ABC", true);
             k.press(*f.s);
         },
         Tone::Cut, true, false},
        {"the held key gets the channel",
         [](OnAir& f, const Key& k) {
             f.talker("Q1ABC", true);
             k.press(*f.s);
             (void)played(*f.s);
             f.talker("Q1ABC", false);
         },
         Tone::Go, false, true},
        {"a talker cuts the own over",
         [](OnAir& f, const Key& k) {
             k.press(*f.s);
             f.talker("Q1ABC", true);
         },
         Tone::Cut, true, false},
        {"the link drops while the key is held",
         [](OnAir& f, const Key& k) {
             k.press(*f.s);
             f.s->down("", false);
         },
         Tone::Cut, false, false},
    };
    for (const Key& k : keys) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(k.name) + ": " + c.name);
            std::string text = configText(logPath, true);
            if (k.toggle) text.insert(text.rfind('}'), ",\"pttMode\":\"toggle\"");
            s = make(text);
            ASSERT_TRUE(s);
            connect(*s);
            s->startVoice(std::make_unique<MarkDecoder>());
            c.run(*this, k);
            State st = s->State();
            EXPECT_EQ(tone(), c.tone);
            EXPECT_EQ(st.busy, c.busy);
            EXPECT_EQ(st.transmitting, c.transmitting);
        }
    }
}

TEST_F(OnAir, TonesAreMixedSoftlyIntoWhatThePlaybackTakes) {
    const double level = 0.08 * 32767;
    for (Tone t : {Tone::Over, Tone::Cut, Tone::Go}) {
        size_t n = toneLength(t);
        EXPECT_GT(n, 320u);
        EXPECT_LT(n, 16000u / 4) << "short";
        EXPECT_EQ(toneSample(t, 0), 0) << "fades in";
        EXPECT_LE(std::abs(toneSample(t, n - 1)), 40) << "fades out";
        int peak = 0;
        for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(int(toneSample(t, i))));
        EXPECT_GT(peak, level * 0.9);
        EXPECT_LE(peak, level + 1);
    }

    // Nothing else to play: the tone comes one frame at a time, then nothing.
    talker("Q1ABC", true);
    talker("Q1ABC", false);
    std::vector<int16_t> heard;
    for (int i = 0; i < 20; ++i) {
        auto got = played(*s);
        EXPECT_LE(got.size(), 320u);
        heard.insert(heard.end(), got.begin(), got.end());
    }
    ASSERT_EQ(heard.size(), toneLength(Tone::Over));
    for (size_t i = 0; i < heard.size(); ++i) ASSERT_EQ(heard[i], toneSample(Tone::Over, i)) << i;

    // Over voice: added sample by sample, clipped at full scale rather than wrapping.
    talker("Q1ABC", true);
    hear(*s, 0, 1000, 32767);
    hear(*s, 1, 1000);
    talker("Q1ABC", false);
    clock->Advance(20ms);
    std::vector<int16_t> voice(640, 1000);
    voice[kPeakAt] = 32767;
    auto got = played(*s);
    ASSERT_EQ(got.size(), 640u);
    for (size_t i = 0; i < got.size(); ++i) {
        int want = std::min(32767, int(voice[i]) + toneSample(Tone::Over, i));
        ASSERT_EQ(got[i], want) << i;
    }

    // While transmitting, queued voice is dropped but the start tone still sounds.
    talker("Q2DEF", true);
    s->HoldButton();
    hear(*s, 2, 5000);
    talker("Q2DEF", false);
    ASSERT_TRUE(s->State().transmitting);
    got = played(*s);
    ASSERT_EQ(got.size(), 320u);
    EXPECT_EQ(got[100], toneSample(Tone::Go, 100));
}

}  // namespace
}  // namespace station::testing
