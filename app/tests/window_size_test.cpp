// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The remembered window size: what a good file gives, and that anything but a small
// regular file gives the default at once (no blocking, no unbounded read) and is replaced
// by a regular file at the next write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/window_size.hpp"

namespace fs = std::filesystem;

namespace {

class WindowSize : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orva-winsize-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = (dir_ / "state" / "window.json").string();
        fs::create_directories(dir_ / "state");
    }
    void TearDown() override {
        // A reader still blocked on a FIFO is let go by a writer that closes at once.
        if (fs::is_fifo(path_)) {
            int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        fs::remove_all(dir_);
    }
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    // The read, bounded in time: a read that blocks fails the test instead of hanging it.
    std::optional<std::pair<int, int>> read() {
        auto f = std::async(std::launch::async, [p = path_] { return app::readWindowSize(p, 420, 480); });
        if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            ADD_FAILURE() << "reading the size file blocked";
            int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            return {{-1, -1}};
        }
        return f.get();
    }
    std::string contents() {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(WindowSize, ReadsWhatWasWritten) {
    app::writeWindowSize(path_, {460, 600});
    EXPECT_EQ(contents(), "{\"height\":600,\"width\":460}\n");
    EXPECT_TRUE(fs::is_regular_file(path_));
    EXPECT_EQ(read(), std::make_pair(460, 600));
}

TEST_F(WindowSize, ContentsThatAreNotASizeGiveTheDefault) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"not JSON", "{\"width\":460,"},
        {"a string", "{\"width\":\"wide\",\"height\":600}"},
        {"below the minimum", "{\"width\":419,\"height\":600}"},
        {"too large", "{\"width\":460,\"height\":16385}"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(read(), std::nullopt) << c.name;
    }
}

// A file larger than any size file is not read, even when it starts with a size.
TEST_F(WindowSize, AHugeFileGivesTheDefault) {
    write("{\"width\":460,\"height\":600}" + std::string(8 << 20, ' '));
    EXPECT_EQ(read(), std::nullopt);
}

// Whatever else is at the path gives the default at once, and the next write puts a
// regular file in its place (never writing through a link).
TEST_F(WindowSize, AnythingButARegularFileGivesTheDefaultAndIsReplaced) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
        {"a directory", [](const std::string& p) { fs::create_directory(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(path_);
        EXPECT_EQ(read(), std::nullopt);
        if (!fs::is_directory(path_)) {
            app::writeWindowSize(path_, {500, 700});
            EXPECT_FALSE(fs::is_symlink(path_));
            EXPECT_TRUE(fs::is_regular_file(path_));
            EXPECT_EQ(read(), std::make_pair(500, 700));
        }
        fs::remove_all(path_);
    }
}

}  // namespace
