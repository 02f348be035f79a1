// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The session's loop with the v2 login and talker messages, the framed connection with
// its TLS hand-over, and the supervisor's helpers.
#include "station/session.hpp"

#include <openssl/hmac.h>

#include <algorithm>
#include <regex>

#include "internal/net/net.hpp"
#include "station/cert.hpp"
#include "station/safe_text.hpp"
#include "station/software.hpp"
#include "station/tls.hpp"
#include "internal/chan/thread_name.hpp"

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

const Error& errContextCanceled() {
    static const Error e("context canceled");
    return e;
}
const Error& errTLSTimeout() {
    static const Error e("tls timeout");
    return e;
}

namespace {

// Longest silence on the control connection; onFrame moves the deadline on with each frame.
constexpr Duration kTCPWindow = 15s;
// Counted from the last control frame sent, whatever its type.
constexpr Duration kHeartbeat = 10s;
// The same for datagrams, counted from the voice channel's last send.
constexpr Duration kKeepAlive = 15s;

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
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
}

// Parses a run of ASCII digits; false when it does not fit.
bool toInt(const std::string& s, uint64_t& out) {
    out = 0;
    for (char c : s) {
        // Tested before the multiplication so that it cannot overflow: the largest value let
        // through, 1844674407370955160, becomes at most 18446744073709551609.
        if (out > (UINT64_MAX - 9) / 10) return false;
        out = out * 10 + uint64_t(c - '0');
    }
    return !s.empty();
}

// The whole text must match. x and y may be unset or partial when this returns false, so callers
// read them only after true.
bool matchVersion(const std::regex& re, const std::string& text, uint64_t& x, uint64_t& y) {
    std::smatch m;
    if (!std::regex_match(text, m, re)) return false;
    return toInt(m[1].str(), x) && toInt(m[2].str(), y);
}

}  // namespace

// ---------------------------------------------------------------- framed connection

Framed::Framed(std::shared_ptr<net::TcpConn> c, uint32_t limit)
    : conn(std::move(c)),
      max(limit),
      rawReader_(std::make_unique<RawReader>(*conn)),
      rawWriter_(std::make_unique<RawWriter>(*conn)) {
    w = rawWriter_.get();
}

Framed::~Framed() = default;

Status Framed::Write(std::span<const uint8_t> b) {
    ByteWriter* cur;
    {
        // The lock covers the pointer and not the write, so a blocked write does not hold up the
        // reader. The writer stays valid after the lock is released because both writers belong to
        // this object and TLS is set up at most once.
        std::lock_guard l(mu);
        cur = w;
    }
    return cur->Write(b);
}

// Runs as the session's reader task and hands on frames until a read fails or done closes. After a
// frame of the pause type it waits for the session's decision, and any handshake happens here, on
// the thread that owns the reading side.
void Framed::read(chan::Event& done) {
    // Closes ended on every way out. Being a destructor it runs after the error or the handshake
    // result was pushed, so startTLS finds that result once it sees ended closed.
    struct Ended {
        chan::Event& e;
        ~Ended() { e.Close(); }
    } markEnded{ended};
    ByteReader* r = rawReader_.get();
    for (;;) {
        auto fr = readFrameMax(*r, max);
        if (!fr) {
            errs.Push(fr.error(), done);
            return;
        }
        // Done before the next read and without waiting for the session: a long frame may follow
        // directly, and its length would be checked against the old limit. The limit is never
        // lowered here.
        if (fr->type == raiseType_ && max.load() < raiseTo_) max.store(raiseTo_);
        fr->inTLS = tls_ != nullptr;
        // Decided before the frame is moved into the queue. Once TLS is on, the pause type has no
        // special effect.
        const bool pause = !tls_ && fr->type == pauseType_;
        if (!frames.Push(std::move(*fr), done)) return;
        if (!pause) continue;
        // What follows may be the TLS handshake: read nothing until the session says.
        chan::Waker wk;
        auto s1 = upgrade.Subscribe(wk);
        auto s2 = done.Subscribe(wk);
        // Two levels: no value means that done closed, a null pointer means go on in clear, and
        // settings mean handshake.
        std::optional<std::shared_ptr<TlsSettings>> cfg;
        wk.WaitUntil([&] { return done.Closed() || (cfg = upgrade.TryPop()).has_value(); });
        if (!cfg) return;
        if (!*cfg) continue;  // the session ignored the request: on in clear
        auto t = TlsClient::Handshake(conn, **cfg);
        if (!t) {
            // Goes to handshake and not to errs, because startTLS waits there for the outcome.
            handshake.TryPush(t.error());
            return;
        }
        tls_ = std::move(*t);
        {
            // The writer is switched before success is reported, so the first frame the session
            // writes after startTLS returns already goes through TLS.
            std::lock_guard l(mu);
            w = tls_.get();
        }
        r = tls_.get();
        handshake.TryPush(std::nullopt);
    }
}

