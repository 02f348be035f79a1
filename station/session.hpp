// One TCP connection to the reflector: the framed connection with its reader task and
// in-place TLS hand-over, the per-connection record the handlers share, and the
// supervisor's helpers (dial address, version-fallback rules). Station::Run drives it.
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
#include "station/clock.hpp"
#include "station/protocol.hpp"
#include "station/station.hpp"

namespace net {
class TcpConn;
class UdpSocket;
struct Addr;
}  // namespace net

namespace station {

struct TlsSettings;
class TlsClient;

// The error a task returns when its context was cancelled.
const errors::Error& errContextCanceled();
// "tls timeout": the handshake did not finish before its deadline.
const errors::Error& errTLSTimeout();

// Frames over one TCP connection. read() runs on its own task; Write is used by the
// session task only.
class Framed : public ByteWriter {
public:
    Framed(std::shared_ptr<net::TcpConn> c, uint32_t limit);
    ~Framed() override;
    // The frame reader task's body; returns once it delivered its error or done closed.
    void read(chan::Event& done);
    errors::Status Write(std::span<const uint8_t> b) override;
    void setMax(uint32_t limit) { max.store(limit); }
    // From the frame after one of type typ the limit is at least limit: the reader
    // raises it itself before it reads on, so the frame that follows at once is read
    // with the new limit. Called before the reader starts.
    void raiseAfter(uint16_t typ, uint32_t limit) {
        raiseType_ = typ;
        raiseTo_ = limit;
    }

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
};

// Switches the framed connection to TLS in place; `deadline` is on the station's clock.
errors::Status startTLS(std::stop_token ctx, Framed& f, std::shared_ptr<TlsSettings> cfg, Time deadline, Clock& clock);

// Without voice datagrams for this long the session ends.
inline constexpr Duration kUDPWindow = 60s;

// How far a session's login has come. A v3 login walks the steps in order; a v2 login
// starts at V2Login and is logged in at LoggedIn.
enum class LoginStep {
    AwaitCAInfo,           // v3: waiting for msgCAInfo
    AwaitCABundle,         // v3: msgCABundleRequest sent
    AwaitStartEncryption,  // v3: msgCAReady sent
    Secured,               // v3: TLS is up
    LoggedIn,              // msgLoginOK taken
    AwaitUDPReady,         // v3: msgIdentity with the datagram key sent
    Registering,           // v3: voice registration sent, waiting for its answer
    Selected,              // v3: talk group selected
    V2Login,               // v2: version sent, waiting for the challenge
};

// The per-connection record passed to the frame and datagram handlers.
struct SessionLink {
    LoginStep step = LoginStep::AwaitCAInfo;
    bool authenticated = false;
    // msgServerInfo was taken: a repeat is ignored, so one session has one identity,
    // one datagram key and one voice socket.
    bool serverInfo = false;
    // The frame being handled was read through TLS.
    bool frameInTLS = false;
    chan::Event done;
    std::shared_ptr<chan::Queue<Bytes>> udpIn;
    std::shared_ptr<chan::Queue<errors::Error>> udpErrs;
    bool udpUp = false;
    Time lastSent;
    Time deadline;
    // The session's voice socket, closed with the session so its reader ends.
    std::shared_ptr<net::UdpSocket> udpSock;
    // Tasks started for this session, joined when it ends.
    std::vector<std::jthread> tasks;
};

// The reflector's server information accepted, with this session's codecs.
struct Station::Accepted {
    uint16_t clientID = 0;
    opus::Encoder enc;
    opus::Decoder dec;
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

// The UDP reader task's body.
void readUDP(std::shared_ptr<net::UdpSocket> sock, net::Addr peer, chan::Queue<Bytes>& in,
             chan::Queue<errors::Error>& errs, chan::Event& done);
// Opens the voice socket beside the TCP connection: same local IP, system-chosen port,
// aimed at the reflector's IP and the TCP port number.
struct AudioDial {
    std::shared_ptr<net::UdpSocket> sock;
    std::shared_ptr<net::Addr> peer;
};
errors::Result<AudioDial> dialAudio(const net::TcpConn& c);

}  // namespace station
