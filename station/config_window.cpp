// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The station's side of the configuration form: showing it, opening it (re-reading the
// file), cancelling it, and saving it: validation, writing the whole file and applying
// the new settings to the running station.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/net/net.hpp"
#include "station/station.hpp"

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

namespace {

struct Validated {
    Loaded cfg;
    ConfigForm form;  // the normalised form
};

struct ReadResult {
    ConfigForm form;
    bool accepted = false;
    std::string message;
};

// The form for the window: the file as it stands, never written back.
ReadResult readForm(const std::string& path) {
    auto bytes = readFile(path);
    if (!bytes) {
        ReadResult r;
        auto t = templateForm();
        if (t) {
            r.form = *t;
        } else {
            r.form.protocol = "v2";
            r.form.certificateDir = "./orvalink";
        }
        r.message = Error::Wrap("the file could not be read", bytes.error()).text();
        return r;
    }
    auto parsed = parseConfig(path, *bytes, false);
    if (!parsed) return ReadResult{ConfigForm{}, false, parsed.error().text()};
    if (parsed->ok) return ReadResult{parsed->form, true, ""};
    return ReadResult{parsed->form, false,
                      parsed->message.empty() ? std::string("the file could not be read") : parsed->message};
}

// A JSON array of the given JSON texts.
std::string joinArray(const std::vector<std::string>& items) {
    std::string out(1, '[');
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append(items[i]);
    }
    out.push_back(']');
    return out;
}

// Each value of the form as its own JSON text.
Result<FileShape> shapeFromForm(const ConfigForm& f) {
    FileShape s;
    struct {
        const std::string& value;
        std::string& raw;
    } strings[] = {{f.host, s.host},
                   {f.callsign, s.callsign},
                   {f.authKey, s.authKey},
                   {f.protocol, s.protocol},
                   {f.certificateDir, s.certificateDir},
                   {f.logFile, s.logFile},
                   {f.inputDevice, s.inputDevice},
                   {f.outputDevice, s.outputDevice},
                   {f.pttKey, s.pttKey},
                   {f.pttMode, s.pttMode},
                   {f.recordDir, s.recordDir}};
    for (auto& m : strings) {
        auto j = jsonString(m.value);
        if (!j) return std::unexpected(j.error());
        m.raw = std::move(*j);
    }
    s.port = std::to_string(f.port);
    s.talkGroup = std::to_string(f.talkGroup);
    s.enableLogging = f.enableLogging ? "true" : "false";
    s.micGain = std::to_string(f.micGain);
    s.speakerVolume = std::to_string(f.speakerVolume);
    // Favourites: none is the absent member.
    if (!f.favorites.empty()) {
        auto fav = favoritesJson(f.favorites);
        if (!fav) return std::unexpected(fav.error());
        s.favorites = std::move(*fav);
    }
    s.autoGain = f.autoGain ? "true" : "false";
    s.noiseSuppression = f.noiseSuppression ? "true" : "false";
    std::vector<std::string> calls;
    for (const std::string& call : f.watch) {
        auto j = jsonString(call);
        if (!j) return std::unexpected(j.error());
        calls.push_back(std::move(*j));
    }
    s.watch = joinArray(calls);
    s.recordMaxMB = std::to_string(f.recordMaxMB);
    return s;
}

Result<Validated> validateForm(const std::string& path, const ConfigForm& f) {
    auto shape = shapeFromForm(f);
    if (!shape) return std::unexpected(shape.error());
    auto op = parseOperational(*shape);
    if (!op) return std::unexpected(op.error());
    if (auto p = checkPrefs(*shape); !p) return std::unexpected(p.error());
    Validated v;
    v.cfg = applyRecording(path, applyPrefs(applyLog(applyCertificate(path, *op, *shape), *shape), *shape));
    v.form.host = v.cfg.host;
    v.form.port = f.port;
    v.form.callsign = v.cfg.callsign;
    v.form.authKey = f.authKey;
    v.form.talkGroup = f.talkGroup;
    v.form.protocol = v.cfg.protocolMajor == 3 ? "v3" : "v2";
    v.form.certificateDir = trimSpace(f.certificateDir);
    v.form.enableLogging = f.enableLogging;
    v.form.logFile = f.logFile;
    v.form.inputDevice = v.cfg.inputDevice;
    v.form.outputDevice = v.cfg.outputDevice;
    v.form.micGain = v.cfg.micGain;
    v.form.speakerVolume = v.cfg.speakerVolume;
    v.form.pttKey = v.cfg.pttKey;
    v.form.pttMode = v.cfg.pttToggle ? "toggle" : "hold";
    v.form.favorites = v.cfg.favorites;
    v.form.autoGain = v.cfg.autoGain;
    v.form.noiseSuppression = v.cfg.noiseSuppression;
    v.form.watch = v.cfg.watch;
    v.form.recordDir = trimSpace(f.recordDir);
    v.form.recordMaxMB = v.cfg.recordMaxMB;
    return v;
}

