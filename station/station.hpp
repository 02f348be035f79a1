// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The Station: the configuration, the snapshot the window shows, the push-to-talk rules,
// the activity log and the configuration window's operations. It owns the connection
// supervisor (supervisor.hpp), which runs one Session (session.hpp) per connection and
// reports how each went through SupervisorHost. Every field is private; the
// compiler checks the locking (internal/locks/mutex.hpp): methods marked
// ORVA_REQUIRES(mu_) (named ...Locked, most of them) expect mu_ held.
// Methods are defined by unit: station.cpp (record, snapshot, push-to-talk, what sessions
// and the supervisor report, the sound callbacks' entries), onair.cpp (timers, last heard,
// which meter shows, which tone sounds, time-out), replay.cpp, log.cpp, config_window.cpp. Its parts of their
// own: the Playback (playback.hpp: the playout, decoder, tones, receive meter, volume,
// tapes and replay, under the leaf lock) and the MicPath (mic_path.hpp: the gain, the
// microphone meter, the ring to the session).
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
#include "station/activity_log.hpp"
#include "station/clock.hpp"
#include "station/config.hpp"
#include "station/config_store.hpp"
#include "station/hear_yourself.hpp"
#include "station/mic_feed.hpp"
#include "station/mic_path.hpp"
#include "station/playback.hpp"
#include "station/playout.hpp"
#include "station/protocol.hpp"
#include "station/session_host.hpp"
#include "station/supervisor.hpp"
#include "station/tape.hpp"

namespace net {
class TcpConn;
class UdpSocket;
struct Addr;
}  // namespace net

namespace station {

// An over ends by itself after this long (it also bounds a stuck key).
inline constexpr Duration kTxTimeout = std::chrono::minutes(3);

class Recorder;

// One finished over in the last-heard list, newest first.
struct HeardEntry {
    std::string callsign;
    // Since the over ended: whole seconds (on the seconds of the newest over, so that
    // every count of the snapshot changes together; at most a second more than exact),
    // past a minute whole minutes and past an hour whole hours, given in seconds.
    int64_t ago = 0;
    int64_t seconds = 0;    // its length in whole seconds
    bool own = false;       // the station's own transmission
    int64_t talkGroup = 0;  // the talk group it was heard in
    // Replay: whether its sound is kept (received overs), whether it is being replayed
    // now, and the over's number that asks for it. The number is a handle, not shown:
    // entries that show the same are equal.
    bool replay = false;
    bool playing = false;
    uint64_t id = 0;
    bool operator==(const HeardEntry& o) const {
        return callsign == o.callsign && ago == o.ago && seconds == o.seconds && own == o.own &&
               talkGroup == o.talkGroup && replay == o.replay && playing == o.playing;
    }
};

// The snapshot shown to the user (JSON keys in order: connection, detail, callsign,
// talkGroup, protocol, talker, transmitting, needsConfig, configOpen, elapsed, busy,
// micLevel, rxLevel, heard, then talkGroupName, pttHeld, favorites, recent, micTest).
// elapsed, busy, the levels, heard and micTest are filled when the snapshot is read.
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
    // The talk-group control: the current group's name among the favourites (empty when
    // it has none), whether a push-to-talk key is held (no switch then), the favourites
    // and the last groups used, newest first (the current one among them).
    std::string talkGroupName;
    bool pttHeld = false;
    std::vector<Favorite> favorites;
    std::vector<uint32_t> recent;
    // The form's microphone test: "", "recording" or "playing" (filled when read).
    std::string micTest;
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
inline constexpr const char* kSwitchWhileTalking = "Release push-to-talk to change the talk group";
// How many of the last talk groups used the control lists.
inline constexpr size_t kRecentGroups = 5;

// The parts a station joins that a caller may make and keep a handle to, reaching them
// through their own interfaces (a bench reads the playout's counts, a test waits for the
// log's writer); the station makes those left out. A part given must run on `clock`
// (Create refuses one that does not), be in use by no other station, and not yet be in
// use (the log holds no file, the recorder was never configured). Once the station is
// gone they call back into it no more: the recorder's writer is stopped, the log's
// failure is no longer reported.
struct StationParts {
    std::shared_ptr<Clock> clock;                 // the wall clock when left out
    std::shared_ptr<ActivityLog> log;             // the activity log's writer
    std::shared_ptr<Recorder> recorder;           // the recordings' writer
    std::shared_ptr<station::Playback> playback;  // what the speakers play
};

class Station : public SessionHost, private SupervisorHost {
public:
    // Creates the station: loads (and if need be repairs) the configuration file and
    // opens the activity log when logging is on. Nothing connects until Run.
    static errors::Result<std::shared_ptr<Station>> Create(const std::string& path, StationParts parts = {});
    // A station on the configuration file at path (read by Create).
    Station(std::string path, StationParts parts);
    ~Station() override;

