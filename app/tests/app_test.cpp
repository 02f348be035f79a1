// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The App bindings against a real station: the JSON the page receives, the form read
// field by field, Save's error reaching the page, CancelConfig quitting only while
// unconfigured, and the start-up and shut-down hooks with a stand-in for the sound
// devices.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "app/app.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The member names in iteration order. ordered_json keeps the order of insertion, while plain json
// sorts its keys, so tests of the order must pass the former.
std::vector<std::string> keys(const ordered_json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

const std::vector<std::string> kFormKeys = {
    "host",          "port",      "callsign",    "authKey",          "talkGroup", "protocol",      "certificateDir",
    "enableLogging", "logFile",   "inputDevice", "outputDevice",     "micGain",   "speakerVolume", "pttKey",
    "pttMode",       "favorites", "autoGain",    "noiseSuppression", "watch",     "recordDir",     "recordMaxMB"};

TEST(Json, KeysInThePagesOrder) {
    station::State s{"Connected",
                     "Idle",
                     "Q0XYZ",
                     91,
                     "2.0",
                     "Q1ABC",
                     true,
                     false,
                     false,
                     12,
                     true,
                     29000,
                     0,
                     {{"Q2DEF", 65, 9, false, 262}, {"Q0XYZ", 130, 180, true, 91}},
                     "Net",
                     true,
                     {{91, "Net"}, {262, ""}},
                     {91, 262}};
    auto j = app::stateJson(s);
    EXPECT_EQ(keys(j), (std::vector<std::string>{"connection", "detail", "callsign", "talkGroup", "protocol", "talker",
                                                 "transmitting", "needsConfig", "configOpen", "elapsed", "busy",
                                                 "micLevel", "rxLevel", "heard", "talkGroupName", "pttHeld",
                                                 "favorites", "recent", "micTest"}));
    EXPECT_EQ(
        j.dump(),
        R"({"connection":"Connected","detail":"Idle","callsign":"Q0XYZ","talkGroup":91,"protocol":"2.0",)"
        R"("talker":"Q1ABC","transmitting":true,"needsConfig":false,"configOpen":false,"elapsed":12,)"
        R"("busy":true,"micLevel":29000,"rxLevel":0,"heard":[{"callsign":"Q2DEF","ago":65,"seconds":9,)"
        R"("own":false,"talkGroup":262,"id":0,"replay":false,"playing":false},{"callsign":"Q0XYZ","ago":130,"seconds":180,"own":true,"talkGroup":91,)"
        R"("id":0,"replay":false,"playing":false}],)"
        R"("talkGroupName":"Net","pttHeld":true,"favorites":[{"talkGroup":91,"name":"Net"},)"
        R"({"talkGroup":262,"name":""}],"recent":[91,262],"micTest":""})");

    station::ConfigState c;
    c.open = true;
    c.error = "port is invalid";
    c.form.port = 5300;
    auto cj = app::configStateJson(c);
    EXPECT_EQ(keys(cj), (std::vector<std::string>{"open", "needsConfig", "error", "form"}));
    EXPECT_EQ(keys(cj["form"]), kFormKeys);
    EXPECT_EQ(cj["form"]["port"], 5300);
}

// While the window draws the meter, the snapshot's levels move in 6 dB steps.
TEST(Json, CoarseLevelsAreSixDecibelSteps) {
    const struct {
        int peak, coarse;
    } cases[] = {
        {0, 0},         {-7, 0},        {1, 33},  // far under the floor: the floor, not silence
        {33, 33},       {16384, 16422},           // -6.02 dBFS: the -6 dB step
        {20000, 16422},                           // -4.3 dBFS
        {26000, 32767},                           // -2.0 dBFS
        {32767, 32767}, {99999, 32767},
    };
    for (const auto& c : cases) EXPECT_EQ(app::coarseLevel(c.peak), c.coarse) << c.peak;
}

TEST(Json, FormRoundTrips) {
    station::ConfigForm f{"h.example", 5300, "Q0XYZ", " key ", 91, "v3", "/c", true, "/l.log"};
    EXPECT_EQ(app::formFromJson(json::parse(app::formJson(f).dump())), f);
    station::ConfigForm g{"h", 1,        "Q0XYZ",   "k", 9,   "v2", "/c",     false,
                          "",  "usbmic", "headset", 0,   200, "F9", "toggle", {{9990, "Echo test"}, {4294967295u, ""}}};
    EXPECT_EQ(app::formFromJson(json::parse(app::formJson(g).dump())), g);
    g.autoGain = false;
    g.noiseSuppression = false;
    EXPECT_EQ(app::formFromJson(json::parse(app::formJson(g).dump())), g);
}

// What the page sends as favourites: an entry the Save must refuse stays in its place as
// talk group 0, so the refusal names the page's row.
TEST(Json, FavoritesFromThePage) {
    auto from = [](const char* text) { return app::formFromJson(json::parse(text)).favorites; };
    using F = std::vector<station::Favorite>;
    EXPECT_EQ(from(R"({})"), F{});
    EXPECT_EQ(from(R"({"favorites":"9990"})"), F{});
    EXPECT_EQ(from(R"({"favorites":[{"talkGroup":7,"name":"Seven"},{"talkGroup":8}]})"), (F{{7, "Seven"}, {8, ""}}));
    EXPECT_EQ(from(R"({"favorites":[1,{"talkGroup":-1},{"talkGroup":4294967296},{"talkGroup":"5"},{"name":3}]})"),
              (F{{0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}}));
}

TEST(Json, RecordingMembersOfTheForm) {
    station::ConfigForm f;
    f.recordDir = "./overs";
    f.recordMaxMB = 40;
    EXPECT_EQ(app::formFromJson(json::parse(app::formJson(f).dump())), f);
    // Left out or ill-typed: off, and the default bound.
    EXPECT_EQ(app::formFromJson(json::parse(R"({"recordDir":3,"recordMaxMB":"40"})")), station::ConfigForm{});
}

TEST(Json, DevicesForTheForm) {
    audio::DeviceList d{{{"usbmic", "USB microphone"}}, {{"headset", "USB headset"}, {"speaker", "speaker"}}};
    EXPECT_EQ(
        app::devicesJson(d, "").dump(),
        R"({"microphones":[{"name":"usbmic","description":"USB microphone"}],)"
        R"("speakers":[{"name":"headset","description":"USB headset"},{"name":"speaker","description":"speaker"}],)"
        R"("key":{"available":true,"note":""}})");
    EXPECT_EQ(app::devicesJson({}, "no global keys here").dump(),
              R"({"microphones":[],"speakers":[],"key":{"available":false,"note":"no global keys here"}})");
}

TEST(Json, FormFieldsThatAreMissingOrIllTypedAreZero) {
    const struct {
        const char* name;
        const char* text;
        station::ConfigForm want;
    } cases[] = {
        {"empty object", "{}", {}},
        {"not an object", "[1,2]", {}},
        {"null", "null", {}},
        {"strings for numbers", R"({"port":"25","talkGroup":"9","host":"h"})", {.host = "h"}},
        {"numbers for strings", R"({"host":5,"callsign":true,"logFile":null,"port":25})", {.port = 25}},
        {"fractions", R"({"port":1.5,"talkGroup":1e3})", {}},
        {"negative",
         R"({"port":-5,"talkGroup":-9223372036854775808})",
         {.port = -5, .talkGroup = std::numeric_limits<int64_t>::min()}},
        {"beyond int64", R"({"port":9223372036854775808,"talkGroup":18446744073709551615})", {}},
        {"int64 max", R"({"port":9223372036854775807})", {.port = std::numeric_limits<int64_t>::max()}},
        {"logging not a bool", R"({"enableLogging":1,"protocol":"v3"})", {.protocol = "v3"}},
        {"logging true", R"({"enableLogging":true})", {.enableLogging = true}},
        {"unknown members ignored", R"({"extra":{"a":1},"authKey":"k"})", {.authKey = "k"}},
        // The preferences a page leaves out or sends ill-typed keep their defaults.
        {"levels ill-typed", R"({"micGain":"50","speakerVolume":1.5,"pttMode":3})", {}},
        {"levels given",
         R"({"micGain":0,"speakerVolume":150,"pttMode":"toggle","inputDevice":"m"})",
         {.inputDevice = "m", .micGain = 0, .speakerVolume = 150, .pttMode = "toggle"}},
        {"watch list", R"({"watch":["Q1ABC",7,null,"q2def"]})", {.watch = {"Q1ABC", "q2def"}}},
        {"watch not a list", R"({"watch":"Q1ABC"})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(app::formFromJson(json::parse(c.text)), c.want) << c.name;
}

// A station on a configuration file in a fresh directory.
class AppTest : public ::testing::Test {
protected:
    // The process ID and the test's name keep parallel runs apart, and leftovers under the same
    // name are removed first. The configuration file is not created, so a station starts
    // unconfigured unless the test writes one.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("orvalink-app-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "orvalink.json").string();
    }
    void TearDown() override {
        if (listener_ >= 0) ::close(listener_);
        fs::remove_all(dir_);
    }

    // A loopback port that takes connections and never answers, so that a station
    // pointed at it stays connecting (no retry reason takes the detail line).
    int silentPort() {
        // No accept() is needed: the kernel completes connections up to the backlog by itself, and
        // nobody ever reads from them.
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // The port in the zeroed address is 0, which lets the kernel choose a free one;
        // getsockname below finds out which.
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), n), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n), 0);
        return ntohs(a.sin_port);
    }

    // Creates the station on path_. A test that wants a configured station must write the file
    // before calling this.
    std::shared_ptr<station::Station> open() {
        auto st = station::Station::Create(path_);
        EXPECT_TRUE(st.has_value()) << st.error().text();
        return *st;
    }

    json validForm() const {
        return {{"host", "127.0.0.1"},
                {"port", 1},
                {"callsign", "q0xyz"},
                {"authKey", "secret"},
                {"talkGroup", 91},
                {"protocol", "v2"},
                {"certificateDir", (dir_ / "certs").string()},
                {"enableLogging", false},
                {"logFile", ""}};
    }

    // Runs a binding directly on the test's thread and expects success. A failure is recorded with
    // the error's text and yields an empty string; tests that expect an error call the binding
    // themselves.
    static std::string call(app::App& a, const std::string& op, const std::string& arg = "null") {
        auto r = a.bindings().at(op)(arg);
        EXPECT_TRUE(r.has_value()) << op << ": " << r.error().text();
        return r.value_or("");
    }

    // Stand-in for the sound devices: records the two callbacks and counts the
    // releases of the handle it returns.
    struct FakeAudio {
        // Makes the start return an error in place of a handle.
        bool fail = false;
        audio::Sink sink;
        audio::Source source;
        int starts = 0;
        // Shared with the handle, so that the count can be read whichever of the two is destroyed
        // first.
        std::shared_ptr<std::atomic<int>> releases = std::make_shared<std::atomic<int>>(0);
    };
    struct FakeStreams : audio::Streams::Running {
        std::shared_ptr<std::atomic<int>> releases;
        explicit FakeStreams(std::shared_ptr<std::atomic<int>> r) : releases(std::move(r)) {}
        ~FakeStreams() override { ++*releases; }
    };
    static void useAudio(app::App& a, FakeAudio& fa) {
        a.startAudio = [&fa](audio::Sink sink, audio::Source source, audio::Options) -> errors::Result<audio::Streams> {
            ++fa.starts;
            if (fa.fail) return errors::fail("no default device");
            fa.sink = std::move(sink);
            fa.source = std::move(source);
            return audio::Streams(audio::Formats{16000, 1, 16000, 1}, std::make_unique<FakeStreams>(fa.releases));
        };
    }

    // Whether this process holds the file at path open.
    static bool heldOpen(const fs::path& path) {
        // On Linux each entry in /proc/self/fd is a link to the open file, so the links' targets
        // are compared with path, which therefore has to be absolute.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
            std::error_code lec;
            // A descriptor may be closed between listing and reading; the error then gives an
            // empty path, which does not match.
            if (fs::read_symlink(e.path(), lec) == path) return true;
        }
        return false;
    }

    fs::path dir_;
    // -1 until silentPort opens it, which tells TearDown whether there is anything to close.
    int listener_ = -1;
    std::string path_;
};

