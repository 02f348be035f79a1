#include <condition_variable>
#include <functional>
#include <latch>
#include <thread>

#include "station/session.hpp"
#include "station/tests/core/core_fixture.hpp"

namespace station::testing {
namespace {

TEST_F(StationTest, NewWithoutFileWaitsForConfiguration) {
    auto s = make(std::nullopt);
    ASSERT_TRUE(s);
    State st = s->State();
    EXPECT_EQ(st.Connection, "Disconnected");
    EXPECT_EQ(st.Detail, "Idle");
    EXPECT_TRUE(st.NeedsConfig);
    EXPECT_TRUE(st.ConfigOpen);
    EXPECT_FALSE(s->wake.Pending());  // New does not publish
    ConfigState c = s->Config();
    EXPECT_TRUE(c.Open);
    EXPECT_EQ(c.Error, "");
    EXPECT_EQ(c.Form.LogFile, home + "/orvalink.log");
    EXPECT_FALSE(testutil::exists(path));
}

TEST_F(StationTest, NewWithUnreadableFileShowsTheMessage) {
    ::mkdir(path.c_str(), 0755);
    auto s = make(std::nullopt);
    ASSERT_TRUE(s);
    State st = s->State();
    EXPECT_TRUE(st.Detail.starts_with("the file could not be read: ")) << st.Detail;
    EXPECT_EQ(s->Config().Error, st.Detail);
    EXPECT_TRUE(st.NeedsConfig);
}

TEST_F(StationTest, NewWithRefusedFileShowsTheFormsCallsign) {
    auto s = make("{\"callsign\":\"q0abc\",\"talkGroup\":7,\"port\":0}");
    ASSERT_TRUE(s);
    State st = s->State();
    EXPECT_EQ(st.Callsign, "q0abc");
    EXPECT_EQ(st.TalkGroup, 7);
    EXPECT_EQ(st.Detail, "port is invalid");
    EXPECT_EQ(s->Config().Error, "port is invalid");
}

TEST_F(StationTest, NewWithCertificateFaultIsFatalButConfigured) {
    auto s = make(configText("", false, " "));
    ASSERT_TRUE(s);
    State st = s->State();
    EXPECT_FALSE(st.NeedsConfig);
    EXPECT_FALSE(st.ConfigOpen);
    EXPECT_EQ(st.Detail, "certificateDir is empty");
    EXPECT_EQ(s->Config().Error, "");
    std::lock_guard l(s->mu);
    EXPECT_EQ(s->fatal, "certificateDir is empty");
}

struct DetailCase {
    const char* name;
    std::function<void(Station&)> setup;  // runs under mu before publish
    std::string connection, detail, talker, protocol;
    bool transmitting;
};

TEST_F(StationTest, DetailAndTalkerRules) {
    const DetailCase cases[] = {
        {"idle", [](Station&) {}, "Disconnected", "Idle", "", "", false},
        {"connected", [](Station& s) { s.state.Connection = kConnected; }, "Connected", "Idle", "", "2.0", false},
        {"retry reason while not connected",
         [](Station& s) {
             s.state.Connection = kConnecting;
             s.retryReason = "Timeout";
         },
         "Connecting", "Timeout", "", "", false},
        {"retry reason cleared once connected",
         [](Station& s) {
             s.state.Connection = kConnected;
             s.retryReason = "Timeout";
         },
         "Connected", "Idle", "", "2.0", false},
        {"log notice when nobody talks",
         [](Station& s) {
             s.state.Connection = kConnected;
             s.logNotice = "Cannot write /x";
         },
         "Connected", "Cannot write /x", "", "2.0", false},
        {"log notice hidden by a talker",
         [](Station& s) {
             s.state.Connection = kConnected;
             s.logNotice = "Cannot write /x";
             s.remoteTalker = "Q1AB";
             s.roomBusy = true;
         },
         "Connected", "Idle", "Q1AB", "2.0", false},
        {"log notice while disconnected",
         [](Station& s) { s.logNotice = "Cannot write /x"; }, "Disconnected", "Cannot write /x", "", "", false},
        {"retry reason beats log notice",
         [](Station& s) {
             s.logNotice = "Cannot write /x";
             s.retryReason = "Timeout";
         },
         "Disconnected", "Timeout", "", "", false},
        {"own transmission",
         [](Station& s) {
             s.state.Connection = kConnected;
             s.buttonHeld = true;
         },
         "Connected", "Idle", "Q0XYZ", "2.0", true},
        {"fatal overrides everything",
         [](Station& s) {
             s.state.Connection = kConnected;
             s.buttonHeld = true;
             s.remoteTalker = "Q1AB";
             s.retryReason = "Timeout";
             s.fatal = "The reflector did not offer OPUS.";
         },
         "Disconnected", "The reflector did not offer OPUS.", "", "", false},
        {"form error while connected",
         [](Station& s) {
             s.state.Connection = kConnected;
             s.configOpen = true;
             s.configErr = "port is invalid";
         },
         "Connected", "port is invalid", "", "2.0", false},
        {"form error beats fatal and open block",
         [](Station& s) {
             s.fatal = "F";
             s.configOpen = true;
             s.configErr = "port is invalid";
             s.openBlocked = "Release push-to-talk";
         },
         "Disconnected", "port is invalid", "", "", false},
        {"form error not shown when the form is closed",
         [](Station& s) { s.configErr = "port is invalid"; }, "Disconnected", "Idle", "", "", false},
        {"open block beats fatal",
         [](Station& s) {
             s.fatal = "F";
             s.openBlocked = "Release push-to-talk";
         },
         "Disconnected", "Release push-to-talk", "", "", false},
        {"form open stops transmitting",
         [](Station& s) {
             s.state.Connection = kConnected;
             s.spaceHeld = true;
             s.configOpen = true;
         },
         "Connected", "Idle", "", "2.0", false},
    };
    for (const DetailCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = makeConfigured();
        ASSERT_TRUE(s);
        {
            std::lock_guard l(s->mu);
            s->protocol = "2.0";
            c.setup(*s);
            s->publish();
        }
        State st = s->State();
        EXPECT_EQ(st.Connection, c.connection);
        EXPECT_EQ(st.Detail, c.detail);
        EXPECT_EQ(st.Talker, c.talker);
        EXPECT_EQ(st.Protocol, c.protocol);
        EXPECT_EQ(st.Transmitting, c.transmitting);
        EXPECT_EQ(st.Callsign, "Q0XYZ");
        EXPECT_EQ(st.TalkGroup, 91);
        EXPECT_TRUE(s->wake.Pending());
        std::lock_guard l(s->mu);
        if (c.connection == "Connected") {
            EXPECT_EQ(s->retryReason, "");
        }
    }
}

TEST_F(StationTest, HoldWhileConnectingStartsOnceConnected) {
    auto s = makeConfigured();
    {
        std::lock_guard l(s->mu);
        s->state.Connection = kConnecting;
    }
    s->HoldButton();
    EXPECT_FALSE(s->State().Transmitting);
    connect(*s);
    State st = s->State();
    EXPECT_TRUE(st.Transmitting);
    EXPECT_EQ(st.Talker, "Q0XYZ");
}

TEST_F(StationTest, BothKeysAreOneLogicalKey) {
    auto s = makeConfigured();
    VoicePath voice(*s);
    connect(*s);
    s->HoldSpace();
    EXPECT_TRUE(s->State().Transmitting);
    s->HoldButton();
    s->ReleaseSpace();
    EXPECT_TRUE(s->State().Transmitting);
    EXPECT_TRUE(voice.types().empty());  // nothing ended yet
    s->ReleaseButton();
    EXPECT_FALSE(s->State().Transmitting);
    EXPECT_EQ(voice.types(), std::vector<uint16_t>{102});  // one end of voice
    s->ReleaseButton();
    EXPECT_TRUE(voice.types().empty());
}

TEST_F(StationTest, RemoteTalkerBlocksAndTheHeldKeyResumes) {
    auto s = makeConfigured();
    connect(*s);
    s->HoldSpace();
    {
        std::lock_guard l(s->mu);
        s->remoteTalker = "Q1AB";
        s->roomBusy = true;
        s->publish();
    }
    State st = s->State();
    EXPECT_FALSE(st.Transmitting);
    EXPECT_EQ(st.Talker, "Q1AB");
    {
        std::lock_guard l(s->mu);  // the talker stops with the key still held
        s->remoteTalker.clear();
        s->roomBusy = false;
        s->publish();
    }
    st = s->State();
    EXPECT_TRUE(st.Transmitting);
    EXPECT_EQ(st.Talker, "Q0XYZ");
}

TEST_F(StationTest, StartingToTransmitDropsQueuedPlayback) {
    auto s = makeConfigured();
    connect(*s);
    {
        std::lock_guard l(s->mu);
        s->play.assign(640, 5);
    }
    s->HoldButton();
    std::lock_guard l(s->mu);
    EXPECT_TRUE(s->play.empty());
}

TEST_F(StationTest, ReleasingBothKeysClearsTheOpenBlock) {
    auto s = makeConfigured();
    s->HoldSpace();
    s->HoldButton();
    s->OpenConfig();
    EXPECT_EQ(s->State().Detail, "Release push-to-talk");
    EXPECT_FALSE(s->State().ConfigOpen);
    s->ReleaseSpace();
    EXPECT_EQ(s->State().Detail, "Release push-to-talk");  // the button is still held
    s->ReleaseButton();
    EXPECT_EQ(s->State().Detail, "Idle");
}

TEST_F(StationTest, FailIsFatalAndFirstWins) {
    auto s = makeConfigured();
    connect(*s);
    s->Fail("could not open the audio device");
    s->Fail("second");
    State st = s->State();
    EXPECT_EQ(st.Detail, "could not open the audio device");
    EXPECT_EQ(st.Connection, "Disconnected");
}

TEST_F(StationTest, WaitReturnsAtOnceWhenThePredicateHolds) {
    auto s = makeConfigured();
    std::stop_source src;
    auto r = s->Wait(src.get_token(), [](const State& st) { return st.Connection == "Disconnected"; });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Callsign, "Q0XYZ");
}

TEST_F(StationTest, WaitEndsWithTheContext) {
    auto s = makeConfigured();
    std::stop_source src;
    std::jthread stopper([&] { src.request_stop(); });
    auto r = s->Wait(src.get_token(), [](const State& st) { return st.Transmitting; });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(errContextCanceled()));
}

TEST_F(StationTest, WaitWakesOnPublish) {
    auto s = makeConfigured();
    std::stop_source src;
    // The change comes only once Wait has looked at the state and found it wanting.
    std::latch looked(1);
    bool first = true;
    std::jthread connector([&] {
        looked.wait();
        connect(*s);
    });
    // A Wait that misses the change ends with the context instead of hanging the test.
    std::jthread watchdog([&](std::stop_token t) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        if (!cv.wait_for(l, t, 10s, [] { return false; }) && !t.stop_requested()) src.request_stop();
    });
    auto r = s->Wait(src.get_token(), [&](const State& st) {
        if (std::exchange(first, false)) looked.count_down();
        return st.Connection == "Connected";
    });
    watchdog.request_stop();
    ASSERT_TRUE(r.has_value()) << "Wait missed the change";
    EXPECT_EQ(r->Protocol, "2.0");
}

}  // namespace
}  // namespace station::testing
