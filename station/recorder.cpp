// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/recorder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opus/opus.h>
#include <opus/opusenc.h>
#include <opus/opusfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "internal/errors/error.hpp"
#include "station/files.hpp"
#include "station/safe_text.hpp"
#include "internal/chan/thread_name.hpp"

namespace station {

std::string formatLogTime(Time t);  // log.cpp

namespace {

constexpr size_t kMaxCall = 32;
constexpr int kRate = 16000;
constexpr int kBitrate = 24000;
constexpr size_t kChunk = 16000;  // samples taken from a tape at a time

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string safeCallsign(const std::string& callsign) {
    std::string out;
    for (char c : callsign) {
        if (out.size() >= kMaxCall) break;
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-';
        out += keep ? c : '_';
    }
    return out.empty() ? "UNKNOWN" : out;
}

std::string recordingName(Time start, uint32_t talkGroup, const std::string& callsign) {
    auto secs = std::chrono::floor<std::chrono::seconds>(start.wall);
    time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
    tm lt{};
    char stamp[32] = "0000-00-00T00-00-00";
    if (::localtime_r(&tt, &lt) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &lt);
    return std::string(stamp) + "_" + std::to_string(talkGroup) + "_" + safeCallsign(callsign) + ".opus";
}

bool looksLikeRecording(const std::string& name) {
    // YYYY-MM-DDTHH-MM-SS_
    static constexpr const char* shape = "dddd-dd-ddTdd-dd-dd_";
    const size_t head = std::strlen(shape);
    if (name.size() < head + 3 + 5 || !name.ends_with(".opus")) return false;
    for (size_t i = 0; i < head; ++i) {
        if (shape[i] == 'd' ? !isDigit(name[i]) : name[i] != shape[i]) return false;
    }
    std::string_view rest(name);
    rest = rest.substr(head, rest.size() - head - 5);
    size_t tg = 0;
    while (tg < rest.size() && isDigit(rest[tg])) ++tg;
    if (tg == 0 || tg >= rest.size() || rest[tg] != '_') return false;
    std::string_view call = rest.substr(tg + 1);
    if (call.empty()) return false;
    for (char c : call) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// One file being written: its descriptor, the encoder writing into it through the
// callbacks below, and how far the over's tape was taken.
struct Recorder::File {
    uint64_t id = 0;
    Feed feed = Feed::Received;
    std::string path;
    int fd = -1;
    OggOpusEnc* enc = nullptr;
    uint64_t pos = 0;
    uint64_t samples = 0;
    bool ended = false;
    Time endAt;
    int writeErr = 0;  // errno of the first failed write

    static int write(void* user, const unsigned char* p, opus_int32 len) {
        auto* f = static_cast<File*>(user);
        while (len > 0) {
            ssize_t n = ::write(f->fd, p, size_t(len));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                f->writeErr = n < 0 ? errno : EIO;
                return 1;
            }
            p += n;
            len -= opus_int32(n);
        }
        return 0;
    }
    // The descriptor is synced and closed by the recorder, which sees the errors.
    static int close(void*) { return 0; }

    // Drops the file: the encoder, the descriptor and (unless kept) the file itself.
    void discard(bool remove) {
        if (enc) ope_encoder_destroy(enc);
        enc = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (remove) ::unlink(path.c_str());
    }
};

Recorder::Recorder(Clock& clock) : clock_(clock) {}

Recorder::~Recorder() { Detach(); }

void Recorder::Attach(Pull pull, Report report) {
    pull_ = std::move(pull);
    report_ = std::move(report);
}

void Recorder::Detach() {
    // A writer never started is never started after this.
    std::call_once(started_, [] {});
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void Recorder::post(Job job) {
    // The station posts under its own lock: a full queue drops the job rather than wait.
    (void)jobs_.TryPush(std::move(job));
}

void Recorder::Configure(const std::string& dir, int64_t maxBytes) {
    if (!dir.empty())
        std::call_once(started_, [this] { thread_ = std::jthread([this](std::stop_token st) { run(st); }); });
    if (!thread_.joinable()) return;
    Job j;
    j.kind = Job::Kind::Configure;
    j.dir = dir;
    j.maxBytes = maxBytes;
    post(std::move(j));
}

void Recorder::Begin(uint64_t id, Feed feed, const std::string& callsign, uint32_t talkGroup, Time start) {
    if (!thread_.joinable()) return;
    Job j;
    j.kind = Job::Kind::Begin;
    j.id = id;
    j.feed = feed;
    j.callsign = callsign;
    j.talkGroup = talkGroup;
    j.at = start;
    post(std::move(j));
}

void Recorder::End(uint64_t id, Time at) {
    if (!thread_.joinable()) return;
    Job j;
    j.kind = Job::Kind::End;
    j.id = id;
    j.at = at;
    post(std::move(j));
}

bool Recorder::Flush(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return true;
    Job j;
    j.kind = Job::Kind::Flush;
    j.done = std::make_shared<std::promise<void>>();
    auto done = j.done->get_future();
    if (!jobs_.TryPush(std::move(j))) return false;
    return done.wait_for(limit) == std::future_status::ready;
}

void Recorder::run(std::stop_token stop) {
    chan::NameThread("orva-recorder");
    chan::Waker w;
    auto onJob = jobs_.Subscribe(w);
    auto timer = clock_.NewTimer(kPull);
    auto onTimer = timer->C().Subscribe(w);
    std::stop_callback onStop(stop, [&w] { w.Notify(); });
    bool armed = true;
    for (;;) {
        w.WaitUntil([&] { return stop.stop_requested() || !jobs_.Empty() || timer->C().Closed(); });
        if (stop.stop_requested()) break;
        while (auto job = jobs_.TryPop()) handle(*job);
        if (timer->C().Closed()) {
            armed = false;
            pass(false);
        }
        if (!open_.empty() && !armed) {
            timer->Reset(kPull);
            armed = true;
        } else if (open_.empty() && armed) {
            timer->Stop();
            armed = false;
        }
    }
    pass(true);
}

void Recorder::handle(Job& job) {
    switch (job.kind) {
        case Job::Kind::Configure:
            configure(job.dir, job.maxBytes);
            break;
        case Job::Kind::Begin:
            begin(job);
            break;
        case Job::Kind::End:
            if (auto it = open_.find(job.id); it != open_.end()) {
                it->second->ended = true;
                it->second->endAt = job.at;
            }
            pass(false);
            break;
        case Job::Kind::Flush:
            pass(false);
            job.done->set_value();
            break;
    }
}

void Recorder::configure(const std::string& dir, int64_t maxBytes) {
    // Files of the old folder end there, with what their tapes hold so far.
    if (dir != dir_) closeAll();
    dir_ = dir;
    maxBytes_ = maxBytes;
    failed_ = false;
    if (dir_.empty()) {
        report_("", "");
        return;
    }
    struct stat st {};
    int err = 0;
    if (::stat(dir_.c_str(), &st) != 0) {
        err = errno;
    } else if (!S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
    } else if (::access(dir_.c_str(), W_OK | X_OK) != 0) {
        err = errno;
    }
    if (err != 0) {
        fail(dir_, err);
        return;
    }
    report_("", "");
    prune();
}

void Recorder::begin(const Job& job) {
    if (failed_ || dir_.empty() || open_.contains(job.id)) return;
    auto f = std::make_unique<File>();
    f->id = job.id;
    f->feed = job.feed;
    const std::string name = recordingName(job.at, job.talkGroup, job.callsign);
    const std::string stem = name.substr(0, name.size() - 5);
    for (int n = 1; n < 100 && f->fd < 0; ++n) {
        f->path = joinPath(dir_, n == 1 ? name : stem + "_" + std::to_string(n) + ".opus");
        f->fd = ::open(f->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (f->fd < 0 && errno != EEXIST) return fail(f->path, errno);
    }
    if (f->fd < 0) return fail(joinPath(dir_, name), EEXIST);

    OggOpusComments* tags = ope_comments_create();
    if (!tags) {
        f->discard(true);
        return fail(f->path, ENOMEM);
    }
    // The callsign as the window and the log show it (valid UTF-8, as a comment needs).
    const std::string call = safeText(job.callsign, kShownCallsign);
    const std::string when = formatLogTime(job.at);
    const std::string tg = std::to_string(job.talkGroup);
    const std::string title = call + " on talk group " + tg;
    for (auto [tag, value] :
         {std::pair{"TITLE", &title}, {"ARTIST", &call}, {"CALLSIGN", &call}, {"TALKGROUP", &tg}, {"DATE", &when}}) {
        (void)ope_comments_add(tags, tag, value->c_str());
    }
    (void)ope_comments_add(tags, kRecordingMark, "1");
    OpusEncCallbacks cb{&File::write, &File::close};
    int err = 0;
    f->enc = ope_encoder_create_callbacks(&cb, f.get(), tags, kRate, 1, 0, &err);
    ope_comments_destroy(tags);
    if (!f->enc) {
        f->discard(true);
        return fail(f->path, ENOMEM);
    }
    (void)ope_encoder_ctl(f->enc, OPUS_SET_BITRATE(kBitrate));
    (void)ope_encoder_ctl(f->enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    // The header first: a file of the folder is recognisable from its first bytes on.
    if (ope_encoder_flush_header(f->enc) != OPE_OK) {
        int e = f->writeErr ? f->writeErr : EIO;
        f->discard(true);
        return fail(f->path, e);
    }
    open_.emplace(job.id, std::move(f));
}

bool Recorder::drainInto(File& f, bool& finished) {
    std::vector<int16_t> buf(kChunk);
    finished = false;
    for (;;) {
        Tape::Chunk c = pull_(f.feed, f.id, f.pos, buf);
        f.pos = c.next;
        if (c.copied > 0) {
            if (ope_encoder_write(f.enc, buf.data(), int(c.copied)) != OPE_OK) {
                fail(f.path, f.writeErr ? f.writeErr : EIO);
                return false;
            }
            f.samples += c.copied;
        }
        if (c.finished || c.gone) {
            finished = true;
            return true;
        }
        if (c.copied < buf.size()) return true;
    }
}

void Recorder::pass(bool closing) {
    const Time now = clock_.Now();
    std::vector<uint64_t> done;
    for (auto& [id, f] : open_) {
        bool finished = false;
        if (!drainInto(*f, finished)) return;  // the recording stopped: nothing is open
        if (finished || closing || (f->ended && now - f->endAt >= kTail)) done.push_back(id);
    }
    for (uint64_t id : done) {
        finish(id);
        if (failed_) return;
    }
}

void Recorder::finish(uint64_t id) {
    auto it = open_.find(id);
    if (it == open_.end()) return;
    std::unique_ptr<File> f = std::move(it->second);
    open_.erase(it);
    if (f->samples == 0) {
        f->discard(true);  // an over without sound leaves no file
        return;
    }
    int rc = ope_encoder_drain(f->enc);
    int err = rc == OPE_OK ? 0 : f->writeErr ? f->writeErr : EIO;
    if (err == 0 && ::fsync(f->fd) != 0) err = errno;
    if (err == 0) {
        ope_encoder_destroy(f->enc);
        f->enc = nullptr;
        int fd = std::exchange(f->fd, -1);
        if (::close(fd) != 0) err = errno;
    }
    if (err != 0) {
        f->discard(true);
        return fail(f->path, err);
    }
    syncDirectoryOf(f->path);
    prune();
}

void Recorder::fail(std::string what, int err) {
    dropAll();
    failed_ = true;
    const std::string why = std::strerror(err);
    report_("Recording stopped: " + why + " (" + dir_ + ")",
            "recording stopped: " + errors::Error::Errno(what, err).text());
}

void Recorder::closeAll() {
    std::vector<uint64_t> ids;
    for (auto& [id, f] : open_) ids.push_back(id);
    for (uint64_t id : ids) {
        auto it = open_.find(id);
        if (it == open_.end()) continue;
        bool finished = false;
        if (!drainInto(*it->second, finished)) return;  // stopped: nothing is open
        finish(id);
        if (failed_) return;
    }
}

void Recorder::dropAll() {
    for (auto& [id, f] : open_) f->discard(true);
    open_.clear();
}

bool Recorder::ours(const std::string& path, ino_t ino) {
    auto key = std::pair{path, ino};
    if (auto it = marked_.find(key); it != marked_.end()) return it->second;
    bool mark = false;
    int err = 0;
    if (OggOpusFile* of = op_test_file(path.c_str(), &err)) {
        if (const OpusTags* tags = op_tags(of, -1)) {
            const char* v = opus_tags_query(tags, kRecordingMark, 0);
            mark = v != nullptr && std::strcmp(v, "1") == 0;
        }
        op_free(of);
    }
    marked_[key] = mark;
    return mark;
}

void Recorder::prune() {
    if (dir_.empty() || maxBytes_ <= 0) return;
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return;
    struct Entry {
        std::string path;
        timespec mtime;
        off_t size;
        ino_t ino;
    };
    std::vector<Entry> mine;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!looksLikeRecording(name)) continue;
        std::string path = joinPath(dir_, name);
        bool writing = std::any_of(open_.begin(), open_.end(), [&](auto& o) { return o.second->path == path; });
        struct stat st {};
        if (writing || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!ours(path, st.st_ino)) continue;
        mine.push_back(Entry{path, st.st_mtim, st.st_size, st.st_ino});
    }
    ::closedir(d);
    std::sort(mine.begin(), mine.end(), [](const Entry& a, const Entry& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
        return a.path < b.path;
    });
    int64_t total = 0;
    for (const Entry& e : mine) total += e.size;
    for (const Entry& e : mine) {
        if (total <= maxBytes_) break;
        if (::unlink(e.path.c_str()) != 0) continue;
        total -= e.size;
        marked_.erase(std::pair{e.path, e.ino});
    }
}

}  // namespace station
