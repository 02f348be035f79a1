// The Station: the configuration, the snapshot the window shows, the push-to-talk rules,
// the activity log, the configuration window's operations and the connection supervisor,
// which runs one Session (session.hpp) per connection. Every field is private; the
// compiler checks the locking (internal/locks/mutex.hpp): methods marked
// ORVA_REQUIRES(mu_) (named ...Locked, most of them) expect mu_ held.
// Methods are defined by unit: station.cpp (record, snapshot, push-to-talk, what sessions
// report, microphone and playback), onair.cpp (timers, last heard, meters, tones,
// time-out), log.cpp, config_window.cpp, supervisor.cpp (Run: dial, session, outcome).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/chan/chan.hpp"
#include "internal/errors/error.hpp"
#include "internal/locks/mutex.hpp"
#include "internal/opus/opus.hpp"
#include "station/clock.hpp"
#include "station/config.hpp"
#include "station/mic_feed.hpp"
#include "station/onair.hpp"
#include "station/playout.hpp"
#include "station/protocol.hpp"
#include "station/session_host.hpp"

namespace net {
class TcpConn;
class UdpSocket;
struct Addr;
}  // namespace net

namespace station {

// One finished over in the last-heard list, newest first.
struct HeardEntry {
    std::string callsign;
    int64_t ago = 0;      // whole seconds since the over ended
    int64_t seconds = 0;  // its length in whole seconds
    bool own = false;     // the station's own transmission
    bool operator==(const HeardEntry&) const = default;
};

// The snapshot shown to the user (JSON keys in order: connection, detail, callsign,
// talkGroup, protocol, talker, transmitting, needsConfig, configOpen, elapsed, busy,
// micLevel, rxLevel, heard). The last five are filled when the snapshot is read.
struct State {
    std::string connection;
    std::string detail;
    std::string callsign;
    int64_t talkGroup = 0;
    std::string protocol;
    std::string talker;
    bool transmitting = false;
    bool needsConfig = false;
    bool configOpen = false;
    // Whole seconds of the shown talker's over (own or remote); -1 when it is not timed.
    int64_t elapsed = -1;
    // A push-to-talk key is held but someone else has the channel.
    bool busy = false;
    // Peak of the latest 20 ms frames (0 ... 32767): the microphone while transmitting,
    // what the speakers play otherwise.
    int micLevel = 0;
    int rxLevel = 0;
    std::vector<HeardEntry> heard;
    bool operator==(const State&) const = default;
};

// What the window reads for the configuration form (keys open, needsConfig, error, form).
struct ConfigState {
    bool open = false;
    bool needsConfig = false;
    std::string error;
    ConfigForm form;
};

inline constexpr const char* kDisconnected = "Disconnected";
inline constexpr const char* kConnecting = "Connecting";
inline constexpr const char* kConnected = "Connected";
// Details in the user's words.
inline constexpr const char* kTimeoutNotice = "Transmit time-out — release push-to-talk";
inline constexpr const char* kUnreachable = "Reflector unreachable — retrying";
inline constexpr const char* kConnectionLost = "Connection lost — retrying";
inline constexpr const char* kNoAnswer = "No answer from the reflector";

class Station : public SessionHost {
public:
    // Creates the station: loads (and if need be repairs) the configuration file and
    // opens the activity log when logging is on. Nothing connects until Run.
    static errors::Result<std::shared_ptr<Station>> Create(const std::string& path, std::shared_ptr<Clock> clock = nullptr);
    explicit Station(std::shared_ptr<Clock> clock);

    // ---- record, snapshot, push-to-talk (station.cpp) ----
    station::State State() ORVA_EXCLUDES(mu_);
    errors::Result<station::State> Wait(std::stop_token ctx, const std::function<bool(const station::State&)>& pred)
        ORVA_EXCLUDES(mu_);
    // As Wait, for an observer of the snapshot beside the supervisor (the desktop's
    // notifications): woken by a wake-up of its own, so that neither takes the other's.
    errors::Result<station::State> WaitObserved(std::stop_token ctx,
                                                const std::function<bool(const station::State&)>& pred)
        ORVA_EXCLUDES(mu_);
    void HoldButton() ORVA_EXCLUDES(mu_);
    void ReleaseButton() ORVA_EXCLUDES(mu_);
    void HoldSpace() ORVA_EXCLUDES(mu_);
    void ReleaseSpace() ORVA_EXCLUDES(mu_);
    // Fatal stop with no log line (the sound device could not be opened).
    void Fail(const std::string& text) ORVA_EXCLUDES(mu_);
    // The global push-to-talk key went down or up. Held mode: held while down; toggle
    // mode: each press flips it, the release does nothing.
    void PressKey() ORVA_EXCLUDES(mu_);
    void ReleaseKey() ORVA_EXCLUDES(mu_);
    // Lets go of every push-to-talk key (the button, the space bar, the global key in
    // either mode), ending the over in progress; true when one was transmitting.
    bool ReleaseAll() ORVA_EXCLUDES(mu_);
    // Whether the button, the space bar or the key is held (on, in toggle mode).
    bool PushToTalkHeld() ORVA_EXCLUDES(mu_);
    // Notices of the sound devices and of the global key (empty clears one); shown on
    // the detail line when nobody talks, before the log notice.
    void SetDeviceNotice(const std::string& text) ORVA_EXCLUDES(mu_);
    void SetKeyNotice(const std::string& text) ORVA_EXCLUDES(mu_);
    // A copy of the running settings (the sound devices and the key follow them).
    Loaded Settings() override ORVA_EXCLUDES(mu_);