TEST_F(AppTest, BindingsAnswerTheStationsJson) {
    auto st = open();
    app::App a(st);
    ASSERT_EQ(a.bindings().size(), 13u);
    auto s = ordered_json::parse(call(a, "State"));
    EXPECT_EQ(s["connection"], "Disconnected");
    EXPECT_EQ(s["needsConfig"], true);
    EXPECT_EQ(s["configOpen"], true);
    auto c = ordered_json::parse(call(a, "Config"));
    EXPECT_EQ(c["open"], true);
    EXPECT_EQ(keys(c["form"]), kFormKeys);
    for (const char* op : {"HoldButton", "ReleaseButton", "HoldSpace", "ReleaseSpace", "OpenConfig"})
        EXPECT_EQ(call(a, op), "null") << op;
    // Nothing heard yet: nothing to replay, by number or the newest.
    for (const char* arg : {"null", "7", "\"x\"", "[3]"}) EXPECT_EQ(call(a, "Replay", arg), "false") << arg;
}

// The State answer is kept between polls: every change of the snapshot still shows in
// the next answer, also a change back to an earlier snapshot.
TEST_F(AppTest, StateAnswerFollowsEveryChange) {
    auto st = open();
    app::App a(st);
    // Configured first, because CancelConfig leaves the form open while the station is
    // unconfigured.
    ASSERT_EQ(call(a, "Save", validForm().dump()), "null");
    auto configOpen = [&] { return json::parse(call(a, "State"))["configOpen"]; };
    EXPECT_EQ(configOpen(), false);
    // The second round brings back snapshots that were already answered in the first, which an
    // outdated kept answer would get wrong.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        call(a, "OpenConfig");
        EXPECT_EQ(configOpen(), true);
        // Asked again without a change in between, so that the repeated answer is checked as well.
        EXPECT_EQ(configOpen(), true);
        call(a, "CancelConfig");
        EXPECT_EQ(configOpen(), false);
    }
}

