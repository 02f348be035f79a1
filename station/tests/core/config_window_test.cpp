// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/testing/loopback.hpp"
#include "station/tests/core/core_fixture.hpp"

namespace station::testing {
namespace {

class ConfigWindow : public StationTest {};

TEST_F(ConfigWindow, FirstSaveCreatesTheFileAndConfigures) {
    auto s = make(std::nullopt);
    ASSERT_TRUE(s);
    ConfigForm f = goodForm();
    f.host =
        "r\xc3\xa9"
        "flector <&> \"q\"";
    bool saved = false;
    EXPECT_TRUE(publishes(*s, [&] { saved = s->Save(f).has_value(); }));  // wakes the idle supervisor
    ASSERT_TRUE(saved);
    EXPECT_EQ(testutil::modeOf(path), 0600u);
    EXPECT_EQ(testutil::readFile(path),
              "{\"host\":\"r\xc3\xa9"
              "flector <&> \\\"q\\\"\",\"port\":5300,\"callsign\":\"Q0XYZ\",\"authKey\":\"k\","
              "\"talkGroup\":91,\"protocol\":\"v2\",\"certificateDir\":\"certs\",\"enableLogging\":false,"
              "\"logFile\":\"/tmp/unused.log\"}\n");
    State st = s->State();
    EXPECT_FALSE(st.configOpen);
    EXPECT_FALSE(st.needsConfig);
    EXPECT_EQ(st.callsign, "Q0XYZ");
    EXPECT_EQ(s->Settings().certificateDir, dir.path() + "/certs");
    EXPECT_EQ(st.detail, "Idle");  // no fatal stop
}

TEST_F(ConfigWindow, InvalidSaveKeepsTheFormAndWritesNothing) {
    auto s = make(std::nullopt);
    ConfigForm f = goodForm();
    f.port = 0;
    // The blanks around the host must survive: a refused Save gives back the form exactly as
    // typed, not the trimmed form a good Save leaves.
    f.host = " h ";
    auto r = s->Save(f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "port is invalid");
    EXPECT_FALSE(testutil::exists(path));
    ConfigState c = s->Config();
    EXPECT_TRUE(c.open);
    EXPECT_EQ(c.error, "port is invalid");
    EXPECT_EQ(c.form, f);
    EXPECT_EQ(s->State().detail, "port is invalid");

    // Two rows sit on an edge. 4294967296 is 2^32, one more than 32 bits can hold. The host with
    // the embedded null needs its explicit length of 11 (nine characters, the null and the x), or
    // the string would end at the null and be a plain 127.0.0.1.
    struct {
        std::function<void(ConfigForm&)> change;
        std::string error;
    } cases[] = {
        {[](ConfigForm& x) { x.host = "  "; }, "host is empty"},
        {[](ConfigForm& x) { x.callsign = "Q0XYZ-1234"; }, "callsign is invalid"},
        {[](ConfigForm& x) { x.callsign = " "; }, "callsign is empty"},
        {[](ConfigForm& x) { x.authKey = "   "; }, "authKey is empty"},
        {[](ConfigForm& x) { x.talkGroup = 4294967296; }, "talkGroup is invalid"},
        {[](ConfigForm& x) { x.protocol = "V3"; }, "protocol is invalid"},
        {[](ConfigForm& x) { x.host = std::string("127.0.0.1\0x", 11); }, "host is invalid"},
        {[](ConfigForm& x) { x.host = "bad \xff"; }, ""},  // not encodable: some error
    };
    // One station serves all rows and none of them may succeed: the first file written would make
    // the exists check fail for that row and those after it.
    for (auto& c : cases) {
        ConfigForm g = goodForm();
        c.change(g);
        auto e = s->Save(g);
        ASSERT_FALSE(e.has_value());
        if (!c.error.empty()) {
            EXPECT_EQ(e.error().text(), c.error);
        }
        EXPECT_FALSE(testutil::exists(path));
    }
}

TEST_F(ConfigWindow, SaveNormalisesWhatItWrites) {
    // Host, callsign and certificateDir lose their outer blanks, the callsign is put in capitals
    // and an empty protocol becomes v2. Blanks in authKey and logFile count as part of the value
    // and stay.
    auto s = makeConfigured();
    ConfigForm f = goodForm();
    f.host = "  127.0.0.1 ";
    f.callsign = " q0xyz-7 ";
    f.authKey = " k ";
    f.protocol = "";
    f.certificateDir = "  certs/../c2 ";
    f.logFile = " rel.log ";
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_EQ(testutil::readFile(path),
              "{\"host\":\"127.0.0.1\",\"port\":5300,\"callsign\":\"Q0XYZ-7\",\"authKey\":\" k \",\"talkGroup\":91,"
              "\"protocol\":\"v2\",\"certificateDir\":\"certs/../c2\",\"enableLogging\":false,"
              "\"logFile\":\" rel.log \"}\n");
    ConfigForm shown = s->Config().form;
    EXPECT_EQ(shown.callsign, "Q0XYZ-7");
    EXPECT_EQ(shown.host, "127.0.0.1");
    EXPECT_EQ(shown.authKey, " k ");
    EXPECT_EQ(shown.protocol, "v2");
    EXPECT_EQ(shown.certificateDir, "certs/../c2");
    // The ".." is resolved only for the running settings: "certs/../c2" stays in the file and the
    // form, and becomes c2 beside the file here.
    EXPECT_EQ(s->Settings().certificateDir, dir.path() + "/c2");
    EXPECT_EQ(s->Settings().callsign, "Q0XYZ-7");
}

TEST_F(ConfigWindow, SaveKeepsTheFileMode) {
    auto s = makeConfigured();
    ::chmod(path.c_str(), 0640);
    // The 0600 of a first Save applies only to a new file; an existing one keeps the mode it had,
    // here 0640, and no temporary file stays beside it.
    ASSERT_TRUE(s->Save(goodForm()).has_value());
    EXPECT_EQ(testutil::modeOf(path), 0640u);
    EXPECT_TRUE(testutil::tempFiles(dir.path()).empty());
}

TEST_F(ConfigWindow, SaveInReadOnlyDirectoryFails) {
    // mkdtemp makes the scratch directory 0700, so it is opened to 0755 for the unprivileged user
    // to reach the file inside.
    std::string ro = dir.file("ro");
    ::chmod(dir.path().c_str(), 0755);
    ::mkdir(ro.c_str(), 0755);
    // The path moves before make, which needs the directory still writable to put the file there;
    // only then is it closed to 0555.
    path = ro + "/station.json";
    std::string text = configText();
    auto s = make(text);
    ASSERT_TRUE(s);
    ::chmod(path.c_str(), 0644);
    ::chmod(ro.c_str(), 0555);
    ConfigForm f = goodForm();
    f.talkGroup = 92;
    // As root the function runs in a forked child, so its changes to the station and any failed
    // expectation there would be lost to this process. Every check on the station is therefore
    // made inside and reported as text.
    std::string got = testutil::runUnprivileged([&] {
        auto r = s->Save(f);
        if (r) return std::string("saved");
        ConfigState c = s->Config();
        if (!c.open || c.error != r.error().text() || c.form != f) return std::string("form not kept");
        if (s->State().talkGroup != 91) return std::string("settings applied");
        return r.error().text();
    });
    // Only the prefix is compared, since a reason follows it. The other texts the function can
    // return do not start this way, so they fail here and are printed.
    EXPECT_TRUE(got.starts_with("the file could not be written: ")) << got;
    EXPECT_EQ(testutil::readFile(path), text);
    EXPECT_TRUE(testutil::tempFiles(ro).empty());
}

TEST_F(ConfigWindow, BlankCertificateDirectoryIsFatalUntilAGoodSave) {
    auto s = makeConfigured();
    auto run = runPaused(s);
    ConfigForm f = goodForm();
    f.certificateDir = "  ";
    // Configured before: a new connection is asked for, and the supervisor, out of its
    // pause, finds nothing to dial.
    EXPECT_TRUE(endsThePause(*s, [&] { ASSERT_TRUE(s->Save(f).has_value()); }));
    State st = s->State();
    EXPECT_FALSE(st.configOpen);
    EXPECT_EQ(st.detail, "certificateDir is empty");
    EXPECT_EQ(st.connection, "Disconnected");
    // A good directory ends the fatal stop: the supervisor dials again and is refused.
    ASSERT_TRUE(s->Save(goodForm()).has_value());
    EXPECT_TRUE(eventually([&] { return s->State().detail == kUnreachable; })) << s->State().detail;
}

TEST_F(ConfigWindow, SessionFatalOutlivesASaveThatChangesNoConnectionSetting) {
    auto s = makeConfigured();
    auto run = runPaused(s);
    s->fatal("The reflector did not offer OPUS.", std::nullopt);
    ConfigForm f = goodForm();
    f.enableLogging = true;
    f.logFile = logPath;
    EXPECT_FALSE(endsThePause(*s, [&] { ASSERT_TRUE(s->Save(f).has_value()); })) << "no new connection";
    EXPECT_EQ(s->State().detail, "The reflector did not offer OPUS.");
}

// A refusal that the settings caused ends with a Save that changes one of them: the
// supervisor is kicked to connect again with the new settings.
TEST_F(ConfigWindow, SessionFatalEndsWithASaveThatChangesAConnectionSetting) {
    struct {
        const char* name;
        std::function<void(ConfigForm&)> change;
    } cases[] = {
        {"host", [](ConfigForm& x) { x.host = "127.0.0.2"; }},
        {"port", [](ConfigForm& x) { x.port = 5301; }},
        {"callsign", [](ConfigForm& x) { x.callsign = "Q0XYY"; }},
        {"auth key", [](ConfigForm& x) { x.authKey = "right"; }},
        {"protocol", [](ConfigForm& x) { x.protocol = "v3"; }},
        {"certificate directory", [](ConfigForm& x) { x.certificateDir = "other"; }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigForm f = goodForm();
        c.change(f);
        auto s = makeConfigured();
        s->fatal("Access denied", std::nullopt);
        ASSERT_TRUE(s->Save(f).has_value());
        State st = s->State();
        EXPECT_EQ(st.detail, "Idle");
        EXPECT_EQ(st.connection, kDisconnected);
        // With the supervisor running, paused after a refused dial: the Save asks it for
        // a new connection, which ends its pause.
        auto paused = makeConfigured();
        auto run = runPaused(paused);
        paused->fatal("Access denied", std::nullopt);
        EXPECT_TRUE(endsThePause(*paused, [&] { ASSERT_TRUE(paused->Save(f).has_value()); }));
    }
}

// The sound device stays unusable whatever is saved; a certificate fault of the new
// settings must not take the place of its text, or a later good Save would clear it.
// It also takes the place of a certificate fault found at start.
TEST_F(ConfigWindow, SoundDeviceFatalOutlivesEverySave) {
    for (const std::string certDir : {"certs", " "}) {
        SCOPED_TRACE("certificateDir '" + certDir + "' at start");
        auto s = make(configText("", false, certDir));
        s->Fail("could not open the audio device");
        ConfigForm blank = goodForm();
        blank.certificateDir = " ";
        ConfigForm host = goodForm();
        host.host = "127.0.0.2";
        // The order matters: the blank directory raises a certificate fault, the good form would
        // lift one, and the new host would end a session's refusal. The device text must survive
        // all three.
        for (const ConfigForm& f : {blank, goodForm(), host}) {
            ASSERT_TRUE(s->Save(f).has_value());
            State st = s->State();
            EXPECT_EQ(st.detail, "could not open the audio device") << f.certificateDir << " " << f.host;
            EXPECT_EQ(st.connection, kDisconnected);
        }
    }
}

// Blank directory after a refusal: the certificate fault is now why the station does
// not connect; the next good Save lifts it.
TEST_F(ConfigWindow, CertificateFaultAfterASessionFatalIsLiftedByTheNextGoodSave) {
    // Unlike the device fault, a session's refusal gives way here, because the blank directory is
    // itself a changed connection setting.
    auto s = makeConfigured();
    s->fatal("Access denied", std::nullopt);
    ConfigForm blank = goodForm();
    blank.certificateDir = " ";
    ASSERT_TRUE(s->Save(blank).has_value());
    EXPECT_EQ(s->State().detail, "certificateDir is empty");
    ASSERT_TRUE(s->Save(goodForm()).has_value());
    EXPECT_EQ(s->State().detail, "Idle");
}

TEST_F(ConfigWindow, SoundDeviceFatalOutlivesTheFirstSave) {
    // With no settings yet, the first Save takes the path that otherwise ends in "Idle"; the
    // device fault must hold there too.
    auto s = make(std::nullopt);
    s->Fail("could not open the audio device");
    ASSERT_TRUE(s->Save(goodForm()).has_value());
    EXPECT_EQ(s->State().detail, "could not open the audio device");
    EXPECT_EQ(s->State().connection, kDisconnected);
}

TEST_F(ConfigWindow, CancelDependsOnWhetherConfigured) {
    auto un = make(std::nullopt);
    // The result matches whether the form stays open: true without a configuration, as there is
    // nothing to go back to, and false once configured.
    EXPECT_TRUE(un->Cancel());
    EXPECT_TRUE(un->Config().open);

    auto s = makeConfigured();
    ConfigForm bad = goodForm();
    bad.port = 0;
    s->OpenConfig();
    ASSERT_FALSE(s->Save(bad).has_value());
    EXPECT_FALSE(s->Cancel());
    ConfigState c = s->Config();
    EXPECT_FALSE(c.open);
    EXPECT_EQ(c.error, "");
    EXPECT_EQ(c.form, bad);  // the form is not reset
    // The refused Save had put "port is invalid" here; closing the form removes it.
    EXPECT_EQ(s->State().detail, "Idle");
}

TEST_F(ConfigWindow, OpenConfigRereadsTheFile) {
    auto s = makeConfigured();
    s->OpenConfig();
    ConfigState c = s->Config();
    EXPECT_TRUE(c.open);
    EXPECT_EQ(c.error, "");
    EXPECT_EQ(c.form.callsign, "Q0XYZ");
    ASSERT_TRUE(s->Cancel() == false);

    // Edited by hand: the form shows it, salvaged, but the running settings stay.
    testutil::writeFile(path, "{\"host\":\"other\",\"port\":0,\"callsign\":\" q1ab \"}");
    // Reading for the form differs from Save: the callsign is shown with its blanks and small
    // letters, the missing logFile gets its default under the home directory, and the faulty file
    // is left byte for byte as it was.
    s->OpenConfig();
    c = s->Config();
    EXPECT_EQ(c.form.host, "other");
    EXPECT_EQ(c.form.callsign, " q1ab ");
    EXPECT_EQ(c.form.logFile, home + "/orvalink.log");
    EXPECT_EQ(c.error, "port is invalid");
    EXPECT_EQ(testutil::readFile(path), "{\"host\":\"other\",\"port\":0,\"callsign\":\" q1ab \"}");
    EXPECT_EQ(s->State().callsign, "Q0XYZ");
    EXPECT_EQ(s->State().detail, "port is invalid");
    s->Cancel();

    // Deleted: the template and the read error; Save creates it again at 0600.
    ::unlink(path.c_str());
    s->OpenConfig();
    c = s->Config();
    EXPECT_TRUE(c.error.starts_with("the file could not be read: ")) << c.error;
    EXPECT_EQ(c.form.protocol, "v2");
    // The running directory is "certs", so this value shows that the form falls back to the
    // template and not to the settings in use.
    EXPECT_EQ(c.form.certificateDir, "./orvalink");
    ASSERT_TRUE(s->Save(goodForm()).has_value());
    EXPECT_EQ(testutil::modeOf(path), 0600u);
}

TEST_F(ConfigWindow, OpenConfigIsRefusedWhileAKeyIsHeld) {
    auto s = makeConfigured();
    s->HoldSpace();
    s->OpenConfig();
    State st = s->State();
    EXPECT_FALSE(st.configOpen);
    EXPECT_EQ(st.detail, "Release push-to-talk");
    // The notice lasts only as long as the key is held, and the refused request is not remembered:
    // the form has to be asked for again.
    s->ReleaseSpace();
    EXPECT_EQ(s->State().detail, "Idle");
    s->OpenConfig();
    EXPECT_TRUE(s->State().configOpen);
    s->Cancel();
    EXPECT_EQ(s->State().detail, "Idle") << "the block is gone";
}

// A reflector stand-in for the supervisor: a listener on loopback that takes each
// connection and reads until it ends.
class Listener {
public:
    Listener() : fd_(testing_support::listenLoopback(8, port)) {
        if (fd_ < 0) std::abort();
        thread_ = std::jthread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                {
                    std::lock_guard l(mu_);
                    client_ = c;
                }
                accepted.fetch_add(1);
                char buf[256];
                while (::read(c, buf, sizeof buf) > 0) {}
                {
                    std::lock_guard l(mu_);
                    client_ = -1;
                    ::close(c);
                }
                ended.fetch_add(1);
            }
        });
    }
    // Ends the accept and a connection still read, so the thread ends whatever the
    // station still holds open.
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        {
            std::lock_guard l(mu_);
            if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
        }
        thread_.join();
        ::close(fd_);
    }
    uint16_t port = 0;  // before fd_, which sets it
    std::atomic<int> accepted{0}, ended{0};

