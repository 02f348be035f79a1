// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/app.hpp"

#include "app/alerts.hpp"
#include "app/meter_place.hpp"
#include "internal/chan/thread_name.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

namespace app {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// How long the shut-down waits for the session to send the end of an over in progress.
constexpr std::chrono::milliseconds kOverFlushWait{1000};

std::string dumpJson(const OJson& j) {
    // Station texts may carry bytes that are not UTF-8 (e.g. from the network): they are
    // replaced rather than failing the call.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string textField(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON integer as a signed 64-bit one; anything else, or one that does not fit, is 0.
int64_t intValue(const Json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return 0;
}

int64_t intField(const Json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? 0 : intValue(*it);
}

}  // namespace

OJson stateJson(const station::State& s) {
    OJson j = OJson::object();
    j["connection"] = s.connection;
    j["detail"] = s.detail;
    j["callsign"] = s.callsign;
    j["talkGroup"] = s.talkGroup;
    j["protocol"] = s.protocol;
    j["talker"] = s.talker;
    j["transmitting"] = s.transmitting;
    j["needsConfig"] = s.needsConfig;
    j["configOpen"] = s.configOpen;
    j["elapsed"] = s.elapsed;
    j["busy"] = s.busy;
    j["micLevel"] = s.micLevel;
    j["rxLevel"] = s.rxLevel;
    OJson heard = OJson::array();
    for (const auto& h : s.heard) {
        OJson e = OJson::object();
        e["callsign"] = h.callsign;
        e["ago"] = h.ago;
        e["seconds"] = h.seconds;
        e["own"] = h.own;
        e["talkGroup"] = h.talkGroup;
        e["id"] = h.id;
        e["replay"] = h.replay;
        e["playing"] = h.playing;
        heard.push_back(std::move(e));
    }
    j["heard"] = std::move(heard);
    // The talk-group control.
    j["talkGroupName"] = s.talkGroupName;
    j["pttHeld"] = s.pttHeld;
    j["favorites"] = app::favoritesJson(s.favorites);
    j["recent"] = s.recent;
    j["micTest"] = s.micTest;
    return j;
}

OJson favoritesJson(const std::vector<station::Favorite>& list) {
    OJson a = OJson::array();
    for (const auto& f : list) a.push_back(OJson{{"talkGroup", f.talkGroup}, {"name", f.name}});
    return a;
}

std::vector<station::Favorite> favoritesFromJson(const Json& j) {
    std::vector<station::Favorite> out;
    if (!j.is_array()) return out;
    for (const auto& e : j) {
        if (!e.is_object()) {
            out.push_back({});  // refused by the Save as an invalid entry
            continue;
        }
        // A number outside the talk groups' range becomes 0, which the Save refuses.
        int64_t tg = intField(e, "talkGroup");
        station::Favorite f;
        f.talkGroup = tg > 0 && tg <= int64_t(UINT32_MAX) ? uint32_t(tg) : 0;
        f.name = textField(e, "name");
        out.push_back(std::move(f));
    }
    return out;
}

// The form's members in the table's order, each by the kind of its value.
OJson formJson(const station::ConfigForm& f) {
    OJson j = OJson::object();
    for (const station::ConfigMember& m : station::configMembers()) {
        std::visit(
            [&](auto field) {
                using T = std::remove_cvref_t<decltype(f.*field)>;
                if constexpr (std::is_same_v<T, std::vector<station::Favorite>>) {
                    j[std::string(m.name)] = app::favoritesJson(f.*field);
                } else {
                    j[std::string(m.name)] = f.*field;
                }
            },
            m.form);
    }
    return j;
}

OJson devicesJson(const audio::DeviceList& d, const std::string& keyUnavailable) {
    auto list = [](const std::vector<audio::DeviceInfo>& v) {
        OJson a = OJson::array();
        // The library makes an object from a braced list whose elements are all pairs starting
        // with a string, so each device becomes {"name": ..., "description": ...}.
        for (const auto& i : v) a.push_back(OJson{{"name", i.name}, {"description", i.description}});
        return a;
    };
    OJson j = OJson::object();
    j["microphones"] = list(d.microphones);
    j["speakers"] = list(d.speakers);
    // An empty reason means that a key can be had, so both members come from the one string and
    // cannot disagree.
    j["key"] = OJson{{"available", keyUnavailable.empty()}, {"note", keyUnavailable}};
    return j;
}

OJson configStateJson(const station::ConfigState& c) {
    OJson j = OJson::object();
    j["open"] = c.open;
    j["needsConfig"] = c.needsConfig;
    j["error"] = c.error;
    j["form"] = formJson(c.form);
    return j;
}

station::ConfigForm formFromJson(const Json& j) {
    station::ConfigForm f;
    if (!j.is_object()) return f;
    // A member the page leaves out or gives with another kind keeps its default.
    for (const station::ConfigMember& m : station::configMembers()) {
        auto it = j.find(std::string(m.name));
        if (it == j.end()) continue;
        const Json& value = *it;
        std::visit(
            [&](auto field) {
                using T = std::remove_cvref_t<decltype(f.*field)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    if (value.is_string()) f.*field = value.get<std::string>();
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    if (value.is_number_integer()) f.*field = intValue(value);
                } else if constexpr (std::is_same_v<T, bool>) {
                    if (value.is_boolean()) f.*field = value.get<bool>();
                } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                    // The watch list: its strings; anything else in it is dropped.
                    if (!value.is_array()) return;
                    for (const auto& item : value)
                        if (item.is_string()) (f.*field).push_back(item.get<std::string>());
                } else {
                    f.*field = favoritesFromJson(value);
                }
            },
            m.form);
    }
    return f;
}

