// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "tools/reflector/peer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <random>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "tools/reflector/codec.hpp"
#include "tools/reflector/net.hpp"
#include "tools/reflector/ssl_util.hpp"
#include "tools/reflector/tls.hpp"

namespace reflector {

using errors::Error;
using errors::fail;
using errors::Result;
using errors::Status;
using namespace std::chrono_literals;
using namespace detail;

namespace {

constexpr size_t kMaxFrame = 1 << 20;    // what the peer accepts from a station
constexpr size_t kV2PreLoginFrame = 64;  // what a v2 station accepts before kMsgLoginOK
constexpr auto kWriteTimeout = 2s;
constexpr auto kHandshakeTimeout = 5s;
constexpr auto kLingerTimeout = 2s;

}  // namespace

// ---------------------------------------------------------------------------
// State.

namespace detail {

// onVersion leaves New for one of the next three, and onAnswer moves Login to LoggedIn. In Silent
// and Refused the connection stays open and its frames are still read, but handle ignores them.
enum class Phase { New, Silent, Refused, Login, LoggedIn };

// The connection's own thread may read the fields that it alone writes without mu; other threads
// need mu for them.
struct ConnState {
    PeerCore* core = nullptr;
    ConnId id = 0;
    Options opts;  // as accepted; read only by the connection's own thread

    // Link, guarded by ioMu.
    std::mutex ioMu;
    // Wakes senders that wait for the TLS handshake to end, and is also signalled when the link is
    // shut.
    std::condition_variable ioCv;
    int fd = -1;
    // Null while the link is plain. startTLS sets it after a successful handshake, and from then
    // on reads and writes go through it.
    SSL* ssl = nullptr;
    bool upgrading = false;  // between kMsgStartEncryption and the end of the handshake
    bool holding = false;    // frames are gathered in held and written as one
    Bytes held;
    bool shut = false;
    // A steady-clock tick count; atomic because the tick thread reads and sets it without ioMu.
    std::atomic<Clock::rep> lastTcpSent{0};

    // Written by the connection's own thread (and the UDP/tick threads for the UDP
    // fields), always under PeerCore::mu.
    Phase phase = Phase::New;
    std::string remote;
    // Position of this connection in Record::sessions. It stays valid because entries are appended
    // there and ClearRecord leaves that list alone.
    size_t sessionIndex = 0;
    uint16_t major = 0, minor = 0;
    std::string callsign;
    uint16_t clientID = 0;
    bool clientCert = false;
    std::string certCN;
    Bytes challenge;
    uint32_t talkGroup = 0;
    bool sealed = false;  // v3 key material received
    Bytes key, prefix;
    bool udpKnown = false;
    // Meaningful while udpKnown is true.
    sockaddr_storage udpAddr{};
    socklen_t udpLen = 0;
    // rxCounter is the lowest counter still accepted from the station, txCounter the next one to
    // use towards it.
    uint32_t rxCounter = 0, txCounter = 0;
    uint16_t txSeq = 0;
    Clock::time_point lastUdpSent{};
};

// Holds a shared pointer, so the connection object outlives its removal from conns until the frame
// has been handled.
struct Out {
    std::shared_ptr<Conn> to;
    uint16_t type;
    Bytes payload;
};
using Outbox = std::vector<Out>;

struct PeerCore {
    std::mutex lifeMu;  // serialises Start and Stop

    mutable std::mutex mu;
    Options opts;
    std::optional<Authority> authority;
    std::string address;
    uint16_t boundPort = 0;
    bool running = false;
    int listenFd = -1, udpFd = -1, wakeFd = -1;
    SslCtxPtr tls;
    std::atomic<bool> stopping{false};
    std::thread acceptThread, udpThread, tickThread;
    std::condition_variable tickCv;
    // Set under mu when something new was scheduled. The tick thread tests it before it sleeps, so
    // a notification sent while that thread was busy is not lost.
    bool kicked = false;
    // Voice datagrams held back by the jitter, by the time they go out.
    struct Held {
        ConnId conn;
        Bytes dg;
        uint16_t type;
        Bytes payload;
    };
    // Ordered by due time, so a datagram with a short delay passes an earlier one with a long
    // delay.
    std::multimap<Clock::time_point, Held> held;
    std::mt19937_64 netRng;

    std::map<ConnId, std::shared_ptr<Conn>> conns;
    // Events noted under mu, told once it is released (the start of a station's over).
    std::vector<std::pair<std::shared_ptr<Conn>, std::string>> heldEvents;
    ConnId nextId = 1;
    uint16_t nextClientID = 1;

    struct Over {
        bool active = false;
        ConnId talker = 0;  // 0: an injected talker
        std::string callsign;
        Clock::time_point lastVoice;
    };
    // One entry per talk group, so a group has at most one talker at a time. Overs in the echo
    // group are kept in echoRecs instead.
    std::map<uint32_t, Over> overs;
    struct EchoRec {
        uint32_t tg = 0;
        std::vector<Bytes> frames;
        Clock::time_point lastVoice;
    };
    std::map<ConnId, EchoRec> echoRecs;
    struct EchoFrame {
        ConnId conn;
        uint32_t tg;
        Bytes payload;
        bool first, last;
    };
    std::multimap<Clock::time_point, EchoFrame> echoQueue;

    std::mutex threadsMu;
    // The flag turns true as the thread's last step, which lets acceptLoop join finished threads
    // without waiting for running ones.
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> connThreads;

    mutable std::mutex recMu;
    mutable std::condition_variable recCv;
    Record rec;
    std::atomic<bool> recording{true};

    static ConnState& S(Conn& c) { return *c.s_; }
    static const ConnState& S(const Conn& c) { return *c.s_; }

    // --- record -------------------------------------------------------------
    template <class F>
    void note(F&& f, bool always = false) {
        // Session bookkeeping passes always, so the session list stays right with recording off. f
        // runs under recMu and must not take mu, because other code calls note with mu already
        // held.
        if (!always && !recording) return;
        {
            std::lock_guard l(recMu);
            f(rec);
        }
        recCv.notify_all();
    }
    // Something worth telling about one connection: kept in the Record and handed to
    // the connection's onEvent. Never called with mu held.
    void event(const ConnState& s, const std::string& what) {
        std::string text = "connection " + std::to_string(s.id) + " (" + s.remote + "): " + what;
        note([&](Record& r) { r.events.push_back(text); });
        // Runs with no record lock held, so the callback may take a Snapshot.
        if (s.opts.onEvent) s.opts.onEvent(text);
    }
    // Caller holds mu.
    void updateSession(const ConnState& s) {
        note(
            [&](Record& r) {
                if (s.sessionIndex >= r.sessions.size()) return;
                Session& x = r.sessions[s.sessionIndex];
                x.major = s.major;
                x.minor = s.minor;
                x.callsign = s.callsign;
                x.clientID = s.clientID;
                x.loggedIn = s.phase == Phase::LoggedIn;
                x.clientCert = s.clientCert;
                x.udpRegistered = s.udpKnown;
                x.talkGroup = s.talkGroup;
            },
            true);
    }

