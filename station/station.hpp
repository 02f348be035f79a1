// The Station: the one record of all run-time state, guarded by one mutex `mu`, with the
// snapshot the window shows, the push-to-talk rules, the activity log, the configuration
// window's operations, the connection supervisor and everything a session needs.
// Methods are defined by unit: station.cpp (record, snapshot, push-to-talk, microphone
// and playback queues), onair.cpp (timers, last heard, meters, tones, time-out), log.cpp, config_window.cpp, session.cpp, session_udp.cpp,
// session_v3.cpp. Methods named ...Locked, and those documented so, expect `mu` held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/chan/chan.hpp"
#include "internal/errors/error.hpp"
#include "internal/opus/opus.hpp"
#include "station/clock.hpp"
#include "station/config.hpp"
#include "station/onair.hpp"
#include "station/playout.hpp"
#include "station/protocol.hpp"

namespace net {
class TcpConn;
class UdpSocket;
struct Addr;
}  // namespace net

namespace station {

// One finished over in the last-heard list, newest first.
struct HeardEntry {
    std::string Callsign;
    int64_t Ago = 0;      // whole seconds since the over ended
    int64_t Seconds = 0;  // its length in whole seconds
    bool Own = false;     // the station's own transmission
    bool operator==(const HeardEntry&) const = default;
};

// The snapshot shown to the user (JSON keys in order: connection, detail, callsign,
// talkGroup, protocol, talker, transmitting, needsConfig, configOpen, elapsed, busy,
// micLevel, rxLevel, heard). The last five are filled when the snapshot is read.
struct State {
    std::string Connection;
    std::string Detail;
    std::string Callsign;
    int64_t TalkGroup = 0;
    std::string Protocol;
    std::string Talker;
    bool Transmitting = false;
    bool NeedsConfig = false;
    bool ConfigOpen = false;
    // Whole seconds of the shown talker's over (own or remote); -1 when it is not timed.
    int64_t Elapsed = -1;
    // A push-to-talk key is held but someone else has the channel.
    bool Busy = false;
    // Peak of the latest 20 ms frames (0 ... 32767): the microphone while transmitting,
    // what the speakers play otherwise.
    int MicLevel = 0;
    int RxLevel = 0;
    std::vector<HeardEntry> Heard;
    bool operator==(const State&) const = default;
};

// What the window reads for the configuration form (keys open, needsConfig, error, form).
struct ConfigState {
    bool Open = false;
    bool NeedsConfig = false;
    std::string Error;
    ConfigForm Form;
};

inline constexpr const char* kDisconnected = "Disconnected";
inline constexpr const char* kConnecting = "Connecting";
inline constexpr const char* kConnected = "Connected";
// Details in the user's words.
inline constexpr const char* kTimeoutNotice = "Transmit time-out — release push-to-talk";
inline constexpr const char* kUnreachable = "Reflector unreachable — retrying";
inline constexpr const char* kConnectionLost = "Connection lost — retrying";
inline constexpr const char* kNoAnswer = "No answer from the reflector";

// Session results the supervisor tells apart by identity.
const errors::Error& errFallback();
const errors::Error& errReconnect();
const errors::Error& errSessionStopped();

class Framed;
struct SessionLink;
struct FatalResult;

class Station {
public:
    // ---- record, snapshot, push-to-talk (station.cpp) ----
    station::State State();
    errors::Result<station::State> Wait(std::stop_token ctx, const std::function<bool(const station::State&)>& pred);
    void HoldButton();
    void ReleaseButton();
    void HoldSpace();
    void ReleaseSpace();
    // Fatal stop with no log line (the sound device could not be opened).
    void Fail(const std::string& text);
    // The global push-to-talk key went down or up. Held mode: held while down; toggle
    // mode: each press flips it, the release does nothing.
    void PressKey();
    void ReleaseKey();
    // Notices of the sound devices and of the global key (empty clears one); shown on
    // the detail line when nobody talks, before the log notice.
    void SetDeviceNotice(const std::string& text);
    void SetKeyNotice(const std::string& text);
    // A copy of the running settings (the sound devices and the key follow them).
    Loaded Settings();

    // ---- microphone and playback queues (station.cpp) ----
    void WriteMicrophone(std::span<const int16_t> samples);
    std::vector<int16_t> TakePlayback();
    errors::Result<std::vector<int16_t>> WaitPlayback(std::stop_token ctx, size_t n);

    // ---- configuration window (config_window.cpp) ----
    ConfigState Config();
    void OpenConfig();
    bool Cancel();
    errors::Status Save(const ConfigForm& form);

    // ---- activity log (log.cpp) ----
    void Close();
    // Fatal stop of a session: lasts until a Save changes a setting the session used.
    void endFatalCause(const std::string& text, const std::optional<errors::Error>& cause, bool log);
    void endFatal(const std::string& text, bool log) { endFatalCause(text, std::nullopt, log); }

