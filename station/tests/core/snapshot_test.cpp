// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include <condition_variable>
#include <functional>
#include <latch>
#include <thread>

#include "station/session.hpp"
#include "station/tests/core/core_fixture.hpp"
#include "station/tests/played.hpp"

namespace station::testing {
namespace {

TEST_F(StationTest, NewWithoutFileWaitsForConfiguration) {
    auto s = make(std::nullopt);
    ASSERT_TRUE(s);
    State st = s->State();
    EXPECT_EQ(st.connection, "Disconnected");
    EXPECT_EQ(st.detail, "Idle");
    EXPECT_TRUE(st.needsConfig);
    EXPECT_TRUE(st.configOpen);
    {
        // Create publishes nothing: the supervisor, once it runs, waits for a change
        // without taking a turn.
        std::jthread run([s](std::stop_token t) { (void)s->Run(t); });
        EXPECT_FALSE(s->WaitLoopIdle(0, 200ms)) << "the new station published";
    }
    ConfigState c = s->Config();
    EXPECT_TRUE(c.open);
    EXPECT_EQ(c.error, "");
    EXPECT_EQ(c.form.logFile, home + "/orvalink.log");
    EXPECT_FALSE(testutil::exists(path));
}

// A directory in place of the file makes the read fail whatever the user's permissions. The end of
// the message comes from the system, so only its start is compared.
TEST_F(StationTest, NewWithUnreadableFileShowsTheMessage) {
    ::mkdir(path.c_str(), 0755);
    auto s = make(std::nullopt);
    ASSERT_TRUE(s);
    State st = s->State();
    EXPECT_TRUE(st.detail.starts_with("the file could not be read: ")) << st.detail;
    EXPECT_EQ(s->Config().error, st.detail);
    EXPECT_TRUE(st.needsConfig);
}

// Port 0 gets the whole file refused, yet the snapshot still takes its callsign and talk group,
// with the callsign in lower case as written.
TEST_F(StationTest, NewWithRefusedFileShowsTheFormsCallsign) {
    auto s = make("{\"callsign\":\"q0abc\",\"talkGroup\":7,\"port\":0}");
    ASSERT_TRUE(s);
    State st = s->State();
    EXPECT_EQ(st.callsign, "q0abc");
    EXPECT_EQ(st.talkGroup, 7);
    EXPECT_EQ(st.detail, "port is invalid");
    EXPECT_EQ(s->Config().error, "port is invalid");
}

// A single blank as the certificate directory counts as empty. The fault appears only in the
// detail: the form stays closed and carries no error, unlike after a refused file.
TEST_F(StationTest, NewWithCertificateFaultIsFatalButConfigured) {
    auto s = make(configText("", false, " "));
    ASSERT_TRUE(s);
    State st = s->State();
    EXPECT_FALSE(st.needsConfig);
    EXPECT_FALSE(st.configOpen);
    EXPECT_EQ(st.detail, "certificateDir is empty");
    EXPECT_EQ(s->Config().error, "");
    EXPECT_EQ(st.connection, kDisconnected);
}

struct DetailCase {
    const char* name;
    bool logNotice;                       // the log cannot be opened ("Cannot write <path>")
    std::function<void(Station&)> setup;  // what the user and the session do
    std::string connection, detail, talker, protocol;
    bool transmitting;
};

// Port 0 is the only change to a good form, so the refusal has to read "port is invalid".
ConfigForm badForm() {
    ConfigForm f = goodForm();
    f.port = 0;
    return f;
}

// A part handed to the station must run on the station's clock: one on another clock
// would time its seconds apart from the station's (a fake clock that never moves, say).
TEST_F(StationTest, PartsOnAnotherClockAreRefused) {
    testutil::writeFile(path, configText(), 0600);
    auto other = std::make_shared<FakeClock>();
    struct Case {
        const char* name;
        StationParts parts;
    } cases[] = {
        {"playback", {.clock = clock, .playback = std::make_shared<Playback>(*other)}},
        {"recorder", {.clock = clock, .recorder = std::make_shared<Recorder>(*other)}},
        {"log", {.clock = clock, .log = std::make_shared<ActivityLog>(other)}},
        {"the wall clock left out", {.playback = std::make_shared<Playback>(*other)}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Station::Create(path, std::move(c.parts));
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().text().find("another clock"), std::string::npos) << r.error().text();
    }
    EXPECT_TRUE(Station::Create(path, {.clock = clock, .playback = std::make_shared<Playback>(*clock)}).has_value());
}

TEST_F(StationTest, DetailAndTalkerRules) {
    const std::string kLog = "$log";  // the log's notice
    const DetailCase cases[] = {
        {"idle", false, [](Station&) {}, "Disconnected", "Idle", "", "", false},
        {"connected", false, [](Station& s) { s.connected("2.0"); }, "Connected", "Idle", "", "2.0", false},
        {"retry reason while not connected", false,
         [](Station& s) {
             s.retryReason("Timeout");
             s.down("", true);
         },
         "Disconnected", "Timeout", "", "", false},
        {"retry reason cleared once connected", false,
         [](Station& s) {
             s.retryReason("Timeout");
             s.connected("2.0");
         },
         "Connected", "Idle", "", "2.0", false},
        {"log notice when nobody talks", true, [](Station& s) { s.connected("2.0"); }, "Connected", kLog, "", "2.0",
         false},
        {"log notice hidden by a talker", true,
         [](Station& s) {
             s.connected("2.0");
             s.talker(91, "Q1AB", true);
         },
         "Connected", "Idle", "Q1AB", "2.0", false},
        {"log notice while disconnected", true, [](Station&) {}, "Disconnected", kLog, "", "", false},
        {"retry reason beats log notice", true,
         [](Station& s) {
             s.retryReason("Timeout");
             s.down("", true);
         },
         "Disconnected", "Timeout", "", "", false},
        {"own transmission", false,
         [](Station& s) {
             s.connected("2.0");
             s.HoldButton();
         },
         "Connected", "Idle", "Q0XYZ", "2.0", true},
        {"fatal overrides everything", false,
         [](Station& s) {
             s.connected("2.0");
             s.HoldButton();
             s.talker(91, "Q1AB", true);
             s.retryReason("Timeout");
             s.fatal("The reflector did not offer OPUS.", std::nullopt);
         },
         "Disconnected", "The reflector did not offer OPUS.", "", "", false},
        {"form error while connected", false,
         [](Station& s) {
             s.connected("2.0");
             (void)s.Save(badForm());
         },
         "Connected", "port is invalid", "", "2.0", false},
        {"form error beats fatal and open block", false,
         [](Station& s) {
             s.fatal("F", std::nullopt);
             s.HoldButton();
             s.OpenConfig();  // refused: the key is held
             (void)s.Save(badForm());
         },
         "Disconnected", "port is invalid", "", "", false},
        {"form error not shown when the form is closed", false,
         [](Station& s) {
             (void)s.Save(badForm());
             s.Cancel();
         },
         "Disconnected", "Idle", "", "", false},
        {"open block beats fatal", false,
         [](Station& s) {
             s.fatal("F", std::nullopt);
             s.HoldButton();
             s.OpenConfig();
         },
         "Disconnected", "Release push-to-talk", "", "", false},
        {"form open stops transmitting", false,
         [](Station& s) {
             s.connected("2.0");
             s.OpenConfig();
             s.HoldSpace();
         },
         "Connected", "Idle", "", "2.0", false},
    };
    const std::string badLog = dir.file("missing/activity.log");
    for (const DetailCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = c.logNotice ? make(configText(badLog, true)) : makeConfigured();
        ASSERT_TRUE(s);
        const bool published = publishes(*s, [&] { c.setup(*s); });
        State st = s->State();
        EXPECT_EQ(st.connection, c.connection);
        EXPECT_EQ(st.detail, c.detail == kLog ? "Cannot write " + badLog : c.detail);
        EXPECT_EQ(st.talker, c.talker);
        EXPECT_EQ(st.protocol, c.protocol);
        EXPECT_EQ(st.transmitting, c.transmitting);
        EXPECT_EQ(st.callsign, "Q0XYZ");
        EXPECT_EQ(st.talkGroup, 91);
        // Every change published wakes the waiters (the first two cases change nothing).
        if (std::string(c.name) != "idle" && std::string(c.name) != "log notice while disconnected") {
            EXPECT_TRUE(published);
        }
        if (c.connection == "Connected") {
            // The retry reason is gone: it does not come back when the link drops.
            s->ReleaseSpace();
            s->Cancel();
            s->talker(91, "Q1AB", false);
            s->down("", false);
            EXPECT_NE(s->State().detail, "Timeout");
        }
    }
}

// The press is remembered: connecting starts the over without a second one.
TEST_F(StationTest, HoldWhileNotConnectedStartsOnceConnected) {
    auto s = makeConfigured();
    s->HoldButton();
    EXPECT_FALSE(s->State().transmitting);
    connect(*s);
    State st = s->State();
    EXPECT_TRUE(st.transmitting);
    EXPECT_EQ(st.talker, "Q0XYZ");
}

TEST_F(StationTest, BothKeysAreOneLogicalKey) {
    auto s = makeConfigured();
    VoicePath voice(*s);
    connect(*s);
    s->HoldSpace();
    EXPECT_TRUE(s->State().transmitting);
    // The holds overlap, so at least one key is down until the button is released and the over
    // must not break in between.
    s->HoldButton();
    s->ReleaseSpace();
    EXPECT_TRUE(s->State().transmitting);
    EXPECT_TRUE(voice.types().empty());  // nothing ended yet
    s->ReleaseButton();
    EXPECT_FALSE(s->State().transmitting);
    EXPECT_EQ(voice.types(), std::vector<uint16_t>{102});  // one end of voice
    // Reading the types also takes them away, so an empty list after this extra release means no
    // second end of voice was sent.
    s->ReleaseButton();
    EXPECT_TRUE(voice.types().empty());
}

TEST_F(StationTest, RemoteTalkerBlocksAndTheHeldKeyResumes) {
    auto s = makeConfigured();
    connect(*s);
    s->HoldSpace();
    s->talker(91, "Q1AB", true);
    State st = s->State();
    EXPECT_FALSE(st.transmitting);
    EXPECT_EQ(st.talker, "Q1AB");
    s->talker(91, "Q1AB", false);  // the talker stops with the key still held
    st = s->State();
    EXPECT_TRUE(st.transmitting);
    EXPECT_EQ(st.talker, "Q0XYZ");
}

TEST_F(StationTest, StartingToTransmitDropsQueuedPlayback) {
    auto s = makeConfigured();
    connect(*s);
    s->startVoice(std::make_unique<MarkDecoder>());
    hear(*s, 0, 5);
    hear(*s, 1, 5);
    s->talker(91, "Q1AB", false);  // the room is free again
    s->HoldButton();
    ASSERT_TRUE(s->State().transmitting);
    s->ReleaseButton();
    clock->Advance(20ms);
    EXPECT_TRUE(played(*s).empty());
}

TEST_F(StationTest, ReleasingBothKeysClearsTheOpenBlock) {
    auto s = makeConfigured();
    s->HoldSpace();
    s->HoldButton();
    s->OpenConfig();
    EXPECT_EQ(s->State().detail, "Release push-to-talk");
    EXPECT_FALSE(s->State().configOpen);
    s->ReleaseSpace();
    EXPECT_EQ(s->State().detail, "Release push-to-talk");  // the button is still held
    s->ReleaseButton();
    EXPECT_EQ(s->State().detail, "Idle");
}

// The first failure is the one worth reading; a later one must not replace it. Failing also ends
// the connection.
TEST_F(StationTest, FailIsFatalAndFirstWins) {
    auto s = makeConfigured();
    connect(*s);
    s->Fail("could not open the audio device");
    s->Fail("second");
    State st = s->State();
    EXPECT_EQ(st.detail, "could not open the audio device");
    EXPECT_EQ(st.connection, "Disconnected");
}

// Nothing is published after the station is made, so a Wait that looked at the state only after a
// wake-up would hang here.
TEST_F(StationTest, WaitReturnsAtOnceWhenThePredicateHolds) {
    auto s = makeConfigured();
    std::stop_source src;
    auto r = s->Wait(src.get_token(), [](const State& st) { return st.connection == "Disconnected"; });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->callsign, "Q0XYZ");
}

// No key is held and nothing connects, so the predicate stays false and only the stop can end the
// wait, whether it is requested before Wait begins or during it.
TEST_F(StationTest, WaitEndsWithTheContext) {
    auto s = makeConfigured();
    std::stop_source src;
    std::jthread stopper([&] { src.request_stop(); });
    auto r = s->Wait(src.get_token(), [](const State& st) { return st.transmitting; });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(errContextCanceled()));
}