App::App(std::shared_ptr<station::Station> st)
    : startAudio([](audio::Sink sink, audio::Source source, audio::Options opts) {
          return audio::Start(std::move(sink), std::move(source), std::move(opts));
      }),
      station_(std::move(st)) {}

App::~App() {
    stopAlerts();
    child_.request_stop();
    if (session_.joinable()) session_.join();
    {
        locks::MutexLock l(streamsMu_);
        streams_.stop();
    }
    link_.reset();
}

void App::startup(const ShellContext& ctx) {
    ctx_ = ctx;
    hasCtx_.store(true, std::memory_order_release);
    link_.emplace(ctx.stop, [this] { child_.request_stop(); });
    canCancel_.store(true, std::memory_order_release);
    auto token = child_.get_token();
    auto st = station_;
    audio::Options opts;
    applyPrefs();
    opts.control = devices;
    opts.onNotice = [st](const std::string& text) { st->SetDeviceNotice(text); };
    // The capture runs only while the station wants the microphone; a resting playback
    // wakes when the station has something to play.
    auto streamSwitch = std::make_shared<audio::StreamSwitch>();
    opts.streamSwitch = streamSwitch;
    st->SteerSound(
        {[streamSwitch](bool on) { streamSwitch->setCapture(on); }, [streamSwitch] { streamSwitch->wakePlayback(); }});
    auto started = startAudio([st](std::span<const int16_t> samples) { st->WriteMicrophone(samples); },
                              [st](std::vector<int16_t>& out) { st->TakePlayback(out); }, std::move(opts));
    if (!started) {
        // The device's own error text is not shown; the station stops for good.
        st->Fail("could not open the audio device");
        return;
    }
    {
        locks::MutexLock l(streamsMu_);
        streams_ = std::move(*started);
    }
    // Run closes the activity log when it ends.
    session_ = std::jthread([st, token] {
        chan::NameThread("orva-session");
        (void)st->Run(token);
    });
    if (ctx.notify && ctx.inFront)
        alerts_ = std::jthread([this](std::stop_token t) {
            chan::NameThread("orva-alerts");
            watchForAlerts(t);
        });
}

void App::stopAlerts() {
    if (!alerts_.joinable()) return;
    alerts_.request_stop();
    alerts_.join();
}

void App::watchForAlerts(std::stop_token token) {
    Alerts alerts(station_->clock());
    station::State seen;
    // What Alerts looks at: the connection and who talks.
    auto changed = [&](const station::State& s) {
        return s.connection != seen.connection || s.talker != seen.talker || s.transmitting != seen.transmitting;
    };
    for (;;) {
        auto s = station_->Wait(token, changed);
        if (!s) return;
        seen = *s;
        for (const Alert& a : alerts.Update(*s, station_->Settings().watch, ctx_->inFront()))
            ctx_->notify(a.title, a.body);
    }
}

