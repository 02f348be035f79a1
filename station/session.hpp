// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// One TCP connection to the reflector as an object. A Session owns the framed connection
// and its reader task, the voice socket with its reader task, the codecs, the cipher
// state and counters, the login step and the deadlines; destroying it ends all of them.
// It runs on the supervisor's thread (Supervisor::Run) and talks to the station only
// through SessionHost. Its fields need no lock: only the thread that runs it touches
// them (the reader tasks hand over through queues, the microphone through its ring).
// Also here: the supervisor's helpers (dial address, version-fallback rules).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/chan/chan.hpp"
#include "internal/errors/error.hpp"
#include "internal/net/net.hpp"
#include "internal/opus/opus.hpp"
#include "station/clock.hpp"
#include "station/protocol.hpp"
#include "station/session_host.hpp"

namespace station {

struct TlsSettings;
class TlsClient;

// The error a task returns when its context was cancelled.
const errors::Error& errContextCanceled();
// "tls timeout": the handshake did not finish before its deadline.
const errors::Error& errTLSTimeout();

// Frames over one TCP connection. read() runs on its own task; Write is used by the
// session's thread only.
class Framed : public ByteWriter {
public:
    Framed(std::shared_ptr<net::TcpConn> c, uint32_t limit);
    ~Framed() override;
    // The frame reader task's body; returns once it delivered its error or done closed.
    void read(chan::Event& done);
    errors::Status Write(std::span<const uint8_t> b) override;
    void setMax(uint32_t limit) { max.store(limit); }
    // From the frame after one of the given type the limit is at least limit: the reader
    // raises it itself before it reads on, so the frame that follows at once is read
    // with the new limit. Called before the reader starts.
    void RaiseAfter(uint16_t type, uint32_t limit) {
        raiseType_ = type;
        raiseTo_ = limit;
    }
    // After a frame of the given type read in clear the reader stops by itself and waits for
    // continueAfterPause: TLS settings to switch to (the hand-over) or none (read on in
    // clear). Called before the reader starts.
    void pauseAfter(uint16_t type) { pauseType_ = type; }
    void continueAfterPause(std::shared_ptr<TlsSettings> cfg) { upgrade.TryPush(std::move(cfg)); }

    std::shared_ptr<net::TcpConn> conn;
    std::mutex mu;  // guards w only
    ByteWriter* w;
    chan::Queue<Frame> frames{8};
    chan::Queue<errors::Error> errs{1};
    chan::Queue<std::shared_ptr<TlsSettings>> upgrade{1};
    chan::Queue<std::optional<errors::Error>> handshake{1};
    std::atomic<uint32_t> max;
    // Closed when the reader task has ended, whatever it delivered.
    chan::Event ended;

private:
    std::unique_ptr<ByteReader> rawReader_;
    std::unique_ptr<ByteWriter> rawWriter_;
    std::unique_ptr<TlsClient> tls_;
    std::optional<uint16_t> raiseType_;
    uint32_t raiseTo_ = 0;
    std::optional<uint16_t> pauseType_;
};

// Switches the framed connection to TLS in place (its reader waits after the frame that
// asked for it); `deadline` is on the station's clock.
errors::Status startTLS(std::stop_token ctx, Framed& f, std::shared_ptr<TlsSettings> cfg, Time deadline, Clock& clock);

// The detail line when a downgrade in clear is refused.
inline constexpr const char* kDowngradeRefused = "Unencrypted downgrade refused — retrying";

// Without voice datagrams for this long the session ends.
inline constexpr Duration kUDPWindow = 60s;

// How far a session's login has come. A v3 login walks the steps in order; a v2 login
// starts at V2Login and is logged in at LoggedIn.
enum class LoginStep {
    AwaitCAInfo,           // v3: waiting for kMsgCAInfo
    AwaitCABundle,         // v3: kMsgCABundleRequest sent
    AwaitStartEncryption,  // v3: kMsgCAReady sent
    Secured,               // v3: TLS is up
    LoggedIn,              // kMsgLoginOK taken
    AwaitUDPReady,         // v3: kMsgIdentity with the datagram key sent
    Registering,           // v3: voice registration sent, waiting for its answer
    Selected,              // v3: talk group selected
    V2Login,               // v2: version sent, waiting for the challenge
};

// The voice datagrams of one session: its socket aimed at the reflector, the encoder,
// the plain header's client ID and sequence numbers, or the key, IV prefix and 64-bit
// counters of sealed voice. Used by one thread.
class VoiceLink {
public:
    // sock may be null (a link that only judges what it receives).
    VoiceLink(Clock& clock, std::shared_ptr<net::UdpSocket> sock, net::Addr peer, uint16_t clientID, opus::Encoder enc);
    // From now on datagrams are sealed under key and ivPrefix; the first transmit counter
    // is txCounter (1 for a new key).
    void seal(Bytes ivPrefix, Bytes key, uint64_t txCounter = 1);

