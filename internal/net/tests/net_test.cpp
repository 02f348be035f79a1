// Dialing: name resolution inside the dial's cancellation, with a resolver that is set
// for the test (one that answers, one that never does).
#include "internal/net/net.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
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

struct Dial : ::testing::Test {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    void SetUp() override { net::SetResolver(gate->resolver(gate)); }
    void TearDown() override {
        // Lets a resolver thread still waiting at the gate finish; it would otherwise sleep until
        // the process ends.
        gate->release();
        net::SetResolver(nullptr);
    }
};

}  // namespace

TEST_F(Dial, HostNamesGoThroughTheResolver) {
    Listener l;
    gate->answer = {*net::Addr::Parse("127.0.0.1", l.port)};
    // Opened in advance, so the resolver answers without waiting.
    gate->release();
    net::DialCanceller cancel;
    auto c = net::DialTCP("reflector.test:" + std::to_string(l.port), cancel);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ((*c)->RemoteAddr().port(), l.port);
    EXPECT_TRUE(gate->called);
}

TEST_F(Dial, CancelEndsTheDialWhileTheResolverIsSilent) {
    net::DialCanceller cancel;
    auto dial = std::async(std::launch::async, [&] { return net::DialTCP("reflector.test:7000", cancel); });
    // Makes sure the cancellation arrives during the lookup and not before it. The gate stays shut
    // until TearDown, so only Cancel can end this dial.
    ASSERT_TRUE(gate->waitCalled());
    cancel.Cancel(net::errTimeout());
    ASSERT_EQ(dial.wait_for(5s), std::future_status::ready) << "the dial waited for the resolver";
    auto c = dial.get();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(net::errTimeout())) << c.error().text();
    EXPECT_EQ(c.error().text(), "dial tcp reflector.test:7000: i/o timeout");
}

// The gate is shut here too, so a dial that did ask the resolver would not get an answer.
TEST_F(Dial, NumericAddressesAreNotResolved) {
    Listener l;
    net::DialCanceller cancel;
    auto c = net::DialTCP("127.0.0.1:" + std::to_string(l.port), cancel);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_FALSE(gate->called);
}
