// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// App: the one object bound to the station window. Its operations forward the page's
// calls to the station; its start-up hook opens the sound devices and starts the
// connection supervisor on a cancellable context, and its shut-down hook cancels it and
// releases the devices.
// The JSON forms of the snapshot, the form state and the form live here too.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/shell.hpp"
#include "audio/device.hpp"
#include "internal/errors/error.hpp"
#include "internal/locks/mutex.hpp"
#include "station/station.hpp"

namespace app {

// JSON of the page's records, keys in the order the page documents.
nlohmann::ordered_json stateJson(const station::State& s);
nlohmann::ordered_json formJson(const station::ConfigForm& f);
nlohmann::ordered_json configStateJson(const station::ConfigState& c);
// The page's form object read member by member: a missing or ill-typed member keeps the
// form's default, and an integer that is not a 64-bit signed one gives 0.
station::ConfigForm formFromJson(const nlohmann::json& j);
// The favourites as [{talkGroup, name}], and back from the page's list (an entry that is
// not an object, or a number outside 1 ... 4294967295, gives talk group 0, which a Save
// refuses).
nlohmann::ordered_json favoritesJson(const std::vector<station::Favorite>& list);
std::vector<station::Favorite> favoritesFromJson(const nlohmann::json& j);
// What the form offers for the devices and the key: {microphones, speakers} as lists of
// {name, description}, and key {available, note}.
nlohmann::ordered_json devicesJson(const audio::DeviceList& d, const std::string& keyUnavailable);

// A level in the steps the page's snapshot carries while the window draws the meter:
// the peak rounded to 6 dB (at least -60 dBFS, and 0 stays 0). Enough for the meter's
// value told to assistive technology, and it changes a few times a second while someone
// talks instead of at every look.
int coarseLevel(int peak);

class App {
public:
    using AudioStarter = std::function<errors::Result<audio::Streams>(audio::Sink, audio::Source, audio::Options)>;

    explicit App(std::shared_ptr<station::Station> st);
    // Cancels the context, waits for the session task and releases the sound devices
    // (when shutdown has not done so).
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    void startup(const ShellContext& ctx);
    void shutdown(const ShellContext& ctx);

    station::State State();
    // The peak the window's main meter shows now: the microphone's (mic) or the received
    // voice's, as the page chose.
    int MeterPeak(bool mic);
    // Whether the window draws the main meter over the page: the State answer then
    // carries the levels in coarse steps (coarseLevel), and a change of the levels alone at
    // most once a second.
    void MeterInWindow(bool drawn);
    void HoldButton();
    void ReleaseButton();
    void HoldSpace();
    void ReleaseSpace();
    station::ConfigState Config();
    void OpenConfig();
    errors::Status Save(const station::ConfigForm& form);
    void CancelConfig();
    nlohmann::ordered_json Devices();
    errors::Status SelectTalkGroup(uint32_t tg);

    // The operations as the shell binds them: JSON text in, JSON text out.
    std::map<std::string, Binding> bindings();

    // How CancelConfig quits; unset means the shell's own quit.
    std::function<void(const ShellContext&)> quit;
    // How startup opens the sound devices (audio::Start unless a test replaces it).
    AudioStarter startAudio;
    // The device choice handed to the sound devices.
    std::shared_ptr<audio::Control> devices = std::make_shared<audio::Control>();

private:
    void watchForAlerts(std::stop_token token);
    void stopAlerts();
    // Hands the running settings' devices and key to the sound devices and the shell.
    void applyPrefs();

    // The State answer, serialised once per change of the snapshot (the page polls it
    // ten times a second and it rarely changes).
    std::string stateText();

    std::shared_ptr<station::Station> station_;
    locks::Mutex stateMu_;
    std::optional<station::State> lastState_ ORVA_GUARDED_BY(stateMu_);
    std::string lastStateText_ ORVA_GUARDED_BY(stateMu_);
    std::atomic<bool> meterInWindow_{false};
    // While the window draws the meter: when the answer last took the levels as they were.
    static constexpr station::Duration kCoarseLevelsEvery = std::chrono::seconds(1);
    station::Time levelsAt_ ORVA_GUARDED_BY(stateMu_);
    // The running sound devices; empty before startup and after shutdown.
    locks::Mutex streamsMu_;
    audio::Streams streams_ ORVA_GUARDED_BY(streamsMu_);
    // Written once by startup before hasCtx_ is set; read only after seeing hasCtx_.
    std::optional<ShellContext> ctx_;
    std::atomic<bool> hasCtx_{false};
    std::stop_source child_;
    std::optional<std::stop_callback<std::function<void()>>> link_;
    std::atomic<bool> canCancel_{false};
    std::jthread session_;
    // Follows the snapshot and shows the notifications Alerts asks for (while the shell
    // offers them); stopped before the session at the end.
    std::jthread alerts_;
    locks::Mutex keyMu_;
    std::string grabbed_ ORVA_GUARDED_BY(keyMu_);  // the key last handed to the shell
};

// The window options of the station window with app's hooks and bindings.
ShellOptions windowOptions(App& a);

}  // namespace app
