// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The signalling primitives across threads: a blocked Push ended by room or by done, an
// Event waking its waiters, tokens that absorb each other, and no lost wake-ups.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "internal/chan/chan.hpp"
#include "internal/chan/thread_name.hpp"
#include "internal/testing/asleep.hpp"

using namespace std::chrono_literals;

namespace {

using testing_support::asleep;
using testing_support::threadId;

}  // namespace

TEST(Queue, BoundedFirstInFirstOut) {
    chan::Queue<int> q(2);
    EXPECT_TRUE(q.TryPush(1));
    EXPECT_TRUE(q.TryPush(2));
    EXPECT_FALSE(q.TryPush(3));
    EXPECT_EQ(q.Size(), 2u);
    EXPECT_EQ(q.TryPop(), 1);
    EXPECT_TRUE(q.TryPush(4));
    EXPECT_EQ(q.TryPop(), 2);
    EXPECT_EQ(q.TryPop(), 4);
    EXPECT_FALSE(q.TryPop().has_value());
}

TEST(Queue, BlockedPushEndsWithRoomOrWithDone) {
    for (bool withDone : {false, true}) {
        SCOPED_TRACE(withDone ? "done closed" : "room made");
        chan::Queue<int> q(1);
        chan::Event done;
        ASSERT_TRUE(q.TryPush(1));
        std::atomic<pid_t> tid = 0;
        auto pushed = std::async(std::launch::async, [&] {
            tid = threadId();
            return q.Push(2, done);
        });
        while (tid == 0) std::this_thread::yield();
        ASSERT_TRUE(asleep(tid));
        if (withDone) {
            done.Close();
        } else {
            EXPECT_EQ(q.TryPop(), 1);
        }
        if (pushed.wait_for(5s) != std::future_status::ready) {
            done.Close();
            (void)q.TryPop();
            pushed.wait();
            FAIL() << "Push stayed blocked";
        }
        EXPECT_EQ(pushed.get(), !withDone);
        EXPECT_EQ(q.TryPop(), withDone ? std::optional<int>(1) : std::optional<int>(2));
        EXPECT_FALSE(q.TryPop().has_value());
    }
}

TEST(Event, CloseWakesWaitersAndSubscribersOnce) {
    chan::Event e;
    int calls = 0;
    auto sub = e.Subscribe([&] { ++calls; });
    std::atomic<pid_t> tid = 0;
    auto waited = std::async(std::launch::async, [&] {
        tid = threadId();
        e.Wait();
    });
    while (tid == 0) std::this_thread::yield();
    ASSERT_TRUE(asleep(tid));
    e.Close();
    e.Close();
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(e.Closed());
    EXPECT_EQ(calls, 1);
}

TEST(Signal, TokensAbsorbEachOther) {
    chan::Signal s;
    int calls = 0;
    auto sub = s.Subscribe([&] { ++calls; });
    EXPECT_TRUE(s.Put());
    EXPECT_FALSE(s.Put());
    EXPECT_TRUE(s.Pending());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(s.TryTake());
    EXPECT_FALSE(s.TryTake());
    sub.Reset();  // a reset subscription is called no more
    EXPECT_TRUE(s.Put());
    EXPECT_EQ(calls, 1);
}

// A change that lands while the waiter is checking its condition (after it looked, before
// it sleeps) must not be lost: the check itself makes the change here.
TEST(Waker, ANotifyDuringTheCheckIsNotLost) {
    chan::Waker w;
    bool changed = false;
    int checks = 0;
    auto waited = std::async(std::launch::async, [&] {
        w.WaitUntil([&] {
            if (++checks > 1) return changed;
            changed = true;
            w.Notify();
            return false;
        });
    });
    if (waited.wait_for(5s) != std::future_status::ready) {
        w.Notify();
        waited.wait();
        FAIL() << "the wake-up was lost";
    }
    EXPECT_EQ(checks, 2);
}

