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

// Each value of the form as its own JSON text.
Result<FileShape> shapeFromForm(const ConfigForm& f) {
    FileShape s;
    struct {
        const std::string& value;
        std::string& raw;
    } strings[] = {{f.host, s.host},         {f.callsign, s.callsign},
                   {f.authKey, s.authKey},   {f.protocol, s.protocol},
                   {f.certificateDir, s.certificateDir}, {f.logFile, s.logFile},
                   {f.inputDevice, s.inputDevice}, {f.outputDevice, s.outputDevice},
                   {f.pttKey, s.pttKey},     {f.pttMode, s.pttMode},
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

bool connectionChanged(const Loaded& a, const Loaded& b) {
    return a.host != b.host || a.port != b.port || a.callsign != b.callsign || a.authKey != b.authKey ||
           a.talkGroup != b.talkGroup || a.protocolMajor != b.protocolMajor || a.certificateDir != b.certificateDir;
}

}  // namespace

ConfigState Station::Config() {
    locks::MutexLock l(mu_);
    return ConfigState{configOpen, !loaded, configErr, form};
}

void Station::OpenConfig() {
    locks::MutexLock l(mu_);
    if (configOpen) return;
    if (buttonHeld || spaceHeld || keyHeld) {
        openBlocked = "Release push-to-talk";
        publish();
        return;
    }
    openBlocked.clear();
    ReadResult r = readForm(path);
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

Status Station::Save(const ConfigForm& submitted) {
    locks::MutexLock l(mu_);
    auto keepForm = [&](const Error& e) -> Status {
        mu_.assertHeld();  // called below, under the lock
        form = submitted;
        configErr = e.text();
        configOpen = true;
        publish();
        return std::unexpected(e);
    };

    auto v = validateForm(path, submitted);
    if (!v) return keepForm(v.error());
    if (auto w = writeForm(path, v->form); !w) return keepForm(Error::Wrap("the file could not be written", w.error()));

    Loaded prev = cfg;
    bool wasLoaded = loaded;
    cfg = v->cfg;
    form = v->form;
    loaded = true;
    configErr.clear();
    configOpen = false;
    bool changed = wasLoaded && connectionChanged(prev, cfg);
    configureRecorderLocked();  // also takes up a recording that stopped

    // The sound device's failure outlives every save. A session's refusal ends once a
    // setting it used changes; the earlier settings' certificate fault ends with them.
    // The new settings' certificate fault then says why the station does not connect.
    bool mended = fatalKind == FatalKind::Certificate || (fatalKind == FatalKind::Session && changed);
    if (fatalKind == FatalKind::None || mended) {
        fatal_ = cfg.certFatal;
        fatalKind = fatal_.empty() ? FatalKind::None : FatalKind::Certificate;
    }

    if (!cfg.certFatal.empty() || changed || !wasLoaded) {
        logPath = cfg.logPath;
        logNotice = cfg.logNotice;
        closeLogLocked();
        if (cfg.enableLogging) openLog();
        if (wasLoaded) kickReconnect();
    } else {
        applyLogging(prev, cfg);
    }
    publish();
    return {};
}

std::string Station::ConfigPath() {
    locks::MutexLock l(mu_);
    return path;
}

uint64_t Station::Reconnects() {
    locks::MutexLock l(mu_);
    return epoch;
}

void Station::kickReconnect() {
    ++epoch;
    kick = true;
    if (cancelDial) cancelDial();
    if (conn) conn->Close();
    apply.Put();
}

// Unchanged log settings keep the log as it is: open, or closed with its notice after a
// failed write (reopening would hide the notice until the next entry fails again).
void Station::applyLogging(const Loaded& prev, const Loaded& next) {
    if (prev.enableLogging == next.enableLogging && prev.logPath == next.logPath && prev.logNotice == next.logNotice) {
        return;
    }
    closeLogLocked();
    logNotice = next.logNotice;
    logPath = next.logPath;
    if (next.enableLogging && next.logNotice.empty()) openLog();
}

}  // namespace station
