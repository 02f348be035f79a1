// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "internal/net/net.hpp"
#include "internal/chan/thread_name.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

namespace net {

using errors::Error;
using errors::fail;
using errors::Result;
using errors::Status;

// These error functions each return a reference to one object built on first use, so callers can
// test a failure against it with Is and do not depend on the order of static initialisation.
const Error& errTimeout() {
    static const Error e("i/o timeout");
    return e;
}
const Error& errClosed() {
    static const Error e("use of closed network connection");
    return e;
}
const Error& errEOF() {
    static const Error e("EOF");
    return e;
}

// Other families, such as AF_UNIX, are refused, because the accessors below only know how to read
// IPv4 and IPv6 layouts. The bytes are copied, so the source may be freed afterwards.
std::optional<Addr> Addr::FromSockaddr(const sockaddr* sa, socklen_t len) {
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) return std::nullopt;
    Addr a;
    std::memcpy(&a.ss, sa, std::min<size_t>(len, sizeof a.ss));
    a.len = len;
    return a;
}

// Both pointers view the same zeroed storage. The family and port are written only after inet_pton
// accepts the text, and a host name matches neither form, which is how resolve() tells names from
// numeric addresses.
std::optional<Addr> Addr::Parse(const std::string& ip, uint16_t port) {
    Addr a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a.len = sizeof(sockaddr_in);
        return a;
    }
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a.len = sizeof(sockaddr_in6);
        return a;
    }
    return std::nullopt;
}

// Gives an empty string for an Addr without a family, such as the one sockName returns on failure.
std::string Addr::ip() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    } else if (ss.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    }
    return buf;
}

uint16_t Addr::port() const {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

Addr Addr::withPort(uint16_t p) const {
    Addr a = *this;
    if (a.ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port = htons(p);
    if (a.ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port = htons(p);
    return a;
}

bool Addr::sameIP(const Addr& o) const {
    if (ss.ss_family != o.ss.ss_family) return false;
    if (ss.ss_family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(&o.ss)->sin_addr, sizeof(in_addr)) == 0;
    }
    if (ss.ss_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&o.ss)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

std::string Addr::String() const {
    std::string out;
    if (isIPv6()) {
        out += '[';
        out += ip();
        out += ']';
    } else {
        out = ip();
    }
    out += ':';
    out += std::to_string(port());
    return out;
}

// The eventfd holds a counter: Fire adds one, which makes the descriptor readable, and Drain reads
// it back to zero. Three fires before one drain therefore merge into a single wake-up. Being
// non-blocking, a drain with nothing pending returns at once.
Interrupter::Interrupter() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
Interrupter::~Interrupter() {
    if (fd_ >= 0) ::close(fd_);
}
void Interrupter::Fire() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}
void Interrupter::Drain() {
    uint64_t v;
    [[maybe_unused]] auto n = ::read(fd_, &v, sizeof v);
}

namespace {

// Returns an empty Addr, with valid() false and port 0, when the socket has no such name, for
// instance when the peer has already gone.
Addr sockName(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0) return Addr{};
    return Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(Addr{});
}

// TcpConn depends on this: on a blocking descriptor recv or send would sleep in the kernel, where
// firing wake_ does not reach it.
void setNonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

// Both addresses are read once here, so RemoteAddr and LocalAddr still answer after the connection
// has ended. TCP_NODELAY sends small writes at once instead of holding them back to be merged.
TcpConn::TcpConn(int fd) : fd_(fd) {
    setNonBlocking(fd_);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    remote_ = sockName(fd_, true);
    local_ = sockName(fd_, false);
}

TcpConn::~TcpConn() { ::close(fd_); }

Status TcpConn::waitFor(short events, const std::atomic<bool>& deadline) {
    for (;;) {
        if (closed_.load()) return fail(errClosed());
        if (deadline.load()) return fail(errTimeout());
        pollfd p[2] = {{fd_, events, 0}, {wake_.fd(), POLLIN, 0}};
        int rc = ::poll(p, 2, -1);
        if (rc < 0 && errno != EINTR) return fail(Error::FromErrno(errno));
        if (closed_.load()) return fail(errClosed());
        if (deadline.load()) return fail(errTimeout());
        if (p[0].revents != 0) return {};
        if (p[1].revents != 0) wake_.Drain();  // a cleared deadline; look again
    }
}

Result<size_t> TcpConn::Read(std::span<uint8_t> buf) {
    for (;;) {
        if (closed_.load()) return fail(errClosed());
        if (readDeadline_.load()) return fail(errTimeout());
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return fail(errEOF());
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::FromErrno(errno));
        if (auto s = waitFor(POLLIN, readDeadline_); !s) return std::unexpected(s.error());
    }
}

Status TcpConn::ReadFull(std::span<uint8_t> buf) {
    static const Error unexpected("unexpected EOF");
    size_t got = 0;
    while (got < buf.size()) {
        auto n = Read(buf.subspan(got));
        if (!n) {
            if (n.error().Is(errEOF()) && got > 0) return fail(unexpected);
            return std::unexpected(n.error());
        }
        got += *n;
    }
    return {};
}

Status TcpConn::WriteAll(std::span<const uint8_t> buf) {
    size_t done = 0;
    while (done < buf.size()) {
        if (closed_.load()) return fail(errClosed());
        if (writeDeadline_.load()) return fail(errTimeout());
        ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::FromErrno(errno));
        if (auto s = waitFor(POLLOUT, writeDeadline_); !s) return s;
    }
    return {};
}