    // --- TCP writes -----------------------------------------------------------
    // Caller holds s.ioMu.
    Status writeAllLocked(ConnState& s, const Bytes& buf) {
        const uint8_t* p = buf.data();
        size_t n = buf.size();
        auto deadline = Clock::now() + kWriteTimeout;
        while (n > 0) {
            if (s.shut || s.fd < 0) return fail("connection closed");
            if (s.ssl) {
                int r = SSL_write(s.ssl, p, int(n));
                if (r > 0) {
                    p += r;
                    n -= size_t(r);
                    continue;
                }
                int e = SSL_get_error(s.ssl, r);
                short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
                if (!ev) return sslFail("tls write");
                if (!waitFd(s.fd, ev, deadline)) return fail("write timeout");
                continue;
            }
            ssize_t r = ::send(s.fd, p, n, MSG_NOSIGNAL);
            if (r >= 0) {
                p += r;
                n -= size_t(r);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::Errno("write", errno));
            if (!waitFd(s.fd, POLLOUT, deadline)) return fail("write timeout");
        }
        return {};
    }

    // Sends one frame as it is. Never called with mu held. tryOnly: give up rather than
    // wait for a TLS hand-over in progress (heartbeats).
    Status sendFrame(Conn& c, uint16_t type, const Bytes& payload, bool tryOnly = false) {
        ConnState& s = S(c);
        Bytes buf = frameBytes(type, payload);
        {
            std::unique_lock l(s.ioMu);
            if (s.upgrading) {
                if (tryOnly) return fail("tls hand-over in progress");
                s.ioCv.wait_for(l, kHandshakeTimeout + 1s, [&] { return !s.upgrading || s.shut; });
            }
            if (s.upgrading) return fail("tls hand-over in progress");
            if (s.holding) {
                s.held.insert(s.held.end(), buf.begin(), buf.end());
                buf.clear();
            }
            auto st = writeAllLocked(s, buf);
            if (!st) {
                l.unlock();
                closeConn(s);
                return st;
            }
            s.lastTcpSent = Clock::now().time_since_epoch().count();
        }
        note([&](Record& r) { r.sent.push_back({s.id, type, payload}); });
        return {};
    }

    // Gathers the frames sent from now on until release, which writes them at once.
    void hold(ConnState& s) {
        std::lock_guard l(s.ioMu);
        s.holding = true;
    }
    void release(ConnState& s) {
        std::unique_lock l(s.ioMu);
        s.holding = false;
        // Empties held in the same step, so a later hold starts with nothing in it.
        Bytes buf = std::exchange(s.held, {});
        if (writeAllLocked(s, buf)) return;
        l.unlock();
        closeConn(s);
    }

    void flush(Outbox& out) {
        // A failed send has already closed its own connection, so the result is dropped and the
        // other stations still get their frames.
        for (auto& o : out) (void)sendFrame(*o.to, o.type, o.payload);
        out.clear();
    }

    // Shuts the socket down but leaves the descriptor open, since the connection's thread may be
    // polling it. That thread wakes, sees the end of the stream and closes the descriptor in
    // finishConn. Repeated calls do no harm, as shut is tested first.
    void closeConn(ConnState& s) {
        std::lock_guard l(s.ioMu);
        if (!s.shut) {
            s.shut = true;
            if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
        }
        s.ioCv.notify_all();
    }

    // --- TCP reads (connection thread only) -----------------------------------
    // Reads exactly n bytes; false on end of stream, error or close.
    bool readExact(ConnState& s, uint8_t* p, size_t n) {
        while (n > 0) {
            if (stopping) return false;
            if (s.ssl) {
                // One SSL object can't be used by two threads at once, so reads share ioMu with
                // the writers. The socket doesn't block, and the lock is dropped before waiting,
                // so senders get their turn.
                std::unique_lock l(s.ioMu);
                if (s.shut) return false;
                int r = SSL_read(s.ssl, p, int(std::min<size_t>(n, 1 << 16)));
                if (r > 0) {
                    p += r;
                    n -= size_t(r);
                    continue;
                }
                // Asked before unlocking, because a writer's SSL call could change the state it
                // looks at.
                int e = SSL_get_error(s.ssl, r);
                l.unlock();
                if (e == SSL_ERROR_WANT_READ) {
                    // Waits in slices of at most 500 ms, so that the loop notices stopping on an
                    // idle link too.
                    waitFd(s.fd, POLLIN, Clock::now() + 500ms);
                } else if (e == SSL_ERROR_WANT_WRITE) {
                    waitFd(s.fd, POLLOUT, Clock::now() + 500ms);
                } else {
                    // SSL_get_error looks at this thread's error queue; entries left behind would
                    // distort the result of a later call.
                    ERR_clear_error();
                    return false;
                }
                continue;
            }
            ssize_t r = ::recv(s.fd, p, n, 0);
            if (r > 0) {
                p += r;
                n -= size_t(r);
                continue;
            }
            if (r == 0) return false;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            waitFd(s.fd, POLLIN, Clock::now() + 500ms);
        }
        return true;
    }

    std::optional<FrameEvent> readFrame(ConnState& s) {
        uint8_t hdr[4];
        if (!readExact(s, hdr, 4)) return std::nullopt;
        uint32_t len = be32(hdr);
        // The length includes the 2-byte type, so 2 is the least: a talk group selection has
        // length 6, 2 for the type and 4 for the number. Checking the upper limit first keeps a
        // bad length from allocating a huge body.
        if (len < 2 || len > kMaxFrame) {
            event(s, "frame length " + std::to_string(len));
            return std::nullopt;
        }
        Bytes body(len);
        if (!readExact(s, body.data(), len)) return std::nullopt;
        return FrameEvent{s.id, be16(body.data()), Bytes(body.begin() + 2, body.end())};
    }

