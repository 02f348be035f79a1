// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Socket helpers of the peer: IP literals, printable addresses, readiness waits.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/errors/error.hpp"

namespace reflector::detail {

using Clock = std::chrono::steady_clock;

struct Addr {
    sockaddr_storage ss{};
    socklen_t len = 0;
};

// An IPv4 or IPv6 literal (IPv6 also in brackets) with a port; fails for names.
errors::Result<Addr> parseIP(const std::string& host, uint16_t port);
// "ip:port" or "[ip]:port".
std::string addrString(const sockaddr_storage& ss);
bool sameAddr(const sockaddr_storage& a, const sockaddr_storage& b);
// Waits until fd is ready for events or the deadline passes.
bool waitFd(int fd, short events, Clock::time_point deadline);

}  // namespace reflector::detail
