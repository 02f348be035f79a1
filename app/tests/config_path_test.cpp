// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Command line and configuration path: the conventional flag forms, the last value
// winning, plain arguments around the flags, the parser's error texts, and the
// default and relative paths.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "app/config_path.hpp"
#include "station/files.hpp"
#include "station/station.hpp"
#include "station/tests/good_form.hpp"

namespace fs = std::filesystem;

namespace {

// Runs each test in a temporary working directory with HOME pointing at another one.
class ConfigPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("orvalink-cp-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "work");
        root_ = fs::canonical(root_);
        oldCwd_ = fs::current_path();
        fs::current_path(root_ / "work");
        if (const char* h = getenv("HOME")) oldHome_ = h;
        setenv("HOME", home().c_str(), 1);
    }
    void TearDown() override {
        fs::current_path(oldCwd_);
        if (oldHome_)
            setenv("HOME", oldHome_->c_str(), 1);
        else
            unsetenv("HOME");
        fs::remove_all(root_);
    }
    std::string home() const { return (root_ / "home").string(); }
    std::string cwd() const { return (root_ / "work").string(); }

    fs::path root_, oldCwd_;
    std::optional<std::string> oldHome_;
};

struct PathCase {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // "~" = default path, "@/x" = cwd + "/x", else literal
};

TEST_F(ConfigPathTest, ResolvesTheNamedOrDefaultPath) {
    const PathCase cases[] = {
        {"no arguments", {}, "~"},
        {"relative -c", {"-c", "station.json"}, "@/station.json"},
        {"relative with dots", {"-config", "./a/../b//c.json"}, "@/b/c.json"},
        {"absolute is cleaned", {"-c", "/etc//x/../orva.json"}, "/etc/orva.json"},
        {"plain args before", {"one", "two", "-c", "/cfg/a.json"}, "/cfg/a.json"},
        {"plain args after", {"-c", "/cfg/a.json", "one", "two"}, "/cfg/a.json"},
        {"plain args between", {"one", "-c", "/cfg/a.json", "two", "-config", "/cfg/b.json"}, "/cfg/b.json"},
        {"last flag wins", {"-c", "/cfg/first.json", "--config", "/cfg/second.json"}, "/cfg/second.json"},
        {"equals form", {"-c=/cfg/eq.json"}, "/cfg/eq.json"},
        {"two dashes", {"--c", "/cfg/dd.json"}, "/cfg/dd.json"},
        {"two dashes and equals", {"--config=/cfg/dde.json"}, "/cfg/dde.json"},
        {"empty value is the default", {"-c="}, "~"},
        {"empty value after a path", {"-c", "/cfg/a.json", "-config", ""}, "~"},
        {"value may start with a dash", {"-c", "-x"}, "@/-x"},
        {"lone dash is a plain argument", {"-", "-c", "/cfg/a.json"}, "/cfg/a.json"},
        {"double dash is consumed and the next argument dropped", {"--", "-c", "/cfg/a.json"}, "~"},
        {"equals sign inside the value", {"-c=/cfg/a=b.json"}, "/cfg/a=b.json"},
    };
    for (const auto& c : cases) {
        auto got = app::resolveConfigPath(c.args);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
        std::string want = c.want;
        if (want == "~")
            want = home() + "/.orvalink.json";
        else if (want.starts_with("@"))
            want = cwd() + want.substr(1);
        EXPECT_EQ(*got, want) << c.name;
    }
}

TEST_F(ConfigPathTest, ReportsTheParserErrors) {
    // Messages about a flag name it with one dash and without its value, so "--verbose=1" is
    // reported as "-verbose". Syntax errors quote the whole argument, as with "---x".
    const struct {
        std::vector<std::string> args;
        const char* want;
    } cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--verbose=1"}, "flag provided but not defined: -verbose"},
        {{"plain", "-x"}, "flag provided but not defined: -x"},
        {{"-c", "/a.json", "plain", "-y"}, "flag provided but not defined: -y"},
        {{"-c"}, "flag needs an argument: -c"},
        {{"plain", "--config"}, "flag needs an argument: -config"},
        {{"-h"}, "flag: help requested"},
        {{"-help"}, "flag: help requested"},
        {{"--help"}, "flag: help requested"},
        {{"-h=1"}, "flag: help requested"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        auto got = app::resolveConfigPath(c.args);
        // The streamed *got is evaluated only when the assertion fails, which is exactly when a
        // value exists.
        ASSERT_FALSE(got.has_value()) << c.want << " gave " << *got;
        EXPECT_EQ(got.error().text(), c.want);
    }
}

TEST_F(ConfigPathTest, HomeFallsBackToThePasswordDatabase) {
    unsetenv("HOME");
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    auto got = app::defaultConfigPath();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // The expected path is cleaned too, because a home of "/" would otherwise give
    // "//.orvalink.json".
    EXPECT_EQ(*got, station::cleanPath(std::string(pw->pw_dir) + "/.orvalink.json"));
}

TEST_F(ConfigPathTest, VanishedWorkingDirectoryIsAConfigPathError) {
    // The directory is removed while the process is inside it, so the working directory can no
    // longer be looked up and a relative path has nothing to be joined to.
    fs::create_directory(root_ / "gone");
    fs::current_path(root_ / "gone");
    fs::remove(root_ / "gone");
    auto got = app::resolveConfigPath({"-c", "x.json"});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with("config path: ")) << got.error().text();
    // An absolute path needs no working directory.
    EXPECT_EQ(app::resolveConfigPath({"-c", "/x.json"}).value_or(""), "/x.json");
}

TEST(CleanPath, ResolvesDotsAndSlashes) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},       {"/", "/"},        {"//a//b/", "/a/b"},    {"/a/./b/../c", "/a/c"},
        {"/../a", "/a"}, {"a/../..", ".."}, {"../../a", "../../a"}, {"a/b/..", "a"},
        {"./", "."},
    };
    for (auto [in, want] : cases) EXPECT_EQ(station::cleanPath(in), want) << in;
}

TEST_F(ConfigPathTest, OpenStationReportedWritesTheErrorLine) {
    std::ostringstream sink;
    auto st = app::openStationReported({"-x"}, sink);
    ASSERT_FALSE(st.has_value());
    // The reported line ends with a newline, which the error's own text does not have.
    EXPECT_EQ(sink.str(), "flag provided but not defined: -x\n");
}

TEST_F(ConfigPathTest, OpenStationUsesTheAbsolutePath) {
    std::ostringstream sink;
    auto st = app::openStationReported({"plain", "-c", "sub/../orva.json"}, sink);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(sink.str(), "");
    // No file yet: the station waits for a configuration.
    EXPECT_TRUE((*st)->State().needsConfig);
    // The path was made absolute when the station opened: a Save after the working
    // directory changed still writes the file named then.
    fs::current_path(root_);
    ASSERT_TRUE((*st)->Save(station::testing::goodForm()).has_value());
    EXPECT_TRUE(fs::exists(cwd() + "/orva.json"));
    EXPECT_FALSE(fs::exists(root_ / "orva.json"));
}

}  // namespace
