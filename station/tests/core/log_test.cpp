// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/tests/core/core_fixture.hpp"

namespace station::testing {
namespace {

class ActivityLog : public StationTest {
protected:
    // The base SetUp must run first, since it sets the log path and the clock that makeLogging
    // uses. The log exists as soon as the station does, before any entry; a failed assertion here
    // skips the test body, so tests use s unchecked.
    void SetUp() override {
        StationTest::SetUp();
        s = makeLogging();
        ASSERT_TRUE(s);
        ASSERT_TRUE(testutil::exists(logPath));
    }
    // What the session reports when a login completes.
    void connected() { s->connected("2.0"); }
    // True reports a dial that failed, false a session that ended.
    void noteDown(bool afterDial) { s->down("", afterDial); }
    // What the session reports when another station starts talking.
    void talkerStarts(const std::string& call) { s->talker(91, call, true); }
    std::shared_ptr<Station> s;
};

// Durations are cut, not rounded (2900 ms gives 2), and negative ones become 0. A CR LF pair turns
// into one space, as does a lone CR or LF; LF followed by CR is no pair, hence the two spaces
// between d and e.
TEST(LogHelpers, WholeSecondsAndOneLine) {
    EXPECT_EQ(wholeSeconds(2900ms), 2);
    EXPECT_EQ(wholeSeconds(0ms), 0);
    EXPECT_EQ(wholeSeconds(-5s), 0);
    EXPECT_EQ(wholeSeconds(999ms), 0);
    EXPECT_EQ(oneLine("a\r\nb\nc\rd\n\re"), "a b c d  e");
    EXPECT_EQ(oneLine("\r\n\r\n"), "  ");
}

TEST(LogHelpers, TimestampsInTheLocalZone) {
    Time t{std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 10h + 1500ms, 1h};
    struct {
        const char* tz;
        const char* want;
    } cases[] = {
        {"UTC", "2026-01-02T10:00:01Z"},
        {"XST-1", "2026-01-02T11:00:01+01:00"},
        {"<-0330>3:30", "2026-01-02T06:30:01-03:30"},
        {"XST-3", "2026-01-02T13:00:01+03:00"},          // after noon
        {"<+1345>-13:45", "2026-01-02T23:45:01+13:45"},  // late evening
        {"<+14>-14", "2026-01-03T00:00:01+14:00"},       // past midnight
        {"<-1030>10:30", "2026-01-01T23:30:01-10:30"},   // the day before
    };
    for (auto& c : cases) {
        setZone(c.tz);
        EXPECT_EQ(formatLogTime(t), c.want) << c.tz;
    }
    setZone("UTC");
}

TEST_F(ActivityLog, OwnTransmissionIsTimedAndStampedWithItsStart) {
    connected();
    s->HoldButton();
    clock->Advance(7s);
    s->ReleaseButton();
    s->HoldSpace();
    // The second span starts at 10:00:07 and lasts 2.9 s, which is logged as 2.
    clock->Advance(2900ms);
    s->ReleaseSpace();
    EXPECT_EQ(logText(),
              "2026-01-02T10:00:00Z connected\n"
              "2026-01-02T10:00:00Z sending for 7 seconds.\n"
              "2026-01-02T10:00:07Z sending for 2 seconds.\n");
}

// A press and release at the same instant still writes an entry.
TEST_F(ActivityLog, SpanWhoseEndIsNotAfterItsStartIsZero) {
    connected();
    s->HoldButton();
    s->ReleaseButton();
    EXPECT_TRUE(logText().ends_with("2026-01-02T10:00:00Z sending for 0 seconds.\n")) << logText();
}

TEST_F(ActivityLog, RemoteTalkersAreTimed) {
    connected();
    talkerStarts("Q1AB");
    clock->Advance(3s);
    talkerStarts("Q2CD");  // replaces the first: its span ends here
    clock->Advance(4s);
    s->talker(91, "Q2CD", false);
    s->talker(91, "Q2CD", false);  // a second stop closes nothing more
    EXPECT_EQ(logText(),
              "2026-01-02T10:00:00Z connected\n"
              "2026-01-02T10:00:00Z Q1AB talked for 3 seconds.\n"
              "2026-01-02T10:00:03Z Q2CD talked for 4 seconds.\n");
}

// One line is written for each outage, whatever mix of failed dials and ended sessions it holds.
// The first outage starts at :00 and the reports at :02 are silent; connecting at :04 arms the
// next line, written at :09 after the talker's 5 seconds.
TEST_F(ActivityLog, DisconnectedOncePerOutage) {
    noteDown(true);  // first failed dial after start
    clock->Advance(2s);
    noteDown(true);  // later failed dials write nothing
    noteDown(false);
    clock->Advance(2s);
    connected();
    talkerStarts("Q1AB");
    s->HoldButton();  // blocked by the busy room: no span
    clock->Advance(5s);
    noteDown(false);  // an established connection goes down
    noteDown(true);
    clock->Advance(1s);
    noteDown(false);  // a session that never connected writes nothing
    EXPECT_EQ(logText(),
              "2026-01-02T10:00:00Z disconnected\n"
              "2026-01-02T10:00:04Z connected\n"
              "2026-01-02T10:00:04Z Q1AB talked for 5 seconds.\n"
              "2026-01-02T10:00:09Z disconnected\n");
    State st = s->State();
    EXPECT_EQ(st.connection, "Disconnected");
    EXPECT_EQ(st.talker, "");
    // Still the same outage; once connected again the room is free.
    noteDown(true);
    EXPECT_TRUE(logText().ends_with(" disconnected\n"));
    // The button has been down since the blocked press, so it is let go first to make the next
    // hold a fresh one.
    s->ReleaseButton();
    connected();
    s->HoldButton();
    EXPECT_TRUE(s->State().transmitting);
}

TEST_F(ActivityLog, DisconnectionClosesTheOwnSpanFirst) {
    connected();
    s->HoldButton();
    clock->Advance(3s);
    noteDown(false);
    EXPECT_EQ(logText(),
              "2026-01-02T10:00:00Z connected\n"
              "2026-01-02T10:00:00Z sending for 3 seconds.\n"
              "2026-01-02T10:00:03Z disconnected\n");
}

// The talker's start at :01 ends the own span after 1 second, and the fatal stop at :03 ends the
// talker's after 2. The error text is joined to the log entry only; the detail keeps the bare
// message, and the second fatal changes neither.
TEST_F(ActivityLog, FatalEntryFollowsTheSpansItClosesAndFirstWins) {
    connected();
    s->HoldButton();
    clock->Advance(1s);
    // A talker span opened while the own span runs (a talker that takes over); the
    // order of entries must still hold.
    talkerStarts("Q1AB");
    clock->Advance(2s);
    s->fatal("could not be read", errors::Error("read\r\nframe:\nEOF"));
    s->fatal("second", std::nullopt);
    EXPECT_EQ(logText(),
              "2026-01-02T10:00:00Z connected\n"
              "2026-01-02T10:00:00Z sending for 1 seconds.\n"
              "2026-01-02T10:00:01Z Q1AB talked for 2 seconds.\n"
              "2026-01-02T10:00:03Z could not be read: read frame: EOF\n");
    State st = s->State();
    EXPECT_EQ(st.detail, "could not be read");
    EXPECT_EQ(st.connection, "Disconnected");
    // The stop counts as the outage: the supervisor's later note writes no second line.
    noteDown(false);
    EXPECT_TRUE(logText().ends_with("EOF\n")) << logText();
}

TEST_F(ActivityLog, FatalTextItselfIsMadeOneLine) {
    s->fatal("Bad\r\nthing\rhere", std::nullopt);
    EXPECT_EQ(logText(), "2026-01-02T10:00:00Z Bad thing here\n");
    EXPECT_EQ(s->State().detail, "Bad\r\nthing\rhere");  // shown as given
}

// Whether every line of the log is "timestamp text" ended by one line feed, with no
// other control byte; the number of lines.
size_t checkLines(const std::string& log) {
    size_t lines = 0;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "the last line has no line feed";
        if (end == std::string::npos) break;
        std::string line = log.substr(start, end - start);
        EXPECT_TRUE(line.size() > 21 && line[4] == '-' && line[10] == 'T' && line[20] == ' ') << line;
        for (unsigned char c : line) EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control byte " << int(c) << " in " << line;
        ++lines;
        start = end + 1;
    }
    return lines;
}

// Callsigns the reflector controls are shown, listed and logged in a safe form: control
// bytes as visible escapes, at most 32 characters. The talker's over still pairs as received.
TEST_F(ActivityLog, HostileCallsignsAreShownAndLoggedSafely) {
    struct Case {
        const char* name;
        std::string raw, shown;
    } cases[] = {
        {"a forged entry", "N0EVL\n2020-01-01T00:00:00Z N0FAKE talked for 99 seconds.",
         "N0EVL\\n2020-01-01T00:00:00Z N0F…"},
        {"colour, title and bell", "Q1\x1b[31mRED\x1b]0;title\x07", "Q1\\x1b[31mRED\\x1b]0;title\\x07"},
        {"other C0 bytes", std::string("A\0B\bC\tD\vE\fF\rG", 13), "A\\x00B\\x08C\\tD\\x0bE\\x0cF\\rG"},
        {"32 KB", std::string(32768, 'W'), std::string(31, 'W') + "…"},
    };
    connected();
    size_t entries = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talkerStarts(c.raw);
        EXPECT_EQ(s->State().talker, c.shown);
        clock->Advance(2s);
        s->talker(91, c.raw, false);
        State st = s->State();
        EXPECT_EQ(st.talker, "");
        ASSERT_FALSE(st.heard.empty());
        EXPECT_EQ(st.heard.front(), (HeardEntry{c.shown, 0, 2, false, 91}));
        ++entries;
        EXPECT_TRUE(logText().ends_with("Z " + c.shown + " talked for 2 seconds.\n")) << logText();
        EXPECT_EQ(checkLines(logText()), entries);
    }
    // Two long callsigns alike in their shown form are two talkers: the second replaces
    // the first, whose over is logged then.
    std::string a = std::string(40, 'Q') + "A", b = std::string(40, 'Q') + "B";
    talkerStarts(a);
    clock->Advance(1s);
    talkerStarts(b);
    clock->Advance(3s);
    s->talker(91, b, false);
    std::string shown = std::string(31, 'Q') + "…";
    EXPECT_TRUE(logText().ends_with("Z " + shown + " talked for 1 seconds.\n" + "2026-01-02T10:00:09Z " + shown +
                                    " talked for 3 seconds.\n"))
        << logText();
    EXPECT_EQ(checkLines(logText()), entries + 2);
}