    // ---- microphone and playback (station.cpp) ----
    // The sound callbacks. They take neither mu_ nor any lock held across file or
    // network I/O: WriteMicrophone applies the gain, feeds the meter and pushes into the
    // session's ring; TakePlayback takes only playMu_ (below).
    void WriteMicrophone(std::span<const int16_t> samples) ORVA_EXCLUDES(mu_, playMu_);
    std::vector<int16_t> TakePlayback() ORVA_EXCLUDES(mu_, playMu_);
    // What the playout buffer did so far in this session, and how many frames wait.
    struct PlayoutStats {
        Playout::Counts counts;
        size_t buffered = 0;
        bool playing = false;
        Duration delay{};  // added to the fastest arrival
    };
    PlayoutStats Playback() ORVA_EXCLUDES(playMu_);

    // ---- configuration window (config_window.cpp) ----
    ConfigState Config() ORVA_EXCLUDES(mu_);
    // The configuration file's path, as the station reads and writes it.
    std::string ConfigPath() ORVA_EXCLUDES(mu_);
    void OpenConfig() ORVA_EXCLUDES(mu_);
    bool Cancel() ORVA_EXCLUDES(mu_);
    errors::Status Save(const ConfigForm& form) ORVA_EXCLUDES(mu_);

    // How many times a Save asked the supervisor for a new connection (the connection
    // settings changed while configured).
    uint64_t Reconnects() ORVA_EXCLUDES(mu_);

    // ---- activity log (log.cpp) ----
    void Close() ORVA_EXCLUDES(mu_);

    // ---- connection supervisor (session.cpp) ----
    // Runs until ctx is stopped; always returns no error. Its end closes the log.
    errors::Status Run(std::stop_token ctx) ORVA_EXCLUDES(mu_);

    // Clock of the station (for tests and the audio layer).
    Clock& clock() override { return *clock_; }