    errors::Status send(UdpType type, std::span<const uint8_t> payload);
    // The v3 registration: an empty heartbeat sealed with counter 0 and its own AAD.
    errors::Status sendRegistration();
    // Encodes and sends the microphone's whole frames while the station transmits (drops
    // them otherwise); at the end of an over the rest, padded to a frame, then the end of
    // voice. Send errors drop a frame, except that every transmit counter of the key is
    // spent: then exhausted() and the session must end.
    void pump(MicFeed& mic);
    // The link's microphone path starts now: what the ring holds and the overs that
    // ended before are an earlier session's, never sent on this link.
    void attach(MicFeed& mic);
    bool exhausted() const { return exhausted_; }

    // What a received datagram is. Counted moves the acceptance window (and the
    // session's receive deadline); Behind is voice just behind the window, which only
    // goes into the playout buffer.
    struct Received {
        enum Kind { Dropped, Counted, Behind } kind = Dropped;
        std::optional<uint16_t> type;  // absent: a sealed datagram too short for one
        std::span<const uint8_t> payload;
        uint32_t raw = 0;  // sequence number or counter
        int bits = 16;
    };
    // registering: the registration's answer is still awaited (nothing is behind yet).
    // A sealed datagram's plaintext is kept in `scratch`.
    Received receive(std::span<const uint8_t> dgram, bool registering, Bytes& scratch);

    Time lastSend() const { return lastSend_; }
    // Sealed datagrams this link tried to open.
    uint64_t opens() const { return opens_; }
    bool sealed() const { return sealed_; }
    uint16_t clientID() const { return clientID_; }
    void close();

private:
    errors::Status sendSealed(UdpType type, std::span<const uint8_t> payload, uint32_t counter, bool registration);
    void sendFrame(std::span<const int16_t> frame);
    // The newest position moved on by `advance` (at least 1) and was taken.
    void takeNewest(uint64_t advance);
    // Whether the position `behind` (1 ... kBehind) behind the next expected one is still
    // free; mark: take it.
    bool takeBehind(uint64_t behind, bool mark);
    // The microphone's processing, then sendFrame, on frame_.
    void processAndSend(MicFeed& mic);

    Clock& clock_;
    std::shared_ptr<net::UdpSocket> sock_;
    net::Addr peer_;
    uint16_t clientID_;
    opus::Encoder enc_;
    bool sealed_ = false;
    Bytes ivPrefix_, key_;
    // Wider than their 32 bits on the wire so that neither wraps: past the last receive
    // counter nothing opens, past the last transmit one the session ends.
    uint64_t rxCounter_ = 0;
    uint64_t txCounter_ = 1;
    bool exhausted_ = false;
    uint16_t seq_ = 0;
    uint16_t rxSeq_ = 0;
    // Bit i: the position i behind the newest counted one (rxCounter_ - 1 or rxSeq_ - 1)
    // was taken, so a copy of it is dropped unopened.
    uint64_t rxTaken_ = 0;
    uint64_t opens_ = 0;
    Time lastSend_;
    uint64_t seenOverEnds_ = 0;
    std::array<int16_t, kFrameSamples> frame_{};
    size_t fill_ = 0;  // samples in frame_
    Bytes payload_;
};

// The session's Opus decoder as the playout buffer's renderer.
class OpusRenderer : public Renderer {
public:
    explicit OpusRenderer(opus::Decoder d);
    errors::Status Decode(std::span<const uint8_t> packet, std::span<int16_t> out) override;
    errors::Status Recover(std::span<const uint8_t> next, std::span<int16_t> out) override;
    errors::Status Conceal(std::span<int16_t> out) override;
    void Reset() override;

private:
    opus::Decoder d_;
};

// Takes and drops what the microphone queued (no voice path).
void discardMicrophone(MicFeed& mic);

class Session {
public:
    // The session reports to host and marks its loop's idle point on loop.
    Session(SessionHost& host, LoopIdle& loop, std::shared_ptr<net::TcpConn> conn, uint16_t major, bool configured);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Logs in and runs the connection until it ends.
    SessionEnd run(std::stop_token ctx);

    // One frame or datagram as the loop handles it (the fuzz targets drive these without
    // run); nullopt while the session goes on.
    std::optional<SessionEnd> onFrame(std::stop_token ctx, const Frame& fr);
    std::optional<SessionEnd> onDatagram(std::span<const uint8_t> dgram, Time now);