    // ---- record, snapshot, push-to-talk (station.cpp) ----
    station::State State() ORVA_EXCLUDES(mu_);
    // The snapshot's two levels as of now, without the rest of it (the window's meter
    // reads them ten times a second).
    struct LevelsNow {
        int mic = 0, rx = 0;
    };
    LevelsNow Levels() ORVA_EXCLUDES(mu_);
    // The snapshot once pred holds of it: pred is asked of the snapshot now, then once
    // after each change published (a publish that changes nothing wakes nobody); an
    // error when ctx stops first. Every waiter is woken by every change (the desktop's
    // notifications, a bench, a test), so that none takes another's wake-up.
    errors::Result<station::State> Wait(std::stop_token ctx, const std::function<bool(const station::State&)>& pred)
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
    // Notices of the sound devices and of the global key (empty clears one); shown on
    // the detail line when nobody talks, before the log notice.
    void SetDeviceNotice(const std::string& text) ORVA_EXCLUDES(mu_);
    void SetKeyNotice(const std::string& text) ORVA_EXCLUDES(mu_);
    // A copy of the running settings (the sound devices and the key follow them).
    Loaded Settings() override ORVA_EXCLUDES(mu_);

    // ---- microphone and playback (station.cpp) ----
    // The sound callbacks. They take no lock but the playback's leaf lock and allocate
    // nothing once their buffers have grown to a period: WriteMicrophone is the
    // microphone path's (MicPath::Write: the gain, the meter, the session's ring and
    // bell); TakePlayback replaces out's contents with what the speakers play next,
    // reusing its memory (Playback::Take).
    void WriteMicrophone(std::span<const int16_t> samples) ORVA_EXCLUDES(mu_);
    void TakePlayback(std::vector<int16_t>& out) ORVA_EXCLUDES(mu_);
    // How the station steers the sound devices: capture(on) when whether it wants the
    // microphone changes, playbackDue() when something waits to be played (voice, a
    // tone). Both are called with mu_ held, so they must neither block nor take a lock.
    struct SoundSteering {
        std::function<void(bool)> capture;
        std::function<void()> playbackDue;
    };
    // Installs the steering; capture hears the present want at once.
    void SteerSound(SoundSteering steering) ORVA_EXCLUDES(mu_);

    // ---- microphone test (station.cpp) ----
    // "Hear yourself": while the form is open, starts recording 5 s for playback through
    // the gain, processing and codec with the form's values (micGain, autoGain,
    // noiseSuppression, not yet saved); when a test runs, stops it. Closing the form
    // also stops it. Returns whether a test runs now.
    bool ToggleHearYourself(const ConfigForm& form) ORVA_EXCLUDES(mu_);

    // ---- configuration window (config_window.cpp) ----
    ConfigState Config() ORVA_EXCLUDES(mu_);
    void OpenConfig() ORVA_EXCLUDES(mu_);
    bool Cancel() ORVA_EXCLUDES(mu_);
    errors::Status Save(const ConfigForm& form) ORVA_EXCLUDES(mu_);

    // ---- talk groups (config_window.cpp) ----
    // Joins another talk group on the running session (kMsgSelectTalkGroup on the same
    // connection; while disconnected, at the next login) and writes it to the file's
    // talkGroup as a Save does. The old group ends first: its talker is closed in the
    // log, the playout cleared, the room freed. Refused while a push-to-talk key is held
    // (noted on the detail line), while the form is open or before the station is
    // configured, and when the file cannot be written.
    errors::Status SelectTalkGroup(uint32_t tg) ORVA_EXCLUDES(mu_);

    // ---- connection supervisor (supervisor.hpp) ----
    // Runs the supervisor until ctx is stopped; always returns no error. Its end closes
    // the log (ActivityLog::Close: what is queued is written, a bounded wait).
    errors::Status Run(std::stop_token ctx) ORVA_EXCLUDES(mu_);

    // Clock of the station (its sessions, the notifications, the audio layer, tests).
    Clock& clock() override { return *clock_; }

    // The connection loop's idle point, the supervisor's (Supervisor::LoopTurns,
    // WaitLoopIdle): at the program's end an over's end is sent before the connection
    // closes; tests advance the fake clock or send, then wait for it.
    uint64_t LoopTurns() { return supervisor_.LoopTurns(); }
    bool WaitLoopIdle(uint64_t seen, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        return supervisor_.WaitLoopIdle(seen, limit);
    }

