// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Recording of overs to Ogg Opus files on a fake clock: the names and tags, the sound
// (decoded again and compared with what was played), the folder's bound, and what a
// full disk, a folder that cannot be written and a lost connection do.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opus/opusenc.h>
#include <opus/opusfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "station/recorder.hpp"
#include "station/safe_text.hpp"
#include "station/tests/core/core_fixture.hpp"
#include "station/tests/played.hpp"

namespace station::testing {
namespace {

namespace fs = std::filesystem;

// Frame `index` of a test signal whose pitch changes from frame to frame, so that only
// the right alignment matches.
std::vector<int16_t> toneFrame(int index) {
    std::vector<int16_t> f(320);
    const double hz = 300 + 40 * (index % 20);
    for (size_t i = 0; i < f.size(); ++i) {
        f[i] = int16_t(std::lround(9000 * std::sin(2 * std::numbers::pi * hz * double(i) / 16000)));
    }
    return f;
}

// A stand-in decoder: a MarkDecoder payload's value is the frame index of toneFrame.
class ToneDecoder : public Renderer {
public:
    errors::Status Decode(std::span<const uint8_t> p, std::span<int16_t> out) override {
        if (p.size() < 5) return errors::fail("short");
        auto f = toneFrame(int16_t(p[1] << 8 | p[2]));
        std::copy_n(f.begin(), std::min(f.size(), out.size()), out.begin());
        return {};
    }
    errors::Status Recover(std::span<const uint8_t>, std::span<int16_t> out) override { return Conceal(out); }
    errors::Status Conceal(std::span<int16_t> out) override {
        std::fill(out.begin(), out.end(), int16_t(0));
        return {};
    }
};

struct Decoded {
    bool ok = false;
    std::vector<int16_t> pcm;  // at 16 kHz (the 48 kHz output averaged in threes)
    std::map<std::string, std::string> tags;
};

Decoded decodeFile(const std::string& path) {
    Decoded d;
    int err = 0;
    OggOpusFile* of = op_open_file(path.c_str(), &err);
    if (!of) return d;
    if (const OpusTags* t = op_tags(of, -1)) {
        for (int i = 0; i < t->comments; ++i) {
            std::string c(t->user_comments[i], size_t(t->comment_lengths[i]));
            auto eq = c.find('=');
            if (eq != std::string::npos) d.tags[c.substr(0, eq)] = c.substr(eq + 1);
        }
    }
    std::vector<int16_t> wide;
    int16_t buf[5760];
    for (;;) {
        int n = op_read(of, buf, 5760, nullptr);
        if (n < 0) {
            op_free(of);
            return d;
        }
        if (n == 0) break;
        wide.insert(wide.end(), buf, buf + n);
    }
    op_free(of);
    for (size_t i = 0; i + 2 < wide.size(); i += 3) d.pcm.push_back(int16_t((wide[i] + wide[i + 1] + wide[i + 2]) / 3));
    d.ok = true;
    return d;
}

// The best normalised correlation of `got` with `want` over lags of up to 30 ms.
double similarity(const std::vector<int16_t>& want, const std::vector<int16_t>& got) {
    double best = 0;
    for (int lag = -480; lag <= 480; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            int64_t j = int64_t(i) + lag;
            if (j < 0 || j >= int64_t(got.size())) continue;
            xy += double(want[i]) * got[size_t(j)];
            xx += double(want[i]) * want[i];
            yy += double(got[size_t(j)]) * got[size_t(j)];
        }
        if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    return best;
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A small tmpfs mounted for the test (root only), unmounted at its end.
struct Mount {
    std::string at;
    bool ok = false;
    Mount(const std::string& dir, const std::string& options, unsigned long flags = 0) : at(dir) {
        ::mkdir(dir.c_str(), 0755);
        ok = ::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0;
    }
    ~Mount() {
        if (ok) ::umount2(at.c_str(), MNT_DETACH);
    }
};

class Recording : public StationTest {
public:
    void SetUp() override {
        StationTest::SetUp();
        rec = dir.file("overs");
        ::mkdir(rec.c_str(), 0755);
    }
    void TearDown() override {
        s.reset();  // the writer ends before the folders go
    }
    // A connected station recording into folder (logging on).
    void start(const std::string& folder, int64_t maxMB = 0) {
        std::string text = configText(logPath, true);
        text.pop_back();  // "}\n"
        text.pop_back();
        text += ",\"recordDir\":\"" + folder + "\"";
        if (maxMB > 0) text += ",\"recordMaxMB\":" + std::to_string(maxMB);
        text += "}\n";
        s = make(text);
        ASSERT_TRUE(s);
        connect(*s);
        s->startVoice(std::make_unique<ToneDecoder>());
    }
    // An over of `frames` frames from call, played as the speakers take it; what they got.
    std::vector<int16_t> over(const std::string& call, int frames, bool end = true) {
        std::vector<int16_t> live;
        s->talker(91, call, true);
        for (int i = 0; i < frames; ++i) {
            hear(*s, pos++, int16_t(i));
            auto got = played(*s);
            live.insert(live.end(), got.begin(), got.end());
            clock->Advance(20ms);
        }
        if (!end) return live;
        s->talker(91, call, false);
        for (int i = 0; i < 20; ++i) {
            clock->Advance(20ms);
            (void)played(*s);
        }
        return live;
    }
    // The own over: `frames` frames into the microphone while the button is held.
    std::vector<int16_t> transmit(int frames) {
        std::vector<int16_t> sent;
        s->HoldButton();
        for (int i = 0; i < frames; ++i) {
            auto f = toneFrame(i);
            s->WriteMicrophone(f);
            sent.insert(sent.end(), f.begin(), f.end());
            clock->Advance(20ms);
        }
        s->ReleaseButton();
        return sent;
    }
    std::string detail() { return s->State().detail; }

    std::string rec;
    std::shared_ptr<Station> s;
    int64_t pos = 0;
};

TEST(RecordingNames, AreSafeAndInLocalTime) {
    setZone("Europe/Berlin");
    FakeClock c;  // 2026-01-02 10:00:00 UTC
    EXPECT_EQ(recordingName(c.Now(), 91, "Q1ABC-7"), "2026-01-02T11-00-00_91_Q1ABC-7.opus");
    setZone("UTC");
    EXPECT_EQ(recordingName(c.Now() + 61s, 4294967295u, "q1abc"), "2026-01-02T10-01-01_4294967295_q1abc.opus");
    struct {
        std::string call, safe;
    } calls[] = {
        {"../../etc/passwd", "______etc_passwd"},
        {".hidden", "_hidden"},
        {"Q1\x01\n\x7f", "Q1___"},
        {"\xc3\x89TOILE", "__TOILE"},
        {"", "UNKNOWN"},
        {std::string(40, 'A'), std::string(32, 'A')},
    };
    for (auto& c2 : calls) {
        SCOPED_TRACE(c2.call);
        EXPECT_EQ(safeCallsign(c2.call), c2.safe);
        EXPECT_TRUE(looksLikeRecording(recordingName(c.Now(), 1, c2.call)));
    }
    for (const char* name : {"2026-01-02T10-00-00_91_Q1ABC_2.opus", "2026-01-02T10-00-00_9_UNKNOWN.opus"}) {
        EXPECT_TRUE(looksLikeRecording(name)) << name;
    }
    for (const char* name : {"2026-01-02T10-00-00_91_Q1ABC.ogg", "2026-01-02 10-00-00_91_Q1ABC.opus",
                             "2026-01-02T10-00-00__Q1ABC.opus", "2026-01-02T10-00-00_91_.opus",
                             "2026-01-02T10-00-00_91_Q1.ABC.opus", "notes.opus", ".2026-01-02T10-00-00_91_Q.opus"}) {
        EXPECT_FALSE(looksLikeRecording(name)) << name;
    }
}

// A callsign the reflector controls reaches the file's tags in the form the window and
// the log show: control characters escaped, its length bounded.
TEST_F(Recording, AHostileCallsignIsTaggedInItsSafeForm) {
    start("overs");
    const std::string call = "Q1\x1b]0;owned\x07\u202e" + std::string(5000, 'A');
    over(call, 10);
    ASSERT_TRUE(recorder->Flush());
    const auto files = filesIn(rec);
    ASSERT_EQ(files.size(), 1u);
    Decoded heard = decodeFile(rec + "/" + files[0]);
    ASSERT_TRUE(heard.ok);
    EXPECT_EQ(heard.tags["CALLSIGN"], safeText(call, kShownCallsign));
    EXPECT_EQ(heard.tags["TITLE"], safeText(call, kShownCallsign) + " on talk group 91");
}

TEST_F(Recording, EachOverGoesToItsOwnTaggedFileWithWhatWasPlayed) {
    start("overs");  // relative to the configuration file's folder
    VoicePath voice(*s);
    std::vector<int16_t> live = over("Q1ABC", 100);
    ASSERT_EQ(live.size(), 100u * 320);
    clock->Advance(3s);
    std::vector<int16_t> sent = transmit(75);
    ASSERT_TRUE(recorder->Flush());

    EXPECT_EQ(filesIn(rec),
              (std::vector<std::string>{"2026-01-02T10-00-00_91_Q1ABC.opus", "2026-01-02T10-00-05_91_Q0XYZ.opus"}));
    Decoded heard = decodeFile(rec + "/2026-01-02T10-00-00_91_Q1ABC.opus");
    ASSERT_TRUE(heard.ok);
    EXPECT_EQ(heard.tags["CALLSIGN"], "Q1ABC");
    EXPECT_EQ(heard.tags["TALKGROUP"], "91");
    EXPECT_EQ(heard.tags["DATE"], "2026-01-02T10:00:00Z");
    EXPECT_EQ(heard.tags[kRecordingMark], "1");
    EXPECT_NEAR(double(heard.pcm.size()), double(live.size()), 320) << "the whole over, no more";
    EXPECT_GT(similarity(live, heard.pcm), 0.9);

    Decoded own = decodeFile(rec + "/2026-01-02T10-00-05_91_Q0XYZ.opus");
    ASSERT_TRUE(own.ok);
    EXPECT_EQ(own.tags["CALLSIGN"], "Q0XYZ");
    EXPECT_EQ(own.tags["DATE"], "2026-01-02T10:00:05Z");
    EXPECT_NEAR(double(own.pcm.size()), double(sent.size()), 320);
    EXPECT_GT(similarity(sent, own.pcm), 0.9);
    EXPECT_EQ(detail(), "Idle");

    // A second over in the same second gets a name of its own.
    clock->Advance(10s + 200ms);
    over("Q1ABC", 10);
    s->talker(91, "Q1ABC", true);
    hear(*s, pos++, 1);
    (void)played(*s);
    s->talker(91, "Q1ABC", false);
    clock->Advance(20ms);
    (void)played(*s);
    ASSERT_TRUE(recorder->Flush());
    auto names = filesIn(rec);
    EXPECT_TRUE(std::count(names.begin(), names.end(), "2026-01-02T10-00-17_91_Q1ABC_2.opus"))
        << ::testing::PrintToString(names);
}

TEST_F(Recording, OffWithoutAFolderAndSetByTheForm) {
    s = makeConfigured();
    connect(*s);
    s->startVoice(std::make_unique<ToneDecoder>());
    over("Q1ABC", 10);
    ASSERT_TRUE(recorder->Flush());
    EXPECT_TRUE(filesIn(rec).empty());

    ConfigForm f = goodForm();
    f.recordDir = rec;
    ASSERT_TRUE(s->Save(f).has_value());
    EXPECT_NE(testutil::readFile(path).find(",\"recordDir\":\"" + rec + "\"}"), std::string::npos)
        << "written because it differs from the default; the bound is not";
    over("Q1ABC", 10);
    ASSERT_TRUE(recorder->Flush());
    EXPECT_EQ(filesIn(rec).size(), 1u);
}

// Three files of the station's own from earlier runs, each a third of the bound, and
// files it must never touch.
TEST_F(Recording, TheOldestOwnFilesGoFirstAndNothingElse) {
    const std::string pad(345000, 'x');
    auto writeOld = [&](const std::string& name, bool marked, int age) {
        OggOpusComments* c = ope_comments_create();
        if (marked) ope_comments_add(c, kRecordingMark, "1");
        ope_comments_add(c, "PAD", pad.c_str());
        int err = 0;
        std::string p = rec + "/" + name;
        OggOpusEnc* e = ope_encoder_create_file(p.c_str(), c, 16000, 1, 0, &err);
        ASSERT_NE(e, nullptr);
        std::vector<int16_t> frame(320, 0);
        ope_encoder_write(e, frame.data(), 320);
        ope_encoder_drain(e);
        ope_encoder_destroy(e);
        ope_comments_destroy(c);
        timespec t[2] = {{1700000000 - age, 0}, {1700000000 - age, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    };
    writeOld("2025-01-01T10-00-00_91_Q1OLD.opus", true, 300);
    writeOld("2025-01-01T11-00-00_91_Q2OLD.opus", true, 200);
    writeOld("2025-01-01T12-00-00_91_Q3OLD.opus", true, 100);
    writeOld("2024-01-01T10-00-00_91_QFOREIGN.opus", false, 900);  // the name's shape, no mark
    writeOld("mine.opus", true, 900);                              // the mark, another name
    testutil::writeFile(rec + "/notes.txt", std::string(2 << 20, 'n'));
    ::mkdir((rec + "/2020-01-01T10-00-00_91_QDIR.opus").c_str(), 0755);
    int64_t before = 0;
    for (auto& n : filesIn(rec)) {
        if (n.find("OLD") != std::string::npos) before += int64_t(fs::file_size(rec + "/" + n));
    }
    ASSERT_LT(before, 1 << 20) << "within the bound before the over";
    ASSERT_GT(before, (1 << 20) - 8000);

    start(rec, 1);
    ASSERT_TRUE(recorder->Flush());
    EXPECT_EQ(filesIn(rec).size(), 7u) << "nothing goes while the bound holds";
    over("Q1NEW", 250);  // 5 s
    ASSERT_TRUE(recorder->Flush());
    EXPECT_EQ(filesIn(rec),
              (std::vector<std::string>{"2020-01-01T10-00-00_91_QDIR.opus", "2024-01-01T10-00-00_91_QFOREIGN.opus",
                                        "2025-01-01T11-00-00_91_Q2OLD.opus", "2025-01-01T12-00-00_91_Q3OLD.opus",
                                        "2026-01-02T10-00-00_91_Q1NEW.opus", "mine.opus", "notes.txt"}));
    int64_t total = 0;
    for (auto& n : {"2025-01-01T11-00-00_91_Q2OLD.opus", "2025-01-01T12-00-00_91_Q3OLD.opus",
                    "2026-01-02T10-00-00_91_Q1NEW.opus"}) {
        total += int64_t(fs::file_size(rec + "/" + n));
    }
    EXPECT_LE(total, 1 << 20);
}

TEST_F(Recording, AFullDiskStopsOnlyTheRecordingUntilASave) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    Mount small(dir.file("small"), "size=64k");
    if (!small.ok) GTEST_SKIP() << "tmpfs cannot be mounted here";
    start(small.at);
    std::vector<int16_t> live = over("Q1ABC", 1500, false);  // 30 s: more than fits
    ASSERT_TRUE(recorder->Flush());
    EXPECT_EQ(live.size(), 1500u * 320) << "the speakers go on";
    EXPECT_TRUE(filesIn(small.at).empty()) << "the cut file is removed";
    s->talker(91, "Q1ABC", false);
    EXPECT_EQ(detail(), "Recording stopped: No space left on device (" + small.at + ")");
    EXPECT_NE(logText().find(" recording stopped: "), std::string::npos);
    EXPECT_NE(logText().find("No space left on device"), std::string::npos) << logText();
    over("Q2XYZ", 10);
    ASSERT_TRUE(recorder->Flush());
    EXPECT_TRUE(filesIn(small.at).empty()) << "stopped until a Save";

    ConfigForm f = goodForm();
    f.enableLogging = true;
    f.logFile = logPath;
    f.recordDir = small.at;
    ASSERT_TRUE(s->Save(f).has_value());
    ASSERT_TRUE(recorder->Flush());
    EXPECT_EQ(detail(), "Idle");
    over("Q3XYZ", 10);
    ASSERT_TRUE(recorder->Flush());
    EXPECT_EQ(filesIn(small.at).size(), 1u);
    EXPECT_EQ(s->State().connection, kConnected);
}

TEST_F(Recording, AFolderThatCannotBeWrittenIsANotice) {
    const std::string file = dir.file("plain");
    testutil::writeFile(file, "x");
    Mount ro(dir.file("ro"), "size=64k", MS_RDONLY);
    struct {
        std::string folder, why;
    } cases[] = {
        {dir.file("missing"), "No such file or directory"},
        {file, "Not a directory"},
        {ro.at, "Read-only file system"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.folder);
        if (c.folder == ro.at && !ro.ok) continue;  // not root: no read-only mount
        start(c.folder);
        ASSERT_TRUE(recorder->Flush());
        EXPECT_EQ(detail(), "Recording stopped: " + c.why + " (" + c.folder + ")");
        EXPECT_NE(logText().find(c.why), std::string::npos);
        std::vector<int16_t> live = over("Q1ABC", 20);
        EXPECT_EQ(live.size(), 20u * 320) << "the station goes on";
        ASSERT_TRUE(recorder->Flush());
        EXPECT_EQ(s->State().connection, kConnected);
    }
    // The folder made and the form saved: recording goes on.
    ::mkdir(dir.file("missing").c_str(), 0755);
    start(dir.file("missing"));
    ConfigForm f = goodForm();
    f.recordDir = dir.file("missing");
    ASSERT_TRUE(s->Save(f).has_value());
    ASSERT_TRUE(recorder->Flush());
    EXPECT_EQ(detail(), "Idle");
    over("Q1ABC", 10);
    ASSERT_TRUE(recorder->Flush());
    EXPECT_EQ(filesIn(dir.file("missing")).size(), 1u);
}

TEST_F(Recording, AnOverCutByALostConnectionStillClosesItsFile) {
    start(rec);
    std::vector<int16_t> live = over("Q1ABC", 50, false);
    // What the session and the supervisor report when the connection goes.
    s->endVoice();
    s->down("tcp receive timeout", false);
    ASSERT_TRUE(recorder->Flush());
    auto names = filesIn(rec);
    ASSERT_EQ(names.size(), 1u);
    Decoded d = decodeFile(rec + "/" + names[0]);
    ASSERT_TRUE(d.ok) << "a complete file";
    EXPECT_NEAR(double(d.pcm.size()), double(live.size()), 320);
    EXPECT_GT(similarity(live, d.pcm), 0.9);

    // The own over too.
    connect(*s);
    s->HoldButton();
    for (int i = 0; i < 25; ++i) {
        s->WriteMicrophone(toneFrame(i));
        clock->Advance(20ms);
    }
    s->down("tcp receive timeout", false);
    ASSERT_TRUE(recorder->Flush());
    names = filesIn(rec);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(decodeFile(rec + "/" + names[1]).ok);
}

}  // namespace
}  // namespace station::testing
