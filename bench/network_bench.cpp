// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Voice over a rough network: two stations (v2) log in to the reflector peer on
// loopback; one talks a tone pair (440 Hz for 3 s, then 880 Hz for 3 s) while the
// other's speakers are modelled as a device that takes the playback queue every 20 ms
// and plays 320 samples (silence when it has fewer). The peer delays and drops the
// voice datagrams to the listener: clean, moderate (0-30 ms, 1 %), rough (0-60 ms,
// 3 %), each setting `--overs` times in one run.
//
// Prints per setting: the share of holed 10 ms windows inside the over (level below a
// tenth of the over's median), how much later the tone change arrives than on the
// clean network, what the playout buffer did, and on the clean network the
// mouth-to-ear delay next to that of handing each frame out on arrival (the station
// before the playout buffer: the same run less the time frames waited in the buffer).
//
//   network_bench [--overs N]   (Google Benchmark flags are ignored)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "station/station.hpp"
#include "station/tests/played.hpp"
#include "tools/reflector/peer.hpp"

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 16000;
constexpr int kHalf = 3 * kRate;  // samples of each tone
constexpr size_t kFrame = 320;

struct Setting {
    const char* name;
    std::chrono::milliseconds jitter;
    double loss;
};

struct Result {
    double holes = 0;     // share of holed windows
    double markerMs = 0;  // tone change at the speakers after it went into the microphone
    double addedMs = 0;   // mean delay the playout buffer added (sampled at each pull)
    station::Playout::Counts counts;
};

double goertzel(const int16_t* x, size_t n, double hz) {
    const double w = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = x[i] + w * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - w * s1 * s2;
}

// A station on the wall clock; its playback is `playback` when given (the listener's,
// whose playout counts the bench reads).
std::shared_ptr<station::Station> makeStation(const std::filesystem::path& dir, const std::string& call, uint16_t port,
                                              std::shared_ptr<station::Playback> playback = nullptr) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "c.json") << R"({"host":"127.0.0.1","port":)" << port << R"(,"callsign":")" << call
                                  << R"(","authKey":"k","talkGroup":91,"protocol":"v2","certificateDir":"certs",)"
                                  << R"("enableLogging":false,"logFile":"/tmp/unused.log"})"
                                  << "\n";
    auto st = station::Station::Create((dir / "c.json").string(),
                                       {.clock = station::wallClock(), .playback = std::move(playback)});
    if (!st) {
        std::fprintf(stderr, "station: %s\n", st.error().text().c_str());
        std::exit(1);
    }
    return *st;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