private:
    int fd_ = -1;
    std::mutex mu_;
    int client_ = -1;  // the connection being read, under mu_
    // Declared last so that it is destroyed, and thereby joined, before the counters its loop
    // uses.
    std::jthread thread_;
};

// A changed connection setting closes the running session's connection and the
// supervisor dials again at once (the fake clock stands still: no pause passes); a new
// talk group alone, switched or saved, keeps the connection (it is selected on the
// session).
TEST_F(ConfigWindow, ChangedConnectionSettingWhileConnectedKicksTheSupervisor) {
    Listener reflector;
    std::string text = configText();
    text.replace(text.find("5300"), 4, std::to_string(reflector.port));
    auto s = make(text);
    std::jthread run([s](std::stop_token t) { (void)s->Run(t); });
    ASSERT_TRUE(eventually([&] { return reflector.accepted == 1; }));
    ASSERT_TRUE(s->SelectTalkGroup(93).has_value());
    ConfigForm f = goodForm();
    f.port = reflector.port;
    f.talkGroup = 92;
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_EQ(s->State().talkGroup, 92);
    EXPECT_FALSE(eventually([&] { return reflector.ended > 0 || reflector.accepted > 1; }, 200ms))
        << "the connection did not stay";

    f.callsign = "Q0NEW";
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_TRUE(eventually([&] { return reflector.ended == 1; })) << "the connection stays";
    EXPECT_TRUE(eventually([&] { return reflector.accepted == 2; })) << "no new dial";
}