// While the window draws the meter, the State answer carries coarse levels, and a change
// of the levels alone shows at most once a second; without it every change shows.
TEST_F(AppTest, LevelsAloneChangeTheAnswerOnceASecondWhileTheWindowDrawsTheMeter) {
    auto clock = std::make_shared<station::FakeClock>();
    auto made = station::Station::Create(path_, {.clock = clock});
    ASSERT_TRUE(made) << made.error().text();
    auto st = *made;
    app::App a(st);  // not configured yet: the form is open and its meter shows the microphone
    auto speak = [&](int16_t peak) {
        std::vector<int16_t> frame(320, 0);
        frame[100] = peak;
        st->WriteMicrophone(frame);
    };
    auto level = [&] { return st->State().micLevel; };
    auto answered = [&] { return json::parse(call(a, "State"))["micLevel"].get<int>(); };
    speak(20000);
    ASSERT_GT(level(), 0);
    EXPECT_EQ(answered(), level());  // exact while the page draws the meter

    a.MeterInWindow(true);
    EXPECT_EQ(answered(), app::coarseLevel(level()));
    const int given = answered();
    clock->Advance(std::chrono::milliseconds(100));
    speak(1000);
    ASSERT_NE(app::coarseLevel(level()), given);
    clock->Advance(std::chrono::milliseconds(899));
    EXPECT_EQ(answered(), given);  // within the second: as it was given
    clock->Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(answered(), app::coarseLevel(level()));  // a second on: as it is

    const int later = answered();
    speak(32000);
    ASSERT_NE(app::coarseLevel(level()), later);
    EXPECT_EQ(answered(), later);
    call(a, "HoldButton");  // another change brings the levels along
    EXPECT_EQ(answered(), app::coarseLevel(level()));
    call(a, "ReleaseButton");

    a.MeterInWindow(false);
    speak(1000);
    EXPECT_EQ(answered(), level());
}

