// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The UDP voice channel beside the control connection: opening the socket, the reader
// task, acceptance of plain and sealed datagrams, the v3 registration, and sending the
// microphone's voice.
#include <optional>
#include <span>

#include "internal/net/net.hpp"
#include "station/cipher.hpp"
#include "station/session.hpp"

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

namespace {
constexpr size_t kRecvBuf = 2048;
// Voice this many positions behind the acceptance window still goes to the playout
// buffer, which keeps it when its turn has not come yet (datagrams overtake each other).
constexpr uint32_t kBehind = 32;
static_assert(kBehind <= 64, "the positions taken behind the window fit the 64-bit mask");

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Bytes are widened before the shift because they promote to signed int, where 0x80 << 24 does not
// fit. Neither helper checks a length, so callers must do it first.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
}  // namespace

Result<AudioDial> dialAudio(const net::TcpConn& c) {
    const net::Addr& remote = c.RemoteAddr();
    if (!remote.valid()) return errors::fail("tcp peer has no address");
    net::Addr local;
    if (c.LocalAddr().valid() && c.LocalAddr().ss.ss_family == remote.ss.ss_family) {
        local = c.LocalAddr().withPort(0);
    } else {
        local = *net::Addr::Parse(remote.isIPv6() ? "::" : "0.0.0.0", 0);
    }
    auto sock = net::UdpSocket::Bind(local);
    if (!sock) return std::unexpected(sock.error());
    return AudioDial{*sock, std::make_shared<net::Addr>(remote)};
}

// ---------------------------------------------------------------- voice link

VoiceLink::VoiceLink(Clock& clock, std::shared_ptr<net::UdpSocket> sock, net::Addr peer, uint16_t clientID,
                     opus::Encoder enc)
    : clock_(clock), sock_(std::move(sock)), peer_(peer), clientID_(clientID), enc_(std::move(enc)) {}

void VoiceLink::seal(Bytes ivPrefix, Bytes key, uint64_t txCounter) {
    sealed_ = true;
    ivPrefix_ = std::move(ivPrefix);
    key_ = std::move(key);
    rxCounter_ = 0;
    rxTaken_ = 0;
    txCounter_ = txCounter;
    exhausted_ = false;
}

void VoiceLink::close() {
    if (sock_) sock_->Close();
}

Status VoiceLink::send(UdpType type, std::span<const uint8_t> payload) {
    if (!sock_) return errors::fail("udp is down");
    if (sealed_) {
        if (txCounter_ > UINT32_MAX) {
            exhausted_ = true;
            return errors::fail("voice counter exhausted");
        }
        return sendSealed(type, payload, static_cast<uint32_t>(txCounter_), false);
    }
    Bytes d;
    d.reserve(6 + payload.size());
    appendU16(d, uint16_t(type));
    appendU16(d, clientID_);
    appendU16(d, seq_);
    d.insert(d.end(), payload.begin(), payload.end());
    seq_ = uint16_t(seq_ + 1);
    if (auto s = sock_->SendTo(d, peer_); !s) return s;
    lastSend_ = clock_.Now();
    return {};
}

Status VoiceLink::sendRegistration() { return sendSealed(UdpType::Heartbeat, {}, 0, true); }

Status VoiceLink::sendSealed(UdpType type, std::span<const uint8_t> payload, uint32_t counter, bool registration) {
    if (!sock_) return errors::fail("udp is down");
    Bytes plain;
    plain.reserve(2 + payload.size());
    appendU16(plain, uint16_t(type));
    plain.insert(plain.end(), payload.begin(), payload.end());
    Result<Bytes> d = registration ? sealDatagram(key_, ivPrefix_, clientID_, 0, registrationAAD(clientID_), plain)
                                   : sealDatagram(key_, ivPrefix_, clientID_, counter, counterAAD(counter), plain);
    if (!d) return std::unexpected(d.error());
    if (auto s = sock_->SendTo(*d, peer_); !s) return s;
    lastSend_ = clock_.Now();
    if (!registration) txCounter_ = uint64_t(counter) + 1;
    return {};
}