// After a refused dial the supervisor pauses; a Save that changes the connection ends
// the pause and it dials the new settings at once (a dial in progress is cancelled: the
// silent resolver's test).
TEST_F(ConfigWindow, ChangedPortEndsThePauseAndDialsAtOnce) {
    Listener reflector;
    uint16_t refused;
    {
        // The listener lives only for this block; what remains is a port number on which nobody
        // listens, so a dial to it is refused.
        Listener gone;
        refused = gone.port;
    }
    std::string text = configText();
    text.replace(text.find("5300"), 4, std::to_string(refused));
    auto s = make(text);
    std::jthread run([s](std::stop_token t) { (void)s->Run(t); });
    // Waiting for this text makes sure the first dial has failed before the Save. As the clock
    // never advances, only the Save can bring about the next dial.
    ASSERT_TRUE(eventually([&] { return s->State().detail == kUnreachable; }));
    ConfigForm f = goodForm();
    f.port = reflector.port;
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_TRUE(eventually([&] { return reflector.accepted == 1; })) << "the pause was not cut short";
}

TEST_F(ConfigWindow, NewLogPathAloneReopensTheLogWithoutReconnecting) {
    Listener reflector;
    std::string text = configText(logPath, true);
    text.replace(text.find("5300"), 4, std::to_string(reflector.port));
    auto s = make(text);
    std::jthread run([s](std::stop_token t) { (void)s->Run(t); });
    ASSERT_TRUE(eventually([&] { return reflector.accepted == 1; }));
    ASSERT_TRUE(s->WaitLoopIdle(0));
    // Same values again: the file is rewritten, the log and the connection stay. A log
    // left open keeps writing to the file it opened, even once that was moved away; a
    // reopened one would create the path again.
    std::string moved = dir.file("moved.log");
    std::filesystem::rename(logPath, moved);
    ConfigForm f = goodForm();
    f.port = reflector.port;
    f.enableLogging = true;
    f.logFile = logPath;
    ASSERT_TRUE(s->Save(f).has_value());
    s->log("kept");
    ASSERT_TRUE(log->WaitWritten());
    EXPECT_FALSE(testutil::exists(logPath)) << "the log was reopened";
    EXPECT_EQ(testutil::readFile(moved), "2026-01-02T10:00:00Z kept\n");
    std::filesystem::rename(moved, logPath);
    std::filesystem::resize_file(logPath, 0);
    std::string second = dir.file("second.log");
    f.logFile = second;
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_TRUE(testutil::exists(second));
    s->log("connected");
    ASSERT_TRUE(log->WaitWritten());
    EXPECT_EQ(testutil::readFile(second), "2026-01-02T10:00:00Z connected\n");
    EXPECT_EQ(logText(), "");  // nothing more goes to the old file
    EXPECT_FALSE(eventually([&] { return reflector.ended > 0 || reflector.accepted > 1; }, 200ms))
        << "the connection did not stay";
}