    // ---- what sessions report (SessionHost; all take mu_) ----
    MicFeed& microphone() override { return mic_.feed(); }
    std::optional<Time> nextDue() override ORVA_EXCLUDES(mu_);
    void connected(const std::string& protocol) override ORVA_EXCLUDES(mu_);
    void talker(uint32_t tg, const std::string& callsign, bool start) override ORVA_EXCLUDES(mu_);
    void startVoice(std::unique_ptr<Renderer> decoder) override;
    void endVoice() override ORVA_EXCLUDES(mu_);
    void voice(std::span<const uint8_t> payload, uint32_t raw, int bits, Time arrival, bool behind) override
        ORVA_EXCLUDES(mu_);
    void tick(Time now) override ORVA_EXCLUDES(mu_);
    void fatal(const std::string& text, const std::optional<errors::Error>& cause) override ORVA_EXCLUDES(mu_);
    void retryReason(const std::string& reason) override ORVA_EXCLUDES(mu_);
    void log(const std::string& text) override ORVA_EXCLUDES(mu_);
    void down(const std::string& cause, bool afterDial) override ORVA_EXCLUDES(mu_);
    uint32_t talkGroup() override ORVA_EXCLUDES(mu_);
    chan::Signal& talkGroupChanged() override { return groupChanged_; }

    // ---- replay and recording (replay.cpp) ----
    // Replays received over `id` of the last-heard list, or the newest one when nullopt.
    // While a replay plays, the same control (or nullopt: the R key) stops it and another
    // entry's control switches to that over. Nothing starts while the station transmits
    // or someone talks, nor while the form is open. Returns whether a replay plays now.
    // Nothing is sent.
    bool Replay(std::optional<uint64_t> id) ORVA_EXCLUDES(mu_);

private:
    // Why the station does not connect, by what can end it: a certificate fault of the
    // settings and a session's refusal end with a Save that mends them; the sound device's
    // failure lasts for the run.
    enum class FatalKind { None, Certificate, Session, Device };

    // -- station.cpp --
    void publish() ORVA_REQUIRES(mu_);
    // What the microphone's side reads of the settings and the form: the processing
    // stages, the microphone they learnt, whether the form's meter and test run.
    void publishMicLocked() ORVA_REQUIRES(mu_);
    bool transmitting() const ORVA_REQUIRES(mu_);
    // Whether a push-to-talk key is held: the button, the space bar or the global key
    // (down, or on in toggle mode).
    bool pttHeldLocked() const ORVA_REQUIRES(mu_) { return buttonHeld || spaceHeld || keyHeld; }
    void afterHold(bool was) ORVA_REQUIRES(mu_);
    void setButton(bool held) ORVA_EXCLUDES(mu_);
    void setSpace(bool held) ORVA_EXCLUDES(mu_);
    // The over ended: the session sends the rest of the microphone and the end of voice.
    void endOverLocked() ORVA_REQUIRES(mu_) { mic_.EndOver(); }
    // Whether the station wants the microphone: while push-to-talk is held, also while
    // the channel is busy or the station is not connected, so that an over starts at
    // once when it can. Another reason to listen to the microphone joins here.
    bool captureWantedLocked() const ORVA_REQUIRES(mu_);
    // Tells the steering what changed (from publish).
    void steerSoundLocked() ORVA_REQUIRES(mu_);

    // -- log.cpp --
    // Puts the file opened for logPath in use, or notes that it could not be opened.
    void useLogLocked(errors::Result<LogFile> opened) ORVA_REQUIRES(mu_);
    void writeLog(Time t, const std::string& text) ORVA_REQUIRES(mu_);
    void closeLogLocked() ORVA_REQUIRES(mu_);
    // The log's writer found the file unwritable (its own thread calls this).
    void logFailed() ORVA_EXCLUDES(mu_);
    void noteTransmitLocked() ORVA_REQUIRES(mu_);
    void noteTransmitAt(Time t) ORVA_REQUIRES(mu_);
    void closeTalkerLocked(Time t) ORVA_REQUIRES(mu_);
    void noteDownLocked(Time t, bool afterDial) ORVA_REQUIRES(mu_);
    // The first fatal stop wins, except that the sound device's replaces one a Save
    // could mend.
    void stopFatal(const std::string& text, const std::optional<errors::Error>& cause, bool log, FatalKind kind)
        ORVA_EXCLUDES(mu_);

