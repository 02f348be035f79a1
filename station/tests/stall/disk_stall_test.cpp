// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The station on a disk that stops answering. The test binary is linked with write,
// fsync and read wrapped: on a file under the chosen folder each call waits until the
// disk "answers" (the test opens the gate) or at most 3 s. Meanwhile the window's State
// answer and a talker's start must not wait, and what the log took during the stall
// arrives in order once the disk answers.
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "station/tests/core/core_fixture.hpp"

extern "C" ssize_t __real_write(int fd, const void* buf, size_t n);
extern "C" int __real_fsync(int fd);
extern "C" ssize_t __real_read(int fd, void* buf, size_t n);

namespace {

constexpr auto kStall = std::chrono::seconds(3);

struct Disk {
    std::mutex mu;
    std::condition_variable cv;
    std::string prefix;    // files under it stall; empty: none
    bool answers = true;   // the gate: false while the disk stalls
    int waiting = 0;       // calls waiting in the stall now
    uint64_t stalled = 0;  // calls that waited so far
} disk;

std::string pathOf(int fd) {
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

void stall(int fd) {
    std::string prefix;
    {
        std::lock_guard l(disk.mu);
        if (disk.answers || disk.prefix.empty()) return;
        prefix = disk.prefix;
    }
    if (!pathOf(fd).starts_with(prefix)) return;
    std::unique_lock l(disk.mu);
    ++disk.waiting;
    ++disk.stalled;
    disk.cv.notify_all();
    disk.cv.wait_for(l, kStall, [] { return disk.answers; });
    --disk.waiting;
    disk.cv.notify_all();
}

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t n) {
    stall(fd);
    return __real_write(fd, buf, n);
}

extern "C" int __wrap_fsync(int fd) {
    stall(fd);
    return __real_fsync(fd);
}

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t n) {
    stall(fd);
    return __real_read(fd, buf, n);
}

namespace station::testing {
namespace {

using Clock = std::chrono::steady_clock;

class DiskStall : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        s = makeLogging();
        ASSERT_TRUE(s);
        s->connected("2.0");
        // The disk stalls for the Save, not for this entry's write.
        ASSERT_TRUE(log->WaitWritten());
    }
    void TearDown() override { answer(); }
    // From now on every write, fsync and read under the scratch folder waits.
    void stallDisk() {
        std::lock_guard l(disk.mu);
        disk.prefix = dir.path();
        disk.answers = false;
    }
    void answer() {
        {
            std::lock_guard l(disk.mu);
            disk.answers = true;
        }
        disk.cv.notify_all();
    }
    // Waits (real time, bounded) until n calls wait in the stall.
    bool waiting(int n) {
        std::unique_lock l(disk.mu);
        return disk.cv.wait_for(l, std::chrono::seconds(5), [&] { return disk.waiting >= n; });
    }
    int waitingNow() {
        std::lock_guard l(disk.mu);
        return disk.waiting;
    }
    // How long one State answer takes.
    Clock::duration timeState(State& out) {
        auto t0 = Clock::now();
        out = s->State();
        return Clock::now() - t0;
    }
    ConfigForm loggingForm(int64_t gain) {
        ConfigForm f = goodForm();
        f.enableLogging = true;
        f.logFile = logPath;
        f.micGain = gain;
        return f;
    }

    std::shared_ptr<Station> s;
};

// The bound for "does not wait": far below the stall, far above any scheduling delay.
constexpr auto kPrompt = std::chrono::milliseconds(500);

TEST_F(DiskStall, SaveDoesNotHoldUpTheWindowAndTheLogCatchesUp) {
    stallDisk();
    auto save = std::async(std::launch::async, [&] { return s->Save(loggingForm(150)); });
    ASSERT_TRUE(waiting(1)) << "the Save did not reach the disk";

    State st;
    EXPECT_LT(timeState(st), kPrompt) << "State waited for the Save's disk I/O";
    EXPECT_EQ(s->Settings().micGain, 100) << "the new settings are not in force before they are written";

    // A talker starts and stops during the stall, as the session reports it; the log
    // takes entries meanwhile, its writer waiting in the disk too.
    auto talk = std::async(std::launch::async, [&] { s->talker(91, "Q1AB", true); });
    EXPECT_EQ(talk.wait_for(std::chrono::milliseconds(100)), std::future_status::ready)
        << "the talker's start waited for the disk";
    EXPECT_EQ(s->State().talker, "Q1AB");
    clock->Advance(2s);
    s->talker(91, "Q1AB", false);
    for (int i = 1; i <= 3; ++i) s->log("entry " + std::to_string(i));
    EXPECT_LT(timeState(st), kPrompt);
    EXPECT_EQ(st.heard.front(), (HeardEntry{"Q1AB", 0, 2, false, 91}));
    EXPECT_EQ(save.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the disk still stalls";

    answer();
    ASSERT_EQ(save.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(save.get().has_value());
    EXPECT_EQ(s->Settings().micGain, 150);
    EXPECT_EQ(logText(),
              "2026-01-02T10:00:00Z connected\n"
              "2026-01-02T10:00:00Z Q1AB talked for 2 seconds.\n"
              "2026-01-02T10:00:02Z entry 1\n"
              "2026-01-02T10:00:02Z entry 2\n"
              "2026-01-02T10:00:02Z entry 3\n");
    EXPECT_EQ(log->Lost(), 0u);
}

// One Save at a time: a second one waits for the first, not in the disk beside it, and
// the settings of the later one are those that stay.
TEST_F(DiskStall, SavesTakeTurns) {
    stallDisk();
    auto first = std::async(std::launch::async, [&] { return s->Save(loggingForm(150)); });
    ASSERT_TRUE(waiting(1));
    auto second = std::async(std::launch::async, [&] { return s->Save(loggingForm(50)); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(waitingNow(), 1) << "the second Save went to the disk beside the first";
    answer();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(first.get().has_value());
    EXPECT_TRUE(second.get().has_value());
    EXPECT_EQ(s->Settings().micGain, 50);
    EXPECT_NE(testutil::readFile(path).find("\"micGain\":50"), std::string::npos) << testutil::readFile(path);
}

// Opening the form reads the file outside the station's lock as well.
TEST_F(DiskStall, OpeningTheFormDoesNotHoldUpTheWindow) {
    stallDisk();
    auto open = std::async(std::launch::async, [&] { s->OpenConfig(); });
    ASSERT_TRUE(waiting(1));
    State st;
    EXPECT_LT(timeState(st), kPrompt) << "State waited for the form's file read";
    EXPECT_FALSE(st.configOpen);
    answer();
    ASSERT_EQ(open.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(s->State().configOpen);
    EXPECT_EQ(s->Config().form.callsign, "Q0XYZ");
}

}  // namespace
}  // namespace station::testing
