// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/activity_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "station/safe_text.hpp"
#include "internal/chan/thread_name.hpp"

namespace station {

using errors::Error;

std::string formatLogTime(Time t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t.wall);
    time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
    tm lt{};
    if (::localtime_r(&tt, &lt) == nullptr) return "0000-00-00T00:00:00Z";
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
    std::string out(buf, n);
    long off = lt.tm_gmtoff;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    off /= 60;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 60, off % 60);
    return out + zone;
}

std::string logLine(Time t, std::string_view text) {
    std::string line = formatLogTime(t);
    line += ' ';
    line += safeText(text, ActivityLog::kEntryMax);
    line += '\n';
    return line;
}

// ---------------------------------------------------------------- LogFile

errors::Result<LogFile> LogFile::Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Error::Errno("open " + path, errno));
    LogFile f;
    f.fd_ = fd;
    f.path_ = path;
    return f;
}

LogFile::LogFile(LogFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

LogFile& LogFile::operator=(LogFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);  // a close error is of no use here
}

// ---------------------------------------------------------------- ActivityLog

// A line to write, or a file to use from here on.
struct ActivityLog::Item {
    Time t;
    std::string line;
    bool entry = true;  // a line; else a file to use (file, gen)
    LogFile file;
    uint64_t gen = 0;
};

// What the station's side and the writer share; the writer keeps it alive for as long
// as it runs.
struct ActivityLog::Core {
    explicit Core(size_t max) : queueMax(max) {}
    enum class Target { None, Open, Failed };

    const size_t queueMax;
    locks::Mutex mu;
    std::condition_variable_any work;  // items queued, or the writer is to stop
    std::condition_variable_any rest;  // the writer rests, or Close's wait ended
    std::deque<Item> queue ORVA_GUARDED_BY(mu);
    size_t entries ORVA_GUARDED_BY(mu) = 0;  // lines in the queue
    Target target ORVA_GUARDED_BY(mu) = Target::None;
    uint64_t gen ORVA_GUARDED_BY(mu) = 0;   // the latest file put in use
    uint64_t lost ORVA_GUARDED_BY(mu) = 0;  // lost and not yet reported
    Time lostSince ORVA_GUARDED_BY(mu);
    uint64_t lostTotal ORVA_GUARDED_BY(mu) = 0;
    bool busy ORVA_GUARDED_BY(mu) = false;
    bool stop ORVA_GUARDED_BY(mu) = false;
    bool started ORVA_GUARDED_BY(mu) = false;

    // Held while the failure callback runs, so that clearing it waits for a call.
    locks::Mutex hookMu;
    std::function<void()> onFailure ORVA_GUARDED_BY(hookMu);

    void loseLocked(Time t) ORVA_REQUIRES(mu) {
        if (lost == 0) lostSince = t;
        ++lost;
        ++lostTotal;
    }
    bool restedLocked() const ORVA_REQUIRES(mu) { return queue.empty() && !busy; }
};

ActivityLog::ActivityLog(std::shared_ptr<Clock> clock, size_t queueMax)
    : clock_(std::move(clock)), core_(std::make_shared<Core>(queueMax)) {}

ActivityLog::~ActivityLog() {
    Close();
    stopWriter();
}

void ActivityLog::OnFailure(std::function<void()> fn) {
    locks::MutexLock l(core_->hookMu);
    core_->onFailure = std::move(fn);
}

void ActivityLog::Use(LogFile file) {
    Core& c = *core_;
    locks::MutexLock l(c.mu);
    const bool open = file.valid();
    c.target = open ? Core::Target::Open : Core::Target::None;
    ++c.gen;
    if (!c.started) {
        if (!open) return;
        c.started = true;
        writer_ = std::thread(run, core_);
    }
    c.queue.push_back(Item{Time{}, {}, false, std::move(file), c.gen});
    c.work.notify_one();
}