// Not only talkers: every entry is one line without control bytes (here the technical
// reason of a disconnection, which may quote what the peer sent).
TEST_F(ActivityLog, EveryEntryIsOneLine) {
    connected();
    s->down("read frame: \x1b]0;pwned\x07\nforged", false);
    EXPECT_EQ(logText(),
              "2026-01-02T10:00:00Z connected\n"
              "2026-01-02T10:00:00Z disconnected\n"
              "2026-01-02T10:00:00Z reason: read frame: \\x1b]0;pwned\\x07\\nforged\n");
}

TEST_F(ActivityLog, AudioDeviceFailureIsShownButNotLogged) {
    connected();
    s->Fail("could not open the audio device");
    EXPECT_EQ(logText(), "2026-01-02T10:00:00Z connected\n");
    EXPECT_EQ(s->State().detail, "could not open the audio device");
}

TEST_F(ActivityLog, CloseStopsWriting) {
    log->Close();
    log->Close();
    noteDown(true);
    EXPECT_EQ(logText(), "");
}

TEST_F(StationTest, LogFileIsCreatedOwnerOnly) {
    auto s = makeLogging();
    EXPECT_TRUE(testutil::exists(logPath));
    EXPECT_EQ(testutil::modeOf(logPath), 0600u);
}

TEST_F(StationTest, UnwritableLogIsClosedAndNoticed) {
    auto s = make(configText("/dev/full", true));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->State().detail, "Idle");  // opening works, writing does not
    s->down("", true);
    ASSERT_TRUE(log->WaitWritten());
    EXPECT_EQ(s->State().detail, "Cannot write /dev/full");
}

