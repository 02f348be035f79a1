// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The real orvalink program as a child process: start-up failures are one line on
// standard error and exit status 1, with no usage text and no window.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string drain(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// Runs the program with args; env entries "NAME=" remove NAME, others are added.
Outcome runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& x : env) replaced |= entry.starts_with(x.substr(0, x.find('=') + 1));
        if (!replaced) envs.push_back(entry);
    }
    for (const auto& x : env)
        if (x.back() != '=') envs.push_back(x);
    std::vector<char*> argv{const_cast<char*>(ORVALINK_BIN)}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, ORVALINK_BIN, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    Outcome r;
    if (rc != 0) return r;
    std::thread t([&] { r.out = drain(out[0]); });
    r.err = drain(err[0]);
    t.join();
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}

TEST(Program, CommandLineErrorsAreOneLineAndStatusOne) {
    const struct {
        std::vector<std::string> args;
        const char* want;
    } cases[] = {
        {{"-x"}, "flag provided but not defined: -x\n"},
        {{"plain", "-c"}, "flag needs an argument: -c\n"},
        {{"-help"}, "flag: help requested\n"},
    };
    for (const auto& c : cases) {
        // No display either: the program must fail before it would need one.
        Outcome r = runProgram(c.args, {"DISPLAY=", "WAYLAND_DISPLAY="});
        EXPECT_EQ(r.status, 1) << c.want;
        EXPECT_EQ(r.err, c.want);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Program, NoDisplayIsAShellFailure) {
    auto dir = std::filesystem::temp_directory_path() / ("orvalink-cli-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // GTK's own allocations at a failed start are no concern of this test (sanitizer builds).
    Outcome r = runProgram({"-c", (dir / "none.json").string()},
                           {"DISPLAY=", "WAYLAND_DISPLAY=", "ASAN_OPTIONS=detect_leaks=0"});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open the display\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