// To be called when the reader has paused. Lets it go on with cfg, then waits for whichever comes
// first: the handshake's result, a stop request, the deadline or the reader's end.
Status startTLS(std::stop_token ctx, Framed& f, std::shared_ptr<TlsSettings> cfg, Time deadline, Clock& clock) {
    if (ctx.stop_requested()) return fail(errContextCanceled());
    f.continueAfterPause(std::move(cfg));
    auto timer = clock.NewTimer(deadline - clock.Now());
    chan::Waker wk;
    auto s1 = f.handshake.Subscribe(wk);
    auto s2 = timer->C().Subscribe(wk);
    auto s3 = f.ended.Subscribe(wk);
    // A stop request is not something the waker can subscribe to, so it is turned into a
    // notification that makes the condition run again.
    std::stop_callback onStop(ctx, [&] { wk.Notify(); });
    // The outer optional says whether the handshake reported, the inner one holds its error; an
    // empty inner one is success.
    std::optional<std::optional<Error>> result;
    auto handshakeDone = [&] { return (result = f.handshake.TryPop()).has_value(); };
    wk.WaitUntil([&] { return handshakeDone() || ctx.stop_requested() || timer->C().Closed() || f.ended.Closed(); });
    timer->Stop();
    // Looks once more: the handshake may have finished between its check and the one that ended
    // the wait, and a finished handshake counts before a timeout or stop.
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
    // The deadlines abort a handshake in progress. The reader is not waited for: the end
    // of the session (closing done and the connection) ends it.
    f.conn->SetDeadlineNow();
    if (ctx.stop_requested()) return fail(errContextCanceled());
    return fail(errTLSTimeout());
}

// ---------------------------------------------------------------- supervisor helpers