    // ---- connection supervisor (session.cpp) ----
    // Runs until ctx is stopped; always returns no error. Its end closes the log.
    errors::Status Run(std::stop_token ctx);

    // Clock of the station (for tests and the audio layer).
    Clock& clock() { return *clock_; }

    // Playback queue cap: at most this many samples wait for the speakers; older ones
    // are dropped first (10 s of audio).
    static constexpr size_t kPlayCap = 16000 * 10;

    // ======================================================================
    // Everything below is the station's own state and internal operations. It is
    // public so the station's units and their tests can reach it; other code uses
    // only the operations above.
    // ======================================================================

    // -- station.cpp --
    void publish();                 // mu held
    bool transmitting() const;      // mu held
    void afterHold(bool was);       // mu held
    void setButton(bool held);
    void setSpace(bool held);
    // Takes a wake token, waiting for one; false when ctx ended first.
    bool waitWake(std::stop_token ctx);
    // Appends decoded voice to `play`, dropping the oldest samples beyond kPlayCap (mu held).
    void appendPlayLocked(std::span<const int16_t> samples);
    // Moves what the playout buffer has due by now into `play` (mu held).
    void pullPlayLocked();

    // Why the station does not connect, by what can end it: a certificate fault of the
    // settings and a session's refusal end with a Save that mends them; the sound device's
    // failure lasts for the run.
    enum class FatalKind { None, Certificate, Session, Device };

    // -- log.cpp (mu held unless said otherwise) --
    void openLog();
    void writeLog(Time t, const std::string& text);
    void closeLogLocked();
    void noteTransmitLocked();
    void noteTransmitAt(Time t);
    void closeTalkerLocked(Time t);
    void noteDownLocked(Time t, bool afterDial);
    // Takes mu. The first fatal stop wins, except that the sound device's replaces one a
    // Save could mend.
    void stopFatal(const std::string& text, const std::optional<errors::Error>& cause, bool log, FatalKind kind);

    // -- config_window.cpp (mu held) --
    void kickReconnect();
    void applyLogging(const Loaded& prev, const Loaded& next);

    // -- session.cpp --
    errors::Status session(std::stop_token ctx, std::shared_ptr<net::TcpConn> c, uint16_t major, uint64_t epoch, bool configured);
    errors::Status onFrame(std::stop_token ctx, Framed& f, uint16_t major, uint16_t typ, const std::vector<uint8_t>& body, SessionLink& link, bool configured);
    errors::Status onV2(Framed& f, uint16_t typ, const std::vector<uint8_t>& body, SessionLink& link);
    errors::Status answerChallenge(Framed& f, const std::vector<uint8_t>& body, SessionLink& link);
    errors::Status finishV2(Framed& f, const std::vector<uint8_t>& body, SessionLink& link);
    struct Accepted;
    errors::Result<Accepted> acceptServer(const std::vector<uint8_t>& body);
    // The validated-and-ignored and talker messages both generations share; nullopt for other types.
    std::optional<errors::Status> onShared(uint16_t typ, const std::vector<uint8_t>& body);
    errors::Status onDowngrade(const std::vector<uint8_t>& body, uint16_t major, bool configured);
    errors::Status onReflectorError(const std::vector<uint8_t>& body, uint16_t major, bool configured);
    std::optional<Time> nextSilence();  // mu held
    void onClock(Time now);             // mu held
    void onTalker(const std::vector<uint8_t>& body, bool start);
    void endTransmit();                 // mu held
    void closeUDP();                    // mu held
    uint16_t configuredMajor();
    errors::Error retry(const std::string& reason, const std::optional<errors::Error>& cause);
    bool wait(std::stop_token ctx, Duration d);
    void drainApply() { apply.TryTake(); }

    // -- session_udp.cpp --
    errors::Status finishV3UDP(Framed& f, SessionLink& link);
    errors::Status onUDP(Framed& f, const std::vector<uint8_t>& dgram, SessionLink& link, Time& udpDeadline, Time now);
    std::optional<std::vector<uint8_t>> openSecure(std::span<const uint8_t> dgram);  // mu held
    // pos: the datagram's sequence number or counter, unwrapped by the playout buffer.
    void onPlain(uint16_t typ, std::span<const uint8_t> payload, Time arrival, int64_t pos);  // mu held
    // Voice behind the acceptance window: only into the playout buffer, changing nothing
    // else (not the window, the receive deadline or the talker state). mu held.
    void onBehind(uint16_t typ, std::span<const uint8_t> payload, Time arrival, int64_t pos);
    void onBehindSecure(std::span<const uint8_t> dgram, Time arrival);
    errors::Status sendUDP(UdpType typ, std::span<const uint8_t> payload);             // mu held
    errors::Status sendSecure(UdpType typ, std::span<const uint8_t> payload, uint32_t counter, bool registration);  // mu held
    errors::Status sendRegistration() { return sendSecure(UdpType::Heartbeat, {}, 0, true); }  // mu held
    void markConnectedLocked();  // the session reached "Connected"
    void dropAudio();