    // -- config_window.cpp --
    // The talk group in force is left: its talker closed, the playout and the room cleared.
    void leaveGroupLocked(Time now) ORVA_REQUIRES(mu_);
    // The session is told of the group in force now, which becomes the newest used.
    void joinedGroupLocked() ORVA_REQUIRES(mu_);

    // -- what the supervisor reports (SupervisorHost; station.cpp, all take mu_) --
    std::optional<DialTarget> dialing() override ORVA_EXCLUDES(mu_);
    bool waitChange(std::stop_token ctx) override;
    void unreachable(const std::string& cause) override ORVA_EXCLUDES(mu_);
    void redialing() override ORVA_EXCLUDES(mu_);
    bool ended(const SessionEnd& end) override ORVA_EXCLUDES(mu_);

    // -- replay.cpp --
    // The recorder reads the tapes and reports to the station.
    void attachRecorder();
    // A received over begins (closing the tape of the one before) or its talker stopped.
    void beginReceivedLocked(const std::string& call, Time now) ORVA_REQUIRES(mu_);
    void endReceivedLocked(Time now) ORVA_REQUIRES(mu_);
    void beginOwnLocked(Time now) ORVA_REQUIRES(mu_);
    void endOwnLocked(Time now) ORVA_REQUIRES(mu_);
    // The recorder follows the running settings (Create, Save).
    void configureRecorderLocked() ORVA_REQUIRES(mu_);
    void reportRecording(const std::string& notice, const std::string& logLine) ORVA_EXCLUDES(mu_);

    // -- onair.cpp --
    // Adds a finished over to the last-heard list.
    void noteHeardLocked(const std::string& call, Time start, Time end, bool own, uint64_t id = 0) ORVA_REQUIRES(mu_);
    // Called by publish: the busy press and the courtesy tones follow the snapshot's edges.
    void onAirLocked() ORVA_REQUIRES(mu_);
    // Fills the snapshot's timer, levels and last-heard list as of now.
    void liveLocked(station::State& s, Time now) ORVA_REQUIRES(mu_);
    // The microphone's level shows while the station transmits or the form is open.
    int micLevelLocked(const station::State& s, Time now) ORVA_REQUIRES(mu_);
    // When the running over reaches the transmit time-out; nullopt when none runs.
    std::optional<Time> txDeadline() const ORVA_REQUIRES(mu_);
    // Ends an over that has reached the time-out; true when it did.
    bool checkTxTimeoutLocked(Time now) ORVA_REQUIRES(mu_);

    // ---- fields ----
    // The clock is set once at construction and is safe to use from any thread.
    const std::shared_ptr<Clock> clock_;