    // After a refusal: stop sending, let the station read what was sent and close
    // first, so that the last frame is not lost to a reset.
    void linger(ConnState& s) {
        {
            std::lock_guard l(s.ioMu);
            if (s.fd >= 0 && !s.shut) ::shutdown(s.fd, SHUT_WR);
        }
        auto deadline = Clock::now() + kLingerTimeout;
        uint8_t buf[512];
        while (Clock::now() < deadline && !stopping) {
            if (!waitFd(s.fd, POLLIN, std::min(deadline, Clock::now() + 100ms))) continue;
            // The bytes are thrown away, so they are read raw even when the link is TLS. A result
            // of 0 means that the station has closed.
            ssize_t r = ::recv(s.fd, buf, sizeof buf, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
    }

    // --- connection thread ---------------------------------------------------
    void runConn(std::shared_ptr<Conn> c) {
        ConnState& s = S(*c);
        bool lingerAtEnd = false;
        for (;;) {
            auto f = readFrame(s);
            if (!f) break;
            // Recorded before the hook and the default handling, so the Record also shows frames
            // that are then ignored or refused.
            note([&](Record& r) { r.received.push_back(*f); });
            if (s.opts.onFrame && s.opts.onFrame(*c, f->type, f->payload)) continue;
            int r = handle(*c, f->type, f->payload);
            if (r == 0) continue;
            lingerAtEnd = r == 2;
            break;
        }
        if (lingerAtEnd) linger(s);
        finishConn(c);
    }

    void finishConn(const std::shared_ptr<Conn>& c) {
        ConnState& s = S(*c);
        Outbox out;
        {
            std::lock_guard l(mu);
            conns.erase(s.id);
            endOverOf(s, out);
            echoRecs.erase(s.id);
            for (auto it = echoQueue.begin(); it != echoQueue.end();)
                it = it->second.conn == s.id ? echoQueue.erase(it) : std::next(it);
            note(
                [&](Record& r) {
                    if (s.sessionIndex < r.sessions.size()) r.sessions[s.sessionIndex].open = false;
                },
                true);
        }
        flush(out);
        event(s, "closed");
        std::lock_guard l(s.ioMu);
        s.shut = true;
        if (s.ssl) SSL_free(s.ssl);
        s.ssl = nullptr;
        if (s.fd >= 0) ::close(s.fd);
        s.fd = -1;
        s.ioCv.notify_all();
    }

    // Handles one frame: 0 go on, 1 close, 2 close after the station has read the rest.
    int handle(Conn& c, uint16_t type, const Bytes& payload) {
        ConnState& s = S(c);
        if (type == kMsgHeartbeat) return 0;
        if (type == kMsgVersion) return onVersion(c, payload);
        // Before kMsgVersion, and after a silent or refused one, other frames are dropped without
        // closing.
        if (s.phase != Phase::Login && s.phase != Phase::LoggedIn) return 0;
        switch (type) {
            case kMsgChallengeAnswer:
                // An empty challenge means that none was sent yet, for example on v3 before TLS is
                // up. Such an answer is ignored, not compared with a digest of nothing.
                if (s.phase != Phase::Login || s.challenge.empty()) return 0;
                return onAnswer(c, payload);
            case kMsgSelectTalkGroup:
                if (s.phase == Phase::LoggedIn) onSelectTalkGroup(c, payload);
                return 0;
            case kMsgIdentity:
                if (s.phase != Phase::LoggedIn) return 0;
                return s.major == 3 ? onIdentityV3(c, payload) : onIdentityV2(c, payload);
        }
        if (s.major != 3) return 0;
        switch (type) {
            case kMsgCABundleRequest:
                // The bundle is served before the TLS hand-over; a request inside TLS is ignored.
                if (s.phase == Phase::Login && !s.ssl) sendCABundle(c);
                return 0;
            case kMsgCAReady:
                if (s.phase != Phase::Login || s.ssl) return 0;
                return startTLS(c);
            case kMsgCSR:
                if (s.phase != Phase::LoggedIn) return 0;
                return onCSR(c, payload);
        }
        return 0;
    }

    // Sends the injections of a login point; true when one replaces the default message.
    bool inject(Conn& c, LoginPoint at) {
        bool replaced = false;
        for (const auto& in : S(c).opts.injections) {
            if (in.at != at) continue;
            (void)sendFrame(c, in.type, in.payload);
            // All injections for the point go out in list order, and a single one with replace set
            // is enough to suppress the peer's own message.
            replaced = replaced || in.replace;
        }
        return replaced;
    }

    // Refuses the station with kMsgReflectorError and closes once it has read it.
    int refuse(Conn& c, const std::string& why, std::string text) {
        ConnState& s = S(c);
        event(s, "refused: " + why);
        // A v2 station reads at most 64 bytes per frame before its login is accepted.
        if (s.major == 2 && s.phase != Phase::LoggedIn) text.resize(std::min(text.size(), kV2PreLoginFrame - 4));
        (void)sendFrame(c, kMsgReflectorError, Writer().str(text).b);
        // Makes runConn linger before it closes the socket, giving the station time to read the
        // message.
        return 2;
    }

    void setPhase(ConnState& s, Phase p) {
        // Takes mu, so callers must not hold it.
        std::lock_guard l(mu);
        s.phase = p;
        updateSession(s);
    }

    int onVersion(Conn& c, const Bytes& payload) {
        ConnState& s = S(c);
        // A second kMsgVersion is ignored, so the major can't change in the middle of a login.
        if (s.phase != Phase::New) return 0;
        Reader r(payload);
        uint16_t major = r.u16(), minor = r.u16();
        // Reader stays failed after the first short read, so one check covers both numbers. Bytes
        // after them are not looked at.
        if (!r.ok) {
            event(s, "malformed kMsgVersion");
            return 1;
        }
        {
            std::lock_guard l(mu);
            s.major = major;
            s.minor = minor;
            updateSession(s);
        }
        if (s.opts.silentAfterVersion) {
            setPhase(s, Phase::Silent);
            return 0;
        }
        // Configured replies come before the check for supported majors, so they can turn away a 2
        // or 3 as well.
        if (auto it = s.opts.versionReplies.find(major); it != s.opts.versionReplies.end()) {
            setPhase(s, Phase::Refused);
            const VersionReply& v = it->second;
            if (v.error)
                (void)sendFrame(c, kMsgReflectorError, Writer().str(v.text).b);
            else
                (void)sendFrame(c, kMsgDowngrade, Writer().u16(v.major).u16(v.minor).b);
            return 0;  // the station closes
        }
        if (major != 2 && major != 3) {
            setPhase(s, Phase::Refused);
            std::string v = std::to_string(major) + "." + std::to_string(minor);
            std::string text = major < 2 ? "Unsupported protocol version " + v + ". Must be at least 2.0."
                                         : "Unsupported protocol version " + v + ". May be at most 3.0.";
            (void)sendFrame(c, kMsgReflectorError, Writer().str(text).b);
            return 0;
        }
        // From this phase on the tick thread counts the connection as live and sends it
        // heartbeats.
        setPhase(s, Phase::Login);
        return major == 2 ? sendChallenge(c) : sendCAInfo(c);
    }

    int sendChallenge(Conn& c) {
        ConnState& s = S(c);
        // When an injection replaces the message, challenge stays empty and handle ignores any
        // answer.
        if (inject(c, LoginPoint::Challenge)) return 0;
        auto ch = randomBytes(20);
        if (!ch) {
            event(s, ch.error().text());
            return 1;
        }
        {
            std::lock_guard l(mu);
            s.challenge = *ch;
        }
        (void)sendFrame(c, kMsgChallenge, Writer().blob(*ch).b);
        return 0;
    }

    std::optional<std::string> keyFor(const ConnState& s, const std::string& callsign) {
        // A callsign's own key wins over the shared one. The lookup is exact, so upper and lower
        // case matter.
        if (auto it = s.opts.authKeys.find(callsign); it != s.opts.authKeys.end()) return it->second;
        return s.opts.authKey;
    }

    // The challenge answer. v2, and v3 without a client certificate: the HMAC-SHA1 of
    // the challenge under the callsign's key. v3 with a client certificate: the
    // certificate proves the station, so any digest is taken when the callsign is the
    // certificate's common name.
    int onAnswer(Conn& c, const Bytes& payload) {
        ConnState& s = S(c);
        Reader r(payload);
        std::string callsign = r.str();
        Bytes digest = r.blob();
        if (!r.ok || callsign.empty()) return refuse(c, "malformed challenge answer", s.opts.refusalText);
        if (s.clientCert) {
            if (callsign != s.certCN)
                return refuse(c, "callsign " + callsign + " with a certificate for " + s.certCN, s.opts.refusalText);
        } else {
            auto key = keyFor(s, callsign);
            if (!key) return refuse(c, "no key for " + callsign, s.opts.refusalText);
            Bytes want = hmacSHA1(*key, s.challenge);
            // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both
            // buffers. Its running time doesn't depend on where they differ.
            if (digest.size() != want.size() || CRYPTO_memcmp(digest.data(), want.data(), want.size()) != 0)
                return refuse(c, "wrong digest from " + callsign, s.opts.refusalText);
        }
        {
            // The ID is chosen and stored under one lock, so two logins at the same moment can't
            // be given the same free one.
            std::lock_guard l(mu);
            s.callsign = callsign;
            s.clientID = s.opts.clientID ? *s.opts.clientID : allocClientID();
            s.phase = Phase::LoggedIn;
            updateSession(s);
        }
        event(s, callsign + " logged in (v" + std::to_string(s.major) + (s.clientCert ? ", client certificate" : "") +
                     ", client ID " + std::to_string(s.clientID) + ")");
        // From here to release, kMsgLoginOK and the frame after it are gathered into one write.
        // Every path between the two must reach release, or the frames stay in held.
        if (s.opts.loginPacing == Pacing::OneSegment) hold(s);
        if (!inject(c, LoginPoint::LoginOK)) (void)sendFrame(c, kMsgLoginOK, {});
        if (s.opts.loginPacing == Pacing::Gap) std::this_thread::sleep_for(s.opts.loginGap);
        // A v3 station without a certificate is asked for a certificate request here and gets no
        // kMsgServerInfo on this connection's login path.
        if (s.major == 3 && !s.clientCert) {
            if (!inject(c, LoginPoint::CSRRequest)) (void)sendFrame(c, kMsgCSRRequest, {});
        } else {
            sendServerInfo(c);
        }
        if (s.opts.loginPacing == Pacing::OneSegment) release(s);
        return 0;
    }

    // Caller holds mu.
    uint16_t allocClientID() {
        for (;;) {
            uint16_t id = nextClientID++;
            // The counter wraps from 65535 to 0 and is moved on to 1, because 0 stands for a
            // connection that isn't logged in. IDs still in use are passed over.
            if (nextClientID == 0) nextClientID = 1;
            bool used = false;
            for (auto& [_, c] : conns) used = used || S(*c).clientID == id;
            if (id != 0 && !used) return id;
        }
    }

    void sendServerInfo(Conn& c) {
        ConnState& s = S(c);
        if (inject(c, LoginPoint::ServerInfo) || !s.opts.sendServerInfo) return;
        Bytes info = Writer().u16(0).u16(s.clientID).strList(s.opts.stations).strList(s.opts.codecs).b;
        // The loop includes its upper end: repeatServerInfo 0 sends the message once, 2 sends it
        // three times.
        for (unsigned i = 0; i <= s.opts.repeatServerInfo; ++i) (void)sendFrame(c, kMsgServerInfo, info);
    }

    int onIdentityV2(Conn& c, const Bytes& payload) {
        Reader r(payload);
        // Read just to check that the string is complete; its content is not kept.
        r.str();
        if (!r.ok) event(S(c), "malformed kMsgIdentity");
        return 0;
    }

    int onIdentityV3(Conn& c, const Bytes& payload) {
        ConnState& s = S(c);
        Reader r(payload);
        Bytes prefix = r.blob();
        Bytes key = r.blob();
        r.str();
        // The prefix must be 6 bytes to fill the 12-byte IV together with the 2-byte client ID and
        // the 4-byte counter. The key length must be one that AES has.
        if (!r.ok || prefix.size() != 6 || !gcmCipher(key.size()))
            return refuse(c, "malformed v3 kMsgIdentity", "Bad identity");
        {
            std::lock_guard l(mu);
            s.prefix = prefix;
            s.key = key;
            s.sealed = true;
            // New key material needs a new registration. Until it arrives sendUDPLocked refuses to
            // send, and both counters start over with the new key.
            s.udpKnown = false;
            s.rxCounter = 0;
            s.txCounter = 0;
            updateSession(s);
        }
        if (inject(c, LoginPoint::UDPReady)) return 0;
        for (unsigned i = 0; i <= s.opts.repeatServerInfo; ++i) (void)sendFrame(c, kMsgUDPReady, {});
        return 0;
    }

    void onSelectTalkGroup(Conn& c, const Bytes& payload) {
        ConnState& s = S(c);
        Reader r(payload);
        uint32_t tg = r.u32();
        if (!r.ok) {
            event(s, "malformed kMsgSelectTalkGroup");
            return;
        }
        Outbox out;
        {
            std::lock_guard l(mu);
            if (s.talkGroup != tg) {
                endOverOf(s, out);
                leaveGroupLocked(s);
                s.talkGroup = tg;
                // An over in progress in the new group is announced at once, as it would
                // have been had the station been there when it began.
                auto it = overs.find(tg);
                if (s.phase == Phase::LoggedIn && it != overs.end() && it->second.active && it->second.talker != s.id)
                    out.push_back({findLocked(s.id), kMsgTalkerStart, Writer().u32(tg).str(it->second.callsign).b});
            }
            updateSession(s);
        }
        event(s, s.callsign + " selected talk group " + std::to_string(tg));
        flush(out);
    }

    // --- v3 -------------------------------------------------------------------
    int sendCAInfo(Conn& c) {
        if (inject(c, LoginPoint::CAInfo)) return 0;
        const AuthorityKeys& k = keys();
        Writer w;
        w.u16(0).blob(k.digest);
        if (S(c).opts.trailingCAInfo) w.b.push_back(0);
        (void)sendFrame(c, kMsgCAInfo, w.b);
        return 0;
    }

    void sendCABundle(Conn& c) {
        if (inject(c, LoginPoint::CABundle)) return;
        const AuthorityKeys& k = keys();
        // A copy, so that the flipped bit spoils this one message and not the keys shared by all
        // connections.
        Bytes sig = k.signature;
        if (S(c).opts.badBundleSignature) sig[sig.size() / 2] ^= 0x01;
        Writer w;
        w.str(k.bundlePEM).blob(sig).str(k.signingCertPEM);
        if (S(c).opts.trailingCABundle) w.b.push_back(0);
        (void)sendFrame(c, kMsgCABundle, w.b);
    }

    int startTLS(Conn& c) {
        ConnState& s = S(c);
        if (inject(c, LoginPoint::StartEncryption)) return 0;
        Bytes buf = frameBytes(kMsgStartEncryption, {});
        for (const auto& [type, payload] : s.opts.framesAfterStartEncryption) {
            Bytes more = frameBytes(type, payload);
            buf.insert(buf.end(), more.begin(), more.end());
        }
        SSL* ssl = tls ? SSL_new(tls.get()) : nullptr;  // tls outlives every connection thread
        {
            std::lock_guard l(s.ioMu);
            if (s.shut || !writeAllLocked(s, buf)) {
                if (ssl) SSL_free(ssl);
                return 1;
            }
            s.upgrading = true;
        }
        note([&](Record& r) { r.sent.push_back({s.id, kMsgStartEncryption, {}}); });
        if (s.opts.beforeHandshake) s.opts.beforeHandshake();
        std::string failure = acceptTLS(ssl, s.fd, kHandshakeTimeout, stopping);
        {
            std::lock_guard l(s.ioMu);
            s.upgrading = false;
            if (failure.empty()) {
                s.ssl = ssl;
            } else if (ssl) {
                SSL_free(ssl);
            }
            s.ioCv.notify_all();
        }
        if (!failure.empty()) {
            event(s, "tls handshake failed: " + failure);
            return 1;
        }
        if (X509* pc = SSL_get0_peer_certificate(ssl); pc && SSL_get_verify_result(ssl) == X509_V_OK) {
            std::lock_guard l(mu);
            s.clientCert = true;
            s.certCN = commonName(X509_get_subject_name(pc));
            updateSession(s);
        }
        return sendChallenge(c);
    }

    int onCSR(Conn& c, const Bytes& payload) {
        ConnState& s = S(c);
        Reader r(payload);
        std::string pem = r.str();
        if (!r.ok) return refuse(c, "malformed kMsgCSR", "Bad certificate request");
        std::string callsign;
        {
            std::lock_guard l(mu);
            callsign = s.callsign;
        }
        // The request's common name must equal the callsign of this login, so a station can't
        // obtain a certificate for another one.
        auto cert = authority->Issue(pem, callsign);
        if (!cert) return refuse(c, "certificate request: " + cert.error().text(), "Bad certificate request");
        event(s, "issued a certificate for " + callsign);
        note([&](Record& rc) { rc.issued.push_back(*cert); });
        if (inject(c, LoginPoint::Certificate)) return 0;
        (void)sendFrame(c, kMsgCertificate, Writer().str(s.opts.emptyCertificate ? std::string() : *cert).b);
        return 0;
    }

    // Read without a lock: start sets authority before the threads exist and doesn't replace it
    // afterwards.
    const AuthorityKeys& keys() const { return *authority->keys_; }

    // --- UDP (callers hold mu) ------------------------------------------------
    Status sendRawLocked(ConnState& s, const Bytes& dg, uint16_t type, std::span<const uint8_t> payload) {
        if (!s.udpKnown) return fail("no udp address for connection " + std::to_string(s.id));
        if (::sendto(udpFd, dg.data(), dg.size(), 0, reinterpret_cast<const sockaddr*>(&s.udpAddr), s.udpLen) < 0)
            return fail(Error::Errno("udp send", errno));
        s.lastUdpSent = Clock::now();
        note([&](Record& r) {
            r.sentDatagrams.push_back(
                {s.id, addrString(s.udpAddr), dg, s.sealed, true, type, Bytes(payload.begin(), payload.end())});
        });
        return {};
    }

    // Re-stamped for the station: plain (type, its client ID, its sequence number) or
    // sealed under its key (client ID 0 in the IV, the peer's counter for it).
    Status sendUDPLocked(ConnState& s, uint16_t type, std::span<const uint8_t> payload) {
        if (!s.udpKnown) return fail("no udp address for connection " + std::to_string(s.id));
        Bytes dg;
        if (s.sealed) {
            uint32_t counter = s.txCounter;
            Writer aad;
            aad.u32(counter);
            Writer plain;
            plain.u16(type).raw(payload);
            auto sealed = seal8(s.key, datagramIV(s.prefix, 0, counter), aad.b, plain.b);
            if (!sealed) return fail("seal");
            dg = std::move(aad.b);
            dg.insert(dg.end(), sealed->begin(), sealed->end());
            s.txCounter++;
        } else {
            Writer w;
            w.u16(type).u16(s.clientID).u16(s.txSeq++).raw(payload);
            dg = std::move(w.b);
        }
        if (type == kUDPVoice && (opts.loss > 0 || opts.jitter.count() > 0)) {
            if (opts.loss > 0 && std::uniform_real_distribution<double>(0, 1)(netRng) < opts.loss) return {};
            const auto delay =
                std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, opts.jitter.count())(netRng));
            held.emplace(Clock::now() + delay, Held{s.id, std::move(dg), type, Bytes(payload.begin(), payload.end())});
            kicked = true;
            tickCv.notify_all();
            return {};
        }
        return sendRawLocked(s, dg, type, payload);
    }

