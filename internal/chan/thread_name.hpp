// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Names the calling thread, as `top -H`, `ps -L`, gdb and perf show it. The kernel keeps
// at most 15 characters; a longer name is cut rather than refused.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace chan {

inline void NameThread(const char* name) {
    constexpr size_t kMax = 15;
    std::string n(name, std::min(std::strlen(name), kMax));
    (void)pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace chan
