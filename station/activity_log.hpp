// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The activity log's file and its writer. The station queues entries (Write never waits
// for the disk); a thread of the log's own writes them in order, one line each. The
// station's locks are never held across the disk: a slow or stalled disk holds up only
// this thread.
//
// The rule for a stalled disk: the queue holds kQueueMax entries; while it is full, new
// entries are dropped and counted, and so are the entries that a failed write could not
// put in the file. The count is written as an entry of its own ("N entries could not be
// written.", stamped with the first lost entry's time) in front of the next entry that
// can be written. A failed write closes the file (the station then shows its notice)
// until another file is put in use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/errors/error.hpp"
#include "internal/locks/mutex.hpp"
#include "station/clock.hpp"

namespace station {

// An open log file (a descriptor closed with the object).
class LogFile {
public:
    // Opens path write-only for appending, created with mode 0600 when missing. This
    // touches the disk: call it without holding a lock that others wait for.
    static errors::Result<LogFile> Open(const std::string& path);
    LogFile() = default;
    LogFile(LogFile&& o) noexcept;
    LogFile& operator=(LogFile&& o) noexcept;
    ~LogFile();
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// RFC 3339 local time at whole seconds ("2026-01-02T10:00:00+01:00" or "...Z").
std::string formatLogTime(Time t);

// One entry's line: the time in the local zone, one space, the text with every control
// character escaped and at most kEntryMax characters, one line feed.
std::string logLine(Time t, std::string_view text);

class ActivityLog {
public:
    static constexpr size_t kQueueMax = 1024;
    static constexpr size_t kEntryMax = 1024;
    // How long Close waits for the queue to be written.
    static constexpr Duration kCloseWait = 3s;

    explicit ActivityLog(std::shared_ptr<Clock> clock, size_t queueMax = kQueueMax);
    // The clock it runs on.
    const Clock& clock() const { return *clock_; }
    ~ActivityLog();
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;

    // Called on the writer's thread, with no lock of the log held, when a write to the
    // file in use failed and the file was closed. Set it before the first Use.
    void OnFailure(std::function<void()> fn);
    // Puts a file in use, or none (logging off). Entries queued before go to the
    // previous file, which the writer closes after them. Never waits for the disk.
    void Use(LogFile file);
    // Queues one entry for the file in use; without one the entry is dropped (counted
    // when the file failed). Never waits for the disk.
    void Write(Time t, std::string_view text);
    // Writes what is queued, waiting at most kCloseWait on the clock, then closes the
    // file. Entries written after it are dropped. Do not call it holding a lock that the
    // failure callback takes.
    void Close();
    // Whether a file is in use and has not failed.
    bool Open();
    // Entries lost so far (a full queue, a failed write, a failed file).
    uint64_t Lost();
    // Entries waiting in the queue (not the one being written).
    size_t Queued();
    // Waits (real time, at most limit) until everything queued so far is written or
    // dropped and the writer rests; false when the limit passed first.
    bool WaitWritten(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

private:
    struct Item;
    struct Core;
    static void run(std::shared_ptr<Core> core);
    // Joins the writer when it ends within Close's wait, else leaves it to end on its
    // own (it keeps what it uses alive).
    void stopWriter();

    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<Core> core_;
    std::thread writer_;
};

}  // namespace station