    // Sends the held datagrams that are due; the time of the next one, if any.
    std::optional<Clock::time_point> releaseHeldLocked(Clock::time_point now) {
        while (!held.empty() && held.begin()->first <= now) {
            Held h = std::move(held.begin()->second);
            held.erase(held.begin());
            // If the connection has gone in the meantime, its datagram is dropped.
            if (auto c = findLocked(h.conn)) (void)sendRawLocked(S(*c), h.dg, h.type, h.payload);
        }
        if (held.empty()) return std::nullopt;
        return held.begin()->first;
    }

    std::shared_ptr<Conn> findLocked(ConnId id) {
        auto it = conns.find(id);
        return it == conns.end() ? nullptr : it->second;
    }

    void talkerLocked(uint32_t tg, uint16_t type, const std::string& callsign, ConnId except, Outbox& out) {
        Bytes payload = Writer().u32(tg).str(callsign).b;
        // Queues the message without sending it, since mu is held. An except of 0 leaves nobody
        // out, as connection IDs start at 1.
        for (auto& [id, c] : conns) {
            const ConnState& s = S(*c);
            if (id != except && s.phase == Phase::LoggedIn && s.talkGroup == tg) out.push_back({c, type, payload});
        }
    }

    void startOverLocked(uint32_t tg, ConnId talker, const std::string& callsign, Outbox& out) {
        Over& o = overs[tg];
        o = Over{true, talker, callsign, Clock::now()};
        // The first voice datagram's arrival on the monotonic clock, for measuring how
        // long an over takes to start.
        if (auto c = conns.find(talker); talker != 0 && c != conns.end()) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(o.lastVoice.time_since_epoch());
            heldEvents.emplace_back(c->second, "over in talk group " + std::to_string(tg) + " starts, monotonic " +
                                                   std::to_string(ns.count()) + " ns");
        }
        ConnId except = talker != 0 && !opts.talkerStartToSender ? talker : 0;
        talkerLocked(tg, kMsgTalkerStart, callsign, except, out);
        kicked = true;
        tickCv.notify_all();
    }

