// The activity log: appended timestamped lines about connections, transmissions and
// the fatal stop, and the bookkeeping of the spans they time. Everything here runs
// under the station's mutex mu_ (the sound callbacks never wait for these writes).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "station/station.hpp"

namespace station {

std::string oneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += ' ';
            ++i;
        } else if (c == '\r' || c == '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

int64_t wholeSeconds(Duration d) {
    if (d <= Duration{}) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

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

void Station::openLog() {
    closeLogLocked();
    int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        logFile = fd;
        return;
    }
    logNotice = "Cannot write " + logPath;
}

void Station::writeLog(Time t, const std::string& text) {
    if (logFile < 0) return;
    std::string line = formatLogTime(t);
    line += ' ';
    line += text;
    line += '\n';
    ssize_t n;
    do {
        n = ::write(logFile, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) return;
    // A failed (or cut short) write closes the file; later entries are dropped.
    closeLogLocked();
    if (logNotice.empty()) logNotice = "Cannot write " + logPath;
}

void Station::closeLogLocked() {
    if (logFile < 0) return;
    ::close(logFile);  // a close error is of no use here
    logFile = -1;
}

void Station::Close() {
    locks::MutexLock l(mu_);
    closeLogLocked();
}

void Station::noteTransmitLocked() { noteTransmitAt(clock_->Now()); }

void Station::noteTransmitAt(Time t) {
    bool tx = transmitting();
    if (tx && !sending) {
        sending = true;
        sendStart = t;
        beginOwnLocked(t);
        return;
    }
    if (tx || !sending) return;
    sending = false;
    endOwnLocked(t);
    noteHeardLocked(cfg.callsign, sendStart, t, true, sendId_);
    writeLog(sendStart, "sending for " + std::to_string(wholeSeconds(t - sendStart)) + " seconds.");
}

void Station::closeTalkerLocked(Time t) {
    if (talkCall.empty()) return;
    std::string call = std::move(talkCall);
    talkCall.clear();
    noteHeardLocked(call, talkStart, t, false, talkId_);
    endReceivedLocked(t);
    writeLog(talkStart, call + " talked for " + std::to_string(wholeSeconds(t - talkStart)) + " seconds.");
}

void Station::noteDownLocked(Time t, bool afterDial) {
    closeTalkerLocked(t);
    state.connection = kDisconnected;
    remoteTalker.clear();
    roomBusy = false;
    noteTransmitAt(t);
    bool logged = false;
    if (up) {
        up = false;
        outage = true;
        logged = true;
    } else if (afterDial && !outage) {
        outage = true;
        logged = true;
    }
    if (logged) writeLog(t, "disconnected");
    // The internal reason stays here, once per outage and whenever it changes; the window
    // shows it in the user's words.
    if (!downCause.empty() && (logged || downCause != loggedCause)) {
        writeLog(t, "reason: " + downCause);
        loggedCause = downCause;
    }
    downCause.clear();
    publish();
}

void Station::stopFatal(const std::string& text, const std::optional<errors::Error>& cause, bool log,
                        FatalKind kind) {
    locks::MutexLock l(mu_);
    bool replaces = kind == FatalKind::Device && fatalKind != FatalKind::Device;
    if (!fatal_.empty() && !replaces) return;  // the first fatal condition wins
    Time now = clock_->Now();
    closeTalkerLocked(now);
    fatal_ = text;
    fatalKind = kind;
    remoteTalker.clear();
    roomBusy = false;
    noteTransmitAt(now);
    if (log) {
        up = false;
        outage = true;
        std::string entry = oneLine(text);
        if (cause) entry += ": " + oneLine(cause->text());
        writeLog(now, entry);
    }
    publish();
}

}  // namespace station