// A Bell rung from another thread wakes a task asleep in its waker; tokens absorb each
// other as a Signal's do, and a reset subscription is rung no more.
TEST(Bell, PutWakesTheSleepingSubscriber) {
    chan::Bell b;
    chan::Waker w;
    auto sub = b.Subscribe(w);
    std::atomic<pid_t> tid{0};
    auto waited = std::async(std::launch::async, [&] {
        tid = threadId();
        w.WaitUntil([&] { return b.TryTake(); });
    });
    while (tid == 0) std::this_thread::yield();
    ASSERT_TRUE(asleep(tid));
    EXPECT_TRUE(b.Put());
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "the bell did not wake the waiter";
    EXPECT_FALSE(b.Pending());

    EXPECT_TRUE(b.Put());
    EXPECT_FALSE(b.Put());
    EXPECT_TRUE(b.TryTake());
    EXPECT_FALSE(b.TryTake());
    sub.Reset();
    EXPECT_TRUE(b.Put());  // no waker to call: nothing to crash into
}

// Subscribers come and go (each waker on the stack of its round) while another thread
// rings without pause: ending a subscription waits for a ring in progress, so no ring
// reaches a waker that is gone (the sanitizer trees see it when one does).
TEST(Bell, EndingASubscriptionWaitsForARingInProgress) {
    chan::Bell b;
    std::atomic<bool> stop{false};
    std::thread ringer([&] {
        while (!stop.load()) {
            b.Put();
            b.TryTake();
        }
    });
    for (int round = 0; round < 20000; ++round) {
        chan::Waker w;
        auto sub = b.Subscribe(w);
        if (round % 64 == 0) std::this_thread::yield();
    }
    stop = true;
    ringer.join();
}

// A task waiting on its sources and a descriptor misses no Notify: each item pushed
// while it sleeps (some while datagrams arrive on the descriptor too) reaches it.
TEST(Waker, WaitingOnADescriptorTooLosesNoNotify) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    constexpr int kItems = 3000;
    chan::Queue<int> q(kItems);
    chan::Waker w;
    auto sub = q.Subscribe(w);
    std::atomic<bool> done{false};
    std::atomic<int> got{0}, datagrams{0};
    auto waiter = std::async(std::launch::async, [&] {
        bool readable = true;
        while (!done.load()) {
            w.WaitUntil(
                [&] {
                    if (q.TryPop()) return ++got, true;
                    while (readable) {
                        char c;
                        if (::recv(sv[1], &c, 1, 0) == 1) return ++datagrams, true;
                        readable = false;
                    }
                    return done.load();
                },
                sv[1], readable);
        }
    });
    int sent = 0, lost = -1;
    for (int i = 0; i < kItems && lost < 0; ++i) {
        if (i % 3 == 0) {
            const char c = 'x';
            if (::send(sv[0], &c, 1, 0) == 1) ++sent;
        }
        ASSERT_TRUE(q.TryPush(i));
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (got.load() <= i && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        if (got.load() <= i) lost = i;
    }
    done = true;
    w.Notify();
    const char c = 'x';  // and, should the Notify be lost too, the descriptor
    (void)::send(sv[0], &c, 1, 0);
    waiter.wait();
    EXPECT_EQ(lost, -1) << "item " << lost << " was not taken";
    EXPECT_GT(sent, 0);
    EXPECT_GT(datagrams.load(), 0) << "the descriptor woke the waiter";
    ::close(sv[0]);
    ::close(sv[1]);
}

// A name longer than the kernel keeps is cut to its first 15 characters; the call
// refuses it otherwise and the thread keeps its old name.
TEST(NameThread, NamesTheCallingThreadCutToWhatTheKernelKeeps) {
    struct Case {
        const char* given;
        const char* shown;
    };
    for (const Case c : {Case{"orva-clock", "orva-clock"}, Case{"orva-0123456789ab", "orva-0123456789"}}) {
        std::string shown;
        std::thread([&] {
            chan::NameThread(c.given);
            char buf[32] = {};
            ASSERT_EQ(pthread_getname_np(pthread_self(), buf, sizeof buf), 0);
            shown = buf;
        }).join();
        EXPECT_EQ(shown, c.shown) << c.given;
    }
}