TEST_F(ConfigWindow, RelativeLogFileIsSavedWithANotice) {
    auto s = makeConfigured();
    ConfigForm f = goodForm();
    f.enableLogging = true;
    f.logFile = "log.txt";
    // A log that cannot be used does not fail the Save: the notice appears in the detail text,
    // logging is off in the running settings, and no log.txt appears in the working directory.
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_EQ(s->State().detail, "Cannot write log.txt");
    EXPECT_FALSE(s->Settings().enableLogging);
    EXPECT_FALSE(testutil::exists("log.txt"));
}

// ---- favourites and talk-group switches ----

// The form's favourites are written only when there are some, and a wrong one refuses
// the Save like any other field.
TEST_F(ConfigWindow, SaveWritesFavoritesOnlyWhenThereAreSome) {
    auto s = makeConfigured();
    ConfigForm f = goodForm();
    f.favorites = {{9990, " Echo test "}, {262, ""}};
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_TRUE(
        testutil::readFile(path).ends_with(R"(,"favorites":[{"talkGroup":9990,"name":"Echo test"},{"talkGroup":262}]})"
                                           "\n"))
        << testutil::readFile(path);
    EXPECT_EQ(s->Settings().favorites, (std::vector<Favorite>{{9990, "Echo test"}, {262, ""}}));
    EXPECT_EQ(s->Config().form.favorites[0].name, "Echo test");

    f.talkGroup = 9990;
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_EQ(s->State().talkGroupName, "Echo test");

    f.favorites.clear();
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_EQ(testutil::readFile(path).find("favorites"), std::string::npos);
    EXPECT_EQ(s->State().talkGroupName, "");

    const std::string before = testutil::readFile(path);
    struct {
        std::vector<Favorite> list;
        std::string error;
    } cases[] = {
        {{{0, "zero"}}, "favorites entry 1 is invalid"},
        {{{1, ""}, {2, std::string(33, 'n')}}, "favorites entry 2 is invalid"},
        {{{1, "a"}, {1, "b"}}, "favorites entry 2 repeats talk group 1"},
        {[] {
             std::vector<Favorite> v;
             for (uint32_t tg = 1; tg <= 21; ++tg) v.push_back({tg, ""});
             return v;
         }(),
         "favorites has more than 20 entries"},
    };
    for (auto& c : cases) {
        f.favorites = c.list;
        auto r = s->Save(f);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(testutil::readFile(path), before);
    }
}

