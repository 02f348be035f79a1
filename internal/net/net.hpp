// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Blocking TCP and UDP sockets whose blocked calls can be interrupted from another
// task: Close() ends every pending and later call, and a read deadline "now" makes a
// pending read fail with a time-out without closing the connection (the TLS hand-over
// uses that to take the reader off the raw stream).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/errors/error.hpp"
#include "internal/locks/mutex.hpp"

namespace net {

// The error of a call interrupted by a deadline.
const errors::Error& errTimeout();
// The error of a call on a closed socket.
const errors::Error& errClosed();
// The end of the stream before any byte of a read.
const errors::Error& errEOF();

// An IP address with a port.
struct Addr {
    sockaddr_storage ss{};
    socklen_t len = 0;

    static std::optional<Addr> FromSockaddr(const sockaddr* sa, socklen_t len);
    // A numeric IPv4 or IPv6 address (no brackets) and a port.
    static std::optional<Addr> Parse(const std::string& ip, uint16_t port);
    bool valid() const { return len != 0; }
    bool isIPv6() const { return ss.ss_family == AF_INET6; }
    std::string ip() const;
    uint16_t port() const;
    Addr withPort(uint16_t p) const;
    bool sameIP(const Addr& o) const;
    bool operator==(const Addr& o) const { return sameIP(o) && port() == o.port(); }
    std::string String() const;  // "ip:port" or "[ip]:port"
};

// A wake-up source that a blocked call can poll beside its socket.
class Interrupter {
public:
    Interrupter();
    ~Interrupter();
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;
    void Fire();
    void Drain();
    int fd() const { return fd_; }

private:
    int fd_;
};

class TcpConn {
public:
    // Takes ownership of a connected socket.
    explicit TcpConn(int fd);
    ~TcpConn();
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    // Reads at least one byte; 0 bytes is never returned: the end of the stream is errEOF.
    errors::Result<size_t> Read(std::span<uint8_t> buf);
    // Reads exactly buf.size() bytes. An end of stream before the first byte gives
    // errEOF, after some bytes "unexpected EOF".
    errors::Status ReadFull(std::span<uint8_t> buf);
    errors::Status WriteAll(std::span<const uint8_t> buf);

    // Pending and later reads fail with errTimeout until ClearReadDeadline.
    void SetReadDeadlineNow();
    void ClearReadDeadline();
    // Reads and writes fail with errTimeout (aborts a handshake in progress).
    void SetDeadlineNow();
    // Idempotent; wakes every blocked call. The descriptor is released by the destructor.
    void Close();
    bool Closed() const { return closed_.load(); }

    const Addr& RemoteAddr() const { return remote_; }
    const Addr& LocalAddr() const { return local_; }

private:
    errors::Status waitFor(short events, const std::atomic<bool>& deadline);
    int fd_;
    Interrupter wake_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> readDeadline_{false};
    std::atomic<bool> writeDeadline_{false};
    Addr remote_, local_;
};

// Cancels a dialTCP in progress from another task.
class DialCanceller {
public:
    void Cancel(const errors::Error& why);
    std::optional<errors::Error> reason() const;
    Interrupter& interrupter() { return wake_; }

private:
    Interrupter wake_;
    mutable locks::Mutex mu_;
    std::optional<errors::Error> why_ ORVA_GUARDED_BY(mu_);
};

// Turns a host and a port into addresses, blocking: the system resolver unless a test
// sets another.
using Resolver = std::function<errors::Result<std::vector<Addr>>(const std::string& host, const std::string& port)>;
// The resolver of later dials; an empty one restores the system resolver.
void setResolver(Resolver r);

// At most this many host names are resolved at once (each on a task of its own).
inline constexpr size_t kMaxResolutions = 4;

// Dials "host:port" or "[v6]:port". A host name is resolved on a task of its own, so that
// the canceller ends the dial while the resolver is still at work (its late answer is
// dropped). A dial of a host whose resolution is still pending waits for that one
// instead of starting another, so abandoned dials of a hanging resolver leave at most
// one task per host behind; past kMaxResolutions pending hosts a dial fails at once.
errors::Result<std::shared_ptr<TcpConn>> dialTCP(const std::string& address, DialCanceller& cancel);

class UdpSocket {
public:
    // An unconnected socket bound to local (port 0 lets the system choose).
    static errors::Result<std::shared_ptr<UdpSocket>> Bind(const Addr& local);
    ~UdpSocket();
    errors::Status SendTo(std::span<const uint8_t> data, const Addr& to);
    // Blocks until a datagram arrives (cut to buf.size()) or the socket is closed.
    errors::Result<size_t> RecvFrom(std::span<uint8_t> buf, std::optional<Addr>& from);
    // A datagram if one is waiting (cut to buf.size()); nothing if none is. For a task
    // that polls Fd() itself.
    errors::Result<std::optional<size_t>> TryRecvFrom(std::span<uint8_t> buf, std::optional<Addr>& from);
    int Fd() const { return fd_; }
    void Close();
    bool Closed() const { return closed_.load(); }
    Addr LocalAddr() const;

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    int fd_;
    Interrupter wake_;
    std::atomic<bool> closed_{false};
};

}  // namespace net