    // The configuration file. Its writer lock lets one Save, OpenConfig or talk-group
    // switch run at a time; it is held across their file I/O, which runs outside mu_
    // (taken before mu_, never under it).
    ConfigStore store_;
    // mu_ guards the configuration, the snapshot, the push-to-talk rules, the activity
    // log's bookkeeping and what the supervisor reported. No file or disk I/O runs under
    // it; the sound callbacks still never take it.
    mutable locks::Mutex mu_;
    Loaded cfg ORVA_GUARDED_BY(mu_);
    bool loaded ORVA_GUARDED_BY(mu_) = false;
    bool configOpen ORVA_GUARDED_BY(mu_) = false;
    std::string configErr ORVA_GUARDED_BY(mu_);
    std::string openBlocked ORVA_GUARDED_BY(mu_);
    ConfigForm form ORVA_GUARDED_BY(mu_);
    // The dial, the running session, the reconnect epoch, the fallback and the pause
    // (its own lock, taken under mu_ by a Save's Reconnect, never the other way round).
    Supervisor supervisor_;
    station::State state ORVA_GUARDED_BY(mu_);
    // How many times the snapshot was published, the supervisor's wake-up (notified to
    // all under mu_), and the count its waitChange saw last.
    uint64_t published_ ORVA_GUARDED_BY(mu_) = 0;
    std::condition_variable_any publishedCv_;
    uint64_t supervisorSeen_ ORVA_GUARDED_BY(mu_) = 0;
    // Wait's: the snapshot as its waiters last saw it published, how often it changed,
    // and their wake-up (notified to all under mu_).
    station::State waitersSaw_ ORVA_GUARDED_BY(mu_);
    uint64_t changes_ ORVA_GUARDED_BY(mu_) = 0;
    std::condition_variable_any changedCv_;
    bool buttonHeld ORVA_GUARDED_BY(mu_) = false;
    SoundSteering steering_ ORVA_GUARDED_BY(mu_);
    bool captureTold_ ORVA_GUARDED_BY(mu_) = false;  // what steering_.capture heard last
    bool spaceHeld ORVA_GUARDED_BY(mu_) = false;
    bool keyHeld ORVA_GUARDED_BY(mu_) = false;
    std::string deviceNotice ORVA_GUARDED_BY(mu_);
    std::string keyNotice ORVA_GUARDED_BY(mu_);
    std::string fatal_ ORVA_GUARDED_BY(mu_);
    FatalKind fatalKind ORVA_GUARDED_BY(mu_) = FatalKind::None;
    std::string retryReason_ ORVA_GUARDED_BY(mu_);
    std::string protocol ORVA_GUARDED_BY(mu_);
    std::string remoteTalker ORVA_GUARDED_BY(mu_);  // as received
    std::string remoteShown ORVA_GUARDED_BY(mu_);   // its safe form, shown as the talker
    bool roomBusy ORVA_GUARDED_BY(mu_) = false;
    bool audioHeard ORVA_GUARDED_BY(mu_) = false;
    Time lastAudio ORVA_GUARDED_BY(mu_);
    std::string logPath ORVA_GUARDED_BY(mu_);
    std::string logNotice ORVA_GUARDED_BY(mu_);
    bool up ORVA_GUARDED_BY(mu_) = false;
    bool outage ORVA_GUARDED_BY(mu_) = false;
    bool sending ORVA_GUARDED_BY(mu_) = false;
    Time sendStart ORVA_GUARDED_BY(mu_);
    std::string talkCall ORVA_GUARDED_BY(mu_);  // the safe form of the timed talker
    Time talkStart ORVA_GUARDED_BY(mu_);
    struct HeardRecord {
        std::string callsign;
        Time start, end;
        uint32_t group = 0;  // the talk group it was heard in
        bool own = false;
        uint64_t id = 0;  // the over's number (its tape segment)
    };
    std::vector<HeardRecord> heard ORVA_GUARDED_BY(mu_);
    // -- replay and recording: the overs' numbers, the recording's notice --
    uint64_t overSerial_ ORVA_GUARDED_BY(mu_) = 0;
    uint64_t talkId_ ORVA_GUARDED_BY(mu_) = 0;       // the received over running (talkCall)
    uint64_t sendId_ ORVA_GUARDED_BY(mu_) = 0;       // the own over running (sending)
    std::string recordNotice_ ORVA_GUARDED_BY(mu_);  // newest first, at most kHeardMax
    bool txTimedOut ORVA_GUARDED_BY(mu_) = false;    // the over hit the time-out; cleared when both keys are up
    bool wasTx ORVA_GUARDED_BY(mu_) = false;
    bool wasBusy ORVA_GUARDED_BY(mu_) = false;
    bool wasRemote ORVA_GUARDED_BY(mu_) = false;
    bool refusedHeld ORVA_GUARDED_BY(mu_) = false;
    // Why the last session ended, for the activity log (from the session and the
    // supervisor's reports).
    bool reasonSet ORVA_GUARDED_BY(mu_) = false;
    std::string downCause ORVA_GUARDED_BY(mu_);
    std::string loggedCause ORVA_GUARDED_BY(mu_);  // the last reason logged in this outage
    // Talk groups: the last ones used, newest first; why the latest switch failed (shown
    // until the next switch or Save); the session's signal of a new group (own lock).
    std::vector<uint32_t> recentGroups_ ORVA_GUARDED_BY(mu_);
    std::string groupNotice_ ORVA_GUARDED_BY(mu_);
    chan::Signal groupChanged_;

    // The microphone test; started and stopped under mu_, fed by the sound callbacks.
    HearYourself hear_;
    // What the speakers play and what is kept of it, under its own leaf lock (the order
    // is mu_, then that lock), and the microphone's way to the session, whose meter
    // shares that lock. Both are fed by the sound callbacks; what they read of the
    // settings is published under mu_.
    const std::shared_ptr<station::Playback> play_;
    MicPath mic_;
    std::string processedDevice_ ORVA_GUARDED_BY(mu_);  // the microphone the processing learnt

    // The activity log's queue and writer (its own locks; taken under mu_, which its
    // failure callback takes without them). Last, so that it ends first.
    const std::shared_ptr<ActivityLog> log_;
    // The recordings' writer. The destructor stops it (its thread joined) before
    // anything it calls back into is gone.
    const std::shared_ptr<Recorder> recorder_;
};

// Activity-log helpers (log.cpp).
std::string oneLine(const std::string& text);
int64_t wholeSeconds(Duration d);

}  // namespace station