    void endOverLocked(uint32_t tg, Outbox& out) {
        auto it = overs.find(tg);
        if (it == overs.end() || !it->second.active) return;
        // Copied because the erase destroys the entry whose callsign and talker the next call
        // needs.
        Over o = it->second;
        overs.erase(it);
        talkerLocked(tg, kMsgTalkerStop, o.callsign, o.talker, out);
    }

    // Nothing of the group s leaves reaches it afterwards: its echo (recorded or playing)
    // and the voice the jitter still holds for it are dropped.
    void leaveGroupLocked(ConnState& s) {
        echoRecs.erase(s.id);
        std::erase_if(echoQueue, [&](const auto& e) { return e.second.conn == s.id; });
        std::erase_if(held, [&](const auto& h) { return h.second.conn == s.id && h.second.type == kUDPVoice; });
    }

    // Ends the over that s is talking in, and schedules its echo.
    void endOverOf(ConnState& s, Outbox& out) {
        // The talker is compared too, so a listener who leaves the group or disconnects doesn't
        // end somebody else's over.
        if (auto it = overs.find(s.talkGroup); it != overs.end() && it->second.active && it->second.talker == s.id)
            endOverLocked(s.talkGroup, out);
        scheduleEchoLocked(s.id);
    }

    void scheduleEchoLocked(ConnId id) {
        auto it = echoRecs.find(id);
        if (it == echoRecs.end()) return;
        EchoRec e = std::move(it->second);
        echoRecs.erase(it);
        // Nothing is played back to a station that has closed.
        if (e.frames.empty() || !conns.count(id)) return;
        auto at = Clock::now();
        // Spaces the frames evenly: with 20 ms, three frames are due after 0, 20 and 40 ms. The
        // first and last ones carry the flags for the start and stop messages; a single frame
        // carries both.
        for (size_t i = 0; i < e.frames.size(); ++i)
            echoQueue.emplace(at + i * opts.echoSpacing,
                              EchoFrame{id, e.tg, std::move(e.frames[i]), i == 0, i + 1 == e.frames.size()});
        kicked = true;
        tickCv.notify_all();
    }

