// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// A small voice reflector: the server a station logs in to (v2 challenge login, v3 TLS
// login with certificate enrolment), relays voice between the stations of a talk
// group over plain or sealed datagrams, and announces talkers. It is both the
// test server the station's tests drive in-process and the program orvalink-reflector.
//
// Threads: one accepts TCP connections, one per connection reads its frames, one reads
// the UDP socket, one runs the timers (heartbeats, end of an over, echo playback).
// Every public operation is thread-safe. A Record keeps what the peer saw and sent;
// WaitFor blocks until a condition on it holds.
//
// The peer shares no code with the station and includes none of its headers: it is an
// independent implementation of the same protocol, written from the wire up, that the
// station is tested against. A fault in shared code would be mirrored on both sides and
// every test would pass over it; two implementations disagree instead, and the test
// that talks across them fails.
//
// Sources: codec.* (frame and datagram primitives, login digest, datagram sealing),
// tls.* (the CA material, issued certificates, the TLS server context and handshake),
// net.* (addresses and socket waits) and relay.cpp (connections and logins, sessions,
// voice forwarding, overs and echo, network conditions, the Peer, Conn and Record).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.hpp"

namespace reflector {

using Bytes = std::vector<uint8_t>;
using ConnId = uint64_t;

// Control message types (TCP frames).
constexpr uint16_t kMsgHeartbeat = 1;
constexpr uint16_t kMsgVersion = 5;
constexpr uint16_t kMsgDowngrade = 6;
constexpr uint16_t kMsgChallenge = 10;
constexpr uint16_t kMsgChallengeAnswer = 11;
constexpr uint16_t kMsgLoginOK = 12;
constexpr uint16_t kMsgReflectorError = 13;
constexpr uint16_t kMsgCAReady = 14;
constexpr uint16_t kMsgStartEncryption = 15;
constexpr uint16_t kMsgCSRRequest = 16;
constexpr uint16_t kMsgCSR = 17;
constexpr uint16_t kMsgCertificate = 18;
constexpr uint16_t kMsgCAInfo = 19;
constexpr uint16_t kMsgCABundleRequest = 20;
constexpr uint16_t kMsgCABundle = 21;
constexpr uint16_t kMsgServerInfo = 100;
constexpr uint16_t kMsgTalkerStart = 104;
constexpr uint16_t kMsgTalkerStop = 105;
constexpr uint16_t kMsgSelectTalkGroup = 106;
constexpr uint16_t kMsgIdentity = 111;
constexpr uint16_t kMsgUDPReady = 114;

// Datagram types (their own number space).
constexpr uint16_t kUDPHeartbeat = 1;
constexpr uint16_t kUDPVoice = 101;
constexpr uint16_t kUDPFlush = 102;
constexpr uint16_t kUDPFlushed = 103;

namespace detail {
struct PeerCore;
struct ConnState;
struct AuthorityKeys;
}  // namespace detail

// The reflector's certificate authority: an RSA-2048 CA, a signing certificate and key
// for the CA bundle's signature, and the key of the TLS server certificate (the server
// certificate itself is issued at each Start from the options). Copies share the keys.
class Authority {
public:
    // Fresh material, in memory only.
    static errors::Result<Authority> Generate();
    // Loads the material from dir, or generates it and stores it there when dir holds
    // none of it (the directory is created with mode 0700, keys are written 0600).
    static errors::Result<Authority> LoadOrCreate(const std::string& dir);
    // Fresh CA and signing certificates for existing PEM private keys: quick, since no
    // key is generated (tests keep a few fixed keys for this).
    static errors::Result<Authority> FromKeys(const std::string& kCAKeyPEM, const std::string& kSigningKeyPEM,
                                              const std::string& kServerKeyPEM);

