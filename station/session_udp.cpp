// The UDP voice channel beside the control connection: opening the socket, the reader
// task, acceptance of plain and sealed datagrams, the v3 registration, and sending.
#include <optional>
#include <span>

#include "internal/net/net.hpp"
#include "station/cipher.hpp"
#include "station/session.hpp"
#include "station/station.hpp"

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

namespace {
constexpr size_t kRecvBuf = 2048;
// Voice this many positions behind the acceptance window still goes to the playout
// buffer, which keeps it when its turn has not come yet (datagrams overtake each other).
constexpr uint32_t kBehind = 32;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
}  // namespace

Result<AudioDial> dialAudio(const net::TcpConn& c) {
    const net::Addr& remote = c.RemoteAddr();
    if (!remote.valid()) return errors::Fail("tcp peer has no address");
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

void readUDP(std::shared_ptr<net::UdpSocket> sock, net::Addr peer, chan::Queue<Bytes>& in, chan::Queue<Error>& errs,
             chan::Event& done) {
    std::vector<uint8_t> buf(kRecvBuf);
    for (;;) {
        std::optional<net::Addr> from;
        auto n = sock->RecvFrom(buf, from);
        if (!n) {
            errs.Push(n.error(), done);
            return;
        }
        if (!from || !from->sameIP(peer) || from->port() != peer.port()) continue;
        if (!in.Push(Bytes(buf.begin(), buf.begin() + static_cast<long>(*n)), done)) return;
    }
}

Status Station::finishV3UDP(Framed& f, SessionLink& link) {
    auto audio = dialAudio(*f.conn);
    if (!audio) {
        dropAudio();
        return std::unexpected(audio.error());
    }
    auto in = std::make_shared<chan::Queue<Bytes>>(32);
    auto errsQ = std::make_shared<chan::Queue<Error>>(1);
    link.udpSock = audio->sock;
    link.tasks.emplace_back([sock = audio->sock, peer = *audio->peer, in, errsQ, &link] {
        readUDP(sock, peer, *in, *errsQ, link.done);
    });
    Status sent;
    {
        std::lock_guard l(mu);
        udp = audio->sock;
        udpPeer = audio->peer;
        udpWait = true;
        rxCounter = 0;
        txCounter = 1;
        sent = sendRegistration();
    }
    if (!sent) {
        dropAudio();
        audio->sock->Close();
        return sent;
    }
    link.udpIn = in;
    link.udpErrs = errsQ;
    link.udpUp = true;
    link.step = LoginStep::Registering;
    return {};
}

std::optional<Bytes> Station::openSecure(std::span<const uint8_t> d) {
    if (d.size() < 12 || udpKey.empty()) return std::nullopt;
    uint32_t counter = be32(d.data());
    if (counter < rxCounter) return std::nullopt;
    auto plain = openDatagram(udpKey, ivPrefix, 0, counter, d.subspan(0, 4), d.subspan(4, 8), d.subspan(12));
    if (!plain) return std::nullopt;
    rxCounter = uint64_t(counter) + 1;
    return std::move(*plain);
}

Status Station::onUDP(Framed& f, const Bytes& dgram, SessionLink& link, Time& udpDeadline, Time now) {
    std::unique_lock l(mu);
    if (secure) {
        auto plain = openSecure(dgram);
        if (!plain) {
            onBehindSecure(dgram, now);
            return {};
        }
        udpDeadline = now + kUDPWindow;
        if (plain->size() < 2) return {};
        uint16_t typ = be16(plain->data());
        if (udpWait) {
            if (typ != uint16_t(UdpType::Heartbeat)) return {};
            udpWait = false;
            Bytes sel = selectTalkGroupWire(cfg.talkGroup);
            l.unlock();
            auto w = writeFrame(f, msgSelectTalkGroup, sel);
            l.lock();
            if (!w) return w;
            link.lastSent = clock_->Now();
            markConnectedLocked();
            link.step = LoginStep::Selected;
            return {};
        }
        onPlain(typ, std::span<const uint8_t>(*plain).subspan(2), now, playout.Unwrap(be32(dgram.data()), 32));
        return {};
    }
    if (dgram.size() < 6) return {};
    if (be16(dgram.data() + 2) != clientID) return {};
    uint16_t s = be16(dgram.data() + 4);
    if (uint16_t(s - rxSeq) > 0x7FFF) {
        if (uint16_t(rxSeq - s) <= kBehind)
            onBehind(be16(dgram.data()), std::span<const uint8_t>(dgram).subspan(6), now, playout.Unwrap(s, 16));
        return {};
    }
    rxSeq = uint16_t(s + 1);
    udpDeadline = now + kUDPWindow;
    onPlain(be16(dgram.data()), std::span<const uint8_t>(dgram).subspan(6), now, playout.Unwrap(s, 16));
    return {};
}

namespace {

// The Opus packet of a voice datagram, or nothing. Packets are decoded at their turn,
// so one the decoder would refuse is dropped here already.
std::optional<std::span<const uint8_t>> voicePacket(uint16_t typ, std::span<const uint8_t> payload) {
    if (typ != uint16_t(UdpType::Voice)) return std::nullopt;
    auto packet = parseVoicePayload(payload);
    if (!packet || !opus::Is20ms(*packet)) return std::nullopt;
    return packet;
}

}  // namespace

void Station::onPlain(uint16_t typ, std::span<const uint8_t> payload, Time arrival, int64_t pos) {
    if (!dec || transmitting()) return;
    auto packet = voicePacket(typ, payload);
    if (!packet) return;
    playout.Put(pos, std::vector<uint8_t>(packet->begin(), packet->end()), arrival);
    roomBusy = true;
    audioHeard = true;
    lastAudio = arrival;
    publish();
}

void Station::onBehindSecure(std::span<const uint8_t> d, Time arrival) {
    if (d.size() < 14 || udpKey.empty() || udpWait) return;
    const uint32_t counter = be32(d.data());
    if (counter >= rxCounter || rxCounter - counter > kBehind) return;
    auto plain = openDatagram(udpKey, ivPrefix, 0, counter, d.subspan(0, 4), d.subspan(4, 8), d.subspan(12));
    if (!plain) return;
    onBehind(be16(plain->data()), std::span<const uint8_t>(*plain).subspan(2), arrival, playout.Unwrap(counter, 32));
}

void Station::onBehind(uint16_t typ, std::span<const uint8_t> payload, Time arrival, int64_t pos) {
    if (!dec || transmitting() || !playout.Playing()) return;
    auto packet = voicePacket(typ, payload);
    if (!packet) return;
    playout.Put(pos, std::vector<uint8_t>(packet->begin(), packet->end()), arrival);
}

Status Station::sendUDP(UdpType typ, std::span<const uint8_t> payload) {
    if (!udp) return errors::Fail("udp is down");
    if (secure) {
        if (txCounter > UINT32_MAX) {
            // Every counter of this key is spent: a counter used again would repeat an
            // IV. Closing the voice socket ends the session; the next login has a new key.
            retryReason = "Voice counter exhausted";
            reasonSet = true;
            udp->Close();
            return errors::Fail("voice counter exhausted");
        }
        return sendSecure(typ, payload, static_cast<uint32_t>(txCounter), false);
    }
    Bytes d;
    d.reserve(6 + payload.size());
    appendU16(d, uint16_t(typ));
    appendU16(d, clientID);
    appendU16(d, seq);
    d.insert(d.end(), payload.begin(), payload.end());
    seq = uint16_t(seq + 1);
    if (auto s = udp->SendTo(d, *udpPeer); !s) return s;
    lastUDPSend = clock_->Now();
    return {};
}

Status Station::sendSecure(UdpType typ, std::span<const uint8_t> payload, uint32_t counter, bool registration) {
    if (!udp) return errors::Fail("udp is down");
    Bytes plain;
    plain.reserve(2 + payload.size());
    appendU16(plain, uint16_t(typ));
    plain.insert(plain.end(), payload.begin(), payload.end());
    Result<Bytes> d = registration ? sealDatagram(udpKey, ivPrefix, clientID, 0, registrationAAD(clientID), plain)
                                   : sealDatagram(udpKey, ivPrefix, clientID, counter, counterAAD(counter), plain);
    if (!d) return std::unexpected(d.error());
    if (auto s = udp->SendTo(*d, *udpPeer); !s) return s;
    lastUDPSend = clock_->Now();
    if (!registration) txCounter = uint64_t(counter) + 1;
    return {};
}

void Station::dropAudio() {
    std::lock_guard l(mu);
    enc.Close();
    dec.Close();
}

}  // namespace station