    void onVoiceLocked(ConnState& s, std::span<const uint8_t> payload, Outbox& out) {
        uint32_t tg = s.talkGroup;
        if (tg == 0) return;
        auto now = Clock::now();
        if (opts.echoTalkGroup != 0 && tg == opts.echoTalkGroup) {
            EchoRec& e = echoRecs[s.id];
            e.tg = tg;
            e.frames.emplace_back(payload.begin(), payload.end());
            e.lastVoice = now;
            return;
        }
        auto it = overs.find(tg);
        if (it != overs.end() && it->second.active && it->second.talker != s.id) return;  // the group is taken
        if (it == overs.end() || !it->second.active) startOverLocked(tg, s.id, s.callsign, out);
        overs[tg].lastVoice = now;
        for (auto& [id, c] : conns) {
            ConnState& o = S(*c);
            if (id != s.id && o.talkGroup == tg && o.udpKnown) (void)sendUDPLocked(o, kUDPVoice, payload);
        }
    }

    void onDatagramLocked(ConnState& s, uint16_t type, std::span<const uint8_t> payload, Outbox& out) {
        switch (type) {
            case kUDPVoice:
                onVoiceLocked(s, payload, out);
                break;
            case kUDPFlush:
                (void)sendUDPLocked(s, kUDPFlushed, {});
                endOverOf(s, out);
                break;
            default:
                break;  // heartbeats keep the path open; nothing else to do
        }
    }

    void handleDatagram(std::span<const uint8_t> dg, const sockaddr_storage& from, socklen_t fromLen) {
        DatagramEvent ev{0, addrString(from), Bytes(dg.begin(), dg.end()), false, false, 0, {}};
        Outbox out;
        std::string voiceNote;
        std::function<void(const std::string&)> tell;
        {
            std::lock_guard l(mu);
            auto accept = [&](ConnState& s, uint16_t type, std::span<const uint8_t> payload) {
                if (s.opts.logVoice && s.opts.onEvent && (type == kUDPVoice || type == kUDPFlush)) {
                    voiceNote = "connection " + std::to_string(s.id) + " (" + s.remote + "): " + s.callsign +
                                (type == kUDPVoice ? " sent voice" : " ended its voice");
                    tell = s.opts.onEvent;
                }
                ev.conn = s.id;
                ev.sealed = s.sealed;
                ev.accepted = true;
                ev.type = type;
                ev.payload.assign(payload.begin(), payload.end());
            };
            bool done = false;
            // The sealed registration: 0000 0000 ‖ client ID ‖ tag ‖ ciphertext of type 1.
            if (dg.size() == 16 && be32(dg.data()) == 0) {
                uint16_t id = be16(dg.data() + 4);
                for (auto& [_, c] : conns) {
                    ConnState& s = S(*c);
                    if (s.clientID != id || !s.sealed || s.phase != Phase::LoggedIn) continue;
                    auto plain =
                        open8(s.key, datagramIV(s.prefix, id, 0), dg.subspan(0, 6), dg.subspan(6, 8), dg.subspan(14));
                    done = true;
                    if (!plain || plain->size() < 2) break;
                    if (be16(plain->data()) != kUDPHeartbeat) break;
                    accept(s, kUDPHeartbeat, {});
                    s.udpAddr = from;
                    s.udpLen = fromLen;
                    if (!s.udpKnown) {
                        s.udpKnown = true;
                        s.rxCounter = 1;
                        updateSession(s);
                    }
                    if (s.opts.ackRegistration) (void)sendUDPLocked(s, kUDPHeartbeat, {});
                    break;
                }
            }
            ConnState* bound = nullptr;
            if (!done) {
                for (auto& [_, c] : conns) {
                    ConnState& s = S(*c);
                    if (s.udpKnown && sameAddr(s.udpAddr, from)) bound = &s;
                }
            }
            if (bound && bound->sealed) {
                ConnState& s = *bound;
                uint32_t counter = dg.size() >= 12 ? be32(dg.data()) : 0;
                if (dg.size() >= 12 && counter >= s.rxCounter) {
                    auto plain = open8(s.key, datagramIV(s.prefix, s.clientID, counter), dg.subspan(0, 4),
                                       dg.subspan(4, 8), dg.subspan(12));
                    if (plain && plain->size() >= 2) {
                        s.rxCounter = counter + 1;
                        uint16_t type = be16(plain->data());
                        accept(s, type, std::span(*plain).subspan(2));
                        onDatagramLocked(s, type, std::span(*plain).subspan(2), out);
                    }
                }
                ev.sealed = true;
            } else if (bound) {
                if (dg.size() >= 6 && be16(dg.data() + 2) == bound->clientID) {
                    accept(*bound, be16(dg.data()), dg.subspan(6));
                    onDatagramLocked(*bound, be16(dg.data()), dg.subspan(6), out);
                }
            } else if (!done && dg.size() >= 6) {
                // v2: the first plain datagram carrying a client ID fixes the station's address.
                uint16_t id = be16(dg.data() + 2);
                for (auto& [_, c] : conns) {
                    ConnState& s = S(*c);
                    if (s.clientID != id || s.major != 2 || s.phase != Phase::LoggedIn || s.udpKnown) continue;
                    s.udpAddr = from;
                    s.udpLen = fromLen;
                    s.udpKnown = true;
                    updateSession(s);
                    accept(s, be16(dg.data()), dg.subspan(6));
                    onDatagramLocked(s, be16(dg.data()), dg.subspan(6), out);
                    break;
                }
            }
        }
        note([&](Record& r) { r.datagrams.push_back(std::move(ev)); });
        if (tell) tell(voiceNote);  // not under mu, as every event
        flush(out);
        std::vector<std::pair<std::shared_ptr<Conn>, std::string>> held;
        {
            std::lock_guard l(mu);
            held.swap(heldEvents);
        }
        for (const auto& [c, text] : held) event(S(*c), text);
    }

    // --- threads --------------------------------------------------------------
    void acceptLoop() {
        while (!stopping) {
            pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(p, 2, 500) <= 0 || stopping) continue;
            if (!(p[0].revents & POLLIN)) continue;
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) continue;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto st = std::make_unique<ConnState>();
            st->core = this;
            st->fd = fd;
            st->remote = addrString(ss);
            st->lastTcpSent = Clock::now().time_since_epoch().count();
            std::shared_ptr<Conn> c(new Conn(std::move(st)));
            ConnState& s = S(*c);
            {
                std::lock_guard l(mu);
                s.id = nextId++;
                s.opts = opts;
                conns[s.id] = c;
                note(
                    [&](Record& r) {
                        s.sessionIndex = r.sessions.size();
                        Session x;
                        x.id = s.id;
                        x.remote = s.remote;
                        r.sessions.push_back(x);
                    },
                    true);
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::lock_guard l(threadsMu);
            for (auto it = connThreads.begin(); it != connThreads.end();) {
                if (*it->second) {
                    it->first.join();
                    it = connThreads.erase(it);
                } else {
                    ++it;
                }
            }
            connThreads.emplace_back(std::thread([this, c, done] {
                                         runConn(c);
                                         *done = true;
                                     }),
                                     done);
        }
    }