// The log's missing directory is not created, and a failed open does not mark the station as
// needing configuration.
TEST_F(StationTest, UnopenableLogShowsTheNoticeAtOnce) {
    std::string bad = dir.file("missing/activity.log");
    auto s = make(configText(bad, true));
    ASSERT_TRUE(s);
    State st = s->State();
    EXPECT_EQ(st.detail, "Cannot write " + bad);
    EXPECT_FALSE(st.needsConfig);
    EXPECT_FALSE(testutil::exists(bad));
}

TEST_F(StationTest, CertificateFaultRanksAboveTheLogNoticeFromTheStart) {
    std::string bad = dir.file("missing/activity.log");
    // A certificate directory of one space counts as empty, so both faults exist at once.
    auto s = make(configText(bad, true, " "));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->State().detail, "certificateDir is empty");
    // Mended, the notice shows.
    ConfigForm f = goodForm();
    f.enableLogging = true;
    f.logFile = bad;
    // A log that cannot be opened does not make Save fail; it only brings up the notice.
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_EQ(s->State().detail, "Cannot write " + bad);
}

TEST_F(StationTest, SaveWithTheSameLoggingSettingsKeepsTheNoticeOfAFailedLog) {
    auto s = make(configText("/dev/full", true));
    ASSERT_TRUE(s);
    s->down("", true);  // the write fails and closes the log
    ASSERT_TRUE(log->WaitWritten());
    ASSERT_EQ(s->State().detail, "Cannot write /dev/full");
    ConfigForm f = goodForm();
    f.enableLogging = true;
    f.logFile = "/dev/full";
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_EQ(s->State().detail, "Cannot write /dev/full");
}

TEST_F(StationTest, BookkeepingRunsWithLoggingOff) {
    auto s = makeConfigured();
    connect(*s);
    s->HoldButton();
    clock->Advance(2s);
    EXPECT_EQ(s->State().elapsed, 2);  // the own span runs
    s->down("", false);
    State st = s->State();
    EXPECT_FALSE(st.transmitting);
    ASSERT_FALSE(st.heard.empty());
    EXPECT_EQ(st.heard.front(), (HeardEntry{"Q0XYZ", 0, 2, true, 91}));  // and ended with the link
    s->fatal("F", std::nullopt);
    EXPECT_EQ(s->State().detail, "F");
    EXPECT_FALSE(testutil::exists(logPath));
}

}  // namespace
}  // namespace station::testing