    Framed& framed() { return framed_; }
    const VoiceLink* voice() const { return voice_.get(); }
    LoginStep step() const { return step_; }
    bool authenticated() const { return authenticated_; }
    bool serverInfoTaken() const { return serverInfo_; }
    // The key and IV prefix sent in kMsgIdentity (v3), empty before.
    const Bytes& voiceKey() const { return udpKey_; }
    const Bytes& ivPrefix() const { return ivPrefix_; }
    // The reflector's client ID for this session (0 before its server information).
    uint16_t clientID() const { return pending_ ? pending_->clientID : voice_ ? voice_->clientID() : 0; }

private:
    using Next = std::optional<SessionEnd>;
    Next lost(const errors::Error& e);
    // Ends with the reason shown to the user and the technical one for the log.
    Next retry(const std::string& reason, const std::optional<errors::Error>& cause);
    Next stopped(const std::string& text, const std::optional<errors::Error>& cause);
    Next write(uint16_t type, std::span<const uint8_t> payload);
    // kMsgSelectTalkGroup: joins tg on this connection.
    Next selectGroup(uint32_t tg);
    Next onClock(Time now);

    // session.cpp
    Next onV2(uint16_t type, const Bytes& body);
    Next answerChallenge(const Bytes& body);
    Next finishV2(const Bytes& body);
    struct Accepted {
        uint16_t clientID = 0;
        opus::Encoder enc;
        opus::Decoder dec;
    };
    errors::Result<Accepted> acceptServer(const Bytes& body, Next& end);
    // The validated-and-ignored and talker messages both generations share; false for
    // other types.
    bool onShared(uint16_t type, const Bytes& body, Next& end);
    // A frame of a v3 session configured so, read in clear before TLS: anyone on the
    // path may have sent it.
    bool strippable() const;
    // Ends the attempt instead of falling back to v2 (the pause, then v3 again).
    Next refuseDowngrade(const std::string& what);
    Next onDowngrade(const Bytes& body);
    Next onReflectorError(const Bytes& body);
    void onTalker(const Bytes& body, bool start);

    // session_udp.cpp
    Next openVoice(Accepted acc);
    Next finishV3UDP();
    // The next datagram from the reflector's voice port while udpReadable_ (clearing it
    // once nothing more waits), or a receive error; datagrams from anywhere else are
    // dropped (at most 64 a call). The datagram lies in udpBuf_ until the next call.
    std::optional<std::span<const uint8_t>> takeDatagram(std::optional<errors::Error>& err);

    // session_v3.cpp
    Next onV3(std::stop_token ctx, uint16_t type, const Bytes& body);
    Next onCAInfo(const Bytes& body);
    Next onCABundle(const Bytes& body);
    Next onStartEncryption(std::stop_token ctx);
    Next sendCSR();
    Next saveCert(const Bytes& body);
    Next finishV3Server(const Bytes& body);

    SessionHost& host_;
    LoopIdle& loop_;
    Clock& clock_;
    std::shared_ptr<net::TcpConn> conn_;
    const uint16_t major_;
    const bool configured_;  // the configured generation (no fallback from a fallback)
    const Loaded cfg_;       // the settings the session logs in with
    chan::Event done_;       // closed when the session ends: the readers stop
    Framed framed_;
    // The voice socket, read by the session's own task (it waits on its descriptor too).
    std::shared_ptr<net::UdpSocket> udp_;
    net::Addr udpPeer_;
    bool udpReadable_ = false;  // a datagram may be waiting
    std::vector<uint8_t> udpBuf_;
    std::unique_ptr<VoiceLink> voice_;
    LoginStep step_;
    bool authenticated_ = false;
    // kMsgServerInfo was taken: a repeat is ignored, so one session has one identity,
    // one datagram key and one voice socket.
    bool serverInfo_ = false;
    bool frameInTLS_ = false;   // the frame being handled was read through TLS
    bool registering_ = false;  // v3: the registration's answer is awaited
    uint32_t selected_ = 0;     // the talk group selected on this connection (0: none yet)
    Bytes ivPrefix_, udpKey_;
    std::optional<Accepted> pending_;  // v3: the codecs, until the voice socket opens
    Time lastSent_, tcpDeadline_, udpDeadline_;
    Bytes scratch_;
    // Declared last: destroyed first, after the destructor closed what they block on.
    std::vector<std::jthread> tasks_;
};

// HMAC-SHA1 of the challenge keyed with the auth key's bytes as stored.
std::array<uint8_t, 20> challengeDigest(const std::string& authKey, std::span<const uint8_t> challenge);

// "host:port", or "[host]:port" when the host contains a colon.
std::string dialAddress(const std::string& host, int64_t port);
uint16_t otherMajor(uint16_t major);
bool fallback20(const std::string& text);
bool fallback30(const std::string& text);
bool wantsOther(uint16_t major, const std::string& text);
bool acceptsOther(uint16_t major, uint16_t offeredMajor, uint16_t offeredMinor);

// Opens the voice socket beside the TCP connection: same local IP, system-chosen port,
// aimed at the reflector's IP and the TCP port number.
struct AudioDial {
    std::shared_ptr<net::UdpSocket> sock;
    std::shared_ptr<net::Addr> peer;
};
errors::Result<AudioDial> dialAudio(const net::TcpConn& c);

}  // namespace station
