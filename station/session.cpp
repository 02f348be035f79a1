// The connection supervisor, the session loop with the v2 login, talker tracking and
// the end of an over, and the framed connection with its TLS hand-over.
#include "station/session.hpp"

#include <openssl/hmac.h>

#include <algorithm>
#include <regex>

#include "internal/net/net.hpp"
#include "station/software.hpp"
#include "station/station.hpp"
#include "station/tls.hpp"

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

const Error& errFallback() {
    static const Error e("fallback");
    return e;
}
const Error& errReconnect() {
    static const Error e("reconnect");
    return e;
}
const Error& errSessionStopped() {
    static const Error e("session stopped");
    return e;
}
const Error& errContextCanceled() {
    static const Error e("context canceled");
    return e;
}
const Error& errTLSTimeout() {
    static const Error e("tls timeout");
    return e;
}

namespace {

constexpr Duration kPause = 2s;
constexpr Duration kDialTimeout = 5s;
constexpr Duration kTCPWindow = 15s;
constexpr Duration kHeartbeat = 10s;
constexpr Duration kKeepAlive = 15s;

std::unexpected<Error> fail(const Error& e) { return std::unexpected(e); }

// Reads and writes on the raw TCP connection.
class RawReader : public ByteReader {
public:
    explicit RawReader(net::TcpConn& c) : c_(c) {}
    Status ReadFull(std::span<uint8_t> b) override { return c_.ReadFull(b); }

private:
    net::TcpConn& c_;
};
class RawWriter : public ByteWriter {
public:
    explicit RawWriter(net::TcpConn& c) : c_(c) {}
    Status Write(std::span<const uint8_t> b) override { return c_.WriteAll(b); }

private:
    net::TcpConn& c_;
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
}

// Parses a run of ASCII digits; false when it does not fit.
bool toInt(const std::string& s, uint64_t& out) {
    out = 0;
    for (char c : s) {
        if (out > (UINT64_MAX - 9) / 10) return false;
        out = out * 10 + uint64_t(c - '0');
    }
    return !s.empty();
}

bool matchVersion(const std::regex& re, const std::string& text, uint64_t& x, uint64_t& y) {
    std::smatch m;
    if (!std::regex_match(text, m, re)) return false;
    return toInt(m[1].str(), x) && toInt(m[2].str(), y);
}

}  // namespace

// ---------------------------------------------------------------- framed connection

Framed::Framed(std::shared_ptr<net::TcpConn> c, uint32_t limit)
    : conn(std::move(c)), max(limit), rawReader_(std::make_unique<RawReader>(*conn)),
      rawWriter_(std::make_unique<RawWriter>(*conn)) {
    w = rawWriter_.get();
}

Framed::~Framed() = default;

Status Framed::Write(std::span<const uint8_t> b) {
    ByteWriter* cur;
    {
        std::lock_guard l(mu);
        cur = w;
    }
    return cur->Write(b);
}

void Framed::read(chan::Event& done) {
    struct Ended {
        chan::Event& e;
        ~Ended() { e.Close(); }
    } markEnded{ended};
    ByteReader* r = rawReader_.get();
    for (;;) {
        auto fr = readFrameMax(*r, max);
        if (fr) {
            if (fr->typ == raiseType_ && max.load() < raiseTo_) max.store(raiseTo_);
            fr->inTLS = tls_ != nullptr;
            if (!frames.Push(std::move(*fr), done)) return;
            continue;
        }
        if (fr.error().Is(net::errTimeout()) && !tls_) {
            // The session asked for the TLS hand-over.
            chan::Waker wk;
            auto s1 = upgrade.Subscribe(wk);
            auto s2 = done.Subscribe(wk);
            std::optional<std::shared_ptr<TlsSettings>> cfg;
            wk.WaitUntil([&] { return done.Closed() || (cfg = upgrade.TryPop()).has_value(); });
            if (!cfg) return;
            conn->ClearReadDeadline();
            auto t = TlsClient::Handshake(conn, **cfg);
            if (!t) {
                handshake.TryPush(t.error());
                return;
            }
            tls_ = std::move(*t);
            {
                std::lock_guard l(mu);
                w = tls_.get();
            }
            r = tls_.get();
            handshake.TryPush(std::nullopt);
            continue;
        }
        errs.Push(fr.error(), done);
        return;
    }
}