    // The CA bundle as sent in kMsgCABundle (stations store it as ca.pem).
    const std::string& bundlePEM() const;
    // SHA-256 of bundlePEM(): the digest of kMsgCAInfo.
    const Bytes& bundleDigest() const;
    const std::string& signingCertPEM() const;
    // Issues a client certificate for a PEM CSR whose subject common name must equal
    // callsign (clientAuth extended key usage, one year).
    errors::Result<std::string> Issue(const std::string& csrPEM, const std::string& callsign) const;

private:
    friend struct detail::PeerCore;
    std::shared_ptr<const detail::AuthorityKeys> keys_;
};

// What the peer answers to kMsgVersion of one major instead of going on with its login.
struct VersionReply {
    static VersionReply Downgrade(uint16_t major, uint16_t minor) { return {false, major, minor, {}}; }
    static VersionReply Error(std::string text) { return {true, 0, 0, std::move(text)}; }
    bool error = false;
    uint16_t major = 0, minor = 0;  // kMsgDowngrade version
    std::string text;               // kMsgReflectorError text
};

// The moments of a login at which an Injection can send an extra frame: each names the
// message that the peer is about to send there.
enum class LoginPoint {
    Challenge,
    LoginOK,
    ServerInfo,
    CAInfo,
    CABundle,
    StartEncryption,
    CSRRequest,
    Certificate,
    UDPReady
};

// A frame sent as it is (any type, any payload, no length checks) at a login point,
// before the peer's own message there, or instead of it when replace is set.
struct Injection {
    LoginPoint at = LoginPoint::Challenge;
    uint16_t type = 0;
    Bytes payload;
    bool replace = false;
};

// How kMsgLoginOK and the frame that follows it leave the peer: each in a write of its
// own, both in one write (one segment), or the second after Options::loginGap.
enum class Pacing { Separate, OneSegment, Gap };

class Conn;

struct Options {
    // IPv4 or IPv6 literal; TCP and UDP listen on it with the same port (0: a free one).
    std::string listenAddress = "127.0.0.1";
    uint16_t port = 0;

    // Auth keys for the challenge: per callsign, else the key for every callsign.
    // A callsign with neither is refused.
    std::map<std::string, std::string> authKeys;
    std::optional<std::string> authKey;
    // The text of kMsgReflectorError when a challenge answer is refused (cut to fit the
    // 64-byte pre-login frame limit of v2).
    std::string refusalText = "Access denied";

    // Codec names of kMsgServerInfo (a list without "OPUS" tests the station's refusal).
    std::vector<std::string> codecs{"OPUS"};
    // Talk group whose overs are played back to their sender (0: none).
    uint32_t echoTalkGroup = 0;
    std::chrono::milliseconds echoSpacing{20};
    // kMsgHeartbeat to every station, and kUDPHeartbeat to every station whose UDP address
    // is known, at these intervals (0: never).
    std::chrono::milliseconds tcpHeartbeat{5000};
    std::chrono::milliseconds kUDPHeartbeat{5000};
    // Network conditions on the voice datagrams to each station: each is lost with
    // probability `loss` or else held back by a delay drawn uniformly from [0, jitter],
    // so that later ones overtake it. Drawn from a generator seeded with `seed` at
    // Start. Other datagrams go out at once. Configure applies new values to the next
    // datagrams.
    std::chrono::microseconds jitter{0};
    double loss = 0;
    uint64_t seed = 1;
    // An over ends after this long without voice from its talker.
    std::chrono::milliseconds overTimeout{1000};
    // Also send kMsgTalkerStart to the talker itself.
    bool talkerStartToSender = false;

    // TLS: subject alternative names of the server certificate, each an IP literal
    // (IP entry) or a DNS name. Names that do not match the station's host test its
    // host check.
    std::vector<std::string> sans{"localhost", "127.0.0.1", "::1"};
    bool requireClientCert = false;
    // CA material: this one if set, else loaded from / stored in caDir if set, else
    // generated at the first Start (and kept by the Peer across restarts).
    std::optional<Authority> authority;
    std::string caDir;

    // Keep a Record of frames, datagrams, events and issued certificates (the program
    // turns it off; sessions are always kept).
    bool record = true;
    // Called with each event (logins, refusals, TLS failures, closes), on the thread of
    // the connection concerned.
    std::function<void(const std::string&)> onEvent;
    // Every voice and end-of-voice datagram accepted from a station is an event too
    // (tests count what a station sent).
    bool logVoice = false;

    // Misbehaviour.
    std::map<uint16_t, VersionReply> versionReplies;  // by the offered major
    bool sendServerInfo = true;
    bool silentAfterVersion = false;  // nothing at all is sent after kMsgVersion
    std::vector<Injection> injections;
    bool badBundleSignature = false;
    bool trailingCAInfo = false;    // one byte after the kMsgCAInfo digest
    bool trailingCABundle = false;  // one byte after the kMsgCABundle signing certificate
    bool expiredServerCert = false;
    bool emptyCertificate = false;  // kMsgCertificate with an empty string
    bool ackRegistration = true;    // answer the sealed registration datagram
    // The station list of kMsgServerInfo (a busy reflector lists every station).
    std::vector<std::string> stations;
    Pacing loginPacing = Pacing::Separate;
    std::chrono::milliseconds loginGap{300};
    // kMsgServerInfo, and on v3 kMsgUDPReady, sent this many more times each.
    unsigned repeatServerInfo = 0;
    // Called on the connection's thread once kMsgStartEncryption is sent, before the
    // TLS handshake is taken up (a test holds the hand-over with it). It must not call
    // Stop.
    std::function<void()> beforeHandshake;
    // Frames (type, payload) sent in clear in the same write as kMsgStartEncryption.
    std::vector<std::pair<uint16_t, Bytes>> framesAfterStartEncryption;
    // The client ID of every login instead of a free one (0 tests the station's refusal).
    std::optional<uint16_t> clientID;

