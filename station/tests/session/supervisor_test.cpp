// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The supervisor on its own, with a host that stands for the station's side and a
// station (not running its own supervisor) as the sessions' host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/testing/loopback.hpp"
#include "station/supervisor.hpp"
#include "station/tests/session/harness.hpp"

using namespace testing_session;

namespace {

// A loopback port that listens and never accepts: a dial to it completes in the kernel
// and stays in the backlog, where the test sees it.
class Listener {
public:
    Listener() : fd_(testing_support::listenLoopback(4, port_)) {
        if (fd_ < 0) throw std::runtime_error("listener");
    }
    ~Listener() { ::close(fd_); }
    uint16_t port() const { return port_; }
    // Whether a connection waits to be accepted, waiting up to `limit`.
    bool dialed(std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, int(limit.count())) == 1;
    }

private:
    uint16_t port_ = 0;  // before fd_, which sets it
    int fd_ = -1;
};

// The station's side: hands out the dial targets in turn and counts the reports.
class Host : public station::SupervisorHost {
public:
    std::function<void(int)> onDialing;  // called with the dial's number, from 0
    std::vector<station::DialTarget> targets;
    std::atomic<int> dials{0}, unreachables{0}, redials{0}, ends{0};

    std::optional<station::DialTarget> dialing() override {
        const int n = dials++;
        if (onDialing) onDialing(n);
        return targets[std::min<size_t>(size_t(n), targets.size() - 1)];
    }
    bool waitChange(std::stop_token) override { return false; }
    void unreachable(const std::string&) override { ++unreachables; }
    void redialing() override { ++redials; }
    bool ended(const station::SessionEnd&) override {
        ++ends;
        return true;
    }
};

}  // namespace

// A Reconnect (a Save of new connection settings) that lands while the dial is being set
// up, after the epoch was read and with the settings being read, supersedes that dial
// before it is made: only the new settings are dialled.
TEST(Supervisor, ReconnectDuringDialSetupDialsOnlyTheNewSettings) {
    TempDir tmp;
    Listener old, fresh;
    TestStation sessions(tmp.path / "a", fresh.port(), StationConfig{});
    Host host;
    host.targets = {{"127.0.0.1", old.port(), 2}, {"127.0.0.1", fresh.port(), 2}};
    station::Supervisor supervisor(host, sessions.st(), sessions.clock());
    host.onDialing = [&](int n) {
        if (n == 0) supervisor.Reconnect();
    };
    {
        std::jthread run([&](std::stop_token t) { (void)supervisor.Run(t); });
        EXPECT_TRUE(fresh.dialed(std::chrono::milliseconds(5000)));
    }  // stops the session waiting for its login and the loop
    EXPECT_FALSE(old.dialed(std::chrono::milliseconds(0))) << "the superseded settings were dialled";
    EXPECT_EQ(host.dials.load(), 2);
    EXPECT_EQ(supervisor.Reconnects(), 1u);
    EXPECT_EQ(host.unreachables.load() + host.redials.load() + host.ends.load(), 0);
}