// The file's bytes: one JSON object with the nine members in order, then the preferences
// that differ from their defaults (so a file saved with the defaults looks as before), no
// whitespace between tokens, then a line feed.
Result<std::string> encodeForm(const ConfigForm& f) {
    auto shape = shapeFromForm(f);
    if (!shape) return std::unexpected(shape.error());
    const FileShape& s = *shape;
    std::string out = "{\"host\":" + s.host + ",\"port\":" + s.port + ",\"callsign\":" + s.callsign +
                      ",\"authKey\":" + s.authKey + ",\"talkGroup\":" + s.talkGroup + ",\"protocol\":" + s.protocol +
                      ",\"certificateDir\":" + s.certificateDir + ",\"enableLogging\":" + s.enableLogging +
                      ",\"logFile\":" + s.logFile;
    const ConfigForm def;
    if (f.inputDevice != def.inputDevice) out += ",\"inputDevice\":" + s.inputDevice;
    if (f.outputDevice != def.outputDevice) out += ",\"outputDevice\":" + s.outputDevice;
    if (f.micGain != def.micGain) out += ",\"micGain\":" + s.micGain;
    if (f.speakerVolume != def.speakerVolume) out += ",\"speakerVolume\":" + s.speakerVolume;
    if (f.pttKey != def.pttKey) out += ",\"pttKey\":" + s.pttKey;
    if (f.pttMode != def.pttMode) out += ",\"pttMode\":" + s.pttMode;
    if (!s.favorites.empty()) out += ",\"favorites\":" + s.favorites;
    if (f.autoGain != def.autoGain) out += ",\"autoGain\":" + s.autoGain;
    if (f.noiseSuppression != def.noiseSuppression) out += ",\"noiseSuppression\":" + s.noiseSuppression;
    if (f.watch != def.watch) out += ",\"watch\":" + s.watch;
    if (f.recordDir != def.recordDir) out += ",\"recordDir\":" + s.recordDir;
    if (f.recordMaxMB != def.recordMaxMB) out += ",\"recordMaxMB\":" + s.recordMaxMB;
    out += "}\n";
    return out;
}

Status createExclusive(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Error::Errno("create " + path, errno));
    std::optional<Error> writeErr;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            writeErr = Error::Errno("write " + path, n < 0 ? errno : EIO);
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (!writeErr && ::fsync(fd) != 0) writeErr = Error::Errno("sync " + path, errno);
    int closeRc = ::close(fd);
    int closeErrno = errno;
    if (writeErr || closeRc != 0) {
        ::unlink(path.c_str());
        if (writeErr) return std::unexpected(*writeErr);
        return std::unexpected(Error::Errno("close " + path, closeErrno));
    }
    if (::chmod(path.c_str(), 0600) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(Error::Errno("chmod " + path, err));
    }
    syncDirectoryOf(path);
    return {};
}

Status writeForm(const std::string& path, const ConfigForm& f) {
    auto bytes = encodeForm(f);
    if (!bytes) return std::unexpected(bytes.error());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return createExclusive(path, *bytes);
        return std::unexpected(Error::Errno("stat " + path, errno));
    }
    return rewriteBytes(path, *bytes, st.st_mode & 0777);
}

// The settings a new login needs. The talk group is not one of them: a new group is
// selected on the running session.
bool connectionChanged(const Loaded& a, const Loaded& b) {
    return a.host != b.host || a.port != b.port || a.callsign != b.callsign || a.authKey != b.authKey ||
           a.protocolMajor != b.protocolMajor || a.certificateDir != b.certificateDir;
}

}  // namespace

ConfigState Station::Config() {
    locks::MutexLock l(mu_);
    return ConfigState{configOpen, !loaded, configErr, form};
}

// The file is read outside mu_ (under saveMu_, so no Save replaces it meanwhile); the
// form opens under mu_ when nothing changed in between that keeps it closed.
void Station::OpenConfig() {
    locks::MutexLock saving(saveMu_);
    std::string p;
    {
        locks::MutexLock l(mu_);
        if (configOpen) return;
        if (pttHeldLocked()) {
            openBlocked = "Release push-to-talk";
            publish();
            return;
        }
        p = path;
    }
    ReadResult r = readForm(p);
    locks::MutexLock l(mu_);
    if (configOpen) return;
    if (pttHeldLocked()) {  // pressed while the file was read
        openBlocked = "Release push-to-talk";
        publish();
        return;
    }
    openBlocked.clear();
    configOpen = true;
    form = std::move(r.form);
    configErr = r.accepted ? std::string() : r.message;
    publish();
}

bool Station::Cancel() {
    locks::MutexLock l(mu_);
    if (!loaded) return true;
    configOpen = false;
    configErr.clear();
    publish();
    return false;
}

