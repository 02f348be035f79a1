// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Sockets whose blocked calls are ended from another thread: a read deadline, Close, a
// cancelled dial; and how a read reports the end of the stream.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "internal/net/net.hpp"
#include "internal/testing/asleep.hpp"

using namespace std::chrono_literals;

namespace {

using testing_support::asleep;
using testing_support::threadId;

// Runs f on its own thread and waits until that thread is blocked.
template <class F>
auto blocked(F f) {
    std::atomic<pid_t> tid = 0;
    auto fut = std::async(std::launch::async, [&tid, f] {
        tid = threadId();
        return f();
    });
    while (tid == 0) std::this_thread::yield();
    EXPECT_TRUE(asleep(tid)) << "the call did not block";
    return fut;
}

// Waits (bounded) for a blocked call to end; if it does not, unstick() frees the thread so
// that the test fails instead of hanging.
template <class Fut, class Unstick>
bool ends(Fut& f, Unstick unstick) {
    if (f.wait_for(5s) == std::future_status::ready) return true;
    unstick();
    f.wait();
    return false;
}

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(int backlog = 8) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, backlog) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// A connected pair: the station's side as a TcpConn, the other as a plain descriptor.
struct Pair {
    Listener l;
    std::shared_ptr<net::TcpConn> conn;
    int other = -1;
    Pair() {
        net::DialCanceller c;
        auto d = net::dialTCP(l.address(), c);
        if (d) conn = *d;
        other = ::accept(l.fd, nullptr, nullptr);
    }
    ~Pair() {
        if (other >= 0) ::close(other);
    }
};

}  // namespace

TEST(TcpConn, ReadDeadlineWakesABlockedReadAndClearingItKeepsTheConnection) {
    Pair p;
    ASSERT_TRUE(p.conn);
    uint8_t b[4];
    auto r = blocked([&] { return p.conn->Read(b); });
    p.conn->SetReadDeadlineNow();
    ASSERT_TRUE(ends(r, [&] { ::send(p.other, "x", 1, 0); })) << "the deadline did not wake the read";
    auto got = r.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(net::errTimeout()));
    EXPECT_FALSE(p.conn->Closed());

    // Cleared: a blocked read is woken, looks again and goes on waiting for data.
    p.conn->ClearReadDeadline();
    auto r2 = blocked([&] { return p.conn->ReadFull(std::span<uint8_t>(b, 2)); });
    p.conn->ClearReadDeadline();
    EXPECT_EQ(r2.wait_for(50ms), std::future_status::timeout) << "a cleared deadline ended the read";
    ASSERT_EQ(::send(p.other, "hi", 2, 0), 2);
    ASSERT_TRUE(ends(r2, [&] { ::shutdown(p.other, SHUT_WR); }));
    EXPECT_TRUE(r2.get());
    EXPECT_EQ(std::string(b, b + 2), "hi");
}

TEST(TcpConn, CloseFromAnotherThreadEndsABlockedRead) {
    Pair p;
    ASSERT_TRUE(p.conn);
    uint8_t b[4];
    auto r = blocked([&] { return p.conn->Read(b); });
    p.conn->Close();
    ASSERT_TRUE(ends(r, [&] { ::shutdown(p.other, SHUT_WR); })) << "Close did not wake the read";
    auto got = r.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(net::errClosed()));
    EXPECT_FALSE(p.conn->WriteAll(std::span<const uint8_t>(b, 1)));
}

TEST(TcpConn, EndOfStreamBeforeAndInsideARead) {
    for (size_t sent : {0u, 2u}) {
        SCOPED_TRACE(sent);
        Pair p;
        ASSERT_TRUE(p.conn);
        ASSERT_EQ(::send(p.other, "ab", sent, 0), ssize_t(sent));
        ::shutdown(p.other, SHUT_WR);
        uint8_t b[4];
        auto s = p.conn->ReadFull(b);
        ASSERT_FALSE(s);
        if (sent == 0) {
            EXPECT_TRUE(s.error().Is(net::errEOF()));
        } else {
            EXPECT_FALSE(s.error().Is(net::errEOF()));
            EXPECT_EQ(s.error().text(), "unexpected EOF");
        }
    }
}

TEST(UdpSocket, CloseFromAnotherThreadEndsABlockedReceive) {
    auto sock = net::UdpSocket::Bind(*net::Addr::Parse("127.0.0.1", 0));
    ASSERT_TRUE(sock);
    uint8_t b[16];
    auto r = blocked([&] {
        std::optional<net::Addr> from;
        return (*sock)->RecvFrom(b, from);
    });
    (*sock)->Close();
    auto to = (*sock)->LocalAddr();
    ASSERT_TRUE(ends(r, [&] {
        auto other = net::UdpSocket::Bind(*net::Addr::Parse("127.0.0.1", 0));
        (void)(*other)->SendTo(std::span<const uint8_t>(b, 1), to);
    })) << "Close did not wake the receive";
    auto got = r.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(net::errClosed()));
}

TEST(DialCancel, EndsADialThatHangsWithTheReason) {
    // A full accept queue drops the next handshake, so that dial hangs.
    Listener l(0);
    ASSERT_NE(l.port, 0);
    int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.port);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    pollfd pf{l.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 5000), 1);

    const errors::Error why("given up");
    net::DialCanceller c;
    auto r = blocked([&] { return net::dialTCP(l.address(), c); });
    c.Cancel(why);
    c.Cancel(errors::Error("later"));  // the first reason stays
    ASSERT_TRUE(ends(r, [&] { ::close(std::exchange(l.fd, -1)); })) << "Cancel did not end the dial";
    auto got = r.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(why)) << got.error().text();

    // Cancelled before it starts: the dial does not even try.
    auto again = net::dialTCP(l.address(), c);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(why));
    ::close(filler);
}