std::string dialAddress(const std::string& host, int64_t port) {
    // A colon means an IPv6 address, whose own colons would run into the port's: "::1" with port
    // 5300 becomes "[::1]:5300". The host must come without brackets.
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

uint16_t otherMajor(uint16_t major) { return major == 2 ? 3 : 2; }

bool fallback30(const std::string& text) {
    static const std::regex re(
        R"(^Unsupported protocol version [0-9]+\.[0-9]+\. Must be at least ([0-9]+)\.([0-9]+)\.$)");
    uint64_t x, y;
    return matchVersion(re, text, x, y) && x == 3 && y == 0;
}

bool fallback20(const std::string& text) {
    static const std::regex re(
        R"(^Unsupported protocol version [0-9]+\.[0-9]+\. May be at most ([0-9]+)\.([0-9]+)\.$)");
    uint64_t x, y;
    if (!matchVersion(re, text, x, y)) return false;
    // 2.0 <= x.y < 3.0
    return x == 2;
}

bool wantsOther(uint16_t major, const std::string& text) { return major == 2 ? fallback30(text) : fallback20(text); }

bool acceptsOther(uint16_t major, uint16_t x, uint16_t y) {
    if (major == 2) return x == 3 && y == 0;
    return x == 2;
}

// ---------------------------------------------------------------- session

Session::Session(SessionHost& host, LoopIdle& loop, std::shared_ptr<net::TcpConn> conn, uint16_t major, bool configured)
    : host_(host),
      loop_(loop),
      clock_(host.clock()),
      conn_(std::move(conn)),
      major_(major),
      configured_(configured),
      cfg_(host.Settings()),
      framed_(conn_, major == 3 ? kFrameMax : kPreLoginMax),
      step_(major == 3 ? LoginStep::AwaitCAInfo : LoginStep::V2Login) {
    if (major == 3) {
        framed_.pauseAfter(kMsgStartEncryption);
    } else {
        // A v2 reflector sends kMsgServerInfo, over the pre-login limit when it lists many
        // stations, right after kMsgLoginOK.
        framed_.RaiseAfter(kMsgLoginOK, kFrameMax);
    }
}

Session::~Session() {
    // Everything a task may block on is closed before the tasks are joined.
    done_.Close();
    // Fails a read the reader is blocked in; without this the join below could wait forever.
    conn_->Close();
    if (voice_) voice_->close();
    tasks_.clear();
    host_.endVoice();
    // Samples queued for this session are not the next one's.
    discardMicrophone(host_.microphone());
}

// An empty Next lets the loop in run() go on and a filled one ends the session; lost, retry and
// stopped return a filled one, which is why run() may dereference it directly.
Session::Next Session::lost(const Error& e) { return SessionEnd{SessionOutcome::Lost, e.text()}; }

// The host gets the reason as written, while the session's end carries it in lower case, wrapped
// around the cause if there is one: "Protocol error" becomes "protocol error".
Session::Next Session::retry(const std::string& reason, const std::optional<Error>& cause) {
    host_.retryReason(reason);
    return lost(cause ? Error::Wrap(lower(reason), *cause) : Error(lower(reason)));
}

// For failures that another attempt would not cure: the host receives the text through fatal(),
// and the end itself carries none.
Session::Next Session::stopped(const std::string& text, const std::optional<Error>& cause) {
    host_.fatal(text, cause);
    return SessionEnd{SessionOutcome::Stopped, {}};
}

Session::Next Session::write(uint16_t type, std::span<const uint8_t> payload) {
    if (auto s = writeFrame(framed_, type, payload); !s) return lost(s.error());
    // Moved only after a successful write. Each frame sent thus postpones the next heartbeat.
    lastSent_ = clock_.Now();
    return std::nullopt;
}

SessionEnd Session::run(std::stop_token ctx) {
    // The end of the context closes the connection, failing every blocked call.
    std::stop_callback watcher(ctx, [c = conn_] { c->Close(); });
    tasks_.emplace_back([this] {
        chan::NameThread("orva-frames");
        framed_.read(done_);
    });

    const SessionEnd canceled{SessionOutcome::Canceled, {}};
    if (auto s = writeFrame(framed_, kMsgVersion, versionWire(major_)); !s) return *lost(s.error());
    lastSent_ = clock_.Now();
    tcpDeadline_ = lastSent_ + kTCPWindow;
    udpDeadline_ = lastSent_ + kUDPWindow;

    // One waker and one timer for the whole session: the timer is armed again only when
    // its time changes or it fired.
    MicFeed& mic = host_.microphone();
    chan::Waker wk;
    Time armedAt = std::min({tcpDeadline_, lastSent_ + kHeartbeat, udpDeadline_});
    auto timer = clock_.NewTimer(armedAt - clock_.Now());
    auto s1 = framed_.frames.Subscribe(wk);
    auto s2 = framed_.errs.Subscribe(wk);
    auto s5 = timer->C().Subscribe(wk);
    auto s6 = mic.ready.Subscribe(wk);
    chan::Signal& regroup = host_.talkGroupChanged();
    auto s7 = regroup.Subscribe(wk);
    std::stop_callback onStop(ctx, [&wk] { wk.Notify(); });

    for (;;) {
        std::optional<Time> due = host_.nextDue();
        Time wakeAt = std::min({tcpDeadline_, lastSent_ + kHeartbeat, udpDeadline_});
        if (voice_) wakeAt = std::min(wakeAt, voice_->lastSend() + kKeepAlive);
        if (due) wakeAt = std::min(wakeAt, *due);
        if (wakeAt != armedAt || timer->C().Closed()) {
            timer->Reset(wakeAt - clock_.Now());
            armedAt = wakeAt;
        }

        std::optional<Frame> fr;
        std::optional<std::span<const uint8_t>> dg;
        std::optional<Error> err;
        bool fired = false, micReady = false, idle = false, newGroup = false;
        // Received traffic goes before errors, the microphone and the timer's work.
        auto ready = [&] {
            if (ctx.stop_requested()) return true;
            if ((fr = framed_.frames.TryPop())) return true;
            if ((dg = takeDatagram(err)) || err) return true;
            if ((err = framed_.errs.TryPop())) return true;
            if (mic.ready.TryTake()) return micReady = true;
            if (regroup.TryTake()) return newGroup = true;
            if (timer->C().Closed()) return fired = true;
            if (!idle) loop_.Idle();
            idle = true;
            return false;
        };
        // Once the voice channel is open its socket is read here, without a reader task
        // and a hand-over (one wake-up a datagram instead of two).
        if (udp_) {
            wk.WaitUntil(ready, udp_->Fd(), udpReadable_);
        } else {
            wk.WaitUntil(ready);
        }
        loop_.Turn();
        if (ctx.stop_requested()) return canceled;
        if (err) return *lost(*err);

        Time now = clock_.Now();
        Next end;
        if (fr) {
            end = onFrame(ctx, *fr);
        } else if (dg) {
            end = onDatagram(*dg, now);
        } else if (micReady) {
            if (!voice_) {
                discardMicrophone(mic);
            } else {
                voice_->pump(mic);
                // Every counter of the key is spent: a counter used again would repeat an
                // IV. The next login brings a new key.
                if (voice_->exhausted()) end = retry("Voice counter exhausted", std::nullopt);
            }
        } else if (newGroup) {
            // Before the login selected a group the login selects the one in force then.
            if (selected_ != 0 && host_.talkGroup() != selected_) end = selectGroup(host_.talkGroup());
        } else if (fired) {
            end = onClock(now);
        }
        if (end) return ctx.stop_requested() ? canceled : *end;
    }
}

Session::Next Session::selectGroup(uint32_t tg) {
    selected_ = tg;
    return write(kMsgSelectTalkGroup, selectTalkGroupWire(tg));
}

Session::Next Session::onClock(Time now) {
    host_.tick(now);
    if (now >= tcpDeadline_) return retry("tcp receive timeout", std::nullopt);
    if (now >= udpDeadline_) return retry("udp receive timeout", std::nullopt);
    if (now >= lastSent_ + kHeartbeat) {
        if (auto e = write(kMsgHeartbeat, {})) return e;
    }
    if (voice_ && clock_.Now() >= voice_->lastSend() + kKeepAlive) {
        auto s = registering_ ? voice_->sendRegistration() : voice_->send(UdpType::Heartbeat, {});
        if (!s) return lost(s.error());
    }
    return std::nullopt;
}

Session::Next Session::onFrame(std::stop_token ctx, const Frame& fr) {
    tcpDeadline_ = clock_.Now() + kTCPWindow;
    frameInTLS_ = fr.inTLS;
    const uint16_t type = fr.type;
    const Bytes& body = fr.body;
    if (type == kMsgHeartbeat) return std::nullopt;
    if (type == kMsgDowngrade) return onDowngrade(body);
    if (type == kMsgReflectorError) return onReflectorError(body);
    if (!authenticated_ && type >= 100) return retry("Protocol error", std::nullopt);
    if (major_ == 3) return onV3(ctx, type, body);
    return onV2(type, body);
}

Session::Next Session::onV2(uint16_t type, const Bytes& body) {
    switch (type) {
        case kMsgChallenge:
            return answerChallenge(body);
        case kMsgLoginOK:
            authenticated_ = true;
            step_ = LoginStep::LoggedIn;
            framed_.setMax(kFrameMax);
            return std::nullopt;
        case kMsgServerInfo:
            return finishV2(body);
        default: {
            Next end;
            onShared(type, body, end);
            return end;
        }
    }
}

bool Session::onShared(uint16_t type, const Bytes& body, Next& end) {
    switch (type) {
        case kMsgInfo101:
        case kMsgInfo102:
        case kMsgInfo103:
        case kMsgInfo109:
        case kMsgInfo110:
        case kMsgInfo112:
        case kMsgInfo113:
            if (auto s = unpackIgnored(type, body); !s) end = retry("Protocol error", s.error());
            return true;
        case kMsgTalkerStart:
            onTalker(body, true);
            return true;
        case kMsgTalkerStop:
            onTalker(body, false);
            return true;
        default:
            return false;
    }
}

std::array<uint8_t, 20> challengeDigest(const std::string& authKey, std::span<const uint8_t> challenge) {
    std::array<uint8_t, 20> out{};
    unsigned int len = 0;
    HMAC(EVP_sha1(), authKey.data(), static_cast<int>(authKey.size()), challenge.data(), challenge.size(), out.data(),
         &len);
    return out;
}

Session::Next Session::answerChallenge(const Bytes& body) {
    std::span<const uint8_t> in(body);
    auto challenge = parseBlob(in);
    if (!challenge) return lost(Error::Wrap("bad challenge", challenge.error()));
    if (challenge->size() != 20) return lost(Error("bad challenge"));
    auto digest = challengeDigest(cfg_.authKey, *challenge);
    Bytes payload;
    appendString(payload, cfg_.callsign);
    appendBlob(payload, digest);
    return write(kMsgChallengeAnswer, payload);
}

Result<Session::Accepted> Session::acceptServer(const Bytes& body, Next& end) {
    auto si = parseServerInfo(body);
    if (!si) {
        end = lost(si.error());
        return fail(si.error());
    }
    if (!hasOPUS(si->codecs)) {
        end = stopped("The reflector did not offer OPUS.", std::nullopt);
        return errors::fail("no OPUS");
    }
    auto enc = opus::Encoder::Create();
    if (!enc) {
        end = lost(enc.error());
        return fail(enc.error());
    }
    auto dec = opus::Decoder::Create();
    if (!dec) {
        end = lost(dec.error());
        return fail(dec.error());
    }
    return Accepted{si->clientID, std::move(*enc), std::move(*dec)};
}

Session::Next Session::finishV2(const Bytes& body) {
    if (serverInfo_) return std::nullopt;
    Next end;
    auto acc = acceptServer(body, end);
    if (!acc) return end;
    serverInfo_ = true;
    auto ident = softwareIdentityBody();
    if (!ident) return lost(ident.error());
    if (auto e = write(kMsgIdentity, *ident)) return e;
    if (auto e = selectGroup(host_.talkGroup())) return e;
    if (auto e = openVoice(std::move(*acc))) return e;
    if (auto s = voice_->send(UdpType::Heartbeat, {}); !s) return lost(s.error());
    host_.connected("2.0");
    return std::nullopt;
}

bool Session::strippable() const { return major_ == 3 && configured_ && !frameInTLS_; }

Session::Next Session::refuseDowngrade(const std::string& what) {
    return retry(kDowngradeRefused, Error(what + " in clear before TLS, with a certificate of this reflector"));
}

Session::Next Session::onDowngrade(const Bytes& body) {
    auto v = parseVersion(body);
    if (!v) return lost(v.error());
    if (configured_ && acceptsOther(major_, v->major, v->minor)) {
        // Anyone on the path can send this before TLS: once enrolled, the reflector is
        // known to speak v3, and encryption is not given up on an unauthenticated word.
        if (strippable() && enrolled(cfg_.certificateDir)) {
            return refuseDowngrade("downgrade to " + std::to_string(v->major) + "." + std::to_string(v->minor));
        }
        return SessionEnd{SessionOutcome::Fallback, {}};
    }
    return stopped("Unsupported protocol version " + std::to_string(v->major) + "." + std::to_string(v->minor),
                   std::nullopt);
}

Session::Next Session::onReflectorError(const Bytes& body) {
    std::span<const uint8_t> in(body);
    auto text = parseString(in);
    if (!text) return stopped("could not be read", text.error());
    // The reflector's own words are shown and logged only in their safe form.
    std::string shown = safeText(*text, kShownReflectorText);
    if (configured_ && wantsOther(major_, *text)) {
        if (strippable() && enrolled(cfg_.certificateDir)) return refuseDowngrade("reflector error \"" + shown + "\"");
        return SessionEnd{SessionOutcome::Fallback, {}};
    }
    if (strippable()) {
        // Unauthenticated: shown, but it ends this attempt only.
        host_.retryReason(shown);
        return lost(Error("reflector error in clear before TLS: " + shown));
    }
    return stopped(shown, std::nullopt);
}

// A malformed talker message is dropped without ending the session, and the host is called only
// when both fields could be read.
void Session::onTalker(const Bytes& body, bool start) {
    std::span<const uint8_t> in(body);
    auto tg = parseU32(in);
    if (!tg) return;
    auto call = parseString(in);
    if (!call) return;
    host_.talker(*tg, *call, start);
}

}  // namespace station
