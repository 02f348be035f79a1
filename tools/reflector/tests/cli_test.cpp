// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The orvalink-reflector program: it reports where it listens, serves a login, keeps its
// CA across restarts, exits 0 on SIGTERM and refuses bad flags.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "tools/reflector/tests/client.hpp"

namespace {

using namespace reflector;
using namespace rtest;

// Runs the reflector binary as a child process with its stdout piped back. The constructor blocks
// until the first output line or end of file, so the port can be read right after construction.
// The destructor kills and reaps a child that a failed ASSERT left running.
struct Program {
    pid_t pid = -1;
    FILE* out = nullptr;
    std::string firstLine;

    explicit Program(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            // Descriptor 1 becomes a second handle on the pipe's write end, so both original
            // descriptors can be closed before the exec.
            dup2(fds[1], 1);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv{const_cast<char*>(ORVALINK_REFLECTOR_BIN)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit skips the atexit handlers and stdio buffers
            // copied from the test process, and 127 differs from the 0, 1 and 2 the tests expect.
            _exit(127);
        }
        // While the parent still held a write end, fgets would never see end of file from a child
        // that exits without printing.
        close(fds[1]);
        out = fdopen(fds[0], "r");
        char buf[512];
        if (out && fgets(buf, sizeof buf, out)) firstLine = buf;
    }
    uint16_t port() const {
        std::smatch m;
        // No match, including an empty first line, gives 0, which the tests take as a failed
        // start.
        if (!std::regex_search(firstLine, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+) )"))) return 0;
        return uint16_t(std::stoi(m[1]));
    }
    // Sends sig (if any) and returns the exit status.
    int Finish(int sig) {
        if (sig) kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        if (out) fclose(out);
        // A null out also marks the child as reaped, so the destructor does not signal or wait for
        // the pid again.
        out = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~Program() {
        if (out) Finish(SIGKILL);
    }
};

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/reflector-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string root;
};

TEST_F(Cli, ServesALoginKeepsItsCAAndStopsCleanly) {
    std::vector<std::string> args{"--listen",  "127.0.0.1:0", "--key",      "*=s=1",       "--key",
                                  "n0call=k2", "--ca-dir",    root + "/ca", "--heartbeat", "0"};
    Bytes digest;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Program p(args);
        uint16_t port = p.port();
        ASSERT_NE(port, 0) << p.firstLine;
        {
            TcpClient c(port);
            EXPECT_NE(loginV2(c, "N0CALL", "k2"), 0);
            TcpClient d(port);
            EXPECT_NE(loginV2(d, "N1XYZ", "s=1"), 0);
            TcpClient v3(port);
            v3.Send(kMsgVersion, Build().u16(3).u16(0).b);
            auto info = v3.Expect(kMsgCAInfo);
            ASSERT_TRUE(info);
            if (run == 0) digest = info->payload;
            EXPECT_EQ(info->payload, digest);  // the same CA after the restart
        }
        EXPECT_EQ(p.Finish(SIGTERM), 0);
    }
}

TEST_F(Cli, RefusesBadFlags) {
    const std::vector<std::string> cases[] = {
        {"--key", "x"},                                 // no --listen
        {"--listen", "127.0.0.1"},                      // no port
        {"--listen", "127.0.0.1:70000"},                // port out of range
        {"--listen", "127.0.0.1:0", "--bogus", "1"},    // unknown flag
        {"--listen", "127.0.0.1:0", "--echo", "nine"},  // not a number
        {"--listen", "127.0.0.1:0", "--jitter", "-5"},  // negative delay
        {"--listen", "127.0.0.1:0", "--loss", "1.5"},   // not a share
        {"--listen", "127.0.0.1:0", "--loss", "3%"},    // not a number
        {"--listen", "127.0.0.1:0", "--seed", "x"},     // not a number
    };
    for (const auto& args : cases) {
        Program p(args);
        EXPECT_EQ(p.Finish(0), 2) << args.back();
    }
    Program p({"--listen", "localhost:0", "--ca-dir", root + "/ca"});  // not an IP literal
    EXPECT_EQ(p.Finish(0), 1);
}

TEST_F(Cli, TakesNetworkConditions) {
    Program p({"--listen", "127.0.0.1:0", "--ca-dir", root + "/ca", "--jitter", "30", "--loss", "0.01", "--seed", "3"});
    EXPECT_NE(p.port(), 0) << p.firstLine;
    EXPECT_EQ(p.Finish(SIGTERM), 0);
}

}  // namespace