// Holding either key keeps the form from opening; only its own release lets it open.
TEST_F(AppTest, PushToTalkBindingsReachTheStation) {
    const struct {
        const char* hold;
        const char* release;
        const char* otherRelease;
    } cases[] = {
        {"HoldButton", "ReleaseButton", "ReleaseSpace"},
        {"HoldSpace", "ReleaseSpace", "ReleaseButton"},
    };
    auto st = open();
    app::App a(st);
    ASSERT_EQ(call(a, "Save", validForm().dump()), "null");
    ASSERT_FALSE(st->State().configOpen);
    // Tries to open the form and tells whether it did. A form that opened is closed again, so the
    // next try starts from the same state.
    auto formOpens = [&] {
        call(a, "OpenConfig");
        bool open = json::parse(call(a, "Config"))["open"];
        if (open) call(a, "CancelConfig");
        return open;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hold);
        call(a, c.hold);
        EXPECT_FALSE(formOpens());
        // The refused attempt to open the form leaves its reason in the detail line.
        EXPECT_EQ(json::parse(call(a, "State"))["detail"], "Release push-to-talk");
        // The two keys are held independently: letting go of the space bar must not end a hold of
        // the button, nor the other way round.
        call(a, c.otherRelease);
        EXPECT_FALSE(formOpens()) << c.otherRelease << " released the other key";
        call(a, c.release);
        EXPECT_NE(json::parse(call(a, "State"))["detail"], "Release push-to-talk");
        EXPECT_TRUE(formOpens());
    }
}