    // The turns of the supervisor's and the session's loop (each wake-up that handled
    // something), and a wait until more than `seen` were taken and the loop waits with
    // nothing to do (tests advance the fake clock or send, then wait for this).
    uint64_t LoopTurns() ORVA_EXCLUDES(idleMu_);
    bool WaitLoopIdle(uint64_t seen, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
        ORVA_EXCLUDES(idleMu_);

    // ---- what sessions report (SessionHost; all take mu_) ----
    MicFeed& microphone() override { return mic_; }
    std::optional<Time> nextDue() override ORVA_EXCLUDES(mu_);
    void connected(const std::string& protocol) override ORVA_EXCLUDES(mu_);
    void talker(uint32_t tg, const std::string& callsign, bool start) override ORVA_EXCLUDES(mu_);
    void startVoice(std::unique_ptr<Renderer> decoder) override ORVA_EXCLUDES(mu_, playMu_);
    void endVoice() override ORVA_EXCLUDES(mu_, playMu_);
    void voice(std::span<const uint8_t> payload, uint32_t raw, int bits, Time arrival, bool behind) override
        ORVA_EXCLUDES(mu_, playMu_);
    void tick(Time now) override ORVA_EXCLUDES(mu_);
    void fatal(const std::string& text, const std::optional<errors::Error>& cause) override ORVA_EXCLUDES(mu_);
    void retryReason(const std::string& reason) override ORVA_EXCLUDES(mu_);
    void log(const std::string& text) override ORVA_EXCLUDES(mu_);
    void down(const std::string& cause, bool afterDial) override ORVA_EXCLUDES(mu_);
    void idle() override ORVA_EXCLUDES(idleMu_);
    void turn() override ORVA_EXCLUDES(idleMu_);

    // What one TakePlayback hands out is capped; older samples are dropped first (10 s of
    // audio).
    static constexpr size_t kPlayCap = 16000 * 10;

private:
    // Why the station does not connect, by what can end it: a certificate fault of the
    // settings and a session's refusal end with a Save that mends them; the sound device's
    // failure lasts for the run.
    enum class FatalKind { None, Certificate, Session, Device };

    // -- station.cpp --
    void publish() ORVA_REQUIRES(mu_);
    bool transmitting() const ORVA_REQUIRES(mu_);
    void afterHold(bool was) ORVA_REQUIRES(mu_);
    void setButton(bool held) ORVA_EXCLUDES(mu_);
    void setSpace(bool held) ORVA_EXCLUDES(mu_);
    // The over ended: the session sends the rest of the microphone and the end of voice.
    void endOverLocked() ORVA_REQUIRES(mu_);
    // Takes a wake token, waiting for one; false when ctx ended first.
    bool waitWake(std::stop_token ctx);
    bool waitOn(chan::Signal& signal, std::stop_token ctx);
    // Appends what the playout buffer has due by now to out, at most kPlayCap samples
    // (the newest).
    void pullPlayLocked(Time now, std::vector<int16_t>& out) ORVA_REQUIRES(playMu_);

    // -- log.cpp --
    void openLog() ORVA_REQUIRES(mu_);
    void writeLog(Time t, const std::string& text) ORVA_REQUIRES(mu_);
    void closeLogLocked() ORVA_REQUIRES(mu_);
    void noteTransmitLocked() ORVA_REQUIRES(mu_);
    void noteTransmitAt(Time t) ORVA_REQUIRES(mu_);
    void closeTalkerLocked(Time t) ORVA_REQUIRES(mu_);
    void noteDownLocked(Time t, bool afterDial) ORVA_REQUIRES(mu_);
    // The first fatal stop wins, except that the sound device's replaces one a Save
    // could mend.
    void stopFatal(const std::string& text, const std::optional<errors::Error>& cause, bool log, FatalKind kind)
        ORVA_EXCLUDES(mu_);

    // -- config_window.cpp --
    void kickReconnect() ORVA_REQUIRES(mu_);
    void applyLogging(const Loaded& prev, const Loaded& next) ORVA_REQUIRES(mu_);

    // -- session.cpp (the supervisor) --
    struct Dial;
    std::optional<Dial> beginDial() ORVA_EXCLUDES(mu_);
    uint16_t configuredMajor() ORVA_EXCLUDES(mu_);
    SessionEnd runSession(std::stop_token ctx, std::shared_ptr<net::TcpConn> c, uint16_t major, uint64_t epoch)
        ORVA_EXCLUDES(mu_);
    bool wait(std::stop_token ctx, Duration d);

    // -- onair.cpp --
    // Adds a finished over to the last-heard list.
    void noteHeardLocked(const std::string& call, Time start, Time end, bool own) ORVA_REQUIRES(mu_);
    // Called by publish: the busy press and the courtesy tones follow the snapshot's edges.
    void onAirLocked() ORVA_REQUIRES(mu_);
    // Fills the snapshot's timer, levels and last-heard list as of now.
    void liveLocked(station::State& s, Time now) ORVA_REQUIRES(mu_);
    // When the running over reaches the transmit time-out; nullopt when none runs.
    std::optional<Time> txDeadline() const ORVA_REQUIRES(mu_);
    // Ends an over that has reached the time-out; true when it did.
    bool checkTxTimeoutLocked(Time now) ORVA_REQUIRES(mu_);

    // ---- fields ----
    // The clock is set once at construction and is safe to use from any thread.
    const std::shared_ptr<Clock> clock_;

    // mu_ guards the configuration, the snapshot, the push-to-talk rules, the activity
    // log and the supervisor's view of the connection. It is held across the log's file
    // writes, so the sound callbacks never take it.
    mutable locks::Mutex mu_;
    Loaded cfg ORVA_GUARDED_BY(mu_);
    std::string path ORVA_GUARDED_BY(mu_);
    bool loaded ORVA_GUARDED_BY(mu_) = false;
    bool configOpen ORVA_GUARDED_BY(mu_) = false;
    std::string configErr ORVA_GUARDED_BY(mu_);
    std::string openBlocked ORVA_GUARDED_BY(mu_);
    ConfigForm form ORVA_GUARDED_BY(mu_);
    uint64_t epoch ORVA_GUARDED_BY(mu_) = 0;
    bool kick ORVA_GUARDED_BY(mu_) = false;
    // The running session's connection, closed by a Save that changes the connection.
    std::shared_ptr<net::TcpConn> conn ORVA_GUARDED_BY(mu_);
    std::function<void()> cancelDial ORVA_GUARDED_BY(mu_);
    chan::Signal apply;  // a Save asked for a new connection (own lock)
    station::State state ORVA_GUARDED_BY(mu_);
    chan::Signal wake;  // the snapshot changed (own lock)
    chan::Signal observed;  // the same, for WaitObserved (own lock)
    bool buttonHeld ORVA_GUARDED_BY(mu_) = false;
    bool spaceHeld ORVA_GUARDED_BY(mu_) = false;
    bool keyHeld ORVA_GUARDED_BY(mu_) = false;
    std::string deviceNotice ORVA_GUARDED_BY(mu_);
    std::string keyNotice ORVA_GUARDED_BY(mu_);
    std::string fatal_ ORVA_GUARDED_BY(mu_);
    FatalKind fatalKind ORVA_GUARDED_BY(mu_) = FatalKind::None;
    std::string retryReason_ ORVA_GUARDED_BY(mu_);
    std::string protocol ORVA_GUARDED_BY(mu_);
    std::string remoteTalker ORVA_GUARDED_BY(mu_);
    bool roomBusy ORVA_GUARDED_BY(mu_) = false;
    bool audioHeard ORVA_GUARDED_BY(mu_) = false;
    Time lastAudio ORVA_GUARDED_BY(mu_);
    int logFile ORVA_GUARDED_BY(mu_) = -1;
    std::string logPath ORVA_GUARDED_BY(mu_);
    std::string logNotice ORVA_GUARDED_BY(mu_);
    bool up ORVA_GUARDED_BY(mu_) = false;
    bool outage ORVA_GUARDED_BY(mu_) = false;
    bool sending ORVA_GUARDED_BY(mu_) = false;
    Time sendStart ORVA_GUARDED_BY(mu_);
    std::string talkCall ORVA_GUARDED_BY(mu_);
    Time talkStart ORVA_GUARDED_BY(mu_);
    struct HeardRecord {
        std::string callsign;
        Time start, end;
        uint32_t group = 0;  // the talk group it was heard in
        bool own = false;
    };
    std::vector<HeardRecord> heard ORVA_GUARDED_BY(mu_);  // newest first, at most kHeardMax
    bool txTimedOut ORVA_GUARDED_BY(mu_) = false;  // the over hit the time-out; cleared when both keys are up
    bool wasTx ORVA_GUARDED_BY(mu_) = false;
    bool wasBusy ORVA_GUARDED_BY(mu_) = false;
    bool wasRemote ORVA_GUARDED_BY(mu_) = false;
    bool refusedHeld ORVA_GUARDED_BY(mu_) = false;
    // The supervisor's note of why the last session ended, for the activity log.
    bool reasonSet ORVA_GUARDED_BY(mu_) = false;
    std::string downCause ORVA_GUARDED_BY(mu_);
    std::string loggedCause ORVA_GUARDED_BY(mu_);  // the last reason logged in this outage

    // playMu_ is a leaf lock over memory work only: the playout buffer, the session's
    // decoder, the tones and the meters. Nothing is
    // logged, written or sent under it, and no other lock is taken while it is held
    // (the order is mu_, then playMu_).
    mutable locks::Mutex playMu_;
    Playout playout ORVA_GUARDED_BY(playMu_);  // received voice waiting for its turn
    std::unique_ptr<Renderer> dec ORVA_GUARDED_BY(playMu_);  // the session's decoder
    Tones tones ORVA_GUARDED_BY(playMu_);
    Meter micMeter ORVA_GUARDED_BY(playMu_);
    Meter rxMeter ORVA_GUARDED_BY(playMu_);

    // What the sound callbacks read of the station state, published under mu_ (whether
    // the station transmits is mic_.on).
    std::atomic<int64_t> micGain_{kDefaultLevel};
    std::atomic<int64_t> volume_{kDefaultLevel};
    // The microphone's ring to the session (lock-free; see mic_feed.hpp).
    MicFeed mic_;
    // Capture-callback state, touched only by the thread that calls WriteMicrophone.
    std::vector<int16_t> gained_;  // the samples after the gain
    size_t meterFill_ = 0;         // samples of the frame being metered
    int meterPeak_ = 0;

    // The idle point of the supervisor's thread (a leaf lock).
    locks::Mutex idleMu_;
    std::condition_variable_any idleCv_;
    uint64_t turns_ ORVA_GUARDED_BY(idleMu_) = 0;
    bool idleNow_ ORVA_GUARDED_BY(idleMu_) = false;
};


// Scales samples by percent/100, saturating at the 16-bit limits; out's contents are
// replaced (its memory reused).
void applyLevel(std::span<const int16_t> in, int64_t percent, std::vector<int16_t>& out);

// Activity-log helpers (log.cpp).
std::string oneLine(const std::string& text);
int64_t wholeSeconds(Duration d);
// RFC 3339 local time at whole seconds ("2026-01-02T10:00:00+01:00" or "...Z").
std::string formatLogTime(Time t);

}  // namespace station