Status startTLS(std::stop_token ctx, Framed& f, std::shared_ptr<TlsSettings> cfg, Time deadline, Clock& clock) {
    if (ctx.stop_requested()) return fail(errContextCanceled());
    f.upgrade.TryPush(std::move(cfg));
    f.conn->SetReadDeadlineNow();
    auto timer = clock.NewTimer(deadline - clock.Now());
    chan::Waker wk;
    auto s1 = f.handshake.Subscribe(wk);
    auto s2 = timer->C().Subscribe(wk);
    auto s3 = f.ended.Subscribe(wk);
    std::stop_callback onStop(ctx, [&] { wk.Notify(); });
    std::optional<std::optional<Error>> result;
    auto handshakeDone = [&] { return (result = f.handshake.TryPop()).has_value(); };
    wk.WaitUntil([&] { return handshakeDone() || ctx.stop_requested() || timer->C().Closed() || f.ended.Closed(); });
    timer->Stop();
    if (result || handshakeDone()) {
        if (*result) return fail(**result);
        return {};
    }
    if (f.ended.Closed() && !ctx.stop_requested() && !timer->C().Closed()) {
        // The reader stopped before it took the request (the reflector closed, say):
        // no handshake will ever report, so its error is the result.
        auto e = f.errs.TryPop();
        return fail(e ? *e : errUnexpectedEOF());
    }
    // The deadlines abort a handshake in progress. The reader is not waited for: it may
    // be blocked handing over frames that arrived in clear, which only the end of the
    // session (closing done and the connection) releases.
    f.conn->SetDeadlineNow();
    if (ctx.stop_requested()) return fail(errContextCanceled());
    return fail(errTLSTimeout());
}

// ---------------------------------------------------------------- supervisor helpers

