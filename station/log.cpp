// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The station's side of the activity log: the entries about connections, transmissions
// and the fatal stop, and the bookkeeping of the spans they time, under the station's
// mutex mu_. The entries go to the log's queue (activity_log.hpp), whose own thread
// writes them, so nothing here waits for the disk.
#include "station/station.hpp"

namespace station {

// Keeps a log entry on one line: "\r\n" counts as one break and gives one space, while "\n\n"
// gives two.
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

// Fractions are cut off, so 2.9 s counts as 2, and a negative span gives 0.
int64_t wholeSeconds(Duration d) {
    if (d <= Duration{}) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void Station::useLogLocked(errors::Result<LogFile> opened) {
    if (opened) {
        log_->Use(std::move(*opened));
        return;
    }
    log_->Use(LogFile{});
    logNotice = "Cannot write " + logPath;
}

void Station::writeLog(Time t, const std::string& text) { log_->Write(t, text); }

void Station::closeLogLocked() { log_->Use(LogFile{}); }

void Station::logFailed() {
    locks::MutexLock l(mu_);
    // Later entries are counted until another file is put in use.
    if (logNotice.empty()) logNotice = "Cannot write " + logPath;
    publish();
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
        // The first failed dial opens the outage; later ones find it set and add no line, so
        // retries do not fill the log.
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
    // Cleared so that a later drop without a cause of its own does not repeat this one.
    downCause.clear();
    publish();
}

void Station::stopFatal(const std::string& text, const std::optional<errors::Error>& cause, bool log, FatalKind kind) {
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