void VoiceLink::sendFrame(std::span<const int16_t> frame) {
    if (exhausted_) return;
    auto packet = enc_.Encode(frame);
    if (!packet) return;  // an encoder failure drops this frame only
    payload_.clear();
    appendVoicePayload(payload_, *packet);
    (void)send(UdpType::Voice, payload_);  // send errors drop the frame
}

void VoiceLink::processAndSend(MicFeed& mic) {
    mic.prepareProcessor();
    mic.processor.Process(frame_);
    sendFrame(frame_);
}

void VoiceLink::pump(MicFeed& mic) {
    // The end count is read before the samples: samples after an end that is seen here
    // belong to the over that ended, or to a later one whose end comes later.
    const uint64_t ends = mic.overEnds.load(std::memory_order_acquire);
    const bool on = mic.on.load(std::memory_order_acquire);
    const bool ended = ends != seenOverEnds_;
    for (;;) {
        size_t n = mic.ring.pop(std::span(frame_).subspan(fill_));
        fill_ += n;
        if (fill_ < kFrameSamples) break;
        fill_ = 0;
        if (on || ended) processAndSend(mic);
    }
    if (!ended) {
        if (!on) fill_ = 0;
        return;
    }
    seenOverEnds_ = ends;
    if (fill_ > 0) {
        std::fill(frame_.begin() + static_cast<ptrdiff_t>(fill_), frame_.end(), int16_t{0});
        fill_ = 0;
        processAndSend(mic);
    }
    if (!exhausted_) (void)send(UdpType::VoiceEnd, {});
}

void VoiceLink::attach(MicFeed& mic) {
    seenOverEnds_ = mic.overEnds.load(std::memory_order_acquire);
    fill_ = 0;
    discardMicrophone(mic);
}

void discardMicrophone(MicFeed& mic) {
    std::array<int16_t, 1024> sink;
    while (mic.ring.pop(sink) > 0) {}
}

void VoiceLink::takeNewest(uint64_t advance) {
    rxTaken_ = advance >= 64 ? 0 : rxTaken_ << advance;
    rxTaken_ |= 1;
}

bool VoiceLink::takeBehind(uint64_t behind, bool mark) {
    const uint64_t bit = uint64_t(1) << (behind - 1);
    if (rxTaken_ & bit) return false;
    if (mark) rxTaken_ |= bit;
    return true;
}

VoiceLink::Received VoiceLink::receive(std::span<const uint8_t> d, bool registering, Bytes& scratch) {
    Received r;
    if (sealed_) {
        if (d.size() < 12 || key_.empty()) return r;
        const uint32_t counter = be32(d.data());
        r.raw = counter;
        r.bits = 32;
        auto open = [&] {
            ++opens_;
            return openDatagram(key_, ivPrefix_, 0, counter, d.subspan(0, 4), d.subspan(4, 8), d.subspan(12));
        };
        if (counter >= rxCounter_) {
            auto plain = open();
            if (plain) {
                takeNewest(uint64_t(counter) + 1 - rxCounter_);
                rxCounter_ = uint64_t(counter) + 1;
                scratch = std::move(*plain);
                r.kind = Received::Counted;
                if (scratch.size() >= 2) {
                    r.type = be16(scratch.data());
                    r.payload = std::span<const uint8_t>(scratch).subspan(2);
                }
                return r;
            }
        }
        // Behind the window, or refused: voice just behind it still counts for playout.
        if (d.size() < 14 || registering) return r;
        if (counter >= rxCounter_ || rxCounter_ - counter > kBehind) return r;
        // A copy of one already taken costs nothing more.
        if (!takeBehind(rxCounter_ - counter, false)) return r;
        auto plain = open();
        if (!plain) return r;
        takeBehind(rxCounter_ - counter, true);
        scratch = std::move(*plain);
        r.kind = Received::Behind;
        r.type = be16(scratch.data());
        r.payload = std::span<const uint8_t>(scratch).subspan(2);
        return r;
    }
    if (d.size() < 6) return r;
    if (be16(d.data() + 2) != clientID_) return r;
    const uint16_t s = be16(d.data() + 4);
    r.type = be16(d.data());
    r.payload = d.subspan(6);
    r.raw = s;
    r.bits = 16;
    if (uint16_t(s - rxSeq_) > 0x7FFF) {
        const uint16_t behind = uint16_t(rxSeq_ - s);
        if (behind <= kBehind && takeBehind(behind, true)) r.kind = Received::Behind;
        return r;
    }
    takeNewest(uint16_t(s + 1 - rxSeq_));
    rxSeq_ = uint16_t(s + 1);
    r.kind = Received::Counted;
    return r;
}