TEST_F(AppTest, SaveErrorRejectsWithTheFormsErrorText) {
    auto st = open();
    app::App a(st);
    // Wrongly typed members, text that is not JSON and a value that is not an object all have to
    // end as a validation error, not as an exception.
    for (const char* arg : {"{\"host\":7,\"port\":\"x\"}", "not json", "[]"}) {
        auto r = a.bindings().at("Save")(arg);
        ASSERT_FALSE(r.has_value()) << arg;
        EXPECT_FALSE(r.error().text().empty());
        // The page sees the same text in the rejected promise and in the form, so the two cannot
        // disagree.
        EXPECT_EQ(r.error().text(), st->Config().error) << arg;
        EXPECT_FALSE(fs::exists(path_)) << "nothing is written on a validation error";
    }
}

TEST_F(AppTest, SaveAppliesTheFormAndCancelQuitsOnlyWhileUnconfigured) {
    auto st = open();
    app::App a(st);
    int quits = 0;
    // When set, this hook is called in place of the shell's quit, which is an empty function in
    // this test.
    a.quit = [&](const app::ShellContext&) { ++quits; };
    FakeAudio fa;
    fa.fail = true;  // no session: the test only looks at the form
    useAudio(a, fa);

    // Before startup there is no context to quit with.
    EXPECT_EQ(call(a, "CancelConfig"), "null");
    EXPECT_EQ(quits, 0);

    std::stop_source shellStop;
    a.startup({shellStop.get_token(), [] {}});
    EXPECT_EQ(call(a, "CancelConfig"), "null");
    EXPECT_EQ(quits, 1) << "never configured: cancel quits";
    // Cancelling quits but does not close the form, as there is no configuration to go back to.
    EXPECT_TRUE(st->State().configOpen);

    EXPECT_EQ(call(a, "Save", validForm().dump()), "null");
    EXPECT_TRUE(fs::exists(path_));
    auto s = json::parse(call(a, "State"));
    EXPECT_EQ(s["needsConfig"], false);
    EXPECT_EQ(s["configOpen"], false);
    // The form sent "q0xyz"; the station keeps the callsign in upper case.
    EXPECT_EQ(s["callsign"], "Q0XYZ");

    call(a, "OpenConfig");
    EXPECT_TRUE(st->State().configOpen);
    call(a, "CancelConfig");
    EXPECT_EQ(quits, 1) << "configured: cancel only closes the form";
    EXPECT_FALSE(st->State().configOpen);
}