void TcpConn::SetReadDeadlineNow() {
    readDeadline_ = true;
    wake_.Fire();
}
void TcpConn::ClearReadDeadline() {
    readDeadline_ = false;
    wake_.Fire();  // a waiter re-checks the flags and goes back to waiting
}
void TcpConn::SetDeadlineNow() {
    readDeadline_ = true;
    writeDeadline_ = true;
    wake_.Fire();
}
void TcpConn::Close() {
    // exchange lets only the first caller go on. The descriptor stays open until the destructor,
    // so its number cannot be reused for another file while a woken call still holds it.
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    wake_.Fire();
}

// Only the first reason is kept, and it is stored before the fire so that a woken dial finds it.
// Nothing drains this interrupter and the reason is never cleared, so a canceller serves later
// dials only as cancelled.
void DialCanceller::Cancel(const Error& why) {
    {
        locks::MutexLock l(mu_);
        if (why_) return;
        why_ = why;
    }
    wake_.Fire();
}
std::optional<Error> DialCanceller::reason() const {
    locks::MutexLock l(mu_);
    return why_;
}

namespace {

// Splits "host:port" / "[v6]:port".
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
    // "[::1]:80" gives host "::1" and port "80": the bracket closes at index 4, a colon must
    // follow at 5, and the port starts at 6.
    if (!address.empty() && address[0] == '[') {
        auto close = address.find(']');
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
        return true;
    }
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // A colon left in the host means an IPv6 address without brackets, where the port cannot be
    // told apart: "::1:80" is refused.
    return host.find(':') == std::string::npos;
}

Result<int> connectOne(const Addr& a, DialCanceller& cancel) {
    int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(Error::FromErrno(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) == 0) return fd;
    if (errno != EINPROGRESS) {
        int e = errno;
        ::close(fd);
        return fail(Error::FromErrno(e));
    }
    for (;;) {
        if (auto why = cancel.reason()) {
            ::close(fd);
            return fail(*why);
        }
        pollfd p[2] = {{fd, POLLOUT, 0}, {cancel.interrupter().fd(), POLLIN, 0}};
        int rc = ::poll(p, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (auto why = cancel.reason()) {
            ::close(fd);
            return fail(*why);
        }
        if (p[0].revents != 0) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
        ::close(fd);
        return fail(Error::FromErrno(soerr));
    }
    return fd;
}

Result<std::vector<Addr>> systemResolve(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return fail(Error(gai_strerror(rc)));
    std::vector<Addr> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (auto a = Addr::FromSockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(*a);
    }
    freeaddrinfo(res);
    return out;
}

// A resolution in progress: the resolver's task fills it and fires wake; the dials that
// wait for it may have given up by then, and whichever ends last frees it.
struct Resolution {
    Interrupter wake;
    locks::Mutex mu;
    std::optional<Result<std::vector<Addr>>> result ORVA_GUARDED_BY(mu);
};

// The resolver seam and the resolutions still pending, by host and port. An entry
// leaves when its task has its answer; setResolver forgets them all (a test's resolver
// that hangs is not joined by the next test's dials).
locks::Mutex resolverMu;
Resolver& resolverLocked() ORVA_REQUIRES(resolverMu) {
    static Resolver r;
    return r;
}
using Pending = std::map<std::pair<std::string, std::string>, std::shared_ptr<Resolution>>;
Pending& pendingLocked() ORVA_REQUIRES(resolverMu) {
    static Pending p;
    return p;
}

// The pending resolution of host and port, or a new one on a task of its own; null when
// kMaxResolutions are pending already.
std::shared_ptr<Resolution> joinResolution(const std::string& host, const std::string& port) {
    locks::MutexLock l(resolverMu);
    const auto key = std::make_pair(host, port);
    if (auto it = pendingLocked().find(key); it != pendingLocked().end()) return it->second;
    if (pendingLocked().size() >= kMaxResolutions) return nullptr;
    Resolver r = resolverLocked();
    if (!r) r = systemResolve;
    auto job = std::make_shared<Resolution>();
    pendingLocked().emplace(key, job);
    std::thread([job, key, r = std::move(r)] {
        chan::NameThread("orva-resolve");
        auto res = r(key.first, key.second);
        {
            locks::MutexLock jl(job->mu);
            job->result = std::move(res);
        }
        {
            locks::MutexLock rl(resolverMu);
            auto& pending = pendingLocked();
            if (auto it = pending.find(key); it != pending.end() && it->second == job) pending.erase(it);
        }
        // Never drained: every dial waiting for it sees it ready.
        job->wake.Fire();
    }).detach();
    return job;
}

Result<std::vector<Addr>> resolve(const std::string& host, const std::string& port, DialCanceller& cancel) {
    // A numeric address needs no resolver.
    if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) {
        unsigned long n = std::stoul(port);
        if (n <= 65535) {
            if (auto a = Addr::Parse(host, static_cast<uint16_t>(n))) return std::vector<Addr>{*a};
        }
    }
    auto job = joinResolution(host, port);
    if (!job) return fail(Error("too many name resolutions pending"));
    for (;;) {
        if (auto why = cancel.reason()) return fail(*why);
        {
            locks::MutexLock l(job->mu);
            if (job->result) return *job->result;
        }
        pollfd p[2] = {{job->wake.fd(), POLLIN, 0}, {cancel.interrupter().fd(), POLLIN, 0}};
        ::poll(p, 2, -1);
    }
}

}  // namespace

