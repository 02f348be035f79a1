// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The station's side of the configuration form: showing it, opening it (re-reading the
// file), cancelling it, and saving it: validation, writing the whole file and applying
// the new settings to the running station.
#include <optional>

#include "internal/net/net.hpp"
#include "station/station.hpp"

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

namespace {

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

// The file is read outside mu_ (under the store's writer lock, so no Save replaces it
// meanwhile); the form opens under mu_ when nothing changed in between that keeps it
// closed.
void Station::OpenConfig() {
    locks::MutexLock saving(store_.writer());
    {
        locks::MutexLock l(mu_);
        if (configOpen) return;
        if (pttHeldLocked()) {
            openBlocked = "Release push-to-talk";
            publish();
            return;
        }
    }
    ConfigStore::Read r = store_.ReadForm();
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
    // Without loaded settings there is nothing to go back to: the form stays open and true is
    // returned. False means that it was closed.
    if (!loaded) return true;
    configOpen = false;
    configErr.clear();
    publish();
    return false;
}

// Validation, the file's replacement and opening a new log run outside mu_, under the
// store's writer lock (one Save at a time; only a Save changes the settings, so those
// read at the start stay the running ones). The new settings then take effect at one
// instant, under mu_.
Status Station::Save(const ConfigForm& submitted) {
    locks::MutexLock saving(store_.writer());
    Loaded prev;
    bool wasLoaded;
    {
        locks::MutexLock l(mu_);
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

    auto v = store_.Check(submitted);
    if (!v) return keepForm(v.error());
    if (auto w = store_.Write(v->form); !w) return keepForm(Error::Wrap("the file could not be written", w.error()));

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

}  // namespace station

// ---------------------------------------------------------------- talk groups

namespace station {

uint32_t Station::talkGroup() {
    locks::MutexLock l(mu_);
    return cfg.talkGroup;
}

// Like a Save, the file is written outside mu_ and under the store's writer lock, so the
// group in force and the file change together and only one of them writes at a time.
Status Station::SelectTalkGroup(uint32_t tg) {
    locks::MutexLock saving(store_.writer());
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
        next = form;
    }

    // Written as a Save writes the form, so the next start joins the new group.
    next.talkGroup = tg;
    auto v = store_.Check(next);
    Status written = v ? store_.Write(v->form) : Status(std::unexpected(v.error()));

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
    play_->Drop();
}

void Station::joinedGroupLocked() {
    std::erase(recentGroups_, cfg.talkGroup);
    recentGroups_.insert(recentGroups_.begin(), cfg.talkGroup);
    if (recentGroups_.size() > kRecentGroups) recentGroups_.resize(kRecentGroups);
    groupChanged_.Put();
}

}  // namespace station