// ---------------------------------------------------------------- the session's voice path

OpusRenderer::OpusRenderer(opus::Decoder d) : d_(std::move(d)) {}
errors::Status OpusRenderer::Decode(std::span<const uint8_t> packet, std::span<int16_t> out) {
    return d_.DecodeInto(packet, out);
}
errors::Status OpusRenderer::Recover(std::span<const uint8_t> next, std::span<int16_t> out) {
    return d_.RecoverInto(next, out);
}
errors::Status OpusRenderer::Conceal(std::span<int16_t> out) { return d_.ConcealInto(out); }
void OpusRenderer::Reset() { d_.Reset(); }

Session::Next Session::openVoice(Accepted acc) {
    auto audio = dialAudio(*conn_);
    if (!audio) return lost(audio.error());
    voice_ = std::make_unique<VoiceLink>(clock_, audio->sock, *audio->peer, acc.clientID, std::move(acc.enc));
    voice_->attach(host_.microphone());
    host_.startVoice(std::make_unique<OpusRenderer>(std::move(acc.dec)));
    udp_ = audio->sock;
    udpPeer_ = *audio->peer;
    udpBuf_.resize(kRecvBuf);
    udpReadable_ = true;
    return std::nullopt;
}

std::optional<std::span<const uint8_t>> Session::takeDatagram(std::optional<Error>& err) {
    // A flood from elsewhere is dropped a bounded number at a time, so that the loop
    // still looks at its other sources in between.
    constexpr int kDropsPerLook = 64;
    for (int dropped = 0; udp_ && udpReadable_ && dropped < kDropsPerLook; ++dropped) {
        std::optional<net::Addr> from;
        auto n = udp_->TryRecvFrom(udpBuf_, from);
        if (!n) {
            udpReadable_ = false;
            err = n.error();
            return std::nullopt;
        }
        if (!*n) {
            udpReadable_ = false;
            return std::nullopt;
        }
        if (!from || !from->sameIP(udpPeer_) || from->port() != udpPeer_.port()) continue;
        return std::span<const uint8_t>(udpBuf_.data(), **n);
    }
    return std::nullopt;
}

Session::Next Session::finishV3UDP() {
    // pending_ is emptied on first use, so a repeated call opens no second socket.
    if (!pending_) return std::nullopt;
    Accepted acc = std::move(*pending_);
    pending_.reset();
    if (auto e = openVoice(std::move(acc))) return e;
    // The key must be in place before the registration, which is itself sealed with it.
    voice_->seal(ivPrefix_, udpKey_);
    registering_ = true;
    if (auto s = voice_->sendRegistration(); !s) return lost(s.error());
    step_ = LoginStep::Registering;
    return std::nullopt;
}

Session::Next Session::onDatagram(std::span<const uint8_t> d, Time now) {
    if (!voice_) return std::nullopt;
    VoiceLink::Received r = voice_->receive(d, registering_, scratch_);
    if (r.kind == VoiceLink::Received::Dropped) return std::nullopt;
    const bool isVoice = r.type == uint16_t(UdpType::Voice);
    if (r.kind == VoiceLink::Received::Behind) {
        if (isVoice) host_.voice(r.payload, r.raw, r.bits, now, true);
        return std::nullopt;
    }
    udpDeadline_ = now + kUDPWindow;
    if (!r.type) return std::nullopt;
    if (registering_) {
        if (*r.type != uint16_t(UdpType::Heartbeat)) return std::nullopt;
        registering_ = false;
        if (auto e = selectGroup(host_.talkGroup())) return e;
        host_.connected("3.0");
        step_ = LoginStep::Selected;
        return std::nullopt;
    }
    if (isVoice) host_.voice(r.payload, r.raw, r.bits, now, false);
    return std::nullopt;
}

}  // namespace station