void setResolver(Resolver r) {
    locks::MutexLock l(resolverMu);
    resolverLocked() = std::move(r);
    pendingLocked().clear();
}

Result<std::shared_ptr<TcpConn>> dialTCP(const std::string& address, DialCanceller& cancel) {
    std::string host, port;
    if (!splitHostPort(address, host, port)) return fail(Error("dial tcp " + address + ": missing port in address"));
    auto addrs = resolve(host, port, cancel);
    if (!addrs) return fail(Error::Wrap("dial tcp " + address, addrs.error()));
    std::optional<Error> last;
    for (const Addr& a : *addrs) {
        auto fd = connectOne(a, cancel);
        if (fd) return std::make_shared<TcpConn>(*fd);
        last = fd.error();
        if (cancel.reason()) break;
    }
    return fail(Error::Wrap("dial tcp " + address, last.value_or(Error("no address"))));
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Bind(const Addr& local) {
    int fd = ::socket(local.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(Error::Errno("listen udp", errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.ss), local.len) != 0) {
        int e = errno;
        ::close(fd);
        return fail(Error::Errno("listen udp " + local.String(), e));
    }
    return std::shared_ptr<UdpSocket>(new UdpSocket(fd));
}

UdpSocket::~UdpSocket() { ::close(fd_); }

Status UdpSocket::SendTo(std::span<const uint8_t> data, const Addr& to) {
    if (closed_.load()) return fail(errClosed());
    for (;;) {
        ssize_t n =
            ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.ss), to.len);
        if (n >= 0) return {};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
            if (closed_.load()) return fail(errClosed());
            continue;
        }
        return fail(Error::Errno("write udp " + to.String(), errno));
    }
}

Result<size_t> UdpSocket::RecvFrom(std::span<uint8_t> buf, std::optional<Addr>& from) {
    for (;;) {
        if (closed_.load()) return fail(errClosed());
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n >= 0) {
            from = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
            return static_cast<size_t>(n);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::FromErrno(errno));
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        ::poll(p, 2, -1);
    }
}

Result<std::optional<size_t>> UdpSocket::TryRecvFrom(std::span<uint8_t> buf, std::optional<Addr>& from) {
    for (;;) {
        if (closed_.load()) return fail(errClosed());
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n >= 0) {
            from = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
            return std::optional<size_t>(static_cast<size_t>(n));
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
        return fail(Error::FromErrno(errno));
    }
}

// Only wakes the receivers. The descriptor, and with it the bound port, is held until the
// destructor runs.
void UdpSocket::Close() {
    if (closed_.exchange(true)) return;
    wake_.Fire();
}

Addr UdpSocket::LocalAddr() const { return sockName(fd_, false); }

}  // namespace net
