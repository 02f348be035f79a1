// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The activity log's writer on a fake clock: one line per entry in order, the rule for a
// stalled disk (a bounded queue, lost entries counted and reported), a failed file, and
// the bounded wait of Close. A FIFO with a one-page buffer stands for a disk that stops
// answering: the writer blocks once the buffer is full, until the test reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "station/activity_log.hpp"
#include "station/tests/config_test_util.hpp"

namespace station {
namespace {

using namespace std::chrono_literals;

// Polls pred (in real time) until it holds or 5 s pass.
bool eventually(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

class LogWriter : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        clock = std::make_shared<FakeClock>();
        path = dir.file("activity.log");
    }
    Time at(int seconds) { return clock->Now() + std::chrono::seconds(seconds); }
    LogFile open(const std::string& p) {
        auto f = LogFile::Open(p);
        EXPECT_TRUE(f.has_value());
        return f ? std::move(*f) : LogFile{};
    }
    // A FIFO whose buffer holds one page; the log writes to it, the test reads.
    LogFile stalled() {
        std::string fifo = dir.file("slow.fifo");
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader, 0);
        LogFile f = open(fifo);
        EXPECT_GT(::fcntl(f.fd(), F_SETPIPE_SZ, 4096), 0);
        return f;
    }
    // Fills the FIFO's buffer from a second writer, so the log's next write waits.
    std::string fill() {
        int w = ::open(dir.file("slow.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(w, 0);
        std::string all;
        const std::string chunk(256, '-');
        while (::write(w, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) all += chunk;
        ::close(w);
        return all;
    }
    // Reads what the FIFO holds until the log rests.
    std::string drain(ActivityLog& log) {
        std::string out;
        char buf[4096];
        for (;;) {
            bool rested = log.WaitWritten(0ms);
            ssize_t n;
            while ((n = ::read(reader, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
            if (rested) return out;
            std::this_thread::yield();
        }
    }
    void TearDown() override {
        if (reader >= 0) ::close(reader);
    }

    testutil::TempDir dir;
    std::shared_ptr<FakeClock> clock;
    std::string path;
    int reader = -1;
};

TEST_F(LogWriter, OneLinePerEntryInOrder) {
    ActivityLog log(clock);
    log.Write(at(0), "dropped: no file in use");
    log.Use(open(path));
    EXPECT_TRUE(log.Open());
    log.Write(at(0), "connected");
    log.Write(at(5), "a\nforged\x1b]0;t\x07");
    log.Write(at(2), std::string(5000, 'x'));
    ASSERT_TRUE(log.WaitWritten());
    EXPECT_EQ(testutil::readFile(path),
              "2026-01-02T10:00:00Z connected\n"
              "2026-01-02T10:00:05Z a\\nforged\\x1b]0;t\\x07\n"
              "2026-01-02T10:00:02Z " +
                  std::string(ActivityLog::kEntryMax - 1, 'x') + "…\n");
    EXPECT_EQ(testutil::modeOf(path), 0600u);
    EXPECT_EQ(log.Lost(), 0u);
}

// A stalled disk: the writer waits in its write, the queue takes its bound of entries
// and counts what comes after; once the disk answers everything queued arrives in
// order, then the count, then the next entry.
TEST_F(LogWriter, StalledDiskKeepsABoundedQueueAndCountsWhatItDrops) {
    ActivityLog log(clock, 3);
    log.Use(stalled());
    std::string prefill = fill();
    log.Write(at(0), "first");
    // The writer took it and waits in its write.
    ASSERT_TRUE(eventually([&] { return log.Queued() == 0 && !log.WaitWritten(0ms); }));
    for (int i = 1; i <= 3; ++i) log.Write(at(i), "queued " + std::to_string(i));
    log.Write(at(4), "dropped");
    log.Write(at(5), "dropped");
    EXPECT_EQ(log.Lost(), 2u);
    EXPECT_EQ(log.Queued(), 3u);
    EXPECT_FALSE(log.WaitWritten(50ms)) << "the disk still stalls";
    std::string got = drain(log);
    log.Write(at(6), "after");
    got += drain(log);
    ASSERT_TRUE(got.starts_with(prefill));
    EXPECT_EQ(got.substr(prefill.size()),
              "2026-01-02T10:00:00Z first\n"
              "2026-01-02T10:00:01Z queued 1\n"
              "2026-01-02T10:00:02Z queued 2\n"
              "2026-01-02T10:00:03Z queued 3\n"
              "2026-01-02T10:00:04Z 2 entries could not be written.\n"
              "2026-01-02T10:00:06Z after\n");
}

// A failed write closes the file and calls back once; entries after it are counted and
// reported at the top of the next file put in use.
TEST_F(LogWriter, FailedFileIsReportedAndItsLossCountedInTheNext) {
    ActivityLog log(clock);
    std::atomic<int> failures{0};
    log.OnFailure([&] { ++failures; });
    log.Use(open("/dev/full"));
    log.Write(at(1), "lost 1");
    ASSERT_TRUE(log.WaitWritten());
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(log.Open());
    log.Write(at(2), "lost 2");
    ASSERT_TRUE(log.WaitWritten());
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(log.Lost(), 2u);
    log.Use(open(path));
    log.Write(at(3), "back");
    ASSERT_TRUE(log.WaitWritten());
    EXPECT_EQ(testutil::readFile(path),
              "2026-01-02T10:00:01Z 2 entries could not be written.\n"
              "2026-01-02T10:00:03Z back\n");
    EXPECT_EQ(failures, 1);
}

// Entries queued before a file change go to the earlier file, the later ones to the new.
TEST_F(LogWriter, FileChangeKeepsEachEntryWithItsFile) {
    ActivityLog log(clock);
    std::string second = dir.file("second.log");
    log.Use(open(path));
    log.Write(at(0), "first");
    log.Use(open(second));
    log.Write(at(1), "second");
    log.Use(LogFile{});
    log.Write(at(2), "none");
    ASSERT_TRUE(log.WaitWritten());
    EXPECT_EQ(testutil::readFile(path), "2026-01-02T10:00:00Z first\n");
    EXPECT_EQ(testutil::readFile(second), "2026-01-02T10:00:01Z second\n");
    EXPECT_EQ(log.Lost(), 0u);
}

// Close writes what is queued; with the disk stalled it gives up after kCloseWait of the
// clock, and what is still queued is written when the disk answers.
TEST_F(LogWriter, CloseFlushesWithABoundedWait) {
    {
        ActivityLog log(clock);
        log.Use(open(path));
        for (int i = 0; i < 50; ++i) log.Write(at(0), "entry");
        log.Write(at(0), "why the station stopped");
        log.Close();
        EXPECT_TRUE(testutil::readFile(path).ends_with(" why the station stopped\n"));
        log.Write(at(1), "after close");
    }
    EXPECT_EQ(testutil::readFile(path).find("after close"), std::string::npos);

    auto log = std::make_unique<ActivityLog>(clock);
    log->Use(stalled());
    fill();
    log->Write(at(0), "entry");
    log->Write(at(0), "why the station stopped");
    auto closed = std::async(std::launch::async, [&] { log->Close(); });
    ASSERT_TRUE(clock->BlockUntil(1));
    EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
    clock->Advance(ActivityLog::kCloseWait);
    EXPECT_EQ(closed.wait_for(5s), std::future_status::ready) << "Close waited past its bound";
    std::string got = drain(*log);
    EXPECT_TRUE(got.ends_with(" why the station stopped\n")) << got.substr(got.size() - 100);
    log.reset();
}

}  // namespace
}  // namespace station