    void udpLoop() {
        uint8_t buf[2048];
        while (!stopping) {
            pollfd p[2] = {{udpFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(p, 2, 500) <= 0 || stopping) continue;
            if (!(p[0].revents & POLLIN)) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(udpFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            handleDatagram(std::span<const uint8_t>(buf, size_t(n)), from, len);
        }
    }

    void tickLoop() {
        while (!stopping) {
            Outbox out;
            std::vector<std::shared_ptr<Conn>> heartbeats;
            std::unique_lock l(mu);
            auto now = Clock::now();
            auto next = now + 100ms;
            for (auto& [id, c] : conns) {
                ConnState& s = S(*c);
                bool live = s.phase == Phase::Login || s.phase == Phase::LoggedIn;
                if (opts.tcpHeartbeat.count() > 0 && live) {
                    auto due = Clock::time_point(Clock::duration(s.lastTcpSent.load())) + opts.tcpHeartbeat;
                    if (now >= due) {
                        heartbeats.push_back(c);
                        s.lastTcpSent = now.time_since_epoch().count();
                        due = now + opts.tcpHeartbeat;
                    }
                    next = std::min(next, due);
                }
                if (opts.kUDPHeartbeat.count() > 0 && s.udpKnown) {
                    auto due = s.lastUdpSent + opts.kUDPHeartbeat;
                    if (now >= due) {
                        (void)sendUDPLocked(s, kUDPHeartbeat, {});
                        due = now + opts.kUDPHeartbeat;
                    }
                    next = std::min(next, due);
                }
            }
            std::vector<uint32_t> ended;
            for (auto& [tg, o] : overs) {
                if (!o.active) continue;
                auto due = o.lastVoice + opts.overTimeout;
                if (now >= due)
                    ended.push_back(tg);
                else
                    next = std::min(next, due);
            }
            for (uint32_t tg : ended) endOverLocked(tg, out);
            std::vector<ConnId> echoes;
            for (auto& [id, e] : echoRecs) {
                auto due = e.lastVoice + opts.overTimeout;
                if (now >= due)
                    echoes.push_back(id);
                else
                    next = std::min(next, due);
            }
            for (ConnId id : echoes) scheduleEchoLocked(id);
            while (!echoQueue.empty() && echoQueue.begin()->first <= now) {
                EchoFrame f = std::move(echoQueue.begin()->second);
                echoQueue.erase(echoQueue.begin());
                auto c = findLocked(f.conn);
                if (!c) continue;
                ConnState& s = S(*c);
                Bytes talker = Writer().u32(f.tg).str(s.callsign).b;
                if (f.first) out.push_back({c, kMsgTalkerStart, talker});
                (void)sendUDPLocked(s, kUDPVoice, f.payload);
                if (f.last) out.push_back({c, kMsgTalkerStop, talker});
            }
            if (!echoQueue.empty()) next = std::min(next, echoQueue.begin()->first);
            if (auto due = releaseHeldLocked(Clock::now())) next = std::min(next, *due);
            l.unlock();
            for (auto& c : heartbeats) (void)sendFrame(*c, kMsgHeartbeat, {}, true);
            flush(out);
            l.lock();
            tickCv.wait_until(l, next, [&] { return stopping || kicked; });
            kicked = false;
        }
    }

    // --- lifecycle ------------------------------------------------------------
    Status makeTLS(const Options& o) {
        // Needs authority to be set, which start has done by then.
        auto ctx = serverContext(keys(), o);
        if (!ctx) return std::unexpected(ctx.error());
        tls = std::move(*ctx);
        return {};
    }

    Status bindSockets(const Options& o) {
        uint16_t port = boundPort ? boundPort : o.port;
        for (int attempt = 0; attempt < 32; ++attempt) {
            auto addr = parseIP(o.listenAddress, port);
            if (!addr) return std::unexpected(addr.error());
            int family = addr->ss.ss_family;
            int tcp = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (tcp < 0) return fail(Error::Errno("tcp socket", errno));
            int one = 1;
            ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(tcp, reinterpret_cast<sockaddr*>(&addr->ss), addr->len) != 0 || ::listen(tcp, 64) != 0) {
                int err = errno;
                ::close(tcp);
                return fail(Error::Errno("listen on " + addrString(addr->ss), err));
            }
            sockaddr_storage got{};
            socklen_t len = sizeof got;
            ::getsockname(tcp, reinterpret_cast<sockaddr*>(&got), &len);
            uint16_t chosen = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                                      : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
            auto uaddr = parseIP(o.listenAddress, chosen);
            int udp = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&uaddr->ss), uaddr->len) == 0) {
                listenFd = tcp;
                udpFd = udp;
                boundPort = chosen;
                return {};
            }
            int err = errno;
            if (udp >= 0) ::close(udp);
            ::close(tcp);
            if (port != 0 || err != EADDRINUSE)
                return fail(Error::Errno("udp bind on port " + std::to_string(chosen), err));
        }
        return fail("no free port for both TCP and UDP");
    }

    Status start() {
        std::lock_guard life(lifeMu);
        Options o;
        {
            std::lock_guard l(mu);
            if (running) return fail("already running");
            o = opts;
        }
        if (auto addr = parseIP(o.listenAddress, 0); !addr) return std::unexpected(addr.error());
        if (!authority) {
            Result<Authority> a = o.authority        ? Result<Authority>(*o.authority)
                                  : !o.caDir.empty() ? Authority::LoadOrCreate(o.caDir)
                                                     : Authority::Generate();
            if (!a) return std::unexpected(a.error());
            authority = *a;
        }
        if (auto st = makeTLS(o); !st) return st;
        if (auto st = bindSockets(o); !st) {
            tls.reset();
            return st;
        }
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        struct sigaction sa {};
        if (::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
        {
            std::lock_guard l(mu);
            address = o.listenAddress;
            netRng.seed(o.seed);
            held.clear();
            running = true;
            stopping = false;
            recording = o.record;
        }
        acceptThread = std::thread([this] { acceptLoop(); });
        udpThread = std::thread([this] { udpLoop(); });
        tickThread = std::thread([this] { tickLoop(); });
        return {};
    }

    void stop() {
        std::lock_guard life(lifeMu);
        {
            std::lock_guard l(mu);
            if (!running) return;
            running = false;
            // Set under mu together with the notification, so the tick thread can't miss it
            // between its test and its sleep.
            stopping = true;
            tickCv.notify_all();
        }
        uint64_t one = 1;
        if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
        // Once the accept thread has ended no new connection can appear, so the list taken below
        // is complete.
        acceptThread.join();
        udpThread.join();
        tickThread.join();
        std::vector<std::shared_ptr<Conn>> all;
        {
            std::lock_guard l(mu);
            for (auto& [_, c] : conns) all.push_back(c);
        }
        for (auto& c : all) closeConn(S(*c));
        {
            std::lock_guard l(threadsMu);
            // Joined without mu, because finishConn needs it to take the connection off the lists.
            for (auto& [t, _] : connThreads) t.join();
            connThreads.clear();
        }
        std::lock_guard l(mu);
        conns.clear();
        overs.clear();
        echoRecs.clear();
        echoQueue.clear();
        ::close(listenFd);
        ::close(udpFd);
        ::close(wakeFd);
        listenFd = udpFd = wakeFd = -1;
        // Comes after the joins, since startTLS uses the context without a lock.
        tls.reset();
    }
};

}  // namespace detail

using detail::ConnState;
using detail::PeerCore;
using detail::Phase;