// Validation, the file's replacement and opening a new log run outside mu_, under
// saveMu_ (one Save at a time; only a Save changes the settings, so those read at the
// start stay the running ones). The new settings then take effect at one instant,
// under mu_.
Status Station::Save(const ConfigForm& submitted) {
    locks::MutexLock saving(saveMu_);
    std::string p;
    Loaded prev;
    bool wasLoaded;
    {
        locks::MutexLock l(mu_);
        p = path;
        prev = cfg;
        wasLoaded = loaded;
    }
    auto keepForm = [&](const Error& e) -> Status {
        locks::MutexLock l(mu_);
        form = submitted;
        configErr = e.text();
        configOpen = true;
        publish();
        return std::unexpected(e);
    };

    auto v = validateForm(p, submitted);
    if (!v) return keepForm(v.error());
    if (auto w = writeForm(p, v->form); !w) return keepForm(Error::Wrap("the file could not be written", w.error()));

    const Loaded& next = v->cfg;
    const bool changed = wasLoaded && connectionChanged(prev, next);
    // A new talk group alone is selected on the running session; the old one ends first.
    const bool regroup = wasLoaded && !changed && prev.talkGroup != next.talkGroup;
    // A certificate fault, new connection settings or the first settings start the log
    // anew; otherwise unchanged log settings keep the log as it is: open, or closed with
    // its notice after a failed write (reopening would hide the notice until the next
    // entry fails again).
    const bool renew = !next.certFatal.empty() || changed || !wasLoaded;
    const bool relog = renew || prev.enableLogging != next.enableLogging || prev.logPath != next.logPath ||
                       prev.logNotice != next.logNotice;
    const bool reopen = renew ? next.enableLogging : relog && next.enableLogging && next.logNotice.empty();
    std::optional<errors::Result<LogFile>> logFile;
    if (reopen) logFile = LogFile::Open(next.logPath);

    locks::MutexLock l(mu_);
    if (regroup) leaveGroupLocked(clock_->Now());
    groupNotice_.clear();
    cfg = next;
    form = v->form;
    loaded = true;
    configErr.clear();
    configOpen = false;
    configureRecorderLocked();  // also takes up a recording that stopped

    // The sound device's failure outlives every save. A session's refusal ends once a
    // setting it used changes; the earlier settings' certificate fault ends with them.
    // The new settings' certificate fault then says why the station does not connect.
    bool mended = fatalKind == FatalKind::Certificate || (fatalKind == FatalKind::Session && changed);
    if (fatalKind == FatalKind::None || mended) {
        fatal_ = cfg.certFatal;
        fatalKind = fatal_.empty() ? FatalKind::None : FatalKind::Certificate;
    }

    if (relog) {
        logPath = cfg.logPath;
        logNotice = cfg.logNotice;
        if (logFile) {
            useLogLocked(std::move(*logFile));
        } else {
            closeLogLocked();
        }
    }
    if (renew && wasLoaded) supervisor_.Reconnect();
    if (regroup || !wasLoaded) joinedGroupLocked();
    publish();
    return {};
}

std::string Station::ConfigPath() {
    locks::MutexLock l(mu_);
    return path;
}

uint64_t Station::Reconnects() { return supervisor_.Reconnects(); }

}  // namespace station

// ---------------------------------------------------------------- talk groups

namespace station {

uint32_t Station::talkGroup() {
    locks::MutexLock l(mu_);
    return cfg.talkGroup;
}

// Like a Save, the file is written outside mu_ and under saveMu_, so the group in force
// and the file change together and only one of them writes at a time.
Status Station::SelectTalkGroup(uint32_t tg) {
    locks::MutexLock saving(saveMu_);
    std::string p;
    ConfigForm next;
    {
        locks::MutexLock l(mu_);
        if (!loaded) return errors::fail("the station is not configured");
        if (configOpen) return errors::fail("the configuration form is open");
        if (tg == 0) return errors::fail("talkGroup is invalid");
        // The over would run on in the new group, or be cut off in the middle.
        if (pttHeldLocked()) {
            openBlocked = kSwitchWhileTalking;
            publish();
            return errors::fail(kSwitchWhileTalking);
        }
        if (tg == cfg.talkGroup) return {};
        p = path;
        next = form;
    }

    // Written as a Save writes the form, so the next start joins the new group.
    next.talkGroup = tg;
    auto v = validateForm(p, next);
    Status written = v ? writeForm(p, v->form) : Status(std::unexpected(v.error()));

    locks::MutexLock l(mu_);
    if (!written) {
        groupNotice_ = Error::Wrap("Talk group " + std::to_string(tg) + " not saved", written.error()).text();
        publish();
        return std::unexpected(Error(groupNotice_));
    }
    leaveGroupLocked(clock_->Now());
    groupNotice_.clear();
    cfg.talkGroup = tg;
    form = v->form;
    joinedGroupLocked();
    publish();
    return {};
}

void Station::leaveGroupLocked(Time now) {
    closeTalkerLocked(now);
    remoteTalker.clear();
    roomBusy = false;
    audioHeard = false;
    // Leaving is not the end of the talker's over: no courtesy tone.
    wasRemote = false;
    locks::MutexLock p(playMu_);
    playout.Clear();
    if (dec) dec->Reset();
}

void Station::joinedGroupLocked() {
    std::erase(recentGroups_, cfg.talkGroup);
    recentGroups_.insert(recentGroups_.begin(), cfg.talkGroup);
    if (recentGroups_.size() > kRecentGroups) recentGroups_.resize(kRecentGroups);
    groupChanged_.Put();
}

}  // namespace station