void App::shutdown(const ShellContext&) {
    // Before the session ends: the end of the program is no lost connection to announce.
    stopAlerts();
    // An over in progress ends as a release ends it: the session sends the rest of the
    // microphone and the end of voice before the connection closes.
    const uint64_t turns = station_->LoopTurns();
    if (station_->ReleaseAll() && session_.joinable()) station_->WaitLoopIdle(turns, kOverFlushWait);
    if (canCancel_.load(std::memory_order_acquire)) child_.request_stop();
    // The devices are released before this returns; the session task ends on its own
    // time (the destructor waits for it).
    locks::MutexLock l(streamsMu_);
    streams_.stop();
}

int coarseLevel(int peak) {
    if (peak <= 0) return 0;
    constexpr double kStepDb = 6, kFloorDb = -60;
    const double step = std::max(kFloorDb, std::round(peakDbfs(peak, -120) / kStepDb) * kStepDb);
    return std::max(1, int(std::lround(32767 * std::pow(10, step / 20))));
}

station::State App::State() { return station_->State(); }

int App::MeterPeak(bool mic) {
    const auto levels = station_->Levels();
    return mic ? levels.mic : levels.rx;
}

void App::MeterInWindow(bool drawn) { meterInWindow_.store(drawn, std::memory_order_relaxed); }

std::string App::stateText() {
    station::State now = State();
    const station::Time at = station_->clock().Now();
    locks::MutexLock l(stateMu_);
    if (meterInWindow_.load(std::memory_order_relaxed)) {
        now.micLevel = coarseLevel(now.micLevel);
        now.rxLevel = coarseLevel(now.rxLevel);
        // The window draws the bar: levels that alone changed show at most once a second.
        if (lastState_ && at - levelsAt_ < kCoarseLevelsEvery) {
            // Compared with the levels given last, without a copy of the snapshot.
            const int mic = std::exchange(now.micLevel, lastState_->micLevel);
            const int rx = std::exchange(now.rxLevel, lastState_->rxLevel);
            if (now == *lastState_) return lastStateText_;
            now.micLevel = mic;
            now.rxLevel = rx;
        }
        levelsAt_ = at;
    }
    if (lastState_ != now) {
        lastStateText_ = dumpJson(stateJson(now));
        lastState_ = std::move(now);
    }
    return lastStateText_;
}
void App::HoldButton() { station_->HoldButton(); }
void App::ReleaseButton() { station_->ReleaseButton(); }
void App::HoldSpace() { station_->HoldSpace(); }
void App::ReleaseSpace() { station_->ReleaseSpace(); }
station::ConfigState App::Config() { return station_->Config(); }
void App::OpenConfig() { station_->OpenConfig(); }
errors::Status App::Save(const station::ConfigForm& form) {
    auto saved = station_->Save(form);
    if (saved) applyPrefs();
    return saved;
}

void App::applyPrefs() {
    const station::Loaded cfg = station_->Settings();
    devices->setTargets(cfg.inputDevice, cfg.outputDevice);
    if (!hasCtx_.load(std::memory_order_acquire)) return;
    locks::MutexLock l(keyMu_);
    // grabbed_ starts empty, so a configuration without a key hands nothing to the shell at
    // start-up, and saving a form with the same key does not grab it anew.
    if (cfg.pttKey == grabbed_) return;
    // Records what was asked for, not whether it was granted; the outcome arrives later through
    // the second callback.
    grabbed_ = cfg.pttKey;
    if (!ctx_->setGlobalKey) {
        station_->SetKeyNotice(cfg.pttKey.empty() ? std::string() : ctx_->keyUnavailable);
        return;
    }
    // The shell may keep these callbacks for as long as the key is bound. A weak pointer does not
    // prolong the station's life, and a key event after its end does nothing.
    std::weak_ptr<station::Station> weak = station_;
    ctx_->setGlobalKey(
        cfg.pttKey,
        [weak](bool down) {
            auto st = weak.lock();
            if (!st) return;
            if (down) {
                st->PressKey();
            } else {
                st->ReleaseKey();
            }
        },
        [weak](const std::string& problem) {
            // Also called with an empty text when the key is taken, so the station hears of
            // success as well as failure.
            if (auto st = weak.lock()) st->SetKeyNotice(problem);
        });
}

nlohmann::ordered_json App::Devices() {
    return devicesJson(devices->devices(),
                       hasCtx_.load(std::memory_order_acquire) ? ctx_->keyUnavailable : std::string());
}