std::string dialAddress(const std::string& host, int64_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

uint16_t otherMajor(uint16_t major) { return major == 2 ? 3 : 2; }

bool fallback30(const std::string& text) {
    static const std::regex re(R"(^Unsupported protocol version [0-9]+\.[0-9]+\. Must be at least ([0-9]+)\.([0-9]+)\.$)");
    uint64_t x, y;
    return matchVersion(re, text, x, y) && x == 3 && y == 0;
}

bool fallback20(const std::string& text) {
    static const std::regex re(R"(^Unsupported protocol version [0-9]+\.[0-9]+\. May be at most ([0-9]+)\.([0-9]+)\.$)");
    uint64_t x, y;
    if (!matchVersion(re, text, x, y)) return false;
    // 2.0 <= x.y < 3.0
    return x == 2;
}

bool wantsOther(uint16_t major, const std::string& text) {
    return major == 2 ? fallback30(text) : fallback20(text);
}

bool acceptsOther(uint16_t major, uint16_t x, uint16_t y) {
    if (major == 2) return x == 3 && y == 0;
    return x == 2;
}

uint16_t Station::configuredMajor() {
    std::lock_guard l(mu);
    return cfg.protocolMajor == 3 ? 3 : 2;
}

Error Station::retry(const std::string& reason, const std::optional<Error>& cause) {
    {
        std::lock_guard l(mu);
        // Time-outs are worded for the user; the internal text goes to the activity log.
        retryReason = reason == "tcp receive timeout" || reason == "udp receive timeout" ? kNoAnswer : reason;
        reasonSet = true;
    }
    if (cause) return Error::Wrap(lower(reason), *cause);
    return Error(lower(reason));
}

bool Station::wait(std::stop_token ctx, Duration d) {
    auto timer = clock_->NewTimer(d);
    chan::Waker wk;
    auto s1 = apply.Subscribe(wk);
    auto s2 = timer->C().Subscribe(wk);
    std::stop_callback onStop(ctx, [&] { wk.Notify(); });
    bool stopped = false;
    wk.WaitUntil([&] {
        if (ctx.stop_requested()) return stopped = true;
        return apply.TryTake() || timer->C().Closed();
    });
    timer->Stop();
    return !stopped;
}

namespace {

// Dials with the station's clock bounding the attempt and the context cancelling it.
Result<std::shared_ptr<net::TcpConn>> dialStation(std::stop_token ctx, Clock& clock, const std::string& host,
                                                  int64_t port, net::DialCanceller& cancel) {
    auto timer = clock.NewTimer(kDialTimeout);
    auto sub = timer->C().Subscribe([&cancel] { cancel.Cancel(net::errTimeout()); });
    // A timer that fired before the subscription notified nobody.
    if (timer->C().Closed()) cancel.Cancel(net::errTimeout());
    std::stop_callback onStop(ctx, [&cancel] { cancel.Cancel(errContextCanceled()); });
    auto c = net::DialTCP(dialAddress(host, port), cancel);
    timer->Stop();
    return c;
}

}  // namespace

Status Station::Run(std::stop_token ctx) {
    struct CloseLog {
        Station* s;
        ~CloseLog() { s->Close(); }
    } closeLog{this};

    bool fallback = false;
    uint16_t major = 2;
    for (;;) {
        if (ctx.stop_requested()) return {};
        if (!fallback) major = configuredMajor();

        std::unique_lock l(mu);
        if (!fatal.empty() || !loaded) {
            l.unlock();
            if (!waitWake(ctx)) return {};
            continue;
        }
        // A kick that reaches the loop here (the station was idle, or stopped by a fatal
        // condition a Save has ended) is spent on this dial, its signal with it.
        if (kick) drainApply();
        kick = false;
        reasonSet = false;
        state.Connection = kConnecting;
        publish();
        std::string host = cfg.host;
        int64_t port = cfg.port;
        uint64_t e = epoch;
        auto canceller = std::make_shared<net::DialCanceller>();
        cancelDial = [canceller] { canceller->Cancel(errContextCanceled()); };
        l.unlock();

        auto dialed = dialStation(ctx, *clock_, host, port, *canceller);

        l.lock();
        cancelDial = nullptr;
        uint64_t e2 = epoch;
        l.unlock();

        if (e2 != e) {
            if (dialed) (*dialed)->Close();
            drainApply();
            fallback = false;
            continue;
        }
        if (!dialed) {
            if (ctx.stop_requested()) return {};
            l.lock();
            retryReason = kUnreachable;
            downCause = "reflector unreachable: " + dialed.error().text();
            noteDownLocked(clock_->Now(), true);
            l.unlock();
            if (!wait(ctx, kPause)) return {};
            continue;
        }

        auto c = *dialed;
        auto res = session(ctx, c, major, e, major == configuredMajor());
        c->Close();
        bool isFallback = !res && res.error().Is(errFallback());
        bool isReconnect = !res && res.error().Is(errReconnect());
        bool stopped = !res && res.error().Is(errSessionStopped());

        l.lock();
        closeUDP();
        if (conn == c) conn.reset();
        mic.clear();
        play.clear();
        playout.Clear();
        audioHeard = false;
        bool kicked = kick;
        if (kick) {
            kick = false;
            drainApply();
            if (up) noteDownLocked(clock_->Now(), false);
        }
        if (isFallback || isReconnect || kicked) {
            roomBusy = false;
            remoteTalker.clear();
            l.unlock();
            if (ctx.stop_requested()) return {};
            if (isFallback) {
                major = otherMajor(major);
                fallback = true;
            } else {
                fallback = false;
            }
            continue;
        }
        bool fatalSet = !fatal.empty();
        if (fatalSet) {
            publish();
        } else {
            if (!reasonSet) retryReason = kConnectionLost;
            if (!res) downCause = res.error().text();
            noteDownLocked(clock_->Now(), false);
        }
        l.unlock();
        if (ctx.stop_requested()) return {};
        // After a fatal stop the loop waits at its top until a Save ends the stop.
        if (fatalSet || stopped) {
            fallback = false;
            continue;
        }
        if (!wait(ctx, kPause)) return {};
        fallback = false;
    }
}

// ---------------------------------------------------------------- session loop

Status Station::session(std::stop_token ctx, std::shared_ptr<net::TcpConn> c, uint16_t major, uint64_t e,
                        bool configured) {
    {
        std::lock_guard l(mu);
        conn = c;
        if (epoch != e) return fail(errReconnect());
    }

    SessionLink link;
    // The watcher: the end of the context closes the connection, failing every blocked call.
    std::stop_callback watcher(ctx, [c] { c->Close(); });

    link.lastSent = clock_->Now();
    uint32_t limit = kPreLoginMax;
    std::string label = "2.0";
    link.step = LoginStep::V2Login;
    if (major == 3) {
        limit = kFrameMax;
        label = "3.0";
        link.step = LoginStep::AwaitCAInfo;
    }
    Framed f(c, limit);
    // A v2 reflector sends msgServerInfo, over the pre-login limit when it lists many
    // stations, right after msgLoginOK.
    if (major != 3) f.raiseAfter(msgLoginOK, kFrameMax);

    // Undone in this order when the session ends: close done, clear conn, then stop the
    // session's tasks (the connection and the voice socket are closed so none stays blocked).
    struct End {
        Station* s;
        SessionLink& link;
        std::shared_ptr<net::TcpConn> c;
        ~End() {
            link.done.Close();
            {
                std::lock_guard l(s->mu);
                if (s->conn == c) s->conn.reset();
            }
            c->Close();
            if (link.udpSock) link.udpSock->Close();
            link.tasks.clear();  // joins
        }
    } end{this, link, c};

    link.tasks.emplace_back([&f, &link] { f.read(link.done); });

    {
        std::lock_guard l(mu);
        protocol = label;
        rxSeq = 0;
        rxCounter = 0;
        txCounter = 1;
        secure = false;
        udpWait = false;
        seq = 0;
        ivPrefix.clear();
        udpKey.clear();
    }
    if (auto s = writeFrame(f, msgVersion, versionWire(major)); !s) return s;
    Time tcpDeadline = link.lastSent + kTCPWindow;
    Time udpDeadline = link.lastSent + kUDPWindow;
    link.deadline = std::min(tcpDeadline, udpDeadline);

    for (;;) {
        Time lastUDP;
        std::optional<Time> silence;
        {
            std::lock_guard l(mu);
            lastUDP = lastUDPSend;
            silence = nextSilence();
            if (auto due = txDeadline(); due && (!silence || *due < *silence)) silence = due;
        }
        Time wakeAt = std::min({tcpDeadline, link.lastSent + kHeartbeat, udpDeadline});
        if (link.udpUp) wakeAt = std::min(wakeAt, lastUDP + kKeepAlive);
        if (silence) wakeAt = std::min(wakeAt, *silence);
        auto timer = clock_->NewTimer(wakeAt - clock_->Now());

        chan::Waker wk;
        auto s1 = f.frames.Subscribe(wk);
        auto s2 = f.errs.Subscribe(wk);
        auto s3 = timer->C().Subscribe(wk);
        chan::Notifier::Subscription s4, s5;
        if (link.udpIn) s4 = link.udpIn->Subscribe(wk);
        if (link.udpErrs) s5 = link.udpErrs->Subscribe(wk);
        std::stop_callback onStop(ctx, [&] { wk.Notify(); });

        std::optional<Frame> fr;
        std::optional<Bytes> dg;
        std::optional<Error> err;
        bool fired = false;
        // Received traffic goes before errors and before the timer's work.
        wk.WaitUntil([&] {
            if (ctx.stop_requested()) return true;
            if ((fr = f.frames.TryPop())) return true;
            if (link.udpIn && (dg = link.udpIn->TryPop())) return true;
            if ((err = f.errs.TryPop())) return true;
            if (link.udpErrs && (err = link.udpErrs->TryPop())) return true;
            return fired = timer->C().Closed();
        });
        timer->Stop();
        if (ctx.stop_requested()) return fail(errContextCanceled());
        if (err) return fail(*err);

        Time now = clock_->Now();
        if (fr) {
            tcpDeadline = now + kTCPWindow;
            link.deadline = std::min(tcpDeadline, udpDeadline);
            link.frameInTLS = fr->inTLS;
            if (auto s = onFrame(ctx, f, major, fr->typ, fr->body, link, configured); !s) return s;
            continue;
        }
        if (dg) {
            if (auto s = onUDP(f, *dg, link, udpDeadline, now); !s) return s;
            continue;
        }
        if (!fired) continue;

        {
            std::lock_guard l(mu);
            onClock(now);
        }
        if (now >= tcpDeadline) return fail(retry("tcp receive timeout", std::nullopt));
        if (now >= udpDeadline) return fail(retry("udp receive timeout", std::nullopt));
        if (now >= link.lastSent + kHeartbeat) {
            if (auto s = writeFrame(f, msgHeartbeat, {}); !s) return s;
            link.lastSent = clock_->Now();
        }
        std::lock_guard l(mu);
        if (link.udpUp && udp && clock_->Now() >= lastUDPSend + kKeepAlive) {
            auto s = udpWait ? sendRegistration() : sendUDP(UdpType::Heartbeat, {});
            if (!s) return s;
        }
    }
}

void Station::markConnectedLocked() {
    state.Connection = kConnected;
    up = true;
    outage = false;
    noteTransmitLocked();  // a key already held opens its span now
    writeLog(clock_->Now(), "connected");
    publish();
}

std::optional<Time> Station::nextSilence() {
    if (!audioHeard) return std::nullopt;
    return lastAudio + 3s + 1ns;
}

void Station::onClock(Time now) {
    checkTxTimeoutLocked(now);
    if (audioHeard && now > lastAudio + 3s) {
        if (dec) dec.Reset();
        roomBusy = false;
        audioHeard = false;
        publish();
    }
}

Status Station::onFrame(std::stop_token ctx, Framed& f, uint16_t major, uint16_t typ, const Bytes& body,
                        SessionLink& link, bool configured) {
    if (typ == msgHeartbeat) return {};
    if (typ == msgDowngrade) return onDowngrade(body, major, configured);
    if (typ == msgReflectorError) return onReflectorError(body, major, configured);
    if (!link.authenticated && typ >= 100) return fail(retry("Protocol error", std::nullopt));
    if (major == 3) return onV3(ctx, f, typ, body, link);
    return onV2(f, typ, body, link);
}

Status Station::onV2(Framed& f, uint16_t typ, const Bytes& body, SessionLink& link) {
    switch (typ) {
    case msgChallenge:
        return answerChallenge(f, body, link);
    case msgLoginOK:
        link.authenticated = true;
        link.step = LoginStep::LoggedIn;
        f.setMax(kFrameMax);
        return {};
    case msgServerInfo:
        return finishV2(f, body, link);
    default:
        return onShared(typ, body).value_or(Status{});
    }
}

std::optional<Status> Station::onShared(uint16_t typ, const Bytes& body) {
    switch (typ) {
    case msgInfo101:
    case msgInfo102:
    case msgInfo103:
    case msgInfo109:
    case msgInfo110:
    case msgInfo112:
    case msgInfo113:
        if (auto s = unpackIgnored(typ, body); !s) return fail(retry("Protocol error", s.error()));
        return Status{};
    case msgTalkerStart:
        onTalker(body, true);
        return Status{};
    case msgTalkerStop:
        onTalker(body, false);
        return Status{};
    default:
        return std::nullopt;
    }
}

std::array<uint8_t, 20> challengeDigest(const std::string& authKey, std::span<const uint8_t> challenge) {
    std::array<uint8_t, 20> out{};
    unsigned int len = 0;
    HMAC(EVP_sha1(), authKey.data(), static_cast<int>(authKey.size()), challenge.data(), challenge.size(), out.data(), &len);
    return out;
}

Status Station::answerChallenge(Framed& f, const Bytes& body, SessionLink& link) {
    std::span<const uint8_t> in(body);
    auto challenge = parseBlob(in);
    if (!challenge) return fail(Error::Wrap("bad challenge", challenge.error()));
    if (challenge->size() != 20) return errors::Fail("bad challenge");
    std::string callsign, key;
    {
        std::lock_guard l(mu);
        callsign = cfg.callsign;
        key = cfg.authKey;
    }
    auto digest = challengeDigest(key, *challenge);
    Bytes payload;
    appendString(payload, callsign);
    appendBlob(payload, digest);
    if (auto s = writeFrame(f, msgChallengeAnswer, payload); !s) return s;
    link.lastSent = clock_->Now();
    return {};
}

Result<Station::Accepted> Station::acceptServer(const Bytes& body) {
    auto si = parseServerInfo(body);
    if (!si) return fail(si.error());
    if (!hasOPUS(si->codecs)) {
        endFatal("The reflector did not offer OPUS.", true);
        return fail(errSessionStopped());
    }
    auto enc = opus::NewEncoder();
    if (!enc) return fail(enc.error());
    auto dec = opus::NewDecoder();
    if (!dec) {
        enc->Close();
        return fail(dec.error());
    }
    return Accepted{si->clientID, std::move(*enc), std::move(*dec)};
}

Status Station::finishV2(Framed& f, const Bytes& body, SessionLink& link) {
    if (link.serverInfo) return {};
    auto acc = acceptServer(body);
    if (!acc) return fail(acc.error());
    link.serverInfo = true;
    auto closeCodecs = [&] {
        acc->enc.Close();
        acc->dec.Close();
    };
    auto ident = softwareIdentityBody();
    if (!ident) {
        closeCodecs();
        return fail(ident.error());
    }
    Bytes sel;
    {
        std::lock_guard l(mu);
        sel = selectTalkGroupWire(cfg.talkGroup);
    }
    if (auto s = writeFrame(f, msgIdentity, *ident); !s) {
        closeCodecs();
        return s;
    }
    if (auto s = writeFrame(f, msgSelectTalkGroup, sel); !s) {
        closeCodecs();
        return s;
    }
    link.lastSent = clock_->Now();

    auto audio = dialAudio(*f.conn);
    if (!audio) {
        closeCodecs();
        return fail(audio.error());
    }
    auto in = std::make_shared<chan::Queue<Bytes>>(32);
    auto errsQ = std::make_shared<chan::Queue<Error>>(1);
    link.udpSock = audio->sock;
    link.tasks.emplace_back([sock = audio->sock, peer = *audio->peer, in, errsQ, &link] {
        readUDP(sock, peer, *in, *errsQ, link.done);
    });

    std::unique_lock l(mu);
    clientID = acc->clientID;
    seq = 0;
    rxSeq = 0;
    udp = audio->sock;
    udpPeer = audio->peer;
    enc = std::move(acc->enc);
    dec = std::move(acc->dec);
    secure = false;
    if (auto s = sendUDP(UdpType::Heartbeat, {}); !s) {
        l.unlock();
        closeCodecs();
        audio->sock->Close();
        return s;
    }
    markConnectedLocked();
    l.unlock();
    link.udpIn = in;
    link.udpErrs = errsQ;
    link.udpUp = true;
    return {};
}

Status Station::onDowngrade(const Bytes& body, uint16_t major, bool configured) {
    auto v = parseVersion(body);
    if (!v) return fail(v.error());
    if (configured && acceptsOther(major, v->major, v->minor)) return fail(errFallback());
    endFatal("Unsupported protocol version " + std::to_string(v->major) + "." + std::to_string(v->minor), true);
    return fail(errSessionStopped());
}

Status Station::onReflectorError(const Bytes& body, uint16_t major, bool configured) {
    std::span<const uint8_t> in(body);
    auto text = parseString(in);
    if (!text) {
        endFatalCause("could not be read", text.error(), true);
        return fail(Error::Wrap("could not be read", text.error()));
    }
    if (configured && wantsOther(major, *text)) return fail(errFallback());
    endFatal(*text, true);
    return fail(errSessionStopped());
}

// ---------------------------------------------------------------- talkers and overs

void Station::onTalker(const Bytes& body, bool start) {
    std::span<const uint8_t> in(body);
    auto tg = parseU32(in);
    if (!tg) return;
    auto call = parseString(in);
    if (!call) return;
    std::lock_guard l(mu);
    if (*tg != cfg.talkGroup) return;
    Time now = clock_->Now();
    if (!start) {
        playout.EndOver();
        closeTalkerLocked(now);
        remoteTalker.clear();
        roomBusy = false;
        publish();
        return;
    }
    if (*call == cfg.callsign) return;
    bool was = transmitting();
    closeTalkerLocked(now);
    remoteTalker = *call;
    roomBusy = true;
    talkCall = *call;
    talkStart = now;
    if (was) endTransmit();
    publish();
}

void Station::endTransmit() {
    if (enc && udp && !mic.empty()) {
        std::array<int16_t, kFrameSamples> frame{};
        std::copy_n(mic.begin(), std::min(mic.size(), kFrameSamples), frame.begin());
        mic.clear();
        if (auto pkt = enc.Encode(frame)) {
            Bytes payload;
            appendVoicePayload(payload, *pkt);
            (void)sendUDP(UdpType::Voice, payload);
        }
    } else {
        mic.clear();
    }
    if (udp) (void)sendUDP(UdpType::VoiceEnd, {});
}

void Station::closeUDP() {
    if (udp) {
        udp->Close();
        udp.reset();
    }
    udpPeer.reset();
    enc.Close();
    dec.Close();
}

}  // namespace station
