#include <sys/socket.h>

#include "station/tests/core/core_fixture.hpp"

namespace station::testing {
namespace {

class ConfigWindow : public StationTest {
protected:
    // Pretends a session is running on a connection that kickReconnect may close.
    std::shared_ptr<net::TcpConn> fakeSession(Station& s) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        peer_ = sv[1];
        auto c = std::make_shared<net::TcpConn>(sv[0]);
        connect(s);
        std::lock_guard l(s.mu);
        s.conn = c;
        s.apply.TryTake();
        return c;
    }
    void TearDown() override {
        if (peer_ >= 0) ::close(peer_);
    }
    uint64_t epochOf(Station& s) {
        std::lock_guard l(s.mu);
        return s.epoch;
    }
    int peer_ = -1;
};

TEST_F(ConfigWindow, FirstSaveCreatesTheFileAndConfigures) {
    auto s = make(std::nullopt);
    ASSERT_TRUE(s);
    ConfigForm f = goodForm();
    f.Host = "r\xc3\xa9" "flector <&> \"q\"";
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_EQ(testutil::modeOf(path), 0600u);
    EXPECT_EQ(testutil::readFile(path),
              "{\"host\":\"r\xc3\xa9" "flector <&> \\\"q\\\"\",\"port\":5300,\"callsign\":\"Q0XYZ\",\"authKey\":\"k\","
              "\"talkGroup\":91,\"protocol\":\"v2\",\"certificateDir\":\"certs\",\"enableLogging\":false,"
              "\"logFile\":\"/tmp/unused.log\"}\n");
    State st = s->State();
    EXPECT_FALSE(st.ConfigOpen);
    EXPECT_FALSE(st.NeedsConfig);
    EXPECT_EQ(st.Callsign, "Q0XYZ");
    EXPECT_TRUE(s->wake.Pending());  // wakes the idle supervisor
    std::lock_guard l(s->mu);
    EXPECT_TRUE(s->loaded);
    EXPECT_EQ(s->epoch, 0u);  // no reconnection kick
    EXPECT_FALSE(s->kick);
    EXPECT_FALSE(s->apply.Pending());
    EXPECT_EQ(s->cfg.certificateDir, dir.path() + "/certs");
    EXPECT_EQ(s->fatal, "");
}

TEST_F(ConfigWindow, InvalidSaveKeepsTheFormAndWritesNothing) {
    auto s = make(std::nullopt);
    ConfigForm f = goodForm();
    f.Port = 0;
    f.Host = " h ";
    auto r = s->Save(f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "port is invalid");
    EXPECT_FALSE(testutil::exists(path));
    ConfigState c = s->Config();
    EXPECT_TRUE(c.Open);
    EXPECT_EQ(c.Error, "port is invalid");
    EXPECT_EQ(c.Form, f);
    EXPECT_EQ(s->State().Detail, "port is invalid");

    struct {
        std::function<void(ConfigForm&)> change;
        std::string error;
    } cases[] = {
        {[](ConfigForm& x) { x.Host = "  "; }, "host is empty"},
        {[](ConfigForm& x) { x.Callsign = "Q0XYZ-1234"; }, "callsign is invalid"},
        {[](ConfigForm& x) { x.Callsign = " "; }, "callsign is empty"},
        {[](ConfigForm& x) { x.AuthKey = "   "; }, "authKey is empty"},
        {[](ConfigForm& x) { x.TalkGroup = 4294967296; }, "talkGroup is invalid"},
        {[](ConfigForm& x) { x.Protocol = "V3"; }, "protocol is invalid"},
        {[](ConfigForm& x) { x.Host = std::string("127.0.0.1\0x", 11); }, "host is invalid"},
        {[](ConfigForm& x) { x.Host = "bad \xff"; }, ""},  // not encodable: some error
    };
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
    auto s = makeConfigured();
    ConfigForm f = goodForm();
    f.Host = "  127.0.0.1 ";
    f.Callsign = " q0xyz-7 ";
    f.AuthKey = " k ";
    f.Protocol = "";
    f.CertificateDir = "  certs/../c2 ";
    f.LogFile = " rel.log ";
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_EQ(testutil::readFile(path),
              "{\"host\":\"127.0.0.1\",\"port\":5300,\"callsign\":\"Q0XYZ-7\",\"authKey\":\" k \",\"talkGroup\":91,"
              "\"protocol\":\"v2\",\"certificateDir\":\"certs/../c2\",\"enableLogging\":false,"
              "\"logFile\":\" rel.log \"}\n");
    ConfigForm shown = s->Config().Form;
    EXPECT_EQ(shown.Callsign, "Q0XYZ-7");
    EXPECT_EQ(shown.Host, "127.0.0.1");
    EXPECT_EQ(shown.AuthKey, " k ");
    EXPECT_EQ(shown.Protocol, "v2");
    EXPECT_EQ(shown.CertificateDir, "certs/../c2");
    std::lock_guard l(s->mu);
    EXPECT_EQ(s->cfg.certificateDir, dir.path() + "/c2");
    EXPECT_EQ(s->cfg.callsign, "Q0XYZ-7");
}

TEST_F(ConfigWindow, SaveKeepsTheFileMode) {
    auto s = makeConfigured();
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(s->Save(goodForm()).has_value());
    EXPECT_EQ(testutil::modeOf(path), 0640u);
    EXPECT_TRUE(testutil::tempFiles(dir.path()).empty());
}

TEST_F(ConfigWindow, SaveInReadOnlyDirectoryFails) {
    std::string ro = dir.file("ro");
    ::chmod(dir.path().c_str(), 0755);
    ::mkdir(ro.c_str(), 0755);
    path = ro + "/station.json";
    std::string text = configText();
    auto s = make(text);
    ASSERT_TRUE(s);
    ::chmod(path.c_str(), 0644);
    ::chmod(ro.c_str(), 0555);
    ConfigForm f = goodForm();
    f.TalkGroup = 92;
    std::string got = testutil::runUnprivileged([&] {
        auto r = s->Save(f);
        if (r) return std::string("saved");
        ConfigState c = s->Config();
        if (!c.Open || c.Error != r.error().text() || c.Form != f) return std::string("form not kept");
        if (s->State().TalkGroup != 91) return std::string("settings applied");
        return r.error().text();
    });
    EXPECT_TRUE(got.starts_with("the file could not be written: ")) << got;
    EXPECT_EQ(testutil::readFile(path), text);
    EXPECT_TRUE(testutil::tempFiles(ro).empty());
}

TEST_F(ConfigWindow, BlankCertificateDirectoryIsFatalUntilAGoodSave) {
    auto s = makeConfigured();
    ConfigForm f = goodForm();
    f.CertificateDir = "  ";
    ASSERT_TRUE(s->Save(f).has_value());
    State st = s->State();
    EXPECT_FALSE(st.ConfigOpen);
    EXPECT_EQ(st.Detail, "certificateDir is empty");
    EXPECT_EQ(st.Connection, "Disconnected");
    {
        std::lock_guard l(s->mu);
        EXPECT_EQ(s->fatal, "certificateDir is empty");
        EXPECT_EQ(s->epoch, 1u);  // configured before: kicked
    }
    ASSERT_TRUE(s->Save(goodForm()).has_value());
    EXPECT_EQ(s->State().Detail, "Idle");
    std::lock_guard l(s->mu);
    EXPECT_EQ(s->fatal, "");
    EXPECT_EQ(s->epoch, 2u);  // the directory changed
}

TEST_F(ConfigWindow, SessionFatalOutlivesASaveThatChangesNoConnectionSetting) {
    auto s = makeConfigured();
    s->endFatal("The reflector did not offer OPUS.", true);
    ConfigForm f = goodForm();
    f.EnableLogging = true;
    f.LogFile = logPath;
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_EQ(s->State().Detail, "The reflector did not offer OPUS.");
    std::lock_guard l(s->mu);
    EXPECT_EQ(s->epoch, 0u);
}

// A refusal that the settings caused ends with a Save that changes one of them: the
// supervisor is kicked to connect again with the new settings.
TEST_F(ConfigWindow, SessionFatalEndsWithASaveThatChangesAConnectionSetting) {
    struct {
        const char* name;
        std::function<void(ConfigForm&)> change;
    } cases[] = {
        {"host", [](ConfigForm& x) { x.Host = "127.0.0.2"; }},
        {"port", [](ConfigForm& x) { x.Port = 5301; }},
        {"callsign", [](ConfigForm& x) { x.Callsign = "Q0XYY"; }},
        {"auth key", [](ConfigForm& x) { x.AuthKey = "right"; }},
        {"protocol", [](ConfigForm& x) { x.Protocol = "v3"; }},
        {"certificate directory", [](ConfigForm& x) { x.CertificateDir = "other"; }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = makeConfigured();
        s->endFatal("Access denied", true);
        ConfigForm f = goodForm();
        c.change(f);
        ASSERT_TRUE(s->Save(f).has_value());
        State st = s->State();
        EXPECT_EQ(st.Detail, "Idle");
        std::lock_guard l(s->mu);
        EXPECT_EQ(s->fatal, "");
        EXPECT_EQ(s->epoch, 1u);
        EXPECT_TRUE(s->apply.Pending());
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
        blank.CertificateDir = " ";
        ConfigForm host = goodForm();
        host.Host = "127.0.0.2";
        for (const ConfigForm& f : {blank, goodForm(), host}) {
            ASSERT_TRUE(s->Save(f).has_value());
            State st = s->State();
            EXPECT_EQ(st.Detail, "could not open the audio device") << f.CertificateDir << " " << f.Host;
            EXPECT_EQ(st.Connection, kDisconnected);
        }
    }
}

// Blank directory after a refusal: the certificate fault is now why the station does
// not connect; the next good Save lifts it.
TEST_F(ConfigWindow, CertificateFaultAfterASessionFatalIsLiftedByTheNextGoodSave) {
    auto s = makeConfigured();
    s->endFatal("Access denied", true);
    ConfigForm blank = goodForm();
    blank.CertificateDir = " ";
    ASSERT_TRUE(s->Save(blank).has_value());
    EXPECT_EQ(s->State().Detail, "certificateDir is empty");
    ASSERT_TRUE(s->Save(goodForm()).has_value());
    EXPECT_EQ(s->State().Detail, "Idle");
}

TEST_F(ConfigWindow, SoundDeviceFatalOutlivesTheFirstSave) {
    auto s = make(std::nullopt);
    s->Fail("could not open the audio device");
    ASSERT_TRUE(s->Save(goodForm()).has_value());
    EXPECT_EQ(s->State().Detail, "could not open the audio device");
    EXPECT_EQ(s->State().Connection, kDisconnected);
}

TEST_F(ConfigWindow, CancelDependsOnWhetherConfigured) {
    auto un = make(std::nullopt);
    EXPECT_TRUE(un->Cancel());
    EXPECT_TRUE(un->Config().Open);

    auto s = makeConfigured();
    ConfigForm bad = goodForm();
    bad.Port = 0;
    s->OpenConfig();
    ASSERT_FALSE(s->Save(bad).has_value());
    EXPECT_FALSE(s->Cancel());
    ConfigState c = s->Config();
    EXPECT_FALSE(c.Open);
    EXPECT_EQ(c.Error, "");
    EXPECT_EQ(c.Form, bad);  // the form is not reset
    EXPECT_EQ(s->State().Detail, "Idle");
}

TEST_F(ConfigWindow, OpenConfigRereadsTheFile) {
    auto s = makeConfigured();
    s->OpenConfig();
    ConfigState c = s->Config();
    EXPECT_TRUE(c.Open);
    EXPECT_EQ(c.Error, "");
    EXPECT_EQ(c.Form.Callsign, "Q0XYZ");
    ASSERT_TRUE(s->Cancel() == false);

    // Edited by hand: the form shows it, salvaged, but the running settings stay.
    testutil::writeFile(path, "{\"host\":\"other\",\"port\":0,\"callsign\":\" q1ab \"}");
    s->OpenConfig();
    c = s->Config();
    EXPECT_EQ(c.Form.Host, "other");
    EXPECT_EQ(c.Form.Callsign, " q1ab ");
    EXPECT_EQ(c.Form.LogFile, home + "/orvalink.log");
    EXPECT_EQ(c.Error, "port is invalid");
    EXPECT_EQ(testutil::readFile(path), "{\"host\":\"other\",\"port\":0,\"callsign\":\" q1ab \"}");
    EXPECT_EQ(s->State().Callsign, "Q0XYZ");
    EXPECT_EQ(s->State().Detail, "port is invalid");
    s->Cancel();

    // Deleted: the template and the read error; Save creates it again at 0600.
    ::unlink(path.c_str());
    s->OpenConfig();
    c = s->Config();
    EXPECT_TRUE(c.Error.starts_with("the file could not be read: ")) << c.Error;
    EXPECT_EQ(c.Form.Protocol, "v2");
    EXPECT_EQ(c.Form.CertificateDir, "./orvalink");
    ASSERT_TRUE(s->Save(goodForm()).has_value());
    EXPECT_EQ(testutil::modeOf(path), 0600u);
}

TEST_F(ConfigWindow, OpenConfigIsRefusedWhileAKeyIsHeld) {
    auto s = makeConfigured();
    s->HoldSpace();
    s->OpenConfig();
    State st = s->State();
    EXPECT_FALSE(st.ConfigOpen);
    EXPECT_EQ(st.Detail, "Release push-to-talk");
    s->ReleaseSpace();
    EXPECT_EQ(s->State().Detail, "Idle");
    s->OpenConfig();
    EXPECT_TRUE(s->State().ConfigOpen);
    std::lock_guard l(s->mu);
    EXPECT_EQ(s->openBlocked, "");
}

TEST_F(ConfigWindow, ChangedTalkGroupWhileConnectedKicksTheSupervisor) {
    auto s = makeConfigured();
    auto conn = fakeSession(*s);
    bool cancelled = false;
    {
        std::lock_guard l(s->mu);
        s->cancelDial = [&] { cancelled = true; };
    }
    ConfigForm f = goodForm();
    f.TalkGroup = 92;
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_TRUE(conn->Closed());
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(s->State().TalkGroup, 92);
    std::lock_guard l(s->mu);
    EXPECT_EQ(s->epoch, 1u);
    EXPECT_TRUE(s->kick);
    EXPECT_TRUE(s->apply.Pending());
}

TEST_F(ConfigWindow, NewLogPathAloneReopensTheLogWithoutReconnecting) {
    auto s = makeLogging();
    auto conn = fakeSession(*s);
    int oldFd;
    {
        std::lock_guard l(s->mu);
        oldFd = s->logFile;
        ASSERT_GE(oldFd, 0);
    }
    // Same values again: the file is rewritten, the log and the connection stay. A log
    // left open keeps writing to the file it opened, even once that was moved away; a
    // reopened one would create the path again.
    std::string moved = dir.file("moved.log");
    std::filesystem::rename(logPath, moved);
    ConfigForm f = goodForm();
    f.EnableLogging = true;
    f.LogFile = logPath;
    ASSERT_TRUE(s->Save(f).has_value());
    {
        std::lock_guard l(s->mu);
        EXPECT_EQ(s->logFile, oldFd);
        EXPECT_EQ(s->epoch, 0u);
        s->writeLog(clock->Now(), "kept");
    }
    EXPECT_FALSE(testutil::exists(logPath)) << "the log was reopened";
    EXPECT_EQ(testutil::readFile(moved), "2026-01-02T10:00:00Z kept\n");
    std::filesystem::rename(moved, logPath);
    std::filesystem::resize_file(logPath, 0);
    std::string second = dir.file("second.log");
    f.LogFile = second;
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_FALSE(conn->Closed());
    EXPECT_TRUE(testutil::exists(second));
    std::lock_guard l(s->mu);
    EXPECT_EQ(s->epoch, 0u);
    EXPECT_FALSE(s->kick);
    EXPECT_FALSE(s->apply.Pending());
    EXPECT_EQ(s->logPath, second);
    EXPECT_GE(s->logFile, 0);
    s->writeLog(clock->Now(), "connected");
    EXPECT_EQ(testutil::readFile(second), "2026-01-02T10:00:00Z connected\n");
    EXPECT_EQ(logText(), "");  // nothing more goes to the old file
}

TEST_F(ConfigWindow, RelativeLogFileIsSavedWithANotice) {
    auto s = makeConfigured();
    ConfigForm f = goodForm();
    f.EnableLogging = true;
    f.LogFile = "log.txt";
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_EQ(s->State().Detail, "Cannot write log.txt");
    std::lock_guard l(s->mu);
    EXPECT_EQ(s->logFile, -1);
    EXPECT_FALSE(s->cfg.enableLogging);
}

}  // namespace
}  // namespace station::testing