    // Called on the connection's thread for every frame a station sends, before the
    // default handling; true means handled (the default handling is skipped). It must
    // not call Stop.
    std::function<bool(Conn&, uint16_t type, const Bytes& payload)> onFrame;
};

// One station connection, as the onFrame hook sees it.
class Conn {
public:
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    ConnId id() const;
    std::string callsign() const;  // empty before the challenge answer
    uint16_t clientID() const;     // 0 before the login is accepted
    uint16_t major() const;        // 0 before kMsgVersion
    // Sends one frame as it is (plain or inside TLS, whichever the link is).
    errors::Status Send(uint16_t type, const Bytes& payload);
    void Close();

private:
    friend struct detail::PeerCore;
    explicit Conn(std::unique_ptr<detail::ConnState> s);
    std::unique_ptr<detail::ConnState> s_;
};

struct FrameEvent {
    ConnId conn = 0;
    uint16_t type = 0;
    Bytes payload;
};

struct DatagramEvent {
    ConnId conn = 0;   // the station it came from / went to; 0 when none matched
    std::string from;  // sender ("ip:port" or "[ip]:port"); for sent ones the receiver
    Bytes raw;
    bool sealed = false;
    bool accepted = false;  // matched a station (and opened, when sealed)
    uint16_t type = 0;      // decoded, when accepted
    Bytes payload;          // after the header or the type, when accepted
};

struct Session {
    ConnId id = 0;
    std::string remote;
    uint16_t major = 0, minor = 0;
    std::string callsign;
    uint16_t clientID = 0;
    bool loggedIn = false;
    bool clientCert = false;     // presented a client certificate in TLS
    bool udpRegistered = false;  // v2: first datagram seen; v3: registration accepted
    uint32_t talkGroup = 0;
    bool open = true;
};

struct Record {
    std::vector<FrameEvent> received;          // frames from stations, exact payloads
    std::vector<FrameEvent> sent;              // frames to stations
    std::vector<DatagramEvent> datagrams;      // from stations
    std::vector<DatagramEvent> sentDatagrams;  // to stations
    std::vector<Session> sessions;             // every connection, in accept order
    std::vector<std::string> events;           // refusals, TLS failures, issued certificates
    std::vector<std::string> issued;           // PEM of every issued client certificate

    size_t connections() const { return sessions.size(); }
    std::vector<Session> logins() const;  // open and logged in
    const Session* session(ConnId id) const;
    std::vector<FrameEvent> receivedOf(uint16_t type) const;
    std::vector<FrameEvent> sentOf(uint16_t type, ConnId conn = 0) const;  // conn 0: any
};

class Peer {
public:
    explicit Peer(Options options = {});
    ~Peer();  // Stop
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Binds (again on the same port after a Stop) and starts the threads.
    errors::Status Start();
    // Closes every connection and the sockets and joins the threads. The Record stays.
    void Stop();
    uint16_t port() const;
    std::string address() const;
    // Changes options for connections accepted from now on (and the talk-group rules).
    void Configure(const std::function<void(Options&)>& change);
    // The CA material in use (after Start).
    Authority authority() const;

    Record Snapshot() const;
    bool WaitFor(const std::function<bool(const Record&)>& pred, std::chrono::milliseconds timeout) const;
    void ClearRecord();

    // To every station of the talk group.
    void SendTalkerStart(uint32_t tg, const std::string& callsign);
    void SendTalkerStop(uint32_t tg, const std::string& callsign);
    // One voice frame (an Opus packet) to every station of the talk group, re-stamped
    // per station. With a callsign the frame belongs to an over of that callsign: its
    // first frame announces kMsgTalkerStart, and the over ends (kMsgTalkerStop) after the
    // over time-out or at EndOver.
    void SendVoice(uint32_t tg, const Bytes& opus, const std::string& fromCallsign = "");
    errors::Status SendVoiceTo(ConnId conn, const Bytes& opus);
    void EndOver(uint32_t tg);
    errors::Status SendFrame(ConnId conn, uint16_t type, const Bytes& payload);
    // A datagram of the given type, plain or sealed as the station's session is.
    errors::Status SendUDP(ConnId conn, uint16_t type, const Bytes& payload);
    // Raw bytes to the station's UDP address.
    errors::Status SendDatagram(ConnId conn, const Bytes& raw);
    void Close(ConnId conn);
    void CloseAll();

private:
    std::unique_ptr<detail::PeerCore> core_;
};

}  // namespace reflector