// ---------------------------------------------------------------------------
// Conn.

Conn::Conn(std::unique_ptr<ConnState> s) : s_(std::move(s)) {}
Conn::~Conn() = default;

// Needs no lock: the ID is set before the connection's thread starts and doesn't change.
ConnId Conn::id() const { return s_->id; }

std::string Conn::callsign() const {
    std::lock_guard l(s_->core->mu);
    return s_->callsign;
}

uint16_t Conn::clientID() const {
    std::lock_guard l(s_->core->mu);
    return s_->clientID;
}

uint16_t Conn::major() const {
    std::lock_guard l(s_->core->mu);
    return s_->major;
}

Status Conn::Send(uint16_t type, const Bytes& payload) { return s_->core->sendFrame(*this, type, payload); }

// Only shuts the link down; the connection's thread then does the clean-up, so the hook may call
// it.
void Conn::Close() { s_->core->closeConn(*s_); }

// ---------------------------------------------------------------------------
// Record.

std::vector<Session> Record::logins() const {
    std::vector<Session> out;
    for (const auto& s : sessions)
        if (s.open && s.loggedIn) out.push_back(s);
    return out;
}

const Session* Record::session(ConnId id) const {
    // The result points into this Record and ends with it, so don't keep it beyond a WaitFor
    // condition.
    for (const auto& s : sessions)
        if (s.id == id) return &s;
    return nullptr;
}

std::vector<FrameEvent> Record::receivedOf(uint16_t type) const {
    std::vector<FrameEvent> out;
    for (const auto& f : received)
        if (f.type == type) out.push_back(f);
    return out;
}

std::vector<FrameEvent> Record::sentOf(uint16_t type, ConnId conn) const {
    std::vector<FrameEvent> out;
    for (const auto& f : sent)
        if (f.type == type && (conn == 0 || f.conn == conn)) out.push_back(f);
    return out;
}

// ---------------------------------------------------------------------------
// Peer.

Peer::Peer(Options options) : core_(std::make_unique<PeerCore>()) {
    core_->opts = std::move(options);
    core_->address = core_->opts.listenAddress;
}

Peer::~Peer() { Stop(); }

Status Peer::Start() { return core_->start(); }
void Peer::Stop() { core_->stop(); }

uint16_t Peer::port() const {
    // 0 before the first Start. The port is kept after a Stop.
    std::lock_guard l(core_->mu);
    return core_->boundPort;
}

std::string Peer::address() const {
    std::lock_guard l(core_->mu);
    return core_->address;
}

void Peer::Configure(const std::function<void(Options&)>& change) {
    std::lock_guard l(core_->mu);
    // Runs with mu held, so change must not call methods of the Peer that take it.
    change(core_->opts);
    // Takes effect at once for existing connections too, unlike the options they copied when
    // accepted.
    core_->recording = core_->opts.record;
}

Authority Peer::authority() const {
    // Waits for a Start or Stop in progress. Before the first Start the result holds no keys.
    std::lock_guard l(core_->lifeMu);
    return core_->authority.value_or(Authority{});
}

Record Peer::Snapshot() const {
    std::lock_guard l(core_->recMu);
    return core_->rec;
}

bool Peer::WaitFor(const std::function<bool(const Record&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock l(core_->recMu);
    // The condition is tested at once and after each change to the Record. It runs under recMu, so
    // it must not call Snapshot, ClearRecord or WaitFor.
    return core_->recCv.wait_for(l, timeout, [&] { return pred(core_->rec); });
}

void Peer::ClearRecord() {
    std::lock_guard l(core_->recMu);
    // Sessions stay, because connections refer to theirs by position.
    Record& r = core_->rec;
    r.received.clear();
    r.sent.clear();
    r.datagrams.clear();
    r.sentDatagrams.clear();
    r.events.clear();
    r.issued.clear();
}

void Peer::SendTalkerStart(uint32_t tg, const std::string& callsign) {
    detail::Outbox out;
    {
        std::lock_guard l(core_->mu);
        // Sends the bare message without opening an over, so no stop follows by itself.
        core_->talkerLocked(tg, kMsgTalkerStart, callsign, 0, out);
    }
    core_->flush(out);
}

void Peer::SendTalkerStop(uint32_t tg, const std::string& callsign) {
    detail::Outbox out;
    {
        std::lock_guard l(core_->mu);
        core_->talkerLocked(tg, kMsgTalkerStop, callsign, 0, out);
    }
    core_->flush(out);
}

void Peer::SendVoice(uint32_t tg, const Bytes& opus, const std::string& fromCallsign) {
    detail::Outbox out;
    Bytes payload = Writer().blob(opus).b;
    {
        std::lock_guard l(core_->mu);
        if (!fromCallsign.empty()) {
            auto it = core_->overs.find(tg);
            bool same = it != core_->overs.end() && it->second.active && it->second.talker == 0 &&
                        it->second.callsign == fromCallsign;
            if (!same) {
                core_->endOverLocked(tg, out);
                core_->startOverLocked(tg, 0, fromCallsign, out);
            }
            core_->overs[tg].lastVoice = Clock::now();
        }
        for (auto& [_, c] : core_->conns) {
            ConnState& s = PeerCore::S(*c);
            if (s.talkGroup == tg && s.udpKnown) (void)core_->sendUDPLocked(s, kUDPVoice, payload);
        }
    }
    core_->flush(out);
}

Status Peer::SendVoiceTo(ConnId conn, const Bytes& opus) { return SendUDP(conn, kUDPVoice, Writer().blob(opus).b); }

void Peer::EndOver(uint32_t tg) {
    detail::Outbox out;
    {
        std::lock_guard l(core_->mu);
        // Ends whichever over is active, injected or a station's; without one, nothing is sent.
        core_->endOverLocked(tg, out);
    }
    core_->flush(out);
}

Status Peer::SendFrame(ConnId conn, uint16_t type, const Bytes& payload) {
    std::shared_ptr<Conn> c;
    {
        std::lock_guard l(core_->mu);
        c = core_->findLocked(conn);
    }
    if (!c) return fail("no connection " + std::to_string(conn));
    return core_->sendFrame(*c, type, payload);
}

Status Peer::SendUDP(ConnId conn, uint16_t type, const Bytes& payload) {
    std::lock_guard l(core_->mu);
    auto c = core_->findLocked(conn);
    if (!c) return fail("no connection " + std::to_string(conn));
    return core_->sendUDPLocked(PeerCore::S(*c), type, payload);
}

Status Peer::SendDatagram(ConnId conn, const Bytes& raw) {
    std::lock_guard l(core_->mu);
    auto c = core_->findLocked(conn);
    if (!c) return fail("no connection " + std::to_string(conn));
    return core_->sendRawLocked(PeerCore::S(*c), raw, raw.size() >= 2 ? be16(raw.data()) : 0, {});
}

void Peer::Close(ConnId conn) {
    std::shared_ptr<Conn> c;
    {
        std::lock_guard l(core_->mu);
        c = core_->findLocked(conn);
    }
    if (c) c->Close();
}

void Peer::CloseAll() {
    std::vector<std::shared_ptr<Conn>> all;
    {
        std::lock_guard l(core_->mu);
        // Copied so that the closing, which takes each ioMu, happens without mu.
        for (auto& [_, c] : core_->conns) all.push_back(c);
    }
    for (auto& c : all) c->Close();
}

}  // namespace reflector
