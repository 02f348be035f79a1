// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Recording of overs to files: one Ogg Opus file per over (libopusenc), in a folder the
// user names. A writer of its own does the encoding and the file work, on its own
// thread, fed by a bounded queue of jobs (an over begins, ends, the settings change) and
// pulling the over's samples from the station's tapes every quarter second (a timer of
// the station's clock). The station posts jobs under its own lock and never waits for
// the writer. A failure to write (a full disk, a missing or read-only folder) stops the
// recording until the next Configure, reported once through the report callback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/chan/chan.hpp"
#include "station/clock.hpp"
#include "station/tape.hpp"

namespace station {

// The folder's file name of an over: "YYYY-MM-DDTHH-MM-SS_TG_CALLSIGN.opus" in local
// time. The callsign keeps ASCII letters, digits and '-', other bytes become '_', and it
// is cut to 32 bytes ("UNKNOWN" when empty).
std::string recordingName(Time start, uint32_t talkGroup, const std::string& callsign);
std::string safeCallsign(const std::string& callsign);
// Whether a name has the shape recordingName gives (with an optional "_N" before the
// extension, added when the name was taken).
bool looksLikeRecording(const std::string& name);
// The comment that marks a file as written by the station; the pruning of old files
// touches only files of the name's shape that carry it.
inline constexpr const char* kRecordingMark = "ORVALINK_RECORDING";

class Recorder {
public:
    enum class Feed { Received, Own };
    // Copies samples of over id from its tape (see Tape::Read); called on the writer's
    // thread with no lock of the recorder held.
    using Pull = std::function<Tape::Chunk(Feed feed, uint64_t id, uint64_t from, std::span<int16_t> out)>;
    // The detail line's notice (empty clears it) and a line for the activity log (empty:
    // none); called on the writer's thread with no lock of the recorder held.
    using Report = std::function<void(const std::string& notice, const std::string& logLine)>;

    // How often open files take what their tapes hold.
    static constexpr Duration kPull = 250ms;
    // An ended over whose tape stays open this long after its end is finished anyway.
    static constexpr Duration kTail = 1s;
    static constexpr size_t kQueue = 256;

    explicit Recorder(Clock& clock);
    // The clock it runs on.
    const Clock& clock() const { return clock_; }
    // Finishes the open files with what their tapes hold.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Where the samples come from and where failures go (the station that joins it);
    // before the first Configure.
    void Attach(Pull pull, Report report);
    // Stops the writer for good, finishing the open files with what their tapes hold:
    // nothing is pulled or reported after it returns, and what is posted later is
    // dropped (the station that joined it ends).
    void Detach();
    // The folder (empty: off) and the bound of the station's files in it. Clears a
    // failure; starts the writer the first time a folder is set.
    void Configure(const std::string& dir, int64_t maxBytes);
    void Begin(uint64_t id, Feed feed, const std::string& callsign, uint32_t talkGroup, Time start);
    void End(uint64_t id, Time at);
    // Waits (in real time, at most limit) until the writer handled every job posted so
    // far and pulled once more; true when it did (tests). True at once without a writer.
    bool Flush(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

private:
    struct Job {
        enum class Kind { Configure, Begin, End, Flush } kind = Kind::Flush;
        std::string dir;
        int64_t maxBytes = 0;
        uint64_t id = 0;
        Feed feed = Feed::Received;
        std::string callsign;
        uint32_t talkGroup = 0;
        Time at;
        std::shared_ptr<std::promise<void>> done;
    };
    struct File;

    void post(Job job);
    void run(std::stop_token stop);
    void handle(Job& job);
    void configure(const std::string& dir, int64_t maxBytes);
    void begin(const Job& job);
    void pass(bool closing);
    // Takes what the tape holds for f; false after a failure (recording stopped).
    bool drainInto(File& f, bool& finished);
    void finish(uint64_t id);
    // By value: `what` is often the path of a file that the failure drops.
    void fail(std::string what, int err);
    void closeAll();
    void dropAll();
    void prune();
    bool ours(const std::string& path, ino_t ino);

    Clock& clock_;
    Pull pull_;
    Report report_;
    chan::Queue<Job> jobs_{kQueue};
    std::jthread thread_;
    std::once_flag started_;

    // Writer thread only.
    std::string dir_;
    int64_t maxBytes_ = 0;
    bool failed_ = false;
    std::map<uint64_t, std::unique_ptr<File>> open_;
    std::map<std::pair<std::string, ino_t>, bool> marked_;  // names checked for the mark
};

}  // namespace station