    // -- onair.cpp (mu held) --
    // Adds a finished over to the last-heard list.
    void noteHeardLocked(const std::string& call, Time start, Time end, bool own);
    // Called by publish: the busy press and the courtesy tones follow the snapshot's edges.
    void onAirLocked();
    // Fills the snapshot's timer, levels and last-heard list as of now.
    void liveLocked(station::State& s, Time now) const;
    // When the running over reaches the transmit time-out; nullopt when none runs.
    std::optional<Time> txDeadline() const;
    // Ends an over that has reached the time-out; true when it did.
    bool checkTxTimeoutLocked(Time now);

    // -- session_v3.cpp --
    errors::Status onV3(std::stop_token ctx, Framed& f, uint16_t typ, const std::vector<uint8_t>& body, SessionLink& link);
    errors::Status onCAInfo(Framed& f, const std::vector<uint8_t>& body, SessionLink& link);
    errors::Status onCABundle(Framed& f, const std::vector<uint8_t>& body, SessionLink& link);
    errors::Status onStartEncryption(std::stop_token ctx, Framed& f, SessionLink& link);
    errors::Status sendCSR(Framed& f, SessionLink& link);
    errors::Status saveCert(const std::vector<uint8_t>& body);
    errors::Status finishV3Server(Framed& f, const std::vector<uint8_t>& body, SessionLink& link);

    // ---- fields (all guarded by mu) ----
    Loaded cfg;
    std::shared_ptr<Clock> clock_;
    std::string path;
    bool loaded = false;
    bool configOpen = false;
    std::string configErr;
    std::string openBlocked;
    ConfigForm form;
    uint64_t epoch = 0;
    bool kick = false;
    std::shared_ptr<net::TcpConn> conn;
    std::function<void()> cancelDial;
    chan::Signal apply;
    mutable std::mutex mu;
    station::State state;
    chan::Signal wake;
    bool buttonHeld = false;
    bool spaceHeld = false;
    bool keyHeld = false;
    std::string deviceNotice;
    std::string keyNotice;
    std::vector<int16_t> gained;  // microphone samples after the gain
    std::string fatal;
    FatalKind fatalKind = FatalKind::None;
    std::string retryReason;
    std::string protocol;
    std::string remoteTalker;
    bool roomBusy = false;
    bool audioHeard = false;
    Time lastAudio;
    uint16_t rxSeq = 0;
    bool secure = false;
    bool udpWait = false;
    std::vector<uint8_t> ivPrefix;
    std::vector<uint8_t> udpKey;
    // Datagram counters, wider than their 32 bits on the wire so that neither wraps:
    // past the last receive counter nothing opens, past the last transmit one the
    // session ends (a new login brings a new key).
    uint64_t rxCounter = 0;
    uint64_t txCounter = 1;
    std::vector<int16_t> mic;
    std::vector<int16_t> play;
    Playout playout;  // received voice waiting for its turn; play holds what is due
    uint16_t clientID = 0;
    uint16_t seq = 0;
    std::shared_ptr<net::UdpSocket> udp;
    std::shared_ptr<net::Addr> udpPeer;
    Time lastUDPSend;
    opus::Encoder enc;
    opus::Decoder dec;
    int logFile = -1;
    std::string logPath;
    std::string logNotice;
    bool up = false;
    bool outage = false;
    bool sending = false;
    Time sendStart;
    std::string talkCall;
    Time talkStart;
    // -- onair.cpp --
    struct HeardRecord {
        std::string callsign;
        Time start, end;
        uint32_t group = 0;  // the talk group it was heard in
        bool own = false;
    };
    std::vector<HeardRecord> heard;  // newest first, at most kHeardMax
    bool txTimedOut = false;         // the over hit the time-out; cleared when both keys are up
    Meter micMeter, rxMeter;
    Tones tones;
    bool wasTx = false, wasBusy = false, wasRemote = false, refusedHeld = false;
    // The supervisor's note of why the last session ended, for the activity log.
    bool reasonSet = false;
    std::string downCause;
    std::string loggedCause;  // the last reason logged in this outage
};

// Creates the station: loads (and if need be repairs) the configuration file and opens
// the activity log when logging is on. Nothing connects until Run.
errors::Result<std::shared_ptr<Station>> New(const std::string& path, std::shared_ptr<Clock> clock = nullptr);

// Scales samples by percent/100, saturating at the 16-bit limits; out's contents are
// replaced (its memory reused).
void applyLevel(std::span<const int16_t> in, int64_t percent, std::vector<int16_t>& out);

// Activity-log helpers (log.cpp).
std::string oneLine(const std::string& text);
int64_t wholeSeconds(Duration d);
// RFC 3339 local time at whole seconds ("2026-01-02T10:00:00+01:00" or "...Z").
std::string formatLogTime(Time t);

}  // namespace station