Result over(station::Station& talker, station::Station& listener, const station::Playback& heard) {
    const auto before = heard.stats().counts;  // counts of this over only
    std::vector<int16_t> speaker;
    std::deque<int16_t> pending;
    std::vector<int16_t> tone(kFrame);
    double addedSum = 0;
    int addedN = 0;
    talker.HoldButton();
    const auto t0 = SteadyClock::now();
    const int frames = 2 * kHalf / int(kFrame);
    const int ticks = frames + 40;  // and 800 ms for the tail
    for (int k = 0; k < ticks; ++k) {
        std::this_thread::sleep_until(t0 + k * 20ms);
        if (k < frames) {
            for (size_t i = 0; i < kFrame; ++i) {
                const int n = k * int(kFrame) + int(i);
                const double hz = n < kHalf ? 440 : 880;
                tone[i] = int16_t(8000 * std::sin(2 * std::numbers::pi * hz * n / kRate));
            }
            talker.WriteMicrophone(tone);
        } else if (k == frames) {
            talker.ReleaseButton();
        }
        // The speakers' period, half-way between two microphone frames.
        std::this_thread::sleep_until(t0 + k * 20ms + 10ms);
        auto got = station::played(listener);
        pending.insert(pending.end(), got.begin(), got.end());
        for (size_t i = 0; i < kFrame; ++i) {
            speaker.push_back(pending.empty() ? 0 : pending.front());
            if (!pending.empty()) pending.pop_front();
        }
        if (auto p = heard.stats(); p.playing) {
            addedSum += std::chrono::duration<double, std::milli>(p.delay).count();
            ++addedN;
        }
    }
    Result r;
    {
        const auto after = heard.stats().counts;
        r.counts = after;
        r.counts.played -= before.played;
        r.counts.recovered -= before.recovered;
        r.counts.concealed -= before.concealed;
        r.counts.silent -= before.silent;
        r.counts.late -= before.late;
        r.counts.duplicate -= before.duplicate;
        r.counts.shortened -= before.shortened;
        r.counts.inserted -= before.inserted;
    }
    r.addedMs = addedN ? addedSum / addedN : 0;
    // The over at the speakers: from the first loud window, 6 s less the last 100 ms.
    constexpr size_t w = 160;
    size_t onset = 0;
    while (onset + w <= speaker.size() && std::sqrt(goertzel(&speaker[onset], w, 440)) < 1e5) onset += w;
    const size_t end = std::min(speaker.size(), onset + size_t(2 * kHalf) - 1600);
    std::vector<double> level;
    for (size_t i = onset; i + w <= end; i += w) {
        double sum = 0;
        for (size_t j = 0; j < w; ++j) sum += double(speaker[i + j]) * speaker[i + j];
        level.push_back(std::sqrt(sum / w));
    }
    if (level.empty()) return r;
    auto sorted = level;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    size_t holes = 0;
    for (size_t i = 0; i < level.size(); ++i) {
        holes += level[i] < median / 10;
        if (std::getenv("NETWORK_BENCH_HOLES") && level[i] < median / 10)
            std::fprintf(stderr, "hole at %zu ms\n", i * 10);
    }
    r.holes = double(holes) / double(level.size());
    // The tone change: the first window past the first second where 880 Hz leads.
    for (size_t i = onset + kRate; i + w <= end; i += w) {
        if (goertzel(&speaker[i], w, 880) > 4 * goertzel(&speaker[i], w, 440)) {
            // Speaker sample i plays during tick i / 320 (its pull at +10 ms); the change
            // went into the microphone with frame 150 at 3000 ms.
            const double earMs = double(i / kFrame) * 20 + 10 + double(i % kFrame) / 16.0;
            r.markerMs = earMs - 3000;
            break;
        }
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int overs = 2;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--overs") == 0 && i + 1 < argc) overs = std::max(1, std::atoi(argv[++i]));

    reflector::Options o;
    o.authKey = "k";
    o.record = false;
    o.overTimeout = 300ms;
    reflector::Peer peer(o);
    if (auto s = peer.Start(); !s) {
        std::fprintf(stderr, "reflector: %s\n", s.error().text().c_str());
        return 1;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("orvalink-network-bench-" + std::to_string(::getpid()));
    auto talker = makeStation(dir / "talker", "Q0TAA", peer.port());
    auto heard = std::make_shared<station::Playback>(*station::wallClock());
    auto listener = makeStation(dir / "listener", "Q0LIS", peer.port(), heard);
    std::jthread runT([talker](std::stop_token t) { (void)talker->Run(t); });
    std::jthread runL([listener](std::stop_token t) { (void)listener->Run(t); });
    const bool up = waitFor(
        [&] {
            if (talker->State().connection != station::kConnected ||
                listener->State().connection != station::kConnected)
                return false;
            size_t in = 0;
            for (const auto& s : peer.Snapshot().logins()) in += s.talkGroup == 91 && s.udpRegistered;
            return in == 2;
        },
        10s);
    if (!up) {
        std::fprintf(stderr, "the stations did not connect\n");
        return 1;
    }

    const Setting settings[] = {{"clean", 0ms, 0}, {"moderate", 30ms, 0.01}, {"rough", 60ms, 0.03}};
    std::printf("%-9s %6s %9s %12s %9s  %s\n", "network", "over", "holes", "marker +ms", "added ms",
                "played/recovered/concealed/silent/late/shortened");
    double cleanMarker = 0;
    int cleanN = 0;
    double cleanAdded = 0;
    std::vector<std::pair<std::string, std::vector<Result>>> all;
    for (const Setting& s : settings) {
        peer.Configure([&](reflector::Options& x) {
            x.jitter = s.jitter;
            x.loss = s.loss;
        });
        std::vector<Result> rs;
        for (int n = 0; n < overs; ++n) {
            // Let the last over end at both stations (talker stop after 300 ms).
            std::this_thread::sleep_for(600ms);
            Result r = over(*talker, *listener, *heard);
            rs.push_back(r);
            if (std::strcmp(s.name, "clean") == 0) {
                cleanMarker += r.markerMs;
                cleanAdded += r.addedMs;
                ++cleanN;
            }
        }
        all.emplace_back(s.name, rs);
    }
    cleanMarker /= std::max(1, cleanN);
    cleanAdded /= std::max(1, cleanN);
    for (const auto& [name, rs] : all) {
        for (size_t n = 0; n < rs.size(); ++n) {
            const Result& r = rs[n];
            const auto& c = r.counts;
            std::printf("%-9s %6zu %8.2f%% %12.1f %9.1f  %llu/%llu/%llu/%llu/%llu/%llu\n", name.c_str(), n + 1,
                        100 * r.holes, r.markerMs - cleanMarker, r.addedMs, (unsigned long long)c.played,
                        (unsigned long long)c.recovered, (unsigned long long)c.concealed, (unsigned long long)c.silent,
                        (unsigned long long)c.late, (unsigned long long)c.shortened);
        }
    }
    std::printf(
        "mouth-to-ear on the clean network (microphone frame to the 20 ms speaker model): %.1f ms; "
        "handing frames out on arrival: %.1f ms (the buffer added %.1f ms)\n",
        cleanMarker, cleanMarker - cleanAdded, cleanAdded);
    std::printf(
        "targets: rough <= 1 %% holes and marker within 60 ms of clean; moderate <= 0.2 %% holes; clean no "
        "holes and at most 5 ms added\n");
    runT.request_stop();
    runL.request_stop();
    runT.join();
    runL.join();
    peer.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