TEST_F(StationTest, WaitWakesOnPublish) {
    auto s = makeConfigured();
    std::stop_source src;
    // The change comes only once Wait has looked at the state and found it wanting.
    std::latch looked(1);
    bool first = true;
    // Connecting any earlier could satisfy the predicate at its first look, and the wake-up would
    // go untested. The threads are declared after the station, the stop source and the latch, so
    // they are joined before those are destroyed.
    std::jthread connector([&] {
        looked.wait();
        connect(*s);
    });
    // A Wait that misses the change ends with the context instead of hanging the test.
    std::jthread watchdog([&](std::stop_token t) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        // The predicate is constantly false, so this returns false after 10 s or as soon as the
        // watchdog itself is stopped. The second condition tells the two apart: only the time-out
        // cancels the Wait.
        if (!cv.wait_for(l, t, 10s, [] { return false; }) && !t.stop_requested()) src.request_stop();
    });
    auto r = s->Wait(src.get_token(), [&](const State& st) {
        // Wait may call the predicate many times, but the latch starts at 1 and must not be
        // counted below zero, so only the first call counts it down.
        if (std::exchange(first, false)) looked.count_down();
        return st.connection == "Connected";
    });
    watchdog.request_stop();
    ASSERT_TRUE(r.has_value()) << "Wait missed the change";
    EXPECT_EQ(r->protocol, "2.0");
}

}  // namespace
}  // namespace station::testing