errors::Status App::SelectTalkGroup(uint32_t tg) { return station_->SelectTalkGroup(tg); }

void App::CancelConfig() {
    // The program quits only when Cancel returns true; otherwise the window stays. The quit
    // member, when set, takes the place of the shell's own quit.
    if (!station_->Cancel()) return;
    if (!hasCtx_.load(std::memory_order_acquire)) return;
    if (quit) {
        quit(*ctx_);
        return;
    }
    if (ctx_->quit) ctx_->quit();
}

std::map<std::string, Binding> App::bindings() {
    auto none = [](auto op) {
        return [op](const std::string&) -> errors::Result<std::string> {
            op();
            return std::string("null");
        };
    };
    std::map<std::string, Binding> b;
    b["State"] = [this](const std::string&) -> errors::Result<std::string> { return stateText(); };
    b["HoldButton"] = none([this] { HoldButton(); });
    b["ReleaseButton"] = none([this] { ReleaseButton(); });
    b["HoldSpace"] = none([this] { HoldSpace(); });
    b["ReleaseSpace"] = none([this] { ReleaseSpace(); });
    b["Config"] = [this](const std::string&) -> errors::Result<std::string> {
        return dumpJson(configStateJson(Config()));
    };
    b["OpenConfig"] = none([this] { OpenConfig(); });
    b["Save"] = [this](const std::string& arg) -> errors::Result<std::string> {
        auto saved = Save(formFromJson(Json::parse(arg, nullptr, false)));
        if (!saved) return std::unexpected(saved.error());
        return std::string("null");
    };
    b["CancelConfig"] = none([this] { CancelConfig(); });
    // The form's microphone test, with the form's values as they stand.
    b["HearYourself"] = [this](const std::string& arg) -> errors::Result<std::string> {
        return std::string(station_->ToggleHearYourself(formFromJson(Json::parse(arg, nullptr, false))) ? "true"
                                                                                                        : "false");
    };
    b["Devices"] = [this](const std::string&) -> errors::Result<std::string> { return dumpJson(Devices()); };
    // The argument is the talk group's number; anything else is refused.
    b["SelectTalkGroup"] = [this](const std::string& arg) -> errors::Result<std::string> {
        Json j = Json::parse(arg, nullptr, false);
        if (!j.is_number_unsigned() || j.get<uint64_t>() == 0 || j.get<uint64_t>() > UINT32_MAX) {
            return errors::fail("talkGroup is invalid");
        }
        auto r = SelectTalkGroup(uint32_t(j.get<uint64_t>()));
        if (!r) return std::unexpected(r.error());
        return std::string("null");
    };

    // The argument: an entry's id, or null for the newest over (the R key).
    b["Replay"] = [this](const std::string& arg) -> errors::Result<std::string> {
        Json j = Json::parse(arg, nullptr, false);
        std::optional<uint64_t> id;
        if (j.is_array() && !j.empty()) j = j.front();
        if (j.is_number_unsigned()) id = j.get<uint64_t>();
        return std::string(station_->Replay(id) ? "true" : "false");
    };
    return b;
}

ShellOptions windowOptions(App& a) {
    ShellOptions o;
    o.title = "orvalink";
    o.appId = ORVA_APP_ID;
    o.width = 420;
    o.height = 480;
    o.minWidth = 420;
    o.minHeight = 480;
    o.background[0] = 0x10;
    o.background[1] = 0x14;
    o.background[2] = 0x18;
    o.background[3] = 0xFF;
    o.bindings = a.bindings();
    o.inlineBindings = {"State"};
    o.watchedBindings = {"State"};
    o.meterPeak = [&a](bool mic) { return a.MeterPeak(mic); };
    o.onMeterPlaced = [&a](bool drawn) { a.MeterInWindow(drawn); };
    // A release that overtook its press would leave the station transmitting.
    o.orderedBindings = {"HoldButton", "ReleaseButton", "HoldSpace", "ReleaseSpace"};
    o.stateDir = "orvalink";
    // A window fitted to the configuration form is not the size to come back to.
    o.keepSize = [&a] { return !a.State().configOpen; };
    o.onStartup = [&a](const ShellContext& ctx) { a.startup(ctx); };
    o.onShutdown = [&a](const ShellContext& ctx) { a.shutdown(ctx); };
    return o;
}

}  // namespace app
