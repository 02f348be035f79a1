// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// A station for the fuzz targets that drive a session's frame and datagram handlers:
// built from a valid configuration in a private directory on a fake clock, with a
// session over a local socket pair whose far end is drained, so handlers can write
// frames and nothing reaches a network. The session reports to the station through a
// host that also notes the fatal stops.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "station/session.hpp"
#include "station/station.hpp"

namespace fuzzing {

[[noreturn]] inline void fault(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}
inline void check(bool ok, const char* what) {
    if (!ok) fault(what);
}

// The private directory (created once); configurations are written there.
const std::string& workDir();

// The station as the session's host, noting whether a fatal stop was reported.
class NotingHost : public station::SessionHost {
public:
    explicit NotingHost(station::Station& s) : s_(s) {}
    station::Clock& clock() override { return s_.clock(); }
    station::Loaded Settings() override { return s_.Settings(); }
    station::MicFeed& microphone() override { return s_.microphone(); }
    std::optional<station::Time> nextDue() override { return s_.nextDue(); }
    uint32_t talkGroup() override { return s_.talkGroup(); }
    chan::Signal& talkGroupChanged() override { return s_.talkGroupChanged(); }
    void connected(const std::string& p) override { s_.connected(p); }
    void talker(uint32_t tg, const std::string& c, bool start) override { s_.talker(tg, c, start); }
    void startVoice(std::unique_ptr<station::Renderer> d) override { s_.startVoice(std::move(d)); }
    void endVoice() override { s_.endVoice(); }
    void voice(std::span<const uint8_t> p, uint32_t raw, int bits, station::Time t, bool behind) override {
        s_.voice(p, raw, bits, t, behind);
    }
    void tick(station::Time now) override { s_.tick(now); }
    void fatal(const std::string& text, const std::optional<errors::Error>& cause) override {
        fatalSeen = true;
        s_.fatal(text, cause);
    }
    void retryReason(const std::string& r) override { s_.retryReason(r); }
    void down(const std::string& cause, bool afterDial) override { s_.down(cause, afterDial); }
    void log(const std::string& text) override { s_.log(text); }
    bool fatalSeen = false;

private:
    station::Station& s_;
};

struct Rig {
    std::shared_ptr<station::Station> st;
    std::unique_ptr<NotingHost> host;
    station::LoopIdle loop;  // the session's idle point, which nothing waits for here
    std::unique_ptr<station::Session> session;
    int far = -1;  // the other end of the socket pair
    ~Rig();
    // Reads and drops whatever the handlers wrote; returns the frames' types in order.
    std::vector<uint16_t> drain();

private:
    station::Bytes pending_;
};

// A fresh station and session for protocol major 2 or 3 (configured: the station's own
// generation, so a fallback may follow) with callsign Q0FUZ and talk group 91; the
// certificate directory is emptied first.
std::unique_ptr<Rig> makeRig(uint16_t major, bool configured = true);

}  // namespace fuzzing