// With a.quit left unset, cancelling while unconfigured falls back on the quit function from the
// context given to startup.
TEST_F(AppTest, CancelUsesTheShellsQuitWhenNoneIsSet) {
    auto st = open();
    app::App a(st);
    FakeAudio fa;
    fa.fail = true;
    useAudio(a, fa);
    std::atomic<int> shellQuits = 0;
    std::stop_source shellStop;
    a.startup({shellStop.get_token(), [&] { ++shellQuits; }});
    call(a, "CancelConfig");
    EXPECT_EQ(shellQuits.load(), 1);
}

TEST_F(AppTest, AudioFailureIsAFatalStopWithoutSession) {
    auto st = open();
    app::App a(st);
    FakeAudio fa;
    fa.fail = true;
    useAudio(a, fa);
    std::stop_source shellStop;
    a.startup({shellStop.get_token(), [] {}});
    // One attempt and no retry when the devices cannot be opened.
    EXPECT_EQ(fa.starts, 1);
    auto s = st->State();
    EXPECT_EQ(s.connection, "Disconnected");
    EXPECT_EQ(s.detail, "could not open the audio device");
    // Shutting down has to work after a failed start too, when there is neither a session nor a
    // handle to release.
    a.shutdown({shellStop.get_token(), [] {}});
}

TEST_F(AppTest, StartupWiresTheDevicesAndShutdownReleasesThem) {
    auto st = open();
    auto a = std::make_unique<app::App>(st);
    FakeAudio fa;
    useAudio(*a, fa);
    std::stop_source shellStop;
    app::ShellContext ctx{shellStop.get_token(), [] {}};
    a->startup(ctx);
    ASSERT_EQ(fa.starts, 1);
    ASSERT_TRUE(fa.sink && fa.source);
    EXPECT_NE(st->State().detail, "could not open the audio device");

    // The callbacks reach the station's queues (nothing is queued while unconfigured).
    std::vector<int16_t> samples(320, 100);
    fa.sink(samples);
    std::vector<int16_t> played{1};
    fa.source(played);
    EXPECT_TRUE(played.empty());

    EXPECT_EQ(fa.releases->load(), 0);
    a->shutdown(ctx);
    EXPECT_EQ(fa.releases->load(), 1) << "shutdown returns with the devices released";
    EXPECT_FALSE(shellStop.stop_requested()) << "the shell's own context is the shell's";
    a.reset();  // joins the session task, which ends on the cancelled context
    EXPECT_EQ(fa.releases->load(), 1);
}

// The running settings' key goes to the shell at start-up and after a Save that changes
// it; the key's presses reach the station, and the shell's verdict shows as a notice.
TEST_F(AppTest, SettingsReachTheShellsKeyAndTheDevices) {
    std::ofstream(path_)
        << R"({"host":"127.0.0.1","port":)" << silentPort()
        << R"(,"callsign":"Q0XYZ","authKey":"k","talkGroup":91,"pttKey":"F9","outputDevice":"headset"})";
    auto st = open();
    app::App a(st);
    FakeAudio fa;
    useAudio(a, fa);
    std::vector<std::string> grabs;
    std::function<void(bool)> onKey;
    std::function<void(const std::string&)> onProblem;
    std::stop_source shellStop;
    app::ShellContext ctx{shellStop.get_token(), [] {}};
    ctx.setGlobalKey = [&](const std::string& key, std::function<void(bool)> k,
                           std::function<void(const std::string&)> p) {
        grabs.push_back(key);
        onKey = std::move(k);
        onProblem = std::move(p);
    };
    a.startup(ctx);
    EXPECT_EQ(grabs, std::vector<std::string>{"F9"});
    EXPECT_EQ(a.devices->targets(), (std::pair<std::string, std::string>{"", "headset"}));
    ASSERT_TRUE(onKey && onProblem);
    onKey(true);
    EXPECT_TRUE(st->State().pttHeld);
    onKey(false);
    onProblem("the key F9 is taken by another program");
    EXPECT_EQ(st->State().detail, "the key F9 is taken by another program");

    json f = validForm();
    f["pttKey"] = "F9";
    call(a, "Save", f.dump());
    EXPECT_EQ(grabs.size(), 1u) << "an unchanged key is not grabbed again";
    f["pttKey"] = "";
    f["inputDevice"] = "usbmic";
    call(a, "Save", f.dump());
    EXPECT_EQ(grabs, (std::vector<std::string>{"F9", ""}));
    EXPECT_EQ(a.devices->targets(), (std::pair<std::string, std::string>{"usbmic", ""}));
    shellStop.request_stop();
}

