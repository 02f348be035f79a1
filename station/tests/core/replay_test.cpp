// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Replay of received overs on a fake clock: what it plays, that it sends nothing, what
// stops it, and the tape that keeps the sound.
#include <algorithm>
#include <functional>

#include "station/tape.hpp"
#include "station/tests/core/core_fixture.hpp"
#include "station/tests/played.hpp"

namespace station::testing {
namespace {

// Frames of the over carry values from kFirst on, so its samples are recognisable.
constexpr int16_t kFirst = 1000;

class ReplayTest : public StationTest {
public:
    void SetUp() override {
        StationTest::SetUp();
        s = makeConfigured();
        ASSERT_TRUE(s);
        connect(*s);
        s->startVoice(std::make_unique<MarkDecoder>());
    }
    // An over of `frames` frames from call, played live as the speakers take it; returns
    // what they got of it. The courtesy tone after it is taken too.
    std::vector<int16_t> over(const std::string& call, int frames, int16_t first = kFirst) {
        std::vector<int16_t> live;
        s->talker(91, call, true);
        for (int i = 0; i < frames; ++i) {
            hear(*s, pos++, int16_t(first + i));
            auto got = played(*s);  // each frame plays at its arrival
            live.insert(live.end(), got.begin(), got.end());
            clock->Advance(20ms);
        }
        s->talker(91, call, false);
        drain();
        return live;
    }
    // Takes what the speakers still have (tones, the rest of the buffer).
    void drain() {
        for (int i = 0; i < 50; ++i) {
            clock->Advance(20ms);
            (void)played(*s);
        }
    }
    // Plays for d, in 20 ms turns.
    std::vector<int16_t> play(Duration d) {
        std::vector<int16_t> out;
        for (Duration t{}; t < d; t += 20ms) {
            clock->Advance(20ms);
            auto got = played(*s);
            out.insert(out.end(), got.begin(), got.end());
        }
        return out;
    }
    static bool holdsOver(const std::vector<int16_t>& v, int16_t first = kFirst, int frames = 50) {
        return std::any_of(v.begin(), v.end(), [&](int16_t x) { return x >= first && x < first + frames; });
    }
    bool playing() {
        auto h = s->State().heard;
        return std::any_of(h.begin(), h.end(), [](const HeardEntry& e) { return e.playing; });
    }
    std::shared_ptr<Station> s;
    int64_t pos = 0;
};

TEST_F(ReplayTest, PlaysTheOverAsItWasPlayedAndSendsNothing) {
    VoicePath voice(*s);
    std::vector<int16_t> live = over("Q1ABC", 50);
    ASSERT_EQ(live.size(), 50u * 320);
    State st = s->State();
    ASSERT_EQ(st.heard.size(), 1u);
    EXPECT_TRUE(st.heard[0].replay);
    EXPECT_FALSE(st.heard[0].playing);

    ASSERT_TRUE(s->Replay(std::nullopt));
    EXPECT_TRUE(playing());
    std::vector<int16_t> again = play(2s);
    EXPECT_EQ(again, live) << "the replay is the same samples, paced like the over";
    EXPECT_FALSE(playing()) << "it ends with the over";
    EXPECT_TRUE(play(200ms).empty());
    EXPECT_TRUE(voice.types().empty()) << "nothing is sent";
    EXPECT_FALSE(s->State().transmitting);

    // By its entry's number, at the speaker volume.
    ConfigForm f = goodForm();
    f.speakerVolume = 50;
    ASSERT_TRUE(s->Save(f).has_value());
    ASSERT_TRUE(s->Replay(s->State().heard[0].id));
    again = play(2s);
    ASSERT_EQ(again.size(), live.size());
    EXPECT_EQ(again[0], live[0] / 2);
    EXPECT_EQ(again[kPeakAt], live[kPeakAt] / 2);
    EXPECT_TRUE(voice.types().empty());
}

TEST_F(ReplayTest, WhatStopsAReplay) {
    struct Case {
        const char* name;
        std::function<void(ReplayTest&)> stop;
        bool transmitting;  // the push-to-talk press works as usual
    };
    const Case cases[] = {
        {"button", [](ReplayTest& t) { t.s->HoldButton(); }, true},
        {"space", [](ReplayTest& t) { t.s->HoldSpace(); }, true},
        {"global key", [](ReplayTest& t) { t.s->PressKey(); }, true},
        {"a new over in the group", [](ReplayTest& t) { t.s->talker(91, "Q2NEW", true); }, false},
        {"live voice", [](ReplayTest& t) { hear(*t.s, t.pos++, 5); }, false},
        {"R again", [](ReplayTest& t) { EXPECT_FALSE(t.s->Replay(std::nullopt)); }, false},
        {"the control again", [](ReplayTest& t) { EXPECT_FALSE(t.s->Replay(t.s->State().heard[0].id)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s = makeConfigured();
        connect(*s);
        s->startVoice(std::make_unique<MarkDecoder>());
        over("Q1ABC", 50);
        ASSERT_TRUE(s->Replay(std::nullopt));
        EXPECT_TRUE(holdsOver(play(200ms)));
        c.stop(*this);
        EXPECT_FALSE(playing());
        EXPECT_FALSE(holdsOver(play(400ms))) << "the replay's sound ends at once";
        EXPECT_EQ(s->State().transmitting, c.transmitting);
        s->ReleaseButton();
        s->ReleaseSpace();
        s->ReleaseKey();
    }
}

TEST_F(ReplayTest, ALiveOverComesFirst) {
    over("Q1ABC", 10);
    over("Q2DEF", 10, 2000);
    // Someone talks: no replay starts, and a running one gives way at once.
    s->talker(91, "Q3GHI", true);
    EXPECT_FALSE(s->Replay(std::nullopt));
    hear(*s, pos++, 7);
    auto got = played(*s);
    EXPECT_EQ(got.size(), 320u);
    EXPECT_EQ(got[0], 7) << "the live frame plays at its turn";
    s->talker(91, "Q3GHI", false);
    drain();

    // The own over too.
    s->HoldButton();
    EXPECT_FALSE(s->Replay(std::nullopt));
    s->ReleaseButton();
    drain();

    // R takes the newest received over; another entry's control switches to it.
    State st = s->State();
    ASSERT_EQ(st.heard.size(), 4u);
    ASSERT_TRUE(st.heard[0].own);
    ASSERT_EQ(st.heard[1].callsign, "Q3GHI");
    ASSERT_TRUE(s->Replay(std::nullopt));
    EXPECT_EQ(play(100ms).front(), 7);
    ASSERT_TRUE(s->Replay(st.heard[3].id));
    st = s->State();
    EXPECT_TRUE(st.heard[3].playing);
    EXPECT_FALSE(st.heard[1].playing);
    EXPECT_TRUE(holdsOver(play(100ms), kFirst, 10));
    // A number not in the list (or an own over) plays nothing.
    s->Replay(std::nullopt);
    EXPECT_FALSE(s->Replay(987654));
}

TEST_F(ReplayTest, OwnOversAndOthersGroupsHaveNoReplay) {
    over("Q1ABC", 5);
    s->HoldButton();
    clock->Advance(1s);
    s->ReleaseButton();
    // An over with no sound (talker messages only) keeps nothing to replay.
    s->talker(91, "Q2QUIET", true);
    s->talker(91, "Q2QUIET", false);
    State st = s->State();
    ASSERT_EQ(st.heard.size(), 3u);
    EXPECT_FALSE(st.heard[0].replay);
    EXPECT_FALSE(st.heard[1].replay);
    EXPECT_TRUE(st.heard[1].own);
    EXPECT_TRUE(st.heard[2].replay);
    EXPECT_FALSE(s->Replay(st.heard[1].id));
    s->OpenConfig();
    EXPECT_FALSE(s->Replay(std::nullopt)) << "not while the form is open";
    EXPECT_FALSE(s->Cancel());
    ASSERT_TRUE(s->Replay(std::nullopt)) << "R skips to the newest over with sound";
    EXPECT_TRUE(s->State().heard[2].playing);

    ConfigForm f = goodForm();
    f.talkGroup = 92;
    ASSERT_TRUE(s->Save(f).has_value());
    s->Replay(std::nullopt);
    EXPECT_FALSE(s->Replay(std::nullopt)) << "the list of another group is empty";
}

TEST(Tape, KeepsTheNewestSamplesAndSegments) {
    Tape t(10, 2);
    std::vector<int16_t> out(16);
    auto read = [&](uint64_t id) {
        auto seg = t.Find(id);
        if (!seg) return std::vector<int16_t>{-1};
        auto c = t.Read(id, 0, out);
        return std::vector<int16_t>(out.begin(), out.begin() + ptrdiff_t(c.copied));
    };
    t.Append(std::vector<int16_t>{9, 9});  // no segment open: dropped
    t.Begin(1);
    t.Append(std::vector<int16_t>{1, 2, 3});
    EXPECT_TRUE(t.Open());
    EXPECT_FALSE(t.Read(1, 0, out).finished) << "open: more may come";
    t.Begin(2);  // closes 1
    t.Append(std::vector<int16_t>{4, 5, 6, 7});
    t.Close();
    EXPECT_EQ(read(1), (std::vector<int16_t>{1, 2, 3}));
    EXPECT_EQ(read(2), (std::vector<int16_t>{4, 5, 6, 7}));
    EXPECT_TRUE(t.Read(2, 0, out).finished);
    auto part = t.Read(2, 5, std::span(out).first(1));
    EXPECT_EQ(part.copied, 1u);
    EXPECT_EQ(out[0], 6) << "reads go on from an absolute position";
    EXPECT_EQ(part.next, 6u);

    t.Begin(3);  // a third segment: the oldest goes
    EXPECT_EQ(read(1), std::vector<int16_t>{-1});
    t.Append(std::vector<int16_t>{10, 11, 12, 13, 14, 15, 16, 17});  // wraps: 4 and 5 are overwritten
    EXPECT_EQ(read(2), (std::vector<int16_t>{6, 7}));
    EXPECT_EQ(read(3), (std::vector<int16_t>{10, 11, 12, 13, 14, 15, 16, 17}));
    t.Append(std::vector<int16_t>(25, 42));  // more than the ring: its newest part
    EXPECT_TRUE(t.Read(2, 0, out).gone);
    EXPECT_EQ(read(3), std::vector<int16_t>(10, 42));
}

}  // namespace
}  // namespace station::testing