void ActivityLog::Write(Time t, std::string_view text) {
    Core& c = *core_;
    // The line is made before the lock: it is memory work only.
    std::string line = logLine(t, text);
    locks::MutexLock l(c.mu);
    if (c.target == Core::Target::None) return;
    if (c.target == Core::Target::Failed || c.entries >= c.queueMax) {
        c.loseLocked(t);
        return;
    }
    if (c.lost > 0) {
        c.queue.push_back(Item{
            c.lostSince, logLine(c.lostSince, std::to_string(c.lost) + " entries could not be written."), true, {}, 0});
        ++c.entries;
        c.lost = 0;
    }
    c.queue.push_back(Item{t, std::move(line), true, {}, 0});
    ++c.entries;
    c.work.notify_one();
}

void ActivityLog::Close() {
    Core& c = *core_;
    Use(LogFile{});
    {
        locks::MutexLock l(c.mu);
        if (c.restedLocked()) return;
    }
    auto timer = clock_->NewTimer(kCloseWait);
    bool timedOut = false;
    auto sub = timer->C().Subscribe([&c, &timedOut] {
        {
            locks::MutexLock l(c.mu);
            timedOut = true;
        }
        c.rest.notify_all();
    });
    locks::MutexLock l(c.mu);
    // A timer that fired before the subscription notified nobody.
    if (timer->C().Closed()) timedOut = true;
    c.rest.wait(c.mu, [&] {
        c.mu.assertHeld();
        return c.restedLocked() || timedOut;
    });
    l.unlock();
    timer->Stop();
}

bool ActivityLog::Open() {
    locks::MutexLock l(core_->mu);
    return core_->target == Core::Target::Open;
}

uint64_t ActivityLog::Lost() {
    locks::MutexLock l(core_->mu);
    return core_->lostTotal;
}

size_t ActivityLog::Queued() {
    locks::MutexLock l(core_->mu);
    return core_->entries;
}

bool ActivityLog::WaitWritten(std::chrono::milliseconds limit) {
    Core& c = *core_;
    locks::MutexLock l(c.mu);
    return c.rest.wait_for(c.mu, limit, [&] {
        c.mu.assertHeld();
        return c.restedLocked();
    });
}

void ActivityLog::stopWriter() {
    Core& c = *core_;
    bool join;
    {
        locks::MutexLock l(c.mu);
        if (!c.started) return;
        c.stop = true;
        join = c.restedLocked();
        c.work.notify_one();
    }
    {
        // No call into the owner after this, whether the writer ends now or later.
        locks::MutexLock l(c.hookMu);
        c.onFailure = nullptr;
    }
    if (join) {
        writer_.join();
    } else {
        writer_.detach();  // stuck in the disk: it writes the rest when the disk answers
    }
}

void ActivityLog::run(std::shared_ptr<Core> core) {
    chan::NameThread("orva-log");
    Core& c = *core;
    LogFile file;
    uint64_t fileGen = 0;
    for (;;) {
        Item it;
        {
            locks::MutexLock l(c.mu);
            c.busy = false;
            if (c.queue.empty()) c.rest.notify_all();
            c.work.wait(c.mu, [&] {
                c.mu.assertHeld();
                return c.stop || !c.queue.empty();
            });
            if (c.queue.empty()) return;  // stopped with nothing left to write
            it = std::move(c.queue.front());
            c.queue.pop_front();
            if (it.entry) --c.entries;
            c.busy = true;
        }
        if (!it.entry) {
            file = std::move(it.file);  // the previous file is closed here, after its lines
            fileGen = it.gen;
            continue;
        }
        bool written = false;
        if (file.valid()) {
            // One write per line; a short write counts as a failure (the disk is full).
            ssize_t n;
            do {
                n = ::write(file.fd(), it.line.data(), it.line.size());
            } while (n < 0 && errno == EINTR);
            written = n == static_cast<ssize_t>(it.line.size());
            if (!written) file = LogFile{};
        }
        if (written) continue;
        bool current;
        {
            locks::MutexLock l(c.mu);
            c.loseLocked(it.t);
            // The lines queued for the same file are lost with it.
            while (!c.queue.empty() && c.queue.front().entry) {
                c.loseLocked(c.queue.front().t);
                c.queue.pop_front();
                --c.entries;
            }
            current = c.gen == fileGen && c.target == Core::Target::Open;
            if (current) c.target = Core::Target::Failed;
        }
        if (current) {
            locks::MutexLock h(c.hookMu);
            if (c.onFailure) c.onFailure();
        }
    }
}

}  // namespace station
