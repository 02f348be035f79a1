// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// For tests of calls that block: the calling thread's kernel id, and a bounded wait until
// a thread is asleep in the kernel (blocked in the call under test), read from /proc.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace testing_support {

inline pid_t threadId() { return pid_t(::syscall(SYS_gettid)); }

inline bool asleep(pid_t tid, std::chrono::seconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), {});
        auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace testing_support
