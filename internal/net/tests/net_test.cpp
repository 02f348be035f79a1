// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Dialing: name resolution inside the dial's cancellation, with a resolver that is set
// for the test (one that answers, one that never does).
#include "internal/net/net.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>

namespace {

using namespace std::chrono_literals;

// A resolver that blocks until released, then answers with `answer`.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    // Both flags change under mu. called is set by the resolver and awaited by the test, open the
    // other way round.
    bool called = false, open = false;
    std::vector<net::Addr> answer;

    // The returned function holds a shared pointer to the gate because it runs on a detached
    // thread that can outlive both the dial and the fixture.
    net::Resolver resolver(std::shared_ptr<Gate> self) {
        return [self](const std::string&, const std::string&) -> errors::Result<std::vector<net::Addr>> {
            std::unique_lock l(self->mu);
            self->called = true;
            self->cv.notify_all();
            self->cv.wait(l, [&] { return self->open; });
            return self->answer;
        };
    }
    // Gives up after five seconds and returns false, so a dial that never asks the resolver fails
    // the test instead of hanging it.
    bool waitCalled() {
        std::unique_lock l(mu);
        return cv.wait_for(l, 5s, [&] { return called; });
    }
    void release() {
        std::lock_guard l(mu);
        open = true;
        cv.notify_all();
    }
};

struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    Listener() {
        // Port 0 lets the kernel pick a free port, which getsockname then reveals.
        auto a = *net::Addr::Parse("127.0.0.1", 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        sockaddr_in got{};
        socklen_t len = sizeof got;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
        port = ntohs(got.sin_port);
    }
    ~Listener() { ::close(fd); }
};

// Threads of this process.
size_t threads() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

struct Dial : ::testing::Test {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    void SetUp() override { net::setResolver(gate->resolver(gate)); }
    void TearDown() override {
        gate->release();
        net::setResolver(nullptr);
    }
};

}  // namespace

TEST_F(Dial, HostNamesGoThroughTheResolver) {
    Listener l;
    gate->answer = {*net::Addr::Parse("127.0.0.1", l.port)};
    gate->release();
    net::DialCanceller cancel;
    auto c = net::dialTCP("reflector.test:" + std::to_string(l.port), cancel);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ((*c)->RemoteAddr().port(), l.port);
    EXPECT_TRUE(gate->called);
}

TEST_F(Dial, CancelEndsTheDialWhileTheResolverIsSilent) {
    net::DialCanceller cancel;
    auto dial = std::async(std::launch::async, [&] { return net::dialTCP("reflector.test:7000", cancel); });
    ASSERT_TRUE(gate->waitCalled());
    cancel.Cancel(net::errTimeout());
    ASSERT_EQ(dial.wait_for(5s), std::future_status::ready) << "the dial waited for the resolver";
    auto c = dial.get();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(net::errTimeout())) << c.error().text();
    EXPECT_EQ(c.error().text(), "dial tcp reflector.test:7000: i/o timeout");
}

TEST_F(Dial, NumericAddressesAreNotResolved) {
    Listener l;
    net::DialCanceller cancel;
    auto c = net::dialTCP("127.0.0.1:" + std::to_string(l.port), cancel);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_FALSE(gate->called);
}

// Dials abandoned while the resolver hangs: a retry for the same host waits for the
// resolution still pending instead of starting another, and other hosts are capped, so
// no number of retries grows the thread count.
TEST_F(Dial, AbandonedDialsDoNotPileUpResolverThreads) {
    auto abandon = [](const std::string& address) {
        net::DialCanceller cancel;
        auto dial = std::async(std::launch::async, [&] { return net::dialTCP(address, cancel); });
        cancel.Cancel(net::errTimeout());
        return dial.get();
    };
    ASSERT_FALSE(abandon("reflector.test:7000"));
    ASSERT_TRUE(gate->waitCalled());
    const size_t before = threads();
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(abandon("reflector.test:7000"));
    EXPECT_EQ(threads(), before);
    for (int i = 0; i < 40; ++i) {
        auto c = abandon("host" + std::to_string(i) + ".test:7000");
        ASSERT_FALSE(c);
    }
    EXPECT_LE(threads(), before + net::kMaxResolutions);
}

// Two dials of one host share its one resolution, and both get its answer; a later dial
// resolves afresh.
TEST_F(Dial, DialsOfOneHostShareItsPendingResolution) {
    Listener l;
    gate->answer = {*net::Addr::Parse("127.0.0.1", l.port)};
    std::atomic<int> calls = 0;
    net::setResolver([g = gate, &calls](const std::string& h, const std::string& p) {
        ++calls;
        return g->resolver(g)(h, p);
    });
    const std::string address = "reflector.test:" + std::to_string(l.port);
    net::DialCanceller c1, c2;
    auto d1 = std::async(std::launch::async, [&] { return net::dialTCP(address, c1); });
    ASSERT_TRUE(gate->waitCalled());
    auto d2 = std::async(std::launch::async, [&] { return net::dialTCP(address, c2); });
    EXPECT_EQ(d2.wait_for(100ms), std::future_status::timeout);
    gate->release();
    auto r1 = d1.get();
    auto r2 = d2.get();
    EXPECT_TRUE(r1) << r1.error().text();
    EXPECT_TRUE(r2) << r2.error().text();
    EXPECT_EQ(calls, 1);
    net::DialCanceller c3;
    EXPECT_TRUE(net::dialTCP(address, c3));
    EXPECT_EQ(calls, 2);
}