// Where the shell has no global key, a configured key is reported as unavailable.
TEST_F(AppTest, KeyWithoutAShellKeyIsAnnouncedUnavailable) {
    std::ofstream(path_) << R"({"host":"127.0.0.1","port":)" << silentPort()
                         << R"(,"callsign":"Q0XYZ","authKey":"k","talkGroup":91,"pttKey":"F9"})";
    auto st = open();
    app::App a(st);
    FakeAudio fa;
    useAudio(a, fa);
    std::stop_source shellStop;
    // Filled by position: the stop token, quit, the reason in keyUnavailable, and no setGlobalKey
    // function.
    a.startup({shellStop.get_token(), [] {}, "no global keys on this desktop", nullptr});
    EXPECT_EQ(st->State().detail, "no global keys on this desktop");
    // The same reason is also given to the form along with the device lists, so it can be shown
    // beside the key field.
    auto d = json::parse(call(a, "Devices"));
    EXPECT_EQ(d["key"]["available"], false);
    EXPECT_EQ(d["key"]["note"], "no global keys on this desktop");
    shellStop.request_stop();
}

// The shell's context ending cancels the child: the session task ends and closes the
// activity log. Destroying the App without a shutdown releases the devices.
TEST_F(AppTest, TheShellsContextEndingEndsTheSessionAndClosesTheLog) {
    const fs::path log = dir_ / "activity.log";
    // The path goes through json's dump so that it is quoted and escaped as a JSON string.
    std::ofstream(path_) << R"({"host":"127.0.0.1","port":)" << silentPort()
                         << R"(,"callsign":"Q0XYZ","authKey":"k","talkGroup":91,"enableLogging":true,"logFile":)"
                         << json(log.string()).dump() << "}";
    auto st = open();
    auto a = std::make_unique<app::App>(st);
    FakeAudio fa;
    useAudio(*a, fa);
    // The log is open as soon as the station is created, before startup runs.
    ASSERT_TRUE(heldOpen(log));
    std::stop_source shellStop;
    a->startup({shellStop.get_token(), [] {}});
    EXPECT_TRUE(heldOpen(log));
    shellStop.request_stop();
    // The session ends on another thread, so the test polls for up to 10 seconds and goes on as
    // soon as the log is closed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (heldOpen(log) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(heldOpen(log)) << "the session did not end, or left the log open";
    // Ending the shell's context stops the session but leaves the devices held; they are released
    // with the App below.
    EXPECT_EQ(fa.releases->load(), 0);
    a.reset();
    EXPECT_EQ(fa.releases->load(), 1);
}

// The page's talk-group choice: a number joins that group (and is saved); anything else,
// and a choice the station refuses, rejects with the reason.
TEST_F(AppTest, SelectTalkGroupJoinsOrRejectsWithTheReason) {
    auto st = open();
    app::App a(st);
    auto select = [&](const std::string& arg) { return a.bindings().at("SelectTalkGroup")(arg); };
    auto r = select("92");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "the station is not configured");
    ASSERT_EQ(call(a, "Save", validForm().dump()), "null");
    for (const char* bad : {"0", "-3", "4294967296", "\"92\"", "9.5", "null", "{}"}) {
        auto e = select(bad);
        ASSERT_FALSE(e.has_value()) << bad;
        EXPECT_EQ(e.error().text(), "talkGroup is invalid") << bad;
    }
    EXPECT_EQ(json::parse(call(a, "State"))["talkGroup"], 91);
    EXPECT_EQ(call(a, "SelectTalkGroup", "4294967295"), "null");
    auto s = json::parse(call(a, "State"));
    EXPECT_EQ(s["talkGroup"], 4294967295u);
    EXPECT_EQ(s["recent"], json::parse("[4294967295,91]"));
    call(a, "HoldButton");
    r = select("93");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), station::kSwitchWhileTalking);
}

}  // namespace