// A switch is written as a Save writes the form; a file that cannot be written refuses
// it with the reason on the detail line, and the group in force stays.
TEST_F(ConfigWindow, SwitchWritesTheFileOrIsRefused) {
    auto s = make(configText().substr(0, configText().size() - 2) + R"(,"micGain":150,"favorites":[{"talkGroup":7}]})");
    ASSERT_TRUE(s->SelectTalkGroup(7).has_value());
    const std::string text = testutil::readFile(path);
    EXPECT_NE(text.find("\"talkGroup\":7,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"micGain\":150"), std::string::npos) << "the other members stay";
    EXPECT_NE(text.find(R"("favorites":[{"talkGroup":7}])"), std::string::npos);
    EXPECT_EQ(s->State().recent, (std::vector<uint32_t>{7, 91}));

    EXPECT_FALSE(s->SelectTalkGroup(0).has_value());
    s->OpenConfig();
    EXPECT_FALSE(s->SelectTalkGroup(8).has_value()) << "not while the form is open";
    s->Cancel();

    ::chmod(dir.path().c_str(), 0555);
    ::chmod(path.c_str(), 0444);
    std::string got = testutil::runUnprivileged([&] {
        auto r = s->SelectTalkGroup(8);
        if (r) return std::string("switched");
        State st = s->State();
        if (st.talkGroup != 7) return std::string("group changed");
        if (st.detail != r.error().text()) return "detail: " + st.detail;
        return r.error().text();
    });
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_TRUE(got.starts_with("Talk group 8 not saved: ")) << got;
    EXPECT_EQ(testutil::readFile(path), text);
}

TEST_F(ConfigWindow, RecentGroupsKeepTheLastFiveNewestFirst) {
    auto s = makeConfigured();
    for (uint32_t tg : {1, 2, 3, 4, 5, 2}) ASSERT_TRUE(s->SelectTalkGroup(tg).has_value());
    EXPECT_EQ(s->State().recent, (std::vector<uint32_t>{2, 5, 4, 3, 1}));
}

}  // namespace
}  // namespace station::testing
